// Merging a plan branch into the user's checkout, and the catalog against
// repositories that try to make git run a program of their choosing.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "broker/git/untrusted_git.hpp"
#include "broker/git/worktree_catalog.hpp"
#include "fixtures/hostile_repo.hpp"
#include "support/repo_builder.hpp"
#include "temp_folder.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace wc = broker::worktree_catalog;
namespace ug = broker::untrusted_git;
using WorktreeCatalogIntegrationKind = wc::WorktreeCatalogError::Kind;
using WorktreeCatalogIntegrationOutcome = wc::IntegrateApplyOutcome;

using zorva_test::write_whole_file;

// Turns a result into its error kind, or nullopt for success, so one EXPECT_EQ against a kind
// fails both on another error and on an unexpected success.
template <class T>
std::optional<WorktreeCatalogIntegrationKind> worktree_catalog_integration_kind_of(const wc::Result<T>& r) {
  if (r) return std::nullopt;
  return r.error().kind();
}

// Runs the coroutine create to its end on a private io_context, so a test can call it like a plain
// function. The catalog is held by reference, which is fine because the call blocks until the run
// is over.
wc::Result<wc::PlanWorktreePhysical> worktree_catalog_integration_run_create(const wc::WorktreeCatalog& catalog,
                                                                             wc::PlanWorktreeCreateSpec spec) {
  boost::asio::io_context ctx;
  std::optional<wc::Result<wc::PlanWorktreePhysical>> out;
  // The captures live in the closure, not in the coroutine frame, so this lambda must stay alive
  // until the coroutine ends. As a named local it outlives ctx.run(); called as a temporary it
  // would leave the coroutine with dangling references.
  auto task = [&]() -> boost::asio::awaitable<void> {
    auto op = catalog.create(std::move(spec));
    out = co_await std::move(op);
  };
  // This only queues the coroutine. Its body runs inside ctx.run(), which returns once no work is
  // left, and that is after out has been filled.
  boost::asio::co_spawn(ctx, task(), boost::asio::detached);
  ctx.run();
  return std::move(*out);
}

// main with one commit of its own, "plan" two commits ahead of the base;
// the base commit.
std::string worktree_catalog_integration_two_branches(larkel_test::RepoBuilder& repo) {
  // Commits need an identity, and the repository's own config supplies it without relying on the
  // machine's global one.
  repo.git({"config", "user.name", "Test"});
  repo.git({"config", "user.email", "test@example.invalid"});
  std::string base = repo.commit("a.txt", "one\n", "base");
  // The branch starts at the base, before main gets its own commit, so the two histories diverge.
  // No file is written on both sides, so merging plan into main gives no conflict but cannot be a
  // fast-forward either.
  repo.git({"checkout", "-q", "-b", "plan"});
  repo.commit("plan1.txt", "p1\n", "plan 1");
  repo.commit("added.txt", "from the plan\n", "plan 2");
  // The helper ends with main checked out, which the tests rely on when they name main as the
  // target.
  repo.git({"checkout", "-q", "main"});
  repo.commit("main.txt", "m\n", "main");
  return base;
}

// Gives each test its own repository, with main and plan diverged, and a catalog whose state lies
// beside the repository in the same temporary folder, not inside the checkout.
class Integration : public ::testing::Test {
 protected:
  Integration() : repo(tmp.path() / "repo"), catalog(tmp.path() / "state") {
    base = worktree_catalog_integration_two_branches(repo);
  }
  std::string head() const { return repo.head(); }
  // The output of rev-parse ends in a line break; the first 40 characters are the commit id alone.
  std::string plan() const { return repo.git({"rev-parse", "plan"}).substr(0, 40); }
  // Merges plan with the ids that are current at the moment of the call, so a refusal seen through
  // this helper does not come from a stale id. Tests that want a stale id call integrate_apply
  // themselves.
  wc::Result<WorktreeCatalogIntegrationOutcome> apply() const {
    return catalog.integrate_apply(repo.dir(), "main", "plan", head(), plan());
  }

  // Must stay the first member: repo and catalog build their paths from it, and members are made
  // in the order declared and destroyed in reverse.
  zorva_test::TempDir tmp;
  larkel_test::RepoBuilder repo;
  wc::WorktreeCatalog catalog;
  // The commit where main and plan part. Tests also use it as an id that exists but is the tip of
  // neither branch.
  std::string base;
};

TEST_F(Integration, PreflightCountsAndMergeLeavesNothingBehind) {
  auto pre = catalog.integrate_preflight(repo.dir(), "main", "plan");
  ASSERT_TRUE(pre) << pre.error().reason();
  // Ahead counts what plan has and main lacks (plan 1 and plan 2); behind counts what main has and
  // plan lacks (its one own commit).
  EXPECT_EQ(pre->ahead, 2u);
  EXPECT_EQ(pre->behind, 1u);
  EXPECT_TRUE(pre->checkout_clean);
  EXPECT_TRUE(pre->target_checked_out);
  EXPECT_FALSE(pre->conflicts);
  EXPECT_EQ(pre->blocking_changes, wc::LocalChanges{wc::LocalChanges::Clear{}});

  // A hook the user's repository names is not run by the merge.
  const fs::path sentinel = tmp.path() / "hook-ran";
  // Git would run this hook before recording the merge commit and post-merge after it. Both touch
  // the same sentinel, so one check at the end covers the two.
  write_whole_file(repo.dir() / ".git" / "hooks" / "pre-merge-commit",
                   "#!/bin/sh\ntouch '" + sentinel.string() + "'\n");
  write_whole_file(repo.dir() / ".git" / "hooks" / "post-merge", "#!/bin/sh\ntouch '" + sentinel.string() + "'\n");
  // Git skips a hook file that is not executable, so without these permissions the sentinel check
  // would pass without proving anything.
  fs::permissions(repo.dir() / ".git" / "hooks" / "pre-merge-commit", fs::perms::owner_all);
  fs::permissions(repo.dir() / ".git" / "hooks" / "post-merge", fs::perms::owner_all);

  // Has to be read before the merge, since head() asks the repository afresh on each call.
  const std::string before = head();
  auto done = apply();
  ASSERT_TRUE(done) << done.error().reason();
  const auto* merged = std::get_if<WorktreeCatalogIntegrationOutcome::Merged>(&done->v);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->new_head, head());
  EXPECT_TRUE(merged->left_out.empty());
  // The parents show a real merge commit: the old head of main comes first and the plan commit
  // second. A fast-forward or a squash would fail here.
  EXPECT_EQ(repo.git({"rev-parse", "HEAD^1"}).substr(0, 40), before);
  EXPECT_EQ(repo.git({"rev-parse", "HEAD^2"}).substr(0, 40), plan());
  EXPECT_TRUE(fs::exists(repo.dir() / "added.txt"));
  EXPECT_FALSE(fs::exists(sentinel));
  EXPECT_TRUE(fs::is_directory(catalog.store_folder() / "hooks-empty"));
}

// The report names the plan commit and the HEAD it was made from (callers
// show and hash exactly those), and a file the plan edits that the checkout
// tracks and left alone blocks nothing.
TEST_F(Integration, PreflightNamesTheCommitsItWasMadeFrom) {
  // Plan now also edits a.txt, which main tracks and has not changed since the base. The merge
  // would write to that file, yet its content on disk is unmodified, so the blocking changes must
  // stay clear.
  repo.git({"checkout", "-q", "plan"});
  const std::string edit = repo.commit("a.txt", "the plan's edit\n", "plan 3");
  repo.git({"checkout", "-q", "main"});
  struct Case {
    std::vector<std::string> checkout;  // how HEAD is moved first
    bool on_target;
  };
  // In the second case main~1 is the base commit, so HEAD is neither on main nor at its tip. That
  // shows head_commit follows HEAD and not the target branch, and that target_checked_out turns
  // false.
  for (const Case& c :
       {Case{{"checkout", "-q", "main"}, true}, Case{{"checkout", "-q", "--detach", "main~1"}, false}}) {
    SCOPED_TRACE(c.checkout.back());
    repo.git(c.checkout);
    auto pre = catalog.integrate_preflight(repo.dir(), "main", "plan");
    ASSERT_TRUE(pre) << pre.error().reason();
    EXPECT_EQ(pre->source_commit, edit);
    EXPECT_EQ(pre->head_commit, head());
    EXPECT_EQ(pre->target_checked_out, c.on_target);
    EXPECT_EQ(pre->blocking_changes, wc::LocalChanges{wc::LocalChanges::Clear{}});
  }
  // Main now has two commits that plan lacks, so behind goes from 1 to 2 and head_commit must be
  // the new tip, not one remembered from the earlier calls.
  repo.git({"checkout", "-q", "main"});
  const std::string moved = repo.commit("main2.txt", "m2\n", "main moves on");
  auto pre = catalog.integrate_preflight(repo.dir(), "main", "plan");
  ASSERT_TRUE(pre) << pre.error().reason();
  EXPECT_EQ(pre->head_commit, moved);
  EXPECT_EQ(pre->behind, 2u);
}

TEST_F(Integration, LocalChangesBlock) {
  // Plan adds a file of this name, so the untracked one on disk would be overwritten by the merge.
  write_whole_file(repo.dir() / "added.txt", "the user's own\n");
  auto pre = catalog.integrate_preflight(repo.dir(), "main", "plan");
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->blocking_changes, (wc::LocalChanges{wc::LocalChanges::Paths{{"added.txt"}}}));
  EXPECT_FALSE(pre->checkout_clean);
  // The refusal comes as an error, and HEAD must not have moved.
  const std::string before = head();
  EXPECT_EQ(worktree_catalog_integration_kind_of(apply()), WorktreeCatalogIntegrationKind::preserved_partial);
  EXPECT_EQ(head(), before);
  // Clears the collision, so that the staged file below is the only thing left that can block.
  fs::remove(repo.dir() / "added.txt");

  // Plan does not touch this path, yet a staged change blocks the merge whatever file it is in. It
  // is reported as Staged, not as a list of paths.
  write_whole_file(repo.dir() / "elsewhere.txt", "staged\n");
  repo.git({"add", "elsewhere.txt"});
  pre = catalog.integrate_preflight(repo.dir(), "main", "plan");
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->blocking_changes, wc::LocalChanges{wc::LocalChanges::Staged{}});
  EXPECT_EQ(worktree_catalog_integration_kind_of(apply()), WorktreeCatalogIntegrationKind::preserved_partial);
}

TEST_F(Integration, ConflictLeavesGitsMergingState) {
  // Together with the commit on clash this rewrites the only line of a.txt on both sides: "one"
  // becomes "main side" here and "plan side" there, which a three-way merge cannot settle.
  repo.commit("a.txt", "main side\n", "main edits a line");
  // Starts at the base and not at main; from main the second edit would simply follow the first
  // and nothing would conflict.
  repo.git({"checkout", "-q", "-b", "clash", base});
  repo.commit("a.txt", "plan side\n", "the plan edits it too");
  repo.git({"checkout", "-q", "main"});
  auto pre = catalog.integrate_preflight(repo.dir(), "main", "clash");
  ASSERT_TRUE(pre);
  EXPECT_TRUE(pre->conflicts);
  const std::string clash = repo.git({"rev-parse", "clash"}).substr(0, 40);
  // A conflict is not an error: the result holds a value, and that value is the Conflicted
  // outcome.
  auto done = catalog.integrate_apply(repo.dir(), "main", "clash", head(), clash);
  ASSERT_TRUE(done) << done.error().reason();
  EXPECT_EQ(*done, WorktreeCatalogIntegrationOutcome{WorktreeCatalogIntegrationOutcome::Conflicted{}});
  // The unfinished merge is left in place for the user to resolve or abort, and the in-progress
  // probe has to see it.
  EXPECT_TRUE(fs::exists(repo.dir() / ".git" / "MERGE_HEAD"));
  EXPECT_EQ(*wc::WorktreeCatalog::operation_in_progress(repo.dir()), true);
}

TEST_F(Integration, RefusalsLeaveTheCheckoutUntouched) {
  // Both right ids are taken once; each call below then spoils just one thing, so its refusal can
  // have only that cause.
  const std::string main_head = head();
  const std::string plan_commit = plan();
  // The base is a real commit but not the head of main, so the expected head does not match.
  EXPECT_EQ(
      worktree_catalog_integration_kind_of(catalog.integrate_apply(repo.dir(), "main", "plan", base, plan_commit)),
      WorktreeCatalogIntegrationKind::catalog_mismatch);
  // Here the head is right, but the base is not the tip of plan.
  EXPECT_EQ(worktree_catalog_integration_kind_of(catalog.integrate_apply(repo.dir(), "main", "plan", main_head, base)),
            WorktreeCatalogIntegrationKind::catalog_mismatch);
  // Git forbids two dots in a branch name. The kind is invalid and not a mismatch, although both
  // ids are right.
  EXPECT_EQ(worktree_catalog_integration_kind_of(
                catalog.integrate_apply(repo.dir(), "main", "bad..name", main_head, plan_commit)),
            WorktreeCatalogIntegrationKind::invalid);
  // The new branch points at the same commit as main, so the expected head still matches by id.
  // Only the branch that is checked out differs, and that alone must lead to a refusal.
  repo.git({"checkout", "-q", "-b", "side"});
  EXPECT_EQ(
      worktree_catalog_integration_kind_of(catalog.integrate_apply(repo.dir(), "main", "plan", main_head, plan_commit)),
      WorktreeCatalogIntegrationKind::catalog_mismatch);
  repo.git({"checkout", "-q", "main"});
  EXPECT_EQ(head(), main_head);

  // An empty folder is enough to count as a rebase under way. This refusal and the next are
  // outcomes inside a successful result, not errors.
  fs::create_directories(repo.dir() / ".git" / "rebase-merge");
  EXPECT_EQ(*apply(), WorktreeCatalogIntegrationOutcome{WorktreeCatalogIntegrationOutcome::OperationInProgress{}});
  fs::remove_all(repo.dir() / ".git" / "rebase-merge");

  // The setting alone leads to the refusal; the test adds no attribute that would assign this
  // driver to a file.
  repo.git({"config", "merge.mine.driver", "true"});
  EXPECT_EQ(*apply(), WorktreeCatalogIntegrationOutcome{WorktreeCatalogIntegrationOutcome::MergeDriverUnsupported{}});
  EXPECT_EQ(head(), main_head);
  EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
}

// The checks run side by side, but their verdicts keep the order they have
// one after the other; the local changes read are those of the paths the
// merge writes, and only those.
TEST_F(Integration, VerdictsKeepTheirOrderAndOnlyThePathsTheMergeWritesCount) {
  // Two obstacles at once, a file in the way and a rebase under way. The file wins: the answer is
  // preserved_partial and not OperationInProgress.
  write_whole_file(repo.dir() / "added.txt", "the user's own\n");
  fs::create_directories(repo.dir() / ".git" / "rebase-merge");
  EXPECT_EQ(worktree_catalog_integration_kind_of(apply()), WorktreeCatalogIntegrationKind::preserved_partial);
  // With a third obstacle added the answer changes again, so the order is merge driver first, then
  // local changes, then the operation in progress.
  repo.git({"config", "merge.mine.driver", "true"});
  EXPECT_EQ(*apply(), WorktreeCatalogIntegrationOutcome{WorktreeCatalogIntegrationOutcome::MergeDriverUnsupported{}});
  // All three obstacles are taken away again, so the rest of the test starts from a checkout that
  // can merge.
  repo.git({"config", "--unset", "merge.mine.driver"});
  fs::remove_all(repo.dir() / ".git" / "rebase-merge");
  fs::remove(repo.dir() / "added.txt");

  // This branch changes a.txt and nothing else, so a.txt is the only path the merge writes.
  repo.git({"checkout", "-q", "-b", "edit"});
  const std::string edit = repo.commit("a.txt", "edited\n", "edit a");
  repo.git({"checkout", "-q", "main"});
  // The head is read when the lambda is called, while the id of the edit stays the one taken
  // above.
  const auto apply_edit = [&] { return catalog.integrate_apply(repo.dir(), "main", "edit", head(), edit); };
  // A tracked file the merge writes, deleted by the user, blocks it.
  fs::remove(repo.dir() / "a.txt");
  EXPECT_EQ(worktree_catalog_integration_kind_of(apply_edit()), WorktreeCatalogIntegrationKind::preserved_partial);
  repo.git({"checkout", "--", "a.txt"});
  // The user's changes to other files do not, and stay as they were.
  write_whole_file(repo.dir() / "main.txt", "the user's own\n");
  // Neither main.txt, modified but not staged, nor this untracked file is a path the merge writes,
  // so both must survive it.
  write_whole_file(repo.dir() / "notes.txt", "untracked\n");
  auto done = apply_edit();
  ASSERT_TRUE(done) << done.error().reason();
  EXPECT_TRUE(std::holds_alternative<WorktreeCatalogIntegrationOutcome::Merged>(done->v));
  // The exact text matters: M in the second column means changed on disk but not staged, and a.txt
  // is absent because its new content is committed.
  EXPECT_EQ(repo.git({"status", "--porcelain"}), " M main.txt\n?? notes.txt\n");
}

// Every marker of an unfinished merge, rebase, pick, revert, bisect or
// sequence is found where git keeps it for that checkout: in the main
// worktree's git folder, and in a linked worktree's own git folder (where one
// in the other checkout's folder does not count).
TEST_F(Integration, EveryMarkerIsFoundInTheGitFolderOfItsCheckout) {
  const fs::path linked = tmp.path() / "linked";
  repo.git({"worktree", "add", "-q", "-b", "side", "--", linked.string(), base});
  // Asks git for the folder, because it differs: for the main worktree it is .git itself, for a
  // linked one a folder below .git/worktrees. The trailing line break has to go, or the marker
  // would be written to a path git never looks at.
  const auto git_dir = [&](const fs::path& checkout) {
    std::string out = repo.git({"-C", checkout.string(), "rev-parse", "--absolute-git-dir"});
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return fs::path(out);
  };
  // Pairs the checkout that gets the marker with the other one, which must go on reporting no
  // operation.
  struct Checkout {
    const char* name;
    fs::path root;
    fs::path other;
  };
  const Checkout checkouts[] = {{"main", repo.dir(), linked}, {"linked", linked, repo.dir()}};
  struct Marker {
    const char* name;
    bool folder;
  };
  // Eight markers in two checkouts give sixteen rounds. The flag says whether the marker is made
  // as a folder or as a file.
  const Marker markers[] = {{"MERGE_HEAD", false},  {"REBASE_HEAD", false}, {"CHERRY_PICK_HEAD", false},
                            {"REVERT_HEAD", false}, {"BISECT_LOG", false},  {"rebase-merge", true},
                            {"rebase-apply", true}, {"sequencer", true}};
  for (const auto& checkout : checkouts) {
    // Each checkout must start idle; otherwise a true result in the rounds below would say nothing
    // about the marker.
    ASSERT_EQ(*wc::WorktreeCatalog::operation_in_progress(checkout.root), false) << checkout.name;
    for (const auto& marker : markers) {
      SCOPED_TRACE(std::string(checkout.name) + " " + marker.name);
      const fs::path at = git_dir(checkout.root) / marker.name;
      if (marker.folder) {
        fs::create_directories(at);
      } else {
        write_whole_file(at, "0000000000000000000000000000000000000000\n");
      }
      auto busy = wc::WorktreeCatalog::operation_in_progress(checkout.root);
      ASSERT_TRUE(busy) << busy.error().reason();
      EXPECT_TRUE(*busy);
      auto elsewhere = wc::WorktreeCatalog::operation_in_progress(checkout.other);
      ASSERT_TRUE(elsewhere) << elsewhere.error().reason();
      EXPECT_FALSE(*elsewhere);
      // Removing the marker lets the next one be judged alone, and the probe turning false again
      // shows that it looks anew on each call.
      fs::remove_all(at);
      EXPECT_EQ(*wc::WorktreeCatalog::operation_in_progress(checkout.root), false);
    }
  }
}

// A checkout whose path holds a line break still finds its markers.
TEST(WorktreeCatalogMarkers, FoundBehindALineBreakInThePath) {
  zorva_test::TempDir tmp;
  // Git prints paths followed by a line break, so code that cuts its output at the first break
  // would get only half of this path. The linked worktree below has a break in its name as well.
  larkel_test::RepoBuilder repo(tmp.path() / "line\nbreak");
  const std::string base = worktree_catalog_integration_two_branches(repo);
  const fs::path linked = tmp.path() / "linked\nworktree";
  repo.git({"worktree", "add", "-q", "-b", "side", "--", linked.string(), base});
  for (const fs::path& checkout : {repo.dir(), linked}) {
    SCOPED_TRACE(checkout.string());
    auto idle = wc::WorktreeCatalog::operation_in_progress(checkout);
    ASSERT_TRUE(idle) << idle.error().reason();
    EXPECT_FALSE(*idle);
  }
  std::string linked_git_dir = repo.git({"-C", linked.string(), "rev-parse", "--absolute-git-dir"});
  // Drops only the break that ends the output; those inside the path belong to it and must stay.
  linked_git_dir.pop_back();
  // The marker lies in the linked worktree's own git folder, so the main checkout must still be
  // idle until it gets its own MERGE_HEAD below.
  fs::create_directories(fs::path(linked_git_dir) / "rebase-apply");
  EXPECT_EQ(*wc::WorktreeCatalog::operation_in_progress(linked), true);
  EXPECT_EQ(*wc::WorktreeCatalog::operation_in_progress(repo.dir()), false);
  write_whole_file(repo.dir() / ".git" / "MERGE_HEAD", base + "\n");
  EXPECT_EQ(*wc::WorktreeCatalog::operation_in_progress(repo.dir()), true);
}

TEST_F(Integration, ScreenedSourceLeavesOutLinksAndIgnoredFiles) {
  // Committed on main before leak branches off, so secret.env is ignored on both sides.
  repo.commit(".gitignore", "secret.env\n", "ignore");
  repo.git({"checkout", "-q", "-b", "leak"});
  // From the root of the checkout this target climbs two levels up, so the link leads out of the
  // checkout.
  fs::create_symlink("../../etc", repo.dir() / "out");
  write_whole_file(repo.dir() / "secret.env", "from the plan\n");
  write_whole_file(repo.dir() / "kept.txt", "kept\n");
  // Without -f git refuses to add secret.env, since it is ignored.
  repo.git({"add", "-f", "out", "secret.env", "kept.txt"});
  repo.git({"commit", "-q", "-m", "leaky"});
  const std::string leak = repo.head();
  // The switch takes the plan's secret.env off the disk, because main does not track it. The file
  // written next is therefore the user's own, untracked and ignored.
  repo.git({"checkout", "-q", "main"});
  write_whole_file(repo.dir() / "secret.env", "local secret\n");

  auto done = catalog.integrate_apply(repo.dir(), "main", "leak", head(), leak);
  ASSERT_TRUE(done) << done.error().reason();
  const auto* merged = std::get_if<WorktreeCatalogIntegrationOutcome::Merged>(&done->v);
  ASSERT_TRUE(merged);
  // The merge still goes through without the two refused files and names a reason for each, while
  // kept.txt arrives as usual.
  EXPECT_EQ(merged->left_out, (std::set<ug::LeftOut>{ug::LeftOut::link_out, ug::LeftOut::ignored_on_disk}));
  EXPECT_TRUE(fs::exists(repo.dir() / "kept.txt"));
  EXPECT_FALSE(fs::is_symlink(repo.dir() / "out"));
  std::ifstream secret(repo.dir() / "secret.env");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(secret), {}), "local secret\n");
}

// A holder that fails under a checkout's lock leaves it poisoned for the life
// of the process: every later merge into that checkout refuses, while
// another checkout still merges (checked in a child process, since the locks
// live as long as the process).
TEST_F(Integration, FaultUnderTheLockRefusesEveryLaterApplyToThatCheckout) {
  // A second repository with the same history, to show that the poison stays with one checkout.
  larkel_test::RepoBuilder other(tmp.path() / "other");
  worktree_catalog_integration_two_branches(other);
  // In this style the child process runs the test from its start instead of going on from a fork,
  // so the fixture and the other repository are built anew in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        try {
          // The guard lives inside the try block, so the exception unwinds through it while the
          // lock is held. That is the fault which poisons the lock; a guard released before the
          // throw would not show it.
          auto guard = wc::integrate_mutex_for(repo.dir())->lock();
          throw std::runtime_error("fault while merging");
        } catch (const std::runtime_error&) {
        }
        const std::string before = head();
        auto first = apply();
        auto second = apply();
        const bool refused =
            worktree_catalog_integration_kind_of(first) == WorktreeCatalogIntegrationKind::catalog_unavailable &&
            worktree_catalog_integration_kind_of(second) == WorktreeCatalogIntegrationKind::catalog_unavailable &&
            head() == before;
        auto elsewhere = catalog.integrate_apply(other.dir(), "main", "plan", other.head(),
                                                 other.git({"rev-parse", "plan"}).substr(0, 40));
        const bool merged =
            elsewhere && std::holds_alternative<WorktreeCatalogIntegrationOutcome::Merged>(elsewhere->v);
        std::_Exit(refused && merged ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Merges into one checkout share one lock, whatever path names the checkout;
// a merge into another checkout goes ahead while that lock is held.
TEST_F(Integration, OneLockPerCheckout) {
  larkel_test::RepoBuilder other(tmp.path() / "other");
  worktree_catalog_integration_two_branches(other);
  // A second name for the same folder. The link, the trailing dot and the way round through ".."
  // must all lead to the same mutex object.
  fs::create_directory_symlink(repo.dir(), tmp.path() / "link");
  const auto mine = wc::integrate_mutex_for(repo.dir());
  EXPECT_EQ(wc::integrate_mutex_for(repo.dir() / "."), mine);
  EXPECT_EQ(wc::integrate_mutex_for(tmp.path() / "link"), mine);
  EXPECT_EQ(wc::integrate_mutex_for(tmp.path() / "other" / ".." / "repo"), mine);
  // Stops the test here if the two checkouts share a lock, as the merge started below could not
  // finish while it is held.
  ASSERT_NE(wc::integrate_mutex_for(other.dir()), mine);

  const std::string other_plan = other.git({"rev-parse", "plan"}).substr(0, 40);
  const std::string other_head = other.head();
  // Declared outside the block on purpose: the destructor of a future from std::async waits for
  // its task. Inside the block it would run before the lock is released, and a merge waiting for
  // that lock would hang the test for good.
  std::future<wc::Result<WorktreeCatalogIntegrationOutcome>> elsewhere;
  bool finished = false;
  {
    auto held = mine->lock();
    elsewhere = std::async(std::launch::async, [&] {
      return catalog.integrate_apply(other.dir(), "main", "plan", other_head, other_plan);
    });
    // The wait is bounded, so a merge stuck on the wrong lock shows up as a failure after a
    // minute. The answer is only stored here and checked once the lock is free.
    finished = elsewhere.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  }  // released: a merge that waited for it can end now
  ASSERT_TRUE(finished) << "the merge into another checkout waited for this checkout's lock";
  auto done = elsewhere.get();
  ASSERT_TRUE(done) << done.error().reason();
  EXPECT_TRUE(std::holds_alternative<WorktreeCatalogIntegrationOutcome::Merged>(done->v));
  // This checkout's own merge takes the lock as usual once it is free.
  auto mine_done = apply();
  ASSERT_TRUE(mine_done) << mine_done.error().reason();
  EXPECT_TRUE(std::holds_alternative<WorktreeCatalogIntegrationOutcome::Merged>(mine_done->v));
}

// Reads in binary mode so that the index can be compared byte for byte. A file that cannot be
// opened gives an empty string.
std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every catalog and integration operation on a repository armed to run its
// own programs: none of them runs, and a checkout with a filter of its own is
// refused before anything changes.
TEST(WorktreeCatalogHostile, NothingOfTheRepositoryRuns) {
  using zorva_test::Hostile;
  for (const Hostile mode : {Hostile::hooks, Hostile::fsmonitor, Hostile::smudge_filter, Hostile::process_filter,
                             Hostile::merge_driver, Hostile::inherited_env}) {
    zorva_test::TempDir tmp;
    const auto r = zorva_test::make_hostile_repo(tmp.path() / "h", mode);
    larkel_test::run_git(r.checkout, {"config", "user.name", "Test"});
    larkel_test::run_git(r.checkout, {"config", "user.email", "test@example.invalid"});
    // The commit and the index bytes are recorded before any catalog call, as the state a refusal
    // must leave behind.
    const std::string head_before = larkel_test::run_git(r.checkout, {"rev-parse", "HEAD"}).out.substr(0, 40);
    const std::string index_before = file_bytes(r.checkout / ".git" / "index");
    const wc::WorktreeCatalog catalog(tmp.path() / "state");
    const wc::PlanWorktreeCreateSpec spec{r.checkout.string(), "h", "main", "Plan", "plan", "plan/x", r.base};
    // Kept outside the block, so the results can be checked after the environment object is gone.
    std::optional<wc::Result<wc::PlanWorktreePhysical>> made;
    std::optional<wc::Result<WorktreeCatalogIntegrationOutcome>> applied;
    {
      zorva_test::HostileScopedEnv env;
      for (const auto& [name, value] : r.environment) env.set(name, value);
      made = worktree_catalog_integration_run_create(catalog, spec);
      (void)catalog.recover_interrupted_create(spec);
      // The first star opens the optional, and the test is on the result inside. A refused create
      // has no path or id, so the steps that need them are skipped.
      if (*made) {
        (void)wc::WorktreeCatalog::worktree_change_counts((*made)->worktree_path);
        (void)catalog.classify_existing_physical((*made)->worktree_path, (*made)->catalog_workspace_id, r.base);
      }
      (void)catalog.integrate_preflight(r.checkout, "main", "other");
      (void)wc::local_changes(r.checkout, r.other);
      (void)wc::WorktreeCatalog::operation_in_progress(r.checkout);
      applied = catalog.integrate_apply(r.checkout, "main", "other", head_before, r.other);
      if (*made) {
        (void)catalog.remove_worktree((*made)->worktree_path, r.checkout.string(), (*made)->catalog_workspace_id, true);
      }
    }
    // Read before the git calls below, so that anything they might set off is not counted against
    // the catalog.
    EXPECT_EQ(r.ran(), std::vector<std::string>{}) << static_cast<int>(mode);
    // In these two modes the checkout has a filter of its own, and the catalog must refuse both
    // the create and the merge.
    const bool own_filter = mode == Hostile::smudge_filter || mode == Hostile::process_filter;
    if (own_filter) {
      EXPECT_EQ(worktree_catalog_integration_kind_of(*made), WorktreeCatalogIntegrationKind::git_untrusted)
          << static_cast<int>(mode);
      EXPECT_EQ(worktree_catalog_integration_kind_of(*applied), WorktreeCatalogIntegrationKind::git_untrusted)
          << static_cast<int>(mode);
      // Same head, same index bytes and no plan/x branch: the refusal came before git changed
      // anything.
      EXPECT_EQ(larkel_test::run_git(r.checkout, {"rev-parse", "HEAD"}).out.substr(0, 40), head_before);
      EXPECT_EQ(file_bytes(r.checkout / ".git" / "index"), index_before);
      EXPECT_FALSE(larkel_test::run_git(r.checkout, {"rev-parse", "--verify", "--quiet", "refs/heads/plan/x"}).status ==
                   0);
    }
    // These two modes must not lead to a refusal: the create has to succeed with the hooks or the
    // environment left without effect. For fsmonitor and the merge driver the outcome of the
    // create is not fixed here.
    if (mode == Hostile::hooks || mode == Hostile::inherited_env) {
      EXPECT_TRUE(*made) << static_cast<int>(mode);
    }
  }
}

}  // namespace
