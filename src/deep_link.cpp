/*
 * Sorts the application's URLs between the page and the sign-in dispatcher, and passes
 * notification identifiers to the page. Launch URLs and URLs opened later both end in route_url,
 * which serialises the URL, offers it to emit_pairing_link and calls the dispatcher only if that
 * declines. Emission results are dropped throughout.
 */
#include "deep_link.hpp"

#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/json_writer.hpp"
#include "entry_mode.hpp"

namespace deep_link {

namespace {

std::string json_string(std::string_view text) {
  base::json::Writer w;
  w.value(text);
  return std::move(w).take();
}

// The placeholder for the sign-in dispatcher's body. `hold` keeps a
// windowless process alive until the dispatch has ended.
boost::asio::awaitable<void> unrouted_dispatch(std::shared_ptr<void> hold, bool callback) {
  (void)hold;
  // Only the flag reaches this coroutine, so the URL cannot end up in the line.
  std::string line(kDispatchUnavailableEvent);
  line.append(callback ? " callback=true\n" : " callback=false\n");
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  co_return;
}

}  // namespace

bool is_app_url(const base::url::Url& url) { return url.scheme == kScheme; }

std::optional<base::url::Url> app_url(std::string_view text) {
  auto url = base::url::parse(text);
  if (!url || !is_app_url(*url)) return std::nullopt;
  return url;
}

std::vector<std::string> launch_urls_from_args(std::span<const std::string> args) {
  std::vector<std::string> urls;
  for (const std::string& arg : args) {
    if (app_url(arg)) urls.push_back(arg);
  }
  return urls;
}

// Texts that do not parse or have another scheme drop out, so the result can be shorter than
// `texts`.
std::vector<base::url::Url> parse_launch_urls(const std::vector<std::string>& texts) {
  std::vector<base::url::Url> urls;
  for (const std::string& text : texts) {
    if (auto url = app_url(text)) urls.push_back(std::move(*url));
  }
  return urls;
}

void dispatch_to_sign_in(platform::shell::Shell& shell, std::string url_text) {
  const auto url = base::url::parse(url_text);
  // A text that does not parse is still dispatched, with callback=false.
  const bool callback = url && entry_mode::native_callback(*url);
  // The hold is taken before the task starts and lives in the coroutine's frame until it ends.
  shell.runtime().spawn(unrouted_dispatch(shell.hold(), callback));
}

bool emit_pairing_link(platform::shell::Shell& shell, std::string_view normalized) {
  // The comparison is exact and case-sensitive, so callers must pass serialised text; a URL with a
  // query before the "#" is no pairing link.
  if (!normalized.starts_with(kPairingPrefix)) return false;
  (void)shell.emit(kPairingLinkEvent, json_string(normalized));
  return true;
}

void route_url(platform::shell::Shell& shell, const base::url::Url& url, const SignInDispatch& dispatch) {
  std::string text = base::url::serialize(url);
  if (emit_pairing_link(shell, text)) return;
  // With an empty `dispatch`, a URL that is not a pairing link is dropped.
  if (dispatch) dispatch(shell, std::move(text));
}

void route_launch_urls(platform::shell::Shell& shell, const std::vector<base::url::Url>& urls,
                       const SignInDispatch& dispatch) {
  for (const base::url::Url& url : urls) route_url(shell, url, dispatch);
}

void route_opened_urls(platform::shell::Shell& shell, std::string_view payload_json,
                       const SignInDispatch& dispatch) {
  // With exceptions off, malformed JSON yields a discarded value, which is not an array and so
  // returns below.
  const nlohmann::json payload = nlohmann::json::parse(payload_json, nullptr, /*allow_exceptions=*/false);
  if (!payload.is_array()) return;
  std::vector<base::url::Url> urls;
  urls.reserve(payload.size());
  for (const nlohmann::json& element : payload) {
    // Routing waits until the whole array has parsed: a good URL followed by the number 5 routes
    // nothing.
    if (!element.is_string()) return;
    auto url = base::url::parse(element.get_ref<const std::string&>());
    if (!url) return;
    urls.push_back(std::move(*url));
  }
  for (const base::url::Url& url : urls) {
    // A URL of another scheme is skipped without voiding the rest; route_url does not check the
    // scheme itself.
    if (is_app_url(url)) route_url(shell, url, dispatch);
  }
}

std::function<void(std::string)> activation_sink(platform::shell::Shell& shell) {
  return [&shell](std::string notification_id) {
    (void)shell.emit(kNotificationActivatedEvent, json_string(notification_id));
  };
}

}  // namespace deep_link
