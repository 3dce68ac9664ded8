/*
 * Checks three helpers of broker::commands: the reason text for a set of left-out kinds, the
 * opening of a folder through xdg-open, and the choice of a repository's default branch. The
 * opener is replaced by a shell script that writes its argument count and arguments to a file,
 * which the tests read back. The branch lookup runs on real repositories built in a temporary
 * directory, with block_on waiting for each result. PATH belongs to the whole process, so the
 * fixture saves it before a test and puts it back after.
 */
#include "broker/commands/support.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "fixtures/hostile_repo.hpp"
#include "harness/harness_client.hpp"
#include "support/repo_builder.hpp"

namespace {

using broker::untrusted_git::LeftOut;
namespace fs = std::filesystem;

TEST(LeftOutReason, WordsTheKindsMetInAnyOrder) {
  struct Case {
    std::vector<LeftOut> kinds;
    std::optional<std::string_view> reason;
  };
  // Neither order nor repetition may change the wording: both orders of the two kinds give the
  // combined text, and ignored_on_disk twice reads like once. No kinds at all gives nullopt, not
  // an empty string.
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{LeftOut::link_out}, "plan_worktree_integration_left_out_link"},
      {{LeftOut::ignored_on_disk}, "plan_worktree_integration_left_out_ignored"},
      {{LeftOut::link_out, LeftOut::ignored_on_disk}, "plan_worktree_integration_left_out_link_and_ignored"},
      {{LeftOut::ignored_on_disk, LeftOut::link_out}, "plan_worktree_integration_left_out_link_and_ignored"},
      {{LeftOut::ignored_on_disk, LeftOut::ignored_on_disk}, "plan_worktree_integration_left_out_ignored"},
  };
  for (const auto& c : cases) EXPECT_EQ(broker::commands::left_out_reason(c.kinds), c.reason);
  EXPECT_EQ(base::json::read_text<std::vector<LeftOut>>(R"(["link_out","ignored_on_disk"])")->size(), 2u);
}

// Puts a fake xdg-open first on PATH for the length of a test.
class RevealInFileManager : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied at once, because the setenv below can invalidate the pointer getenv returned. If PATH
    // is unset, old_path_ stays empty.
    if (const char* path = std::getenv("PATH")) old_path_ = path;
    ::setenv("PATH", (dir_.path().string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  void install_opener(int exit_code) {
    const fs::path script = dir_.path() / "xdg-open";
    // The count is written before the arguments, one per line, so a path split at its spaces would
    // show a count above 1. The temporary stream closes at the end of this statement, so the
    // script is complete before it is run.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << record().string() << "'\nexit "
                          << exit_code << "\n";
    fs::permissions(script, fs::perms::owner_all);
  }
  fs::path record() const { return dir_.path() / "called"; }
  // A missing record reads as an empty string, so an opener that never ran fails the comparison.
  std::string recorded() const {
    std::ifstream in(record());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  zorva_test::TempDir dir_;
  std::string old_path_;
};

TEST_F(RevealInFileManager, RunsXdgOpenWithTheFolderAsItsOnlyArgument) {
  install_opener(0);
  const fs::path folder = dir_.path() / "a folder with spaces";
  // The result is true on failure, so false is the success case.
  EXPECT_FALSE(broker::commands::reveal_in_file_manager(folder));
  EXPECT_EQ(recorded(), "1\n" + folder.string() + "\n");
}

TEST_F(RevealInFileManager, ANonZeroExitOrAMissingOpenerIsAFailure) {
  install_opener(4);
  EXPECT_TRUE(broker::commands::reveal_in_file_manager(dir_.path()));
  EXPECT_EQ(recorded(), "1\n" + dir_.path().string() + "\n");

  ::setenv("PATH", dir_.path().c_str(), 1);
  // PATH now holds the temporary directory alone, so removing the script leaves no opener to find
  // even where a real one is installed.
  fs::remove(dir_.path() / "xdg-open");
  EXPECT_TRUE(broker::commands::reveal_in_file_manager(dir_.path()));
}

TEST(DefaultBranchFor, RemoteHeadThenMainThenMasterElseMain) {
  zorva_test::TempDir dir;
  const fs::path root = dir.path();
  larkel_test::RepoBuilder trunk(root / "upstream", "trunk");
  trunk.commit("a.txt", "a\n", "first");
  ASSERT_EQ(larkel_test::run_git(root, {"clone", "-q", (root / "upstream").string(), (root / "clone").string()}).status,
            0);
  fs::create_directories(root / "clone" / "sub" / "dir");
  larkel_test::RepoBuilder master(root / "master-only", "master");
  master.commit("a.txt", "a\n", "first");
  larkel_test::RepoBuilder both(root / "both", "master");
  both.commit("a.txt", "a\n", "first");
  // With master checked out and main beside it, the expected "main" shows that main is tried first
  // and that the current branch does not decide.
  both.git({"branch", "main"});
  larkel_test::RepoBuilder neither(root / "neither", "dev");
  neither.commit("a.txt", "a\n", "first");
  fs::create_directories(root / "plain");

  struct Case {
    fs::path folder;
    std::string branch;
  };
  const std::vector<Case> cases = {
      {root / "clone", "trunk"},  // origin's HEAD, without "origin/"
      {root / "clone" / "sub" / "dir", "trunk"},
      {root / "master-only", "master"},
      {root / "both", "main"},
      {root / "neither", "main"},  // no default branch at all
      {root / "plain", "main"},    // in no repository
      {root / "missing", "main"},  // no such folder
  };
  base::Runtime runtime(base::Runtime::Options{1, {}});
  for (const auto& c : cases) {
    EXPECT_EQ(runtime.block_on(broker::commands::default_branch_for(c.folder)), c.branch) << c.folder;
  }
  // Our own GIT_DIR never redirects the lookup to another repository.
  zorva_test::HostileScopedEnv env;
  env.set("GIT_DIR", (root / "master-only" / ".git").string());
  env.set("GIT_WORK_TREE", (root / "master-only").string());
  // If git saw the inherited GIT_DIR, both lookups would land in master-only and answer "master".
  EXPECT_EQ(runtime.block_on(broker::commands::default_branch_for(root / "clone")), "trunk");
  EXPECT_EQ(runtime.block_on(broker::commands::default_branch_for(root / "plain")), "main");
}

}  // namespace
