/*
 * Checks how a project's .larkel/scripts.toml is turned into a ProjectScripts value. One shared
 * table of file texts drives two tests: the first compares the loaded fields and what script()
 * hands out, the second listens on the diagnostics sink and compares the warnings. Another test
 * covers paths that hold no readable file. Bad input is expected to give a default value rather
 * than a failure, so a parse error is told apart from an absent file by its warning alone.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "larkel_core/diagnostics.hpp"
#include "larkel_settings/project_scripts.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using larkel_settings::project_scripts::load_for_project;
using larkel_settings::project_scripts::ProjectScripts;
using larkel_settings::project_scripts::ScriptKind;

namespace {

void write_scripts(const fs::path& worktree, const std::string& text) {
  fs::create_directories(worktree / ".larkel");
  // The temporary stream closes at the end of this statement, so the whole text is on disk before
  // the caller loads it.
  std::ofstream(worktree / ".larkel" / "scripts.toml", std::ios::binary | std::ios::trunc) << text;
}

struct Row {
  const char* name;
  std::optional<std::string> file;  // absent: no ".larkel" folder at all
  ProjectScripts expected;
  bool warns = false;
  // Differs from expected.setup when the text has blanks around it: "  make deps\n" is handed out
  // as "make deps", and a text of blanks alone as nothing.
  std::optional<std::string> setup_script = std::nullopt;  // what script(Setup) hands out
};

ProjectScripts with(std::optional<std::string> setup, std::optional<std::string> run = {},
                    std::optional<std::string> cleanup = {}, bool auto_setup = false,
                    std::vector<std::string> tabs = {}) {
  return ProjectScripts{std::move(setup), std::move(run), std::move(cleanup), auto_setup, std::move(tabs)};
}

const std::vector<Row>& rows() {
  // Built on the first call and shared by both table tests, so a new row is checked for its values
  // and for its warnings.
  static const std::vector<Row> r = {
      {"no .larkel folder", std::nullopt, {}},
      {"empty file", "", {}},
      {"only setup", "setup = \"npm ci\"\n", with("npm ci"), false, "npm ci"},
      {"every key, CRLF lines",
       "setup = '''\r\n  make deps\r\n'''\r\nrun = \"make run\"\r\ncleanup = \"make clean\"\r\n"
       "auto_setup = true\r\ndefault_tabs = [\"server\", \"tests\"]\r\n",
       with("  make deps\n", "make run", "make clean", true, {"server", "tests"}), false, "make deps"},
      {"blank setup", "setup = \"  \\n\\t \\r\\n\"\n", with("  \n\t \r\n"), false, std::nullopt},
      {"unknown keys and tables are ignored", "setup = \"x\"\nextra = 3\n[tools]\nsetup = 5\n", with("x"), false, "x"},
      {"auto_setup given as a string", "setup = \"x\"\nauto_setup = \"yes\"\n", {}, true},
      {"setup given as a number", "setup = 3\n", {}, true},
      {"a tab that is no string", "default_tabs = [\"a\", 1]\n", {}, true},
      {"duplicate key", "setup = \"a\"\nsetup = \"b\"\n", {}, true},
      {"TOML syntax error", "setup = \"unterminated\nrun = \"x\"\n", {}, true},
      {"not UTF-8 (checked before parsing)", "setup = \"\xff\"\nauto_setup = \"yes\"\n", {}},
  };
  return r;
}

}  // namespace

TEST(SettingsProjectScripts, Table) {
  larkel_test::TempDir tmp;
  int n = 0;
  for (const auto& row : rows()) {
    SCOPED_TRACE(row.name);
    // A numbered folder per row keeps a file written for one row from being found by another.
    const fs::path wt = tmp.path() / std::to_string(n++);
    fs::create_directories(wt);
    if (row.file) write_scripts(wt, *row.file);
    const ProjectScripts got = load_for_project(wt);
    EXPECT_EQ(got, row.expected);
    EXPECT_EQ(got.script(ScriptKind::Setup), row.setup_script);
    // The run and cleanup texts in the table have no blanks around them, so the plain field
    // doubles as the expected script.
    EXPECT_EQ(got.script(ScriptKind::Run), row.expected.run);
    EXPECT_EQ(got.script(ScriptKind::Cleanup), row.expected.cleanup);
  }
}

TEST(SettingsProjectScripts, UnreadableFilesGiveTheDefaults) {
  larkel_test::TempDir tmp;
  // A folder where the file should be.
  fs::create_directories(tmp.path() / "a" / ".larkel" / "scripts.toml");
  EXPECT_EQ(load_for_project(tmp.path() / "a"), ProjectScripts{});
  // A FIFO nobody writes to: never waited on.
  fs::create_directories(tmp.path() / "b" / ".larkel");
  // Asserted because a missing file gives the same defaults: without the FIFO the next check would
  // pass for the wrong reason. Mode 0600 lets the owner open it, so permissions are not what stops
  // the read.
  ASSERT_EQ(::mkfifo((tmp.path() / "b" / ".larkel" / "scripts.toml").c_str(), 0600), 0);
  EXPECT_EQ(load_for_project(tmp.path() / "b"), ProjectScripts{});
  // No such folder at all.
  EXPECT_EQ(load_for_project(tmp.path() / "missing"), ProjectScripts{});
}

TEST(SettingsProjectScripts, MalformedFilesWarnThroughTheDiagnosticsSink) {
  namespace diag = larkel_core::diagnostics;
  std::vector<diag::Event> events;
  auto previous = diag::set_sink([&](const diag::Event& e) { events.push_back(e); });
  larkel_test::TempDir tmp;
  int n = 0;
  for (const auto& row : rows()) {
    SCOPED_TRACE(row.name);
    // The sink appends to one vector for the whole test; clearing it here makes the counts below
    // belong to this row.
    events.clear();
    const fs::path wt = tmp.path() / std::to_string(n++);
    fs::create_directories(wt);
    if (row.file) write_scripts(wt, *row.file);
    (void)load_for_project(wt);
    // Rows that fall back quietly, such as the one that is not UTF-8, must produce no event at
    // all.
    if (!row.warns) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, diag::Level::Warn);
    EXPECT_EQ(events[0].message, "scripts.toml parse failed; ignoring per-project lifecycle scripts");
    // field() gives a pointer, so its presence is asserted before the next line dereferences it.
    ASSERT_NE(events[0].field("path"), nullptr);
    EXPECT_EQ(*events[0].field("path"), (wt / ".larkel" / "scripts.toml").string());
    ASSERT_NE(events[0].field("err"), nullptr);
    EXPECT_FALSE(events[0].field("err")->empty());
  }
  diag::set_sink(std::move(previous));
}
