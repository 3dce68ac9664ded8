#pragma once
// The generated shell context: the configuration fixed when the application
// is built (identity, windows, page policy, deep-link scheme, package
// information), the default window icon, the embedded web front end and the
// command permission table. The start-up sequence hands the shell what it
// needs of it (startup::shell_config). Nothing in it is read from a file, the
// environment or the command line.
//
// Window settings that only a macOS shell has (an overlay title bar with a
// hidden title, window buttons placed at 16, 22, the first click on an
// inactive window reaching the page) have no counterpart here: GTK windows
// keep their own title bar.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_icon.hpp"
#include "app/command_permissions.hpp"
#include "app/web_assets.hpp"
#include "platform/window_config.hpp"

namespace app::shell_context {

struct SemanticVersion {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
  std::string pre_release;  // empty: none
  std::string build;        // empty: none
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// The deep-link facility's settings: the schemes whose URLs reach the
// application.
struct DeepLinkConfig {
  std::vector<std::string> desktop_schemes;
  bool mobile_app_link = false;
  std::vector<std::string> mobile_schemes;
};

struct ShellContext {
  std::string product_name;
  std::string product_version;
  std::string bundle_identifier;
  std::vector<platform::shell::WindowConfig> windows;
  // The page policy applied to every page (the shell adds "script-src").
  std::string content_security_policy;
  DeepLinkConfig deep_link;
  PackageInfo package;
  // The front end's development server; only development builds of the
  // front end use it.
  std::string dev_server_url;
  app_icon::DefaultIconArtwork default_icon;
  web_assets::AssetTable assets;
  command_permissions::PermissionTable permissions;
};

inline constexpr std::string_view kProductName = "Tamsel Zorva";
inline constexpr std::string_view kProductVersion = "1.2.4";
inline constexpr std::string_view kPackageDescription = "Tamsel Zorva native app";
inline constexpr std::string_view kPackageName = "tamsel-zorva";

// The page policy: six directives, the last one listing the sources the page
// may connect to (its own origin, the loopback runtime ports and the
// service's endpoints of build_config.hpp).
std::string content_security_policy();

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]" with numbers without leading zeros; none
// for anything else.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// Builds the context around the embedded asset table. Straight-line
// construction of constants; it can only fail by throwing (a value that does
// not parse, memory exhausted), which the start-up sequence turns into the
// end of the process. (The builder is `run_inner` because `run` already
// names the entry function.)
ShellContext run_inner(web_assets::AssetTable assets);
// The same with the table the build embedded.
ShellContext run_inner();

}  // namespace app::shell_context
