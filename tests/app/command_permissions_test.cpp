/*
 * Checks the command permission table against a second list kept by hand, then asks permits()
 * about single requests. Keys have the form "plugin:area|command", and a table maps each key to
 * entries that name window patterns. The tests first pin the contents of the built table, then the
 * answers for chosen keys, window labels and origins, then the precedence of denied entries, and
 * last the pattern matching that decides whether a label fits. A change to the granted commands
 * has to be made in kExpectedByArea and in the expected count as well.
 */
#include "app/command_permissions.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using app::command_permissions::build_table;
using app::command_permissions::permits;

// The granted commands, written out here so that a misspelt, missing, extra
// or swapped key in the implementation's list fails.
const std::map<std::string, std::vector<std::string>> kExpectedByArea{
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
      "version", "shell_version"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"activity_name",
      "available_monitors",
      "current_monitor",
      "cursor_position",
      "get_all_windows",
      "inner_position",
      "inner_size",
      "internal_toggle_maximize",
      "is_always_on_top",
      "is_closable",
      "is_decorated",
      "is_enabled",
      "is_focused",
      "is_fullscreen",
      "is_maximizable",
      "is_maximized",
      "is_minimizable",
      "is_minimized",
      "is_resizable",
      "is_visible",
      "monitor_from_point",
      "outer_position",
      "outer_size",
      "primary_monitor",
      "scale_factor",
      "scene_identifier",
      "start_dragging",
      "theme",
      "title"}},
};

// Joins area and command into the full key, so "app" and "version" give "plugin:app|version". The
// set drops repeats, which is why the caller also checks the number of keys.
std::set<std::string> expected_keys() {
  std::set<std::string> keys;
  for (const auto& [area, commands] : kExpectedByArea) {
    for (const auto& command : commands) keys.insert("plugin:" + area + "|" + command);
  }
  return keys;
}

TEST(CommandPermissionsTest, GrantsExactlyTheDefaultSetsAndDraggingByName) {
  const std::set<std::string> expected = expected_keys();
  // Guards the hand-written list itself: 8 app, 4 event, 5 image, 22 menu, 8 path, 1 resources, 12
  // tray, 4 webview and 29 window commands make 93. A command typed twice in one area would
  // collapse in the set and lower the sum.
  ASSERT_EQ(expected.size(), 93u);

  // Begin and end come from two separate calls, so granted_keys() has to refer to the same storage
  // each time.
  std::vector<std::string> listed(app::command_permissions::granted_keys().begin(),
                                  app::command_permissions::granted_keys().end());
  // Comparing as sets ignores order but also hides repeats, so the size of the raw list is
  // compared as well.
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), expected);
  EXPECT_EQ(listed.size(), expected.size()) << "a key is listed twice";

  // The list and the table are checked separately, since a key could be listed and still get lost
  // or altered while the table is built.
  const auto table = build_table();
  std::set<std::string> in_table;
  for (const auto& [key, entries] : table.allowed) in_table.insert(key);
  EXPECT_EQ(in_table, expected);
  EXPECT_TRUE(table.denied.empty());
  EXPECT_FALSE(table.application_permissions);
  for (const auto& [key, entries] : table.allowed) {
    // These two size checks are ASSERTs because the lines after them index entries[0] and both
    // windows, which would read out of bounds on a shorter vector.
    ASSERT_EQ(entries.size(), 1u) << key;
    ASSERT_EQ(entries[0].windows.size(), 2u);
    // The order of the patterns is pinned too: "main" first, then the wildcard.
    EXPECT_EQ(entries[0].windows[0].text(), "main");
    EXPECT_EQ(entries[0].windows[1].text(), "mcp-human_*");
    EXPECT_TRUE(entries[0].webviews.empty());
    EXPECT_TRUE(entries[0].local_only);
  }
  // Each pinned key is granted to the main window's local page by the
  // check itself.
  for (const std::string& key : expected) EXPECT_TRUE(permits(table, key, "main", "main", true)) << key;
}

// One request per row against the unmodified table. The rows vary the key, the window label and
// the origin, and most refused rows differ from a granted one in a single respect, so a failure
// points at the part that was matched too loosely.
TEST(CommandPermissionsTest, ChecksCommandWindowAndOrigin) {
  const auto table = build_table();
  // The labels probe the edges of the two patterns. "mcp-human_" passes because the star may match
  // nothing, while "mcp-human" fails for want of the underscore. "main2" and "Main" fail because
  // "main" has to match the whole label, case included.
  const struct {
    std::string_view key;
    std::string_view window;
    bool local;
    bool allowed;
  } cases[] = {
      {"plugin:window|start_dragging", "main", true, true},
      {"plugin:window|internal_toggle_maximize", "main", true, true},
      {"plugin:window|inner_size", "mcp-human_42", true, true},
      {"plugin:event|listen", "mcp-human_", true, true},
      {"plugin:app|version", "main", true, true},
      // Other windows and remote pages get nothing.
      {"plugin:app|version", "zorva-billing", true, false},
      {"plugin:app|version", "mcp-human", true, false},
      {"plugin:app|version", "main2", true, false},
      {"plugin:app|version", "Main", true, false},
      {"plugin:app|version", "", true, false},
      {"plugin:app|version", "main", false, false},
      {"plugin:window|start_dragging", "mcp-human_1", false, false},
      // Commands that change windows, the application's exit and the
      // deep-link, dialog and vault facilities are refused everywhere.
      {"plugin:window|close", "main", true, false},
      {"plugin:window|set_size", "main", true, false},
      {"plugin:window|hide", "main", true, false},
      {"plugin:window|set_position", "main", true, false},
      {"plugin:webview|create_webview_window", "main", true, false},
      {"plugin:app|exit", "main", true, false},
      {"plugin:app|default_window_icon", "main", true, false},
      {"plugin:deep-link|get_current", "main", true, false},
      {"plugin:deep-link|register", "main", true, false},
      {"plugin:dialog|open", "main", true, false},
      {"plugin:dialog|message", "main", true, false},
      {"plugin:vault|initialize", "main", true, false},
      // Exact keys only.
      {"plugin:app|version ", "main", true, false},
      {"plugin:APP|version", "main", true, false},
      {"app|version", "main", true, false},
      {"zorva_keep_awake_set", "main", true, false},
  };
  for (const auto& c : cases) {
    // The same label is passed for both label parameters, so these rows do not cover a webview
    // whose label differs from its window's.
    EXPECT_EQ(permits(table, c.key, c.window, c.window, c.local), c.allowed)
        << c.key << " from " << c.window << (c.local ? " (local)" : " (remote)");
  }
}

// The key stays in the allowed map while a denied entry is added for the wildcard windows only.
// "mcp-human_1" then matches both maps and is refused; "main" matches just the allowed entry and
// keeps its grant, so a denial reaches no further than its own patterns.
TEST(CommandPermissionsTest, DeniedGrantsWinOverAllowedOnes) {
  auto table = build_table();
  app::command_permissions::PermissionEntry deny;
  deny.windows.push_back(*app::command_permissions::GlobPattern::parse("mcp-human_*"));
  table.denied["plugin:app|version"].push_back(std::move(deny));
  EXPECT_FALSE(permits(table, "plugin:app|version", "mcp-human_1", "mcp-human_1", true));
  EXPECT_TRUE(permits(table, "plugin:app|version", "main", "main", true));
}

// A star stands for any run of characters, the empty one included, and a question mark for exactly
// one. "a*c" against "abcbc" needs the star to take "bcb": a matcher that settled for the first
// "c" would leave "bc" over and wrongly fail.
TEST(CommandPermissionsTest, GlobPatternsMatchWholeLabels) {
  const struct {
    std::string_view pattern;
    std::string_view label;
    bool match;
  } cases[] = {
      {"main", "main", true},
      {"main", "mai", false},
      {"main", "mainx", false},
      {"a*", "a", true},
      {"a*", "abc", true},
      {"*c", "abc", true},
      {"a*c", "ac", true},
      {"a*c", "abcbc", true},
      {"a*c", "abcb", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"*", "", true},
      {"mcp-human_*", "mcp-human_x_y", true},
      {"*human*", "mcp-human_1", true},
  };
  for (const auto& c : cases) {
    auto p = app::command_permissions::GlobPattern::parse(c.pattern);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->matches(c.label), c.match) << c.pattern << " ~ " << c.label;
  }
  // Brackets make parse() return nothing, so a character class is rejected instead of being
  // matched as literal text.
  EXPECT_FALSE(app::command_permissions::GlobPattern::parse("win[12]"));
}

}  // namespace
