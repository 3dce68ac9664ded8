/*
 * Checks when the setup of a new worktree may run by itself, depending on what the worktree is
 * based on. Run and Skip are returned as they are; Auto stays Auto for a base that needs no check,
 * is the default branch or is contained in it, and otherwise becomes Skip with a message. One test
 * reads remote names out of refs, one decides against a real repository, and one puts a logging
 * fake in place of git to show which decisions start no git process.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "larkel_git/repository.hpp"
#include "larkel_worktree_ops/create_base.hpp"
#include "support/async.hpp"
#include "support/fake_git.hpp"
#include "support/repo_builder.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using larkel_git::repository::GitSettings;
using larkel_git::repository::Repository;
using larkel_test::RepoBuilder;
using larkel_test::run_async;
using larkel_worktree_ops::create_base::CreateBase;
using larkel_worktree_ops::create_base::Decision;
using larkel_worktree_ops::create_base::remote_prefix_of;
using larkel_worktree_ops::create_base::setup_decision;
using larkel_worktree_ops::create_base::SetupDecision;

namespace {

// Throws where a test would use ASSERT, because ASSERT needs a function that returns void and this
// one returns the repository.
Repository worktree_setup_open_ok(const fs::path& folder, GitSettings settings = {}) {
  auto repo = run_async(Repository::open(folder, std::move(settings)));
  if (!repo) throw std::runtime_error("open failed: " + repo.error().debug());
  return std::move(*repo);
}

CreateBase worktree_setup_existing(std::string b) { return CreateBase{CreateBase::ExistingBranch{std::move(b)}}; }
// Without a start the new branch names no base to compare, which is a different case from a start
// that cannot be resolved.
CreateBase worktree_setup_fresh(std::optional<std::string> start) {
  return CreateBase{CreateBase::NewBranch{"ws", std::move(start)}};
}

Decision skip(std::string message) { return Decision{SetupDecision::Skip, std::move(message)}; }
// Auto without a message: the expected answer where the base raises no objection.
const Decision kAuto{SetupDecision::Auto, std::nullopt};

}  // namespace

TEST(SetupDecisionTable, RemotePrefixOf) {
  struct Row {
    const char* ref;
    std::optional<std::string> remote;
  };
  // After an optional "refs/remotes/", exactly one non-empty component must stand before "/main".
  // "team/x/main" leaves "team/x", which is two, and "/main" leaves nothing. "origin/xmain" ends
  // in "main" but not in "/main", so the whole last component has to match.
  const std::vector<Row> rows = {
      {"origin/main", "origin"},
      {"refs/remotes/origin/main", "origin"},
      {"team/x/main", std::nullopt},
      {"main", std::nullopt},
      {"/main", std::nullopt},
      {"refs/remotes/main", std::nullopt},
      {"refs/remotes//main", std::nullopt},
      {"origin/xmain", std::nullopt},
      {"xmain", std::nullopt},
      {"origin/main/", std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(remote_prefix_of(row.ref, "main"), row.remote) << row.ref;
  }
}

TEST(SetupDecisionTable, AgainstARealRepository) {
  larkel_test::TempDir tmp;
  RepoBuilder b(tmp.path() / "repo");
  // The hash is kept as a start that main contains; the commit made on feature below is the
  // opposite case, one that main lacks.
  const std::string a = b.commit("f.txt", "1", "on main");
  b.git({"checkout", "-q", "-b", "feature"});
  const std::string unmerged = b.commit("g.txt", "2", "not on main");
  b.git({"checkout", "-q", "main"});
  // A remote-tracking copy of the default branch that main does not contain:
  // it passes because it is the default branch, without the ancestry test.
  b.git({"update-ref", "refs/remotes/origin/main", unmerged});
  // Opened after the commits and refs are in place, so the table works on a repository that no
  // longer changes.
  const auto repo = worktree_setup_open_ok(b.dir());

  struct Row {
    const char* name;
    SetupDecision mode;
    CreateBase base;
    std::optional<std::string> default_branch;
    Decision expected;
  };
  const std::string main = "main";
  // The first two rows use "feature", which Auto turns into a skip further down, so they show that
  // an explicit choice is not overruled. "a..b" is refused for its form, since git does not allow
  // ".." in a ref name, while "no-such-ref" is well formed and fails later, when git cannot find
  // it. Without a default branch there is nothing to compare with, and the message says so.
  const std::vector<Row> rows = {
      {"Run passes through", SetupDecision::Run, worktree_setup_existing("feature"), main,
       Decision{SetupDecision::Run, std::nullopt}},
      {"Skip passes through", SetupDecision::Skip, worktree_setup_existing("feature"), main,
       Decision{SetupDecision::Skip, std::nullopt}},
      {"no start is not tested", SetupDecision::Auto, worktree_setup_fresh(std::nullopt), std::nullopt, kAuto},
      {"origin/main via refs/remotes", SetupDecision::Auto, worktree_setup_existing("origin/main"), main, kAuto},
      {"refs/remotes/origin/main", SetupDecision::Auto, worktree_setup_fresh("refs/remotes/origin/main"), main, kAuto},
      {"the default branch itself", SetupDecision::Auto, worktree_setup_fresh("main"), main, kAuto},
      {"a commit main contains", SetupDecision::Auto, worktree_setup_fresh(a), main, kAuto},
      {"not based on main", SetupDecision::Auto, worktree_setup_existing("feature"), main,
       skip("Setup skipped: `feature` is not based on `main`. Review the branch, then Run "
            "setup.")},
      {"not a usable ref name", SetupDecision::Auto, worktree_setup_fresh("a..b"), main,
       skip("Setup skipped: `a..b` is not a usable ref name.")},
      {"no default branch", SetupDecision::Auto, worktree_setup_existing("feature"), std::nullopt,
       skip("Setup skipped: could not verify `feature` against the default branch (this "
            "repository has no default branch). Review the branch, then Run setup.")},
      {"ancestry check fails", SetupDecision::Auto, worktree_setup_fresh("no-such-ref"), main,
       skip("Setup skipped: could not verify `no-such-ref` against the default branch (the "
            "ancestry check failed). Review the branch, then Run setup.")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The message is compared along with the decision, so a skip for the wrong reason fails too.
    EXPECT_EQ(run_async(setup_decision(repo, row.mode, row.base, row.default_branch)), row.expected);
  }
}

TEST(SetupDecisionTable, RunAndSkipRunNoGit) {
  larkel_test::TempDir tmp;
  RepoBuilder b(tmp.path() / "repo");
  b.commit("f.txt", "1", "one");
  larkel_test::FakeGit fake(tmp.path());
  GitSettings settings;
  const char* path = std::getenv("PATH");
  // The fake's folder comes first in PATH, so it is found before the real git. Its prepared answer
  // is two lines, the repository folder and ".git", which is what opening the repository needs.
  settings.env = {{"PATH", std::string(LARKEL_FAKE_GIT_DIR) + ":" + path},
                  {"LARKEL_FAKE_GIT_LOG", fake.log_path().string()},
                  {"LARKEL_FAKE_GIT_DO", "outhex:" + larkel_test::hex(b.dir().string() + "\n.git\n")}};
  const auto repo = worktree_setup_open_ok(b.dir(), settings);
  // Opening must have left a log. This proves that the fake is the git being called; otherwise the
  // missing log at the end would prove nothing.
  ASSERT_TRUE(fake.log());
  // The log is removed so that a later call to the fake would show up as a new one.
  fs::remove(fake.log_path());
  for (auto mode : {SetupDecision::Run, SetupDecision::Skip}) {
    EXPECT_EQ(run_async(setup_decision(repo, mode, worktree_setup_existing("feature"), "main")),
              (Decision{mode, std::nullopt}));
  }
  // Nor do the Auto cases that need no comparison.
  EXPECT_EQ(run_async(setup_decision(repo, SetupDecision::Auto, worktree_setup_fresh(std::nullopt), "main")), kAuto);
  // A name starting with a dash is refused by its form, before git could take it for an option.
  // Just the decision is compared here.
  EXPECT_EQ(run_async(setup_decision(repo, SetupDecision::Auto, worktree_setup_fresh("-x"), "main")).decision,
            SetupDecision::Skip);
  // The start equals the default branch by name, so no ancestry test is needed.
  EXPECT_EQ(run_async(setup_decision(repo, SetupDecision::Auto, worktree_setup_fresh("main"), "main")), kAuto);
  // Checked once for all the decisions above: a single git call in one of them would have brought
  // the log back.
  EXPECT_FALSE(fs::exists(fake.log_path()));
}
