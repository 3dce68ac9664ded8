#include "deep_link.hpp"

#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/json_writer.hpp"

namespace deep_link {

namespace {

std::string json_string(std::string_view text) {
  base::json::Writer w;
  w.value(text);
  return std::move(w).take();
}

// The placeholder for the sign-in dispatcher's body. `hold` keeps a
// windowless process alive until the dispatch has ended.
boost::asio::awaitable<void> unrouted_dispatch(std::shared_ptr<void> hold) {
  (void)hold;
  static constexpr std::string_view kLine = "tamsel_zorva_deep_link_dispatch_unavailable\n";
  (void)!::write(STDERR_FILENO, kLine.data(), kLine.size());
  co_return;
}

}  // namespace

std::vector<std::string> launch_urls_from_args(std::span<const std::string> args) {
  std::vector<std::string> urls;
  for (const std::string& arg : args) {
    auto url = base::url::parse(arg);
    if (url && url->scheme == kScheme) urls.push_back(arg);
  }
  return urls;
}

std::string serialize(const base::url::Url& url) {
  std::string out = url.scheme;
  out.push_back(':');
  if (url.has_authority) {
    out += "//";
    if (!url.username.empty() || !url.password.empty()) {
      out += url.username;
      if (!url.password.empty()) out.append(":").append(url.password);
      out.push_back('@');
    }
    out += url.host;
    if (url.port) out.append(":").append(std::to_string(*url.port));
  }
  out += url.path;
  if (url.query) out.append("?").append(*url.query);
  if (url.fragment) out.append("#").append(*url.fragment);
  return out;
}

void dispatch_to_sign_in(platform::shell::Shell& shell, std::string url_text) {
  (void)url_text;
  shell.runtime().spawn(unrouted_dispatch(shell.hold()));
}

bool emit_pairing_link(platform::shell::Shell& shell, std::string_view normalized) {
  if (!normalized.starts_with(kPairingPrefix)) return false;
  (void)shell.emit(kPairingLinkEvent, json_string(normalized));
  return true;
}

void route_url(platform::shell::Shell& shell, const base::url::Url& url, const SignInDispatch& dispatch) {
  std::string text = serialize(url);
  if (emit_pairing_link(shell, text)) return;
  if (dispatch) dispatch(shell, std::move(text));
}

void route_launch_urls(platform::shell::Shell& shell, const std::vector<std::string>& urls,
                       const SignInDispatch& dispatch) {
  for (const std::string& text : urls) {
    if (auto url = base::url::parse(text)) route_url(shell, *url, dispatch);
  }
}

void route_opened_urls(platform::shell::Shell& shell, std::string_view payload_json,
                       const SignInDispatch& dispatch) {
  const nlohmann::json payload = nlohmann::json::parse(payload_json, nullptr, /*allow_exceptions=*/false);
  if (!payload.is_array()) return;
  std::vector<base::url::Url> urls;
  urls.reserve(payload.size());
  for (const nlohmann::json& element : payload) {
    if (!element.is_string()) return;
    auto url = base::url::parse(element.get_ref<const std::string&>());
    if (!url) return;
    urls.push_back(std::move(*url));
  }
  for (const base::url::Url& url : urls) route_url(shell, url, dispatch);
}

std::function<void(std::string)> activation_sink(platform::shell::Shell& shell) {
  return [&shell](std::string notification_id) {
    (void)shell.emit(kNotificationActivatedEvent, json_string(notification_id));
  };
}

}  // namespace deep_link
