/*
 * Turns a request to link a GitHub account or install the GitHub app into one checked address and
 * opens it in the browser. The link address is cut locally from the configured sign-in issuer,
 * while the install address is asked from the control plane with the signed-in credential. Both
 * pass an approval function that answers none on the first mismatch, and the opener is reached
 * only after that. Failures come back as the fixed sentences of the header.
 */
#include "broker/commands/github/github.hpp"

#include <algorithm>
#include <cstdlib>

#include "auth/control_plane.hpp"
#include "auth/core.hpp"
#include "base/build_config.hpp"
#include "base/encoding.hpp"
#include "base/url.hpp"
#include "base/utf8.hpp"
#include "platform/http.hpp"

namespace github {

namespace {

constexpr std::string_view kAppsPrefix = "/apps/";
constexpr std::string_view kInstallSuffix = "/installations/new";

struct InstallTargetRecord {
  std::string status;
  std::optional<std::string> install_url;
};
// Extra keys in the control plane's answer are passed over, and only the object form is read, not
// an array of values.
constexpr auto json_record(base::json::Tag<InstallTargetRecord>) {
  return base::json::record<InstallTargetRecord>("InstallTarget")
      .field("status", &InstallTargetRecord::status)
      .field("installUrl", &InstallTargetRecord::install_url)
      .no_array_form()
      .ignore_unknown_fields();
}
struct InstallTargetResponse {
  bool ok = false;
  InstallTargetRecord target;
};
constexpr auto json_record(base::json::Tag<InstallTargetResponse>) {
  return base::json::record<InstallTargetResponse>("InstallTargetResponse")
      .field("ok", &InstallTargetResponse::ok)
      .field("target", &InstallTargetResponse::target)
      .no_array_form()
      .ignore_unknown_fields();
}

bool app_name_character(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// An unset variable and one that is not valid UTF-8 both read as absent, so the caller falls back
// the same way; a variable set to nothing still comes back as an empty string.
std::optional<std::string> environment_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !base::valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

// Trailing slashes go first, so an issuer ending in "/api/tamsel-auth//" passes the path test like
// one without them; what is left after cutting that path, plus "/", is the answer.
std::optional<std::string> approved_github_link_url(std::string_view issuer) {
  std::string_view text = base::trim_white_space(issuer);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  auto url = base::url::parse(text);
  if (!url) return std::nullopt;
  if (!url->username.empty() || !url->password.empty() || url->query || url->fragment) return std::nullopt;
  // "user:@host" names an empty password, which still counts.
  if (text.find('@') != std::string_view::npos) return std::nullopt;
  if (url->path != auth::core::kIssuerPath) return std::nullopt;
  if (url->scheme != "https" || url->port) return std::nullopt;
  if (url->host.empty() || url->host.find('.') == std::string::npos) return std::nullopt;
  // The answer is cut from the raw text, not from the parsed address, so the text itself must end
  // in the path before that many characters are dropped.
  if (!text.ends_with(auth::core::kIssuerPath)) return std::nullopt;
  text.remove_suffix(auth::core::kIssuerPath.size());
  return std::string(text) + "/";
}

std::optional<std::string> approved_github_install_url(std::string_view body) {
  auto answer = base::json::read_text<InstallTargetResponse>(body);
  if (!answer) return std::nullopt;
  const auto& target = answer->target;
  if (target.status != "ready" && target.status != "misconfigured" && target.status != "unavailable") {
    return std::nullopt;
  }
  // The two known statuses other than "ready" end here with the same none as an unknown status; a
  // ready target still needs ok set and an address.
  if (!answer->ok || target.status != "ready" || !target.install_url) return std::nullopt;
  auto url = base::url::parse(*target.install_url);
  if (!url) return std::nullopt;
  const std::string& path = url->path;
  // The size test keeps prefix and suffix from sharing a slash: "/apps/installations/new" has 23
  // characters and matches both, but 6 + 18 needs 24. Without it the subtraction for the name
  // below would wrap around.
  if (!path.starts_with(kAppsPrefix) || !path.ends_with(kInstallSuffix) ||
      path.size() < kAppsPrefix.size() + kInstallSuffix.size())
    return std::nullopt;
  if (url->scheme != "https" || url->host != build_config::kGithubWebHost || url->port) return std::nullopt;
  if (!url->username.empty() || !url->password.empty() || url->query || url->fragment) return std::nullopt;
  if (target.install_url->find('@') != std::string::npos) return std::nullopt;
  const std::string_view name =
      std::string_view(path).substr(kAppsPrefix.size(), path.size() - kAppsPrefix.size() - kInstallSuffix.size());
  // One to 100 lower-case letters, digits or hyphens; a slash fails, so the name is exactly one
  // path segment.
  if (name.empty() || name.size() > 100 || !std::all_of(name.begin(), name.end(), app_name_character)) {
    return std::nullopt;
  }
  return base::url::serialize(*url);
}

boost::asio::awaitable<base::Expected<std::string, std::string>> github_install_url(
    std::shared_ptr<auth::runtime::NativeAuthRuntime> runtime) {
  // Built once for the failures after the credential step; only a missing credential asks the user
  // to sign in.
  const auto unavailable = base::unexpected(std::string(kUnavailableNow));
  auto credential = co_await runtime->control_plane_credential();
  if (!credential) co_return base::unexpected(std::string(kSignInRequired));
  platform::http::Client client(runtime->async_runtime(), runtime->http().options());
  platform::http::Request request(platform::http::Method::Get,
                                  auth::control_plane::join_url(credential->control_plane_url, kInstallTargetRoute));
  request.bearer(credential->access_token);
  platform::http::Request traced = auth::control_plane::with_traceparent(std::move(request));
  auto body = co_await auth::control_plane::send_bounded(client, std::move(traced), kInstallTargetBound);
  if (!body) co_return unavailable;
  auto approved = approved_github_install_url(body->view());
  // The approved address is a string of its own, so the body can be emptied as soon as the check
  // has read it.
  body->clear();
  if (!approved) co_return unavailable;
  co_return std::move(*approved);
}

boost::asio::awaitable<base::Expected<void, std::string>> github_setup_open(
    std::reference_wrapper<platform::shell::Shell> app, platform::shell::CallingWindow window,
    GithubSetupOpenRequest request) {
  if (window.label != "main") co_return base::unexpected(std::string(kUnavailableHere));
  auto runtime = app.get().managed().get<auth::runtime::NativeAuthRuntime>();
  if (!runtime) co_return base::unexpected(std::string(kUnavailableNow));
  std::string address;
  // This branch makes no request and needs no credential, so linking works out its address even
  // when nobody is signed in.
  if (request.target == GithubSetupTarget::Link) {
    const auto issuer = auth::runtime::select_configured_endpoint(
        environment_text(auth::runtime::kIssuerOverrideVariable), build_config::kDefaultIssuer);
    if (!issuer) co_return base::unexpected(std::string(kUnavailableNow));
    auto link = approved_github_link_url(*issuer);
    if (!link) co_return base::unexpected(std::string(kUnavailableNow));
    address = std::move(*link);
  } else {
    auto install = co_await github_install_url(runtime);
    if (!install) co_return base::unexpected(std::move(install).error());
    address = std::move(*install);
  }
  const auth::runtime::BrowserOpener opener = runtime->opener();
  // The job holds its own copies of the opener and the address, as it runs on a blocking thread
  // rather than in this coroutine.
  auto open_job = [opener, address] { return opener.open(address); };
  const bool opened = co_await runtime->async_runtime().spawn_blocking(std::move(open_job));
  if (!opened) co_return base::unexpected(std::string(kBrowserFailed));
  co_return base::Expected<void, std::string>{};
}

}  // namespace github
