/*
 * Decides whether a page in a given window and webview may call a command. A fixed list of command
 * keys is expanded by build_table into allow entries, each tied to window label patterns and to
 * local pages. A caller forms a key with command_key, which must spell it exactly as the list
 * does, and passes it to permits with the table and the labels. There a matching denial beats any
 * allowance, and a key without an entry is refused.
 */
#include "app/command_permissions.hpp"

#include <array>
#include <stdexcept>

namespace app::command_permissions {

namespace {

// The size is the sum of the group counts, 8+4+5+22+8+1+12+4+29 = 93, and has to change with the
// list. Too many keys will not compile, but too few leave empty strings at the end, which
// build_table would enter as keys.
constexpr std::array<std::string_view, 93> kGrantedKeys{
    // app (8)
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|supports_multiple_windows",
    "plugin:app|version",
    "plugin:app|shell_version",
    // event (4)
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    // image (5)
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    // menu (22)
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    // path (8)
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    // resources (1)
    "plugin:resources|close",
    // tray (12)
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    // webview (4)
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    // window (29)
    "plugin:window|activity_name",
    "plugin:window|available_monitors",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|scene_identifier",
    "plugin:window|start_dragging",
    "plugin:window|theme",
    "plugin:window|title",
};

// The whole text has to match, not a part of it. For "a*c" against "abcc", the star first takes
// nothing, then "b", then "bc" after the first "c" leaves text over, and the last "c" completes
// the match.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matching with one backtrack point for the last "*".
  std::size_t p = 0, t = 0;
  // npos means no star has been met yet, so a mismatch is final.
  std::size_t star = std::string_view::npos, star_t = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // Remembers where the star stands and where its run begins, then goes on as if the run were
      // empty.
      star = p++;
      star_t = t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the latest star takes one more character and the rest of the pattern is
      // tried again from there. star_t only grows, so the loop ends.
      p = star + 1;
      t = ++star_t;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Pattern left over after the text has run out means failure: "ab" does not match "a", whereas
  // "a*" does, since trailing stars were skipped.
  return p == pattern.size();
}

// One matching pattern, from either list, is enough. An entry with both lists empty matches
// nothing, and a local_only entry is ruled out for other pages before any label is compared.
bool entry_matches(const PermissionEntry& entry, std::string_view window_label, std::string_view webview_label,
                   bool local_page) {
  if (entry.local_only && !local_page) return false;
  for (const GlobPattern& w : entry.windows) {
    if (w.matches(window_label)) return true;
  }
  for (const GlobPattern& w : entry.webviews) {
    if (w.matches(webview_label)) return true;
  }
  return false;
}

}  // namespace

// Brackets are refused because glob_match knows just "?" and "*" and would compare a character
// class such as "[ab]" literally.
std::optional<GlobPattern> GlobPattern::parse(std::string_view pattern) {
  if (pattern.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return GlobPattern(std::string(pattern));
}

bool GlobPattern::matches(std::string_view label) const { return glob_match(text_, label); }

// The span views a constant array with static storage, so it stays valid for the whole run.
std::span<const std::string_view> granted_keys() { return kGrantedKeys; }

// Fills only the `allowed` side; `denied` stays as PermissionTable starts it. Each key gets its
// own entry holding both window patterns and no webview patterns added here.
PermissionTable build_table() {
  PermissionTable table;
  for (std::string_view key : kGrantedKeys) {
    PermissionEntry entry;
    for (std::string_view p : {kMainWindowPattern, kHumanWindowPattern}) {
      auto pattern = GlobPattern::parse(p);
      // A pattern constant with a bracket in it stops the build here, instead of silently leaving
      // its windows out of the entries.
      if (!pattern) throw std::runtime_error("window label pattern does not parse");
      entry.windows.push_back(std::move(*pattern));
    }
    entry.local_only = true;
    // Entries are appended, so a key listed twice would get two equal entries and permits would
    // answer the same.
    table.allowed[std::string(key)].push_back(std::move(entry));
  }
  return table;
}

// For example, "window" and "title" give "plugin:window|title", the form used in kGrantedKeys.
std::string command_key(std::string_view area, std::string_view command) {
  std::string key = "plugin:";
  key.append(area).append("|").append(command);
  return key;
}

bool permits(const PermissionTable& table, std::string_view key, std::string_view window_label,
             std::string_view webview_label, bool local_page) {
  // Denials come first and end the search on a match. They use the same matching as allowances, so
  // a denial for other windows, or a local_only one on a page that is not local, does not apply
  // and the allowed entries still decide.
  if (auto denied = table.denied.find(key); denied != table.denied.end()) {
    for (const PermissionEntry& e : denied->second) {
      if (entry_matches(e, window_label, webview_label, local_page)) return false;
    }
  }
  const auto allowed = table.allowed.find(key);
  if (allowed == table.allowed.end()) return false;
  for (const PermissionEntry& e : allowed->second) {
    if (entry_matches(e, window_label, webview_label, local_page)) return true;
  }
  return false;
}

}  // namespace app::command_permissions
