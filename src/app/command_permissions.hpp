#pragma once
// Which of the shell's own commands ("plugin:<area>|<command>") a page may
// call, from which windows. The table is data of the generated shell
// context, built once at start and never changed. The application's own
// commands ("zorva_...") are not looked up here: every window's page may call
// them, and the few that act only for the main window check that themselves.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app::command_permissions {

// A window (or web-view) label pattern: "*" stands for any run of
// characters, "?" for exactly one; everything else matches itself.
class GlobPattern {
 public:
  // None for a pattern this matcher does not support (character classes).
  static std::optional<GlobPattern> parse(std::string_view pattern);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  explicit GlobPattern(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

inline constexpr std::string_view kMainWindowPattern = "main";
inline constexpr std::string_view kHumanWindowPattern = "mcp-human_*";

// One grant of a command.
struct PermissionEntry {
  std::vector<GlobPattern> windows;   // the calling window's label must match one
  std::vector<GlobPattern> webviews;  // or the calling web view's label one of these
  bool local_only = true;             // only pages of the embedded front end
};

struct PermissionTable {
  // Command key ("plugin:window|start_dragging") to its grants.
  std::map<std::string, std::vector<PermissionEntry>, std::less<>> allowed;
  // Looked up first; a match refuses the call. Empty in this application.
  std::map<std::string, std::vector<PermissionEntry>, std::less<>> denied;
  // Off: the application declares no permissions for its own commands.
  bool application_permissions = false;
};

// The granted command keys, by area: the default sets of the nine core areas
// and window dragging (93 keys). Nothing of the deep-link, dialog or vault
// facilities.
std::span<const std::string_view> granted_keys();

// The table: each granted key with one grant for the windows "main" and
// "mcp-human_*", local pages only. Throws std::runtime_error when a label
// pattern does not parse (which the fixed patterns always do).
PermissionTable build_table();

// The command key of a shell command: "plugin:" area "|" command.
std::string command_key(std::string_view area, std::string_view command);

// True when a page may run the shell command `key`: it is not denied, and one
// of its grants matches the calling window's label (or web view's label)
// and admits the page's origin.
bool permits(const PermissionTable& table, std::string_view key, std::string_view window_label,
             std::string_view webview_label, bool local_page);

}  // namespace app::command_permissions
