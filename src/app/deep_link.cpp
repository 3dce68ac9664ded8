/*
 * Lets through URLs of the application's scheme and sends each down one of two paths. Launch texts
 * go through parse_launch_urls and route_launch_urls, later announcements through
 * route_opened_urls, and both meet in route_url, which tries emit_pairing_link first and leaves
 * the rest to the dispatcher. dispatch_to_sign_in finds the sign-in runtime in the shell's managed
 * state, so routing must wait until set-up has registered it; before that the URL is wiped and
 * dropped.
 */
#include "app/deep_link.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "auth/runtime/runtime.hpp"
#include "base/json_writer.hpp"
#include "base/secret.hpp"

namespace app::deep_link {

namespace {

std::string json_string(std::string_view text) {
  base::json::Writer w;
  w.value(text);
  return std::move(w).take();
}

// The sign-in dispatcher's task. `hold` keeps a windowless process alive
// until the dispatch has ended.
boost::asio::awaitable<void> sign_in_dispatch(std::shared_ptr<void> hold,
                                              std::shared_ptr<auth::runtime::NativeAuthRuntime> runtime,
                                              std::string url_text) {
  (void)hold;
  // The parameters are taken by value so that the coroutine frame owns them: dispatch_to_sign_in
  // may have returned before this runs, and a reference would dangle.
  co_await auth::dispatch_deep_link_then(std::move(runtime), std::move(url_text));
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

std::vector<base::url::Url> parse_launch_urls(const std::vector<std::string>& texts) {
  std::vector<base::url::Url> urls;
  for (const std::string& text : texts) {
    if (auto url = app_url(text)) urls.push_back(std::move(*url));
  }
  return urls;
}

void dispatch_to_sign_in(platform::shell::Shell& shell, std::string url_text) {
  auto runtime = shell.managed().get<auth::runtime::NativeAuthRuntime>();
  if (!runtime) {
    // Set-up registers the sign-in runtime before any URL is routed.
    base::wipe(url_text);
    return;
  }
  // The hold is taken before the spawn, not inside the task, so the event loop cannot end before
  // the task's first step.
  shell.runtime().spawn(sign_in_dispatch(shell.hold(), std::move(runtime), std::move(url_text)));
}

bool emit_pairing_link(platform::shell::Shell& shell, std::string_view normalized) {
  if (!normalized.starts_with(kPairingPrefix)) return false;
  // A link the application was launched with arrives before the page has
  // subscribed: it is kept for the page rather than lost.
  (void)shell.emit_or_keep(kPairingLinkEvent, json_string(normalized));
  // Still true after a failed emission: false would make route_url pass the pairing link to the
  // sign-in dispatcher.
  return true;
}

void route_url(platform::shell::Shell& shell, const base::url::Url& url, const SignInDispatch& dispatch) {
  std::string text = base::url::serialize(url);
  if (emit_pairing_link(shell, text)) return;
  // An empty dispatch drops the URL, since calling an empty std::function throws.
  if (dispatch) dispatch(shell, std::move(text));
}

void route_launch_urls(platform::shell::Shell& shell, const std::vector<base::url::Url>& urls,
                       const SignInDispatch& dispatch) {
  for (const base::url::Url& url : urls) route_url(shell, url, dispatch);
}

void route_opened_urls(platform::shell::Shell& shell, std::string_view payload_json, const SignInDispatch& dispatch) {
  // With exceptions off, malformed text yields a discarded value, which the array test below also
  // turns away.
  const nlohmann::json payload = nlohmann::json::parse(payload_json, nullptr, /*allow_exceptions=*/false);
  if (!payload.is_array()) return;
  // Everything is parsed before anything is routed, so a pairing link followed by the number 5
  // routes nothing.
  std::vector<base::url::Url> urls;
  urls.reserve(payload.size());
  for (const nlohmann::json& element : payload) {
    if (!element.is_string()) return;
    auto url = base::url::parse(element.get_ref<const std::string&>());
    if (!url) return;
    urls.push_back(std::move(*url));
  }
  for (const base::url::Url& url : urls) {
    if (is_app_url(url)) route_url(shell, url, dispatch);
  }
}

std::function<void(std::string)> activation_sink(platform::shell::Shell& shell) {
  // The shell is captured by reference; startup::start retires the sink after run() returns and
  // before the shell is destroyed.
  return [&shell](std::string notification_id) {
    (void)shell.emit(kNotificationActivatedEvent, json_string(notification_id));
  };
}

}  // namespace app::deep_link
