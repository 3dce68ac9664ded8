/*
 * Checks which merges preflight_merge refuses, which reason wins when two apply, and what plan it
 * returns otherwise. The fixture builds a real repository and a linked worktree one commit ahead,
 * and run() passes arguments that are accepted unless a test changes them. The table spoils these
 * arguments or the repository row by row, expects one kind of refusal, and then restores the
 * repository, because the rows share it. The plan checked at the end therefore also depends on the
 * undo steps having worked.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "larkel_worktree_ops/merge.hpp"
#include "support/async.hpp"
#include "support/repo_builder.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using larkel_core::workspace::Workspace;
using larkel_git::repository::GitSettings;
using larkel_test::RepoBuilder;
using larkel_test::run_async;
using larkel_worktree_ops::merge::HeldRoots;
using larkel_worktree_ops::merge::MergePlan;
using larkel_worktree_ops::merge::MergeRefusal;
using larkel_worktree_ops::merge::preflight_merge;

namespace {

// Git ends the hash it prints with a newline, so "abc\n" has to become "abc" before it can equal
// the head in a plan. Leading blanks stay, and an empty string comes back empty.
std::string worktree_merge_preflight_trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A checkout on main and a linked worktree on "plan" with one commit main
// lacks.
class MergePreflight : public ::testing::Test {
 protected:
  // The order matters: the new branch needs a commit to start from, and the second commit is made
  // inside the worktree, so plan moves ahead while main stays at "first".
  MergePreflight() : root(tmp.path() / "repo") {
    root.commit("a.txt", "a\n", "first");
    root.git({"worktree", "add", "-q", "-b", "plan", (tmp.path() / "wt").string()});
    RepoBuilder::existing(tmp.path() / "wt").commit("b.txt", "b\n", "plan work");
    row.id = "11111111-2222-3333-4444-555555555555";
    row.branch = "plan";
    row.worktree_path = (tmp.path() / "wt").string();
  }

  // The defaults describe a merge that is allowed: the target is the branch checked out in the
  // root, and no folder is held.
  larkel_core::Expected<MergePlan, MergeRefusal> run(const Workspace& w, const std::string& target = "main",
                                                     HeldRoots held = {}, GitSettings settings = {}) {
    return run_async(preflight_merge(root.dir(), w, target, std::move(held), std::move(settings)));
  }

  larkel_test::TempDir tmp;
  RepoBuilder root;
  Workspace row;
};

TEST_F(MergePreflight, RefusesInCheckOrder) {
  struct Case {
    const char* name;
    std::function<void(Workspace&, std::string&, HeldRoots&, GitSettings&)> arrange;
    std::function<void()> undo;
    MergeRefusal expected;  // Failed: only its kind is compared
  };
  const fs::path root_dir = root.dir();
  const fs::path git_dir = root_dir / ".git";
  const std::vector<Case> cases = {
      {"primary id",
       [](Workspace& w, auto&, auto&, auto&) { w.id = "primary:repo"; },
       [] {},
       {MergeRefusal::NotAWorktree{}}},
      {"empty branch",
       [](Workspace& w, auto&, auto&, auto&) { w.branch.clear(); },
       [] {},
       {MergeRefusal::NotAWorktree{}}},
      // The row's folder written another way still names the checkout, even
      // while an operation is in progress there.
      {"root as worktree",
       [&](Workspace& w, auto&, auto&, auto&) {
         w.worktree_path = (root_dir / "." / "").string();
         // Git keeps a rebase-merge folder while a rebase is under way, so making an empty one is
         // enough to look like an operation. Without it this row would not show that the folder
         // comparison wins over the operation check.
         fs::create_directories(git_dir / "rebase-merge");
       },
       [&] { fs::remove_all(git_dir / "rebase-merge"); },
       {MergeRefusal::NotAWorktree{}}},
      {"unopenable root",
       [&](auto&, auto&, auto&, GitSettings& s) { s.env.emplace_back("GIT_DIR", (root_dir / "nowhere").string()); },
       [] {},
       {MergeRefusal::Failed{}}},
      // An operation comes before the branch: another branch is checked out too.
      {"operation in progress",
       [&](auto&, std::string& target, auto&, auto&) {
         fs::create_directories(git_dir / "rebase-merge");
         target = "elsewhere";
       },
       [&] { fs::remove_all(git_dir / "rebase-merge"); },
       {MergeRefusal::OperationInProgress{}}},
      {"detached",
       [&](auto&, auto&, auto&, auto&) {
         root.git({"checkout", "-q", "--detach"});
       },
       [&] {
         root.git({"checkout", "-q", "main"});
       },
       {MergeRefusal::TargetNotCheckedOut{}}},
      {"other branch",
       [](auto&, std::string& target, auto&, auto&) { target = "develop"; },
       [] {},
       {MergeRefusal::TargetNotCheckedOut{}}},
      {"root held",
       [&](auto&, auto&, HeldRoots& held, auto&) { held.emplace(root_dir / "." / "", "a session"); },
       [] {},
       {MergeRefusal::RootHeld{}}},
      {"branch unknown",
       [](Workspace& w, auto&, auto&, auto&) { w.branch = "no-such-branch"; },
       [] {},
       {MergeRefusal::Failed{}}},
      {"merged branch",
       [&](auto&, auto&, auto&, auto&) {
         // Main has no commit of its own since plan branched off, so this brings in "plan work"
         // and leaves plan with nothing that main lacks.
         root.git({"merge", "-q", "--no-edit", "plan"});
       },
       [&] {
         // HEAD~1 is "first", where main stood before the merge. If main stayed merged, the plan
         // expected after the table would be refused as having nothing to merge.
         root.git({"reset", "-q", "--hard", "HEAD~1"});
       },
       {MergeRefusal::NothingToMerge{}}},
  };
  for (const auto& c : cases) {
    // Fresh copies for each row, so what one arrange step changes in the arguments cannot reach
    // the next row; only changes on disk need an undo.
    Workspace w = row;
    std::string target = "main";
    HeldRoots held;
    GitSettings settings;
    c.arrange(w, target, held, settings);
    auto got = run(w, target, std::move(held), std::move(settings));
    // Comes before the assertions because a failing ASSERT leaves the test at once and would skip
    // it.
    c.undo();
    ASSERT_FALSE(got) << c.name;
    // The message of a Failed refusal is not fixed by the table, so this branch asks for the right
    // kind and some text, while other refusals must be equal as a whole.
    if (c.expected.is<MergeRefusal::Failed>()) {
      const auto* failed = std::get_if<MergeRefusal::Failed>(&got.error().v);
      ASSERT_NE(failed, nullptr) << c.name;
      EXPECT_FALSE(failed->message.empty()) << c.name;
    } else {
      EXPECT_EQ(got.error(), c.expected) << c.name;
    }
  }

  // The plan: nothing held elsewhere counts, and the head is the checkout's.
  HeldRoots elsewhere{{tmp.path() / "wt", "another worktree"}};
  // The held folder here is the worktree being merged, not the checkout that receives the merge,
  // so it must not lead to RootHeld.
  auto plan = run(row, "main", elsewhere);
  ASSERT_TRUE(plan);
  EXPECT_EQ(*plan,
            (MergePlan{root.dir(), "plan", "main", worktree_merge_preflight_trimmed(root.git({"rev-parse", "HEAD"}))}));
}

TEST_F(MergePreflight, AnUnbornCheckoutFailsOnItsBranch) {
  // HEAD names main here although no commit exists, so the target matches by name. The row's
  // branch "plan" does not exist in this repository either, and the answer has to be Failed, not
  // TargetNotCheckedOut.
  larkel_test::run_git(tmp.path(), {"init", "-q", "-b", "main", (tmp.path() / "empty").string()});
  auto got = run_async(preflight_merge(tmp.path() / "empty", row, "main", {}, {}));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is<MergeRefusal::Failed>());
}

}  // namespace
