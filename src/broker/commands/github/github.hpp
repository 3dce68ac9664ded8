#pragma once
// GitHub set-up: opens the page that links the user's GitHub account (on the
// service's own site, derived from the sign-in issuer) or the page that
// installs the service's GitHub app (asked from the control plane), each in
// the user's browser, and only after checking the address's exact shape.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "auth/runtime/runtime.hpp"
#include "base/expected.hpp"
#include "base/json.hpp"
#include "platform/shell.hpp"

namespace github {

inline constexpr std::string_view kUnavailableHere = "GitHub setup is unavailable here.";
inline constexpr std::string_view kSignInRequired = "Sign in to manage your GitHub connection.";
inline constexpr std::string_view kUnavailableNow = "GitHub setup is unavailable right now.";
inline constexpr std::string_view kBrowserFailed = "GitHub setup couldn\u2019t open in your browser.";
inline constexpr std::string_view kInstallTargetRoute = "/api/tamsel-auth/github/install-target";
inline constexpr std::size_t kInstallTargetBound = 16384;

enum class GithubSetupTarget { Link, Install };
constexpr auto json_enum(base::json::Tag<GithubSetupTarget>) {
  return base::json::enumeration<GithubSetupTarget>("GithubSetupTarget")
      .value(GithubSetupTarget::Link, "link")
      .value(GithubSetupTarget::Install, "install");
}

struct GithubSetupOpenRequest {
  GithubSetupTarget target = GithubSetupTarget::Link;
};
constexpr auto json_record(base::json::Tag<GithubSetupOpenRequest>) {
  return base::json::record<GithubSetupOpenRequest>("GithubSetupOpenRequest")
      .field("target", &GithubSetupOpenRequest::target)
      .no_array_form();
}

// The service's own link page for an issuer of the exact expected shape
// (https, a dotted host, no port, path "/api/tamsel-auth"): its origin with
// a trailing "/". None otherwise.
std::optional<std::string> approved_github_link_url(std::string_view issuer);

// The installation address of a control-plane answer whose target is ready
// and names the GitHub app installation page of the GitHub web host exactly.
std::optional<std::string> approved_github_install_url(std::string_view body);

// The approved installation address, or the sentence to show.
boost::asio::awaitable<base::Expected<std::string, std::string>> github_install_url(
    std::shared_ptr<auth::runtime::NativeAuthRuntime> runtime);

// The command: null, or one of the sentences above.
boost::asio::awaitable<base::Expected<void, std::string>> github_setup_open(
    std::reference_wrapper<platform::shell::Shell> app, platform::shell::CallingWindow window,
    GithubSetupOpenRequest request);

}  // namespace github
