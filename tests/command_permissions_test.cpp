/*
 * Checks the table that decides which plugin commands a window may call. Keys have the form
 * "plugin:area|command", and permits() looks one up together with a window label and whether the
 * page is local. The tests first pin the built-in grants, then try single calls against them, then
 * add a denial that has to win over a grant. The last one covers the glob patterns that window
 * labels are matched with, on which all the other answers rest.
 */
#include "command_permissions.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace {

using command_permissions::build_table;
using command_permissions::permits;

// Counts the keys for each area instead of listing them, so a command added to or dropped from the
// grants fails here until the numbers are changed on purpose.
TEST(CommandPermissionsTest, GrantsExactlyTheDefaultSetsAndDraggingByArea) {
  std::map<std::string, int> per_area;
  std::set<std::string_view> unique;
  for (std::string_view key : command_permissions::granted_keys()) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    // For "plugin:app|version" the bar is at 10 and the prefix is 7 long, so the area is the 3
    // characters from 7 on, "app". The assertion has to come first, as the length would be
    // meaningless without a bar.
    const std::size_t bar = key.find('|');
    ASSERT_NE(bar, std::string_view::npos) << key;
    ++per_area[std::string(key.substr(7, bar - 7))];
    unique.insert(key);
  }
  // A key granted twice would raise an area's count but not the size of the set, so a difference
  // here means a duplicate.
  EXPECT_EQ(unique.size(), command_permissions::granted_keys().size());
  const std::map<std::string, int> expected{{"app", 8},   {"event", 4},     {"image", 5},
                                            {"menu", 22}, {"path", 8},      {"resources", 1},
                                            {"tray", 12}, {"webview", 4},   {"window", 29}};
  EXPECT_EQ(per_area, expected);

  // The table has to come out of the same list: one entry for each key, 93 by the counts above,
  // with nothing denied to begin with.
  const auto table = build_table();
  EXPECT_EQ(table.allowed.size(), unique.size());
  EXPECT_TRUE(table.denied.empty());
  EXPECT_FALSE(table.application_permissions);
  // Every key carries the same grant, for the two label patterns in this order and for local pages
  // only. A grant with a wider reach has to be added to this loop as an exception.
  for (const auto& [key, entries] : table.allowed) {
    ASSERT_EQ(entries.size(), 1u) << key;
    ASSERT_EQ(entries[0].windows.size(), 2u);
    EXPECT_EQ(entries[0].windows[0].text(), "main");
    EXPECT_EQ(entries[0].windows[1].text(), "mcp-human_*");
    EXPECT_TRUE(entries[0].webviews.empty());
    EXPECT_TRUE(entries[0].local_only);
  }
}

TEST(CommandPermissionsTest, ChecksCommandWindowAndOrigin) {
  const auto table = build_table();
  // Each row is one call and its expected answer. "mcp-human_" is let in because the star also
  // matches nothing, while "mcp-human" lacks the underscore and is refused. Labels and keys are
  // compared with regard to case, and a trailing space makes a different key.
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
    EXPECT_EQ(permits(table, c.key, c.window, c.window, c.local), c.allowed)
        << c.key << " from " << c.window << (c.local ? " (local)" : " (remote)");
  }
}

// Adds a denial for some of the windows that a grant already covers. "mcp-human_1" matches both
// and is refused, while "main" matches only the grant and keeps its access, so a denial reaches no
// further than its own patterns.
TEST(CommandPermissionsTest, DeniedGrantsWinOverAllowedOnes) {
  auto table = build_table();
  command_permissions::PermissionEntry deny;
  deny.windows.push_back(*command_permissions::GlobPattern::parse("mcp-human_*"));
  // The denied map starts out empty, so the subscript creates the list for this key before the
  // entry is added.
  table.denied["plugin:app|version"].push_back(std::move(deny));
  EXPECT_FALSE(permits(table, "plugin:app|version", "mcp-human_1", "mcp-human_1", true));
  EXPECT_TRUE(permits(table, "plugin:app|version", "main", "main", true));
}

TEST(CommandPermissionsTest, GlobPatternsMatchWholeLabels) {
  // A pattern has to cover the label from end to end. For "a*c" and "abcbc" the star must stretch
  // over "bcb" to reach the last c; stopping at the first one would leave "bc" over. A question
  // mark stands for exactly one character, so "a?c" does not match "ac".
  const struct {
    std::string_view pattern;
    std::string_view label;
    bool match;
  } cases[] = {
      {"main", "main", true},       {"main", "mai", false},           {"main", "mainx", false},
      {"a*", "a", true},            {"a*", "abc", true},              {"*c", "abc", true},
      {"a*c", "ac", true},          {"a*c", "abcbc", true},           {"a*c", "abcb", false},
      {"a?c", "abc", true},         {"a?c", "ac", false},             {"*", "", true},
      {"mcp-human_*", "mcp-human_x_y", true}, {"*human*", "mcp-human_1", true},
  };
  for (const auto& c : cases) {
    auto p = command_permissions::GlobPattern::parse(c.pattern);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->matches(c.label), c.match) << c.pattern << " ~ " << c.label;
  }
  // Bracket sets are not supported, and parse reports that instead of taking the brackets as
  // ordinary characters, which would give a pattern that quietly matches the wrong labels.
  EXPECT_FALSE(command_permissions::GlobPattern::parse("win[12]"));
}

}  // namespace
