/*
 * Assembles the shell context from compiled-in constants, checking those that have a syntax as it
 * goes. run_inner draws on content_security_policy, parse_semantic_version and the permission
 * table, and a value that does not parse leaves through must() as an exception.
 * startup::build_context runs this on a thread of its own and catches whatever is thrown; start()
 * then moves the windows out before shell_config consumes the rest.
 */
#include "app/shell_context.hpp"

#include <charconv>
#include <stdexcept>

#include "app/deep_link.hpp"
#include "base/build_config.hpp"
#include "base/url.hpp"
#include "platform/app_identity.hpp"

namespace app::shell_context {

namespace {

// Accepts decimal digits only, and all of the text must be used: "0" and "12" pass, while "01",
// "1x" and a number too large for unsigned give none.
std::optional<unsigned> parse_number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Checks dot-separated identifiers, none of them empty: "rc.1" passes, "rc..1" fails. After a
// trailing dot, start equals the text's size, substr gives an empty part, and "rc." fails too.
bool valid_identifiers(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty()) return false;
    for (char c : part) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

template <class T>
T must(std::optional<T> value, const char* what) {
  if (!value) throw std::runtime_error(what);
  return std::move(*value);
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  // The build part is cut off first because it may itself contain a dash: in "1.2.4+a-b" the dash
  // belongs to the build, not to a pre-release.
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    version.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(version.build)) return std::nullopt;
    text = text.substr(0, plus);
  }
  // Only the first dash separates, so "1.2.4-rc-1" has the pre-release "rc-1".
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    version.pre_release = std::string(text.substr(dash + 1));
    if (!valid_identifiers(version.pre_release)) return std::nullopt;
    text = text.substr(0, dash);
  }
  const std::size_t first = text.find('.');
  // A missing first dot carries over into second, so one test below covers both.
  const std::size_t second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto major = parse_number(text.substr(0, first));
  auto minor = parse_number(text.substr(first + 1, second - first - 1));
  auto patch = parse_number(text.substr(second + 1));
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

std::string content_security_policy() {
  using namespace build_config;
  const std::string runtime = std::to_string(kLocalRuntimePort);
  const std::string socket = std::to_string(kLocalSocketPort);
  std::string connect = "connect-src 'self'";
  for (const std::string& source : {
           "http://localhost:" + runtime,
           "http://127.0.0.1:" + runtime,
           "ws://localhost:" + runtime,
           "ws://127.0.0.1:" + runtime,
           std::string(kEvaluationOrigin),
           std::string(kStagingServiceOrigin),
           std::string(kStagingRealtimeOrigin),
           std::string(kProductionServiceOrigin),
           std::string(kProductionRealtimeOrigin),
           "ws://127.0.0.1:" + socket,
           "ws://localhost:" + socket,
           std::string(kStagingRelayOrigin),
           std::string(kProductionRelayOrigin),
       }) {
    connect.append(" ").append(source);
  }
  // base-uri and frame-ancestors are spelled out because they do not fall back to default-src.
  return "default-src 'self'; object-src 'none'; base-uri 'self'; frame-ancestors 'none'; "
         "worker-src 'self' blob:; " +
         connect;
}

ShellContext run_inner(web_assets::AssetTable assets) {
  ShellContext context;
  context.product_name = std::string(kProductName);
  context.product_version = std::string(kProductVersion);
  context.bundle_identifier = std::string(platform::app_identity::kBundleIdentifier);
  // The label has to match one of the window patterns in command_permissions, or this window's
  // page loses its granted shell commands.
  context.windows.push_back(platform::shell::WindowConfig{
      .label = "main",
      .create = true,
      .url = "index.html",
      .title = std::string(kProductName),
      .width = 1440,
      .height = 960,
      .center = true,
  });
  context.content_security_policy = content_security_policy();
  // The same constant that deep_link::is_app_url tests, so the registered scheme and the accepted
  // one cannot drift apart.
  context.deep_link.desktop_schemes = {std::string(deep_link::kScheme)};
  context.deep_link.mobile_app_link = false;
  context.deep_link.mobile_schemes = {std::string(deep_link::kScheme)};

  // The three values parsed while the context is built; with these fixed
  // inputs none of them fails.
  must(base::url::parse(build_config::kDevServerUrl), "development server address");
  // The parse above serves only as a check; the address is kept as text.
  context.dev_server_url = std::string(build_config::kDevServerUrl);
  context.package.name = std::string(kProductName);
  // shell_config takes the shell's three version numbers from this parsed form, while
  // product_version keeps the text.
  context.package.version = must(parse_semantic_version(kProductVersion), "product version");
  context.package.authors = "";
  context.package.description = std::string(kPackageDescription);
  context.package.package_name = std::string(kPackageName);
  context.permissions = command_permissions::build_table();  // parses the window patterns

  context.default_icon = app_icon::DefaultIconArtwork{};
  context.assets = assets;
  return context;
}

ShellContext run_inner() { return run_inner(web_assets::embedded()); }

}  // namespace app::shell_context
