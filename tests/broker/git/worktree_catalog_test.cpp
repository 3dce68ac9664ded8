// The worktree catalog on real repositories: where worktrees may live,
// creating, repairing, classifying and removing them, and the probes.

#include "broker/git/worktree_catalog.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "broker/git/untrusted_git.hpp"
#include "larkel_core/workspace.hpp"
#include "larkel_storage/db.hpp"
#include "larkel_storage/repositories/project.hpp"
#include "larkel_storage/repositories/workspace.hpp"
#include "larkel_worktree_ops/locator.hpp"
#include "support/repo_builder.hpp"
#include "temp_folder.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace wc = broker::worktree_catalog;
using WorktreeCatalogKind = wc::WorktreeCatalogError::Kind;
using larkel_storage::repositories::workspace::WorkspaceRepo;

using zorva_test::write_whole_file;

// Gives the error kind, or nullopt on success, so a table of cases can use nullopt to mean
// "accepted".
template <class T>
std::optional<WorktreeCatalogKind> worktree_catalog_kind_of(const wc::Result<T>& r) {
  if (r) return std::nullopt;
  return r.error().kind();
}

// Blocks until the coroutine create has finished and hands back its result. Each call has its own
// io_context, so no work is carried over from one create to the next.
wc::Result<wc::PlanWorktreePhysical> worktree_catalog_run_create(const wc::WorktreeCatalog& catalog,
                                                                 wc::PlanWorktreeCreateSpec spec) {
  boost::asio::io_context ctx;
  std::optional<wc::Result<wc::PlanWorktreePhysical>> out;
  // Captures by reference, so the closure has to outlive the coroutine; it does, since ctx.run()
  // ends before this function returns.
  auto task = [&]() -> boost::asio::awaitable<void> {
    auto op = catalog.create(std::move(spec));
    out = co_await std::move(op);
  };
  boost::asio::co_spawn(ctx, task(), boost::asio::detached);
  ctx.run();
  return std::move(*out);
}

class Catalog : public ::testing::Test {
 protected:
  Catalog() : repo(tmp.path() / "repo"), catalog(tmp.path() / "state") { base = repo.commit("a.txt", "one\n", "base"); }

  // Uses base as it stands at the time of the call, so a test that assigns base first gets a
  // worktree at the newer commit.
  wc::PlanWorktreeCreateSpec spec(const std::string& slug, const std::string& branch) const {
    return {repo.dir().string(), "repo", "main", "Plan " + slug, slug, branch, base};
  }
  // Works out the place a worktree must have from the project's id in the database and the slug.
  // The project row must already exist, so a test has to run one create in this repository before
  // calling it.
  fs::path expected_path(const std::string& slug) const {
    auto db = catalog.open_db();
    auto project = larkel_storage::repositories::project::ProjectRepo(*db).get_by_root_path(repo.dir().string());
    return larkel_worktree_ops::locator::worktree_path(catalog.worktree_root(), (*project)->id, slug);
  }
  // Looks in the database afresh on each call and gives nullopt when no row has this path.
  std::optional<larkel_core::workspace::Workspace> row_at(const fs::path& path) const {
    auto db = catalog.open_db();
    return *WorkspaceRepo(*db).get_by_worktree_path(path.string());
  }
  // With --verify --quiet git exits with 0 only if the ref resolves. The full refs/heads/ prefix
  // keeps a tag of the same name from counting.
  bool has_branch(const std::string& b) const {
    return repo.git_status({"rev-parse", "--verify", "--quiet", "refs/heads/" + b}) == 0;
  }

  // Declared first because the repository and catalog paths are built from it, and destroyed last
  // for the same reason.
  zorva_test::TempDir tmp;
  larkel_test::RepoBuilder repo;
  wc::WorktreeCatalog catalog;
  std::string base;
};

TEST(WorktreeCatalogRoot, WhereAWorktreeRootMayLie) {
  zorva_test::TempDir tmp;
  const fs::path catalog = tmp.path() / "catalog";
  fs::create_directories(catalog);
  fs::create_directories(tmp.path() / "gitfile");
  // A .git that is a file marks a checkout just as a folder does. The root tried below lies two
  // levels under it and does not exist yet, so the check has to look at the folders above.
  write_whole_file(tmp.path() / "gitfile" / ".git", "gitdir: /nowhere\n");
  fs::create_directories(tmp.path() / "real");
  fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "link");
  struct Case {
    const char* name;
    fs::path root;
    std::optional<WorktreeCatalogKind> expected;
  };
  // The root and the catalog may not overlap in either direction, and the root must be absolute.
  // The link has a kind of its own, git_untrusted, although the folder it leads to would do no
  // harm as a place.
  const Case cases[] = {
      {"equal", catalog, WorktreeCatalogKind::invalid},
      {"inside", catalog / "worktrees", WorktreeCatalogKind::invalid},
      {"containing", tmp.path(), WorktreeCatalogKind::invalid},
      {"relative", "relative/root", WorktreeCatalogKind::invalid},
      {"under a .git file", tmp.path() / "gitfile" / "deep" / "root", WorktreeCatalogKind::invalid},
      {"symlinked", tmp.path() / "link", WorktreeCatalogKind::git_untrusted},
      {"apart", tmp.path() / "daemon-home" / "plan-worktrees", std::nullopt},
  };
  for (const auto& c : cases) {
    auto made = wc::WorktreeCatalog::with_worktree_root(catalog, c.root);
    EXPECT_EQ(worktree_catalog_kind_of(made), c.expected) << c.name;
  }
  // The loop has already accepted this root once, so this also shows that using it a second time
  // works. Afterwards the folder exists on disk.
  auto made = wc::WorktreeCatalog::with_worktree_root(catalog, tmp.path() / "daemon-home" / "plan-worktrees");
  ASSERT_TRUE(made);
  EXPECT_TRUE(fs::is_directory(made->worktree_root()));
  EXPECT_EQ(made->catalog_folder(), catalog);
}

TEST(WorktreeCatalogProbes, BranchNames) {
  struct Case {
    std::string name;
    bool valid;
  };
  // The length limit lies between 256 and 257. Blanks are refused beyond ASCII too, here the
  // no-break space and the ideographic space in UTF-8, while other non-ASCII letters pass.
  const Case cases[] = {
      {std::string(256, 'b'), true},
      {std::string(257, 'b'), false},
      {"", false},
      {"plan/feature-1", true},
      {"a..b", false},
      {"-x", false},
      {"a b", false},
      {"a~1", false},
      {"a:b", false},
      {"a*b", false},
      {"a?b", false},
      {"a[b", false},
      {"a\\b", false},
      {"a^b", false},
      {"tab\tname", false},
      {"nbsp\xC2\xA0name", false},
      {"ideographic\xE3\x80\x80space", false},
      {"bell\x07name", true},  // git refuses it later
      {"caf\xC3\xA9", true},
  };
  for (const auto& c : cases) EXPECT_EQ(wc::valid_branch(c.name), c.valid) << c.name;
}

TEST(WorktreeCatalogProbes, RevListCounts) {
  struct Case {
    const char* text;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> expected;
  };
  // The two numbers may be split by a tab or a space and may carry a plus sign, but a lone plus, a
  // minus, trailing letters or a third number fail. 4294967295 is the largest value 32 bits hold;
  // one more is an error and does not wrap to 0.
  const Case cases[] = {
      {"1\t2\n", std::pair<std::uint32_t, std::uint32_t>{1, 2}},
      {"+3 4", std::pair<std::uint32_t, std::uint32_t>{3, 4}},
      {"4294967295 0", std::pair<std::uint32_t, std::uint32_t>{4294967295u, 0}},
      {"4294967296 0", std::nullopt},
      {"1 2 3", std::nullopt},
      {"1", std::nullopt},
      {"+ 1", std::nullopt},
      {"-1 2", std::nullopt},
      {"1x 2", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = wc::parse_rev_list_counts(c.text);
    if (c.expected) {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(*parsed, *c.expected) << c.text;
    } else {
      EXPECT_EQ(worktree_catalog_kind_of(parsed), WorktreeCatalogKind::git_failed) << c.text;
    }
  }
}

TEST_F(Catalog, CreateClassifyAndRemove) {
  auto made = worktree_catalog_run_create(catalog, spec("plan-one", "plan/one"));
  ASSERT_TRUE(made) << made.error().reason();
  // Can be asked only now, since the create above has stored the project row that the path depends
  // on.
  const fs::path path = expected_path("plan-one");
  EXPECT_EQ(made->worktree_path, path.string());
  EXPECT_EQ(made->branch, "plan/one");
  EXPECT_EQ(made->base_ref, base);
  EXPECT_EQ(made->repository_root, repo.dir().string());
  EXPECT_TRUE(fs::exists(catalog.store_folder() / "larkel-workspaces.db"));
  EXPECT_TRUE(wc::is_linked_worktree(repo.dir(), path));
  EXPECT_EQ(*wc::WorktreeCatalog::head_commit(path), base);
  EXPECT_EQ(*wc::WorktreeCatalog::branch_commit(repo.dir(), "plan/one"), base);
  EXPECT_EQ(worktree_catalog_kind_of(wc::WorktreeCatalog::branch_commit(repo.dir(), "bad name")),
            WorktreeCatalogKind::invalid);
  EXPECT_TRUE(wc::baseline_is_ancestor(path, base));
  // A linked worktree has its own git folder but shares the common one, so equal paths show that
  // both belong to one repository.
  EXPECT_EQ(*wc::git_common_directory(path), *wc::git_common_directory(repo.dir()));

  const auto id = made->catalog_workspace_id;
  EXPECT_EQ(*catalog.classify_existing_physical(made->worktree_path, id, base), wc::PhysicalClassification::Intact);
  // Without a path the answer is Missing, even though the worktree and its row still exist.
  EXPECT_EQ(*catalog.classify_existing_physical(std::nullopt, id, base), wc::PhysicalClassification::Missing);
  // The folder is untouched, but an id without a row is enough to make it Diverged.
  EXPECT_EQ(*catalog.classify_existing_physical(made->worktree_path, std::string("no-such-row"), base),
            wc::PhysicalClassification::Diverged);
  // An edit that is not committed also turns Intact into Diverged. It stays in place, so the
  // removal further down has to discard it.
  write_whole_file(path / "a.txt", "edited\n");
  EXPECT_EQ(*catalog.classify_existing_physical(made->worktree_path, id, base), wc::PhysicalClassification::Diverged);

  // The same place is taken now: the library refuses and nothing is touched.
  testing::internal::CaptureStderr();
  auto again = worktree_catalog_run_create(catalog, spec("plan-one", "plan/one"));
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(worktree_catalog_kind_of(again), WorktreeCatalogKind::preserved_partial);
  // This log line is written when a create gets as far as git and is then repaired or fails, as
  // later tests show; here it must be missing.
  EXPECT_EQ(logged.find("zorva_plan_worktree_create"), std::string::npos);

  // The last argument allows work to be thrown away, which the edited a.txt makes necessary.
  ASSERT_TRUE(catalog.remove_worktree(made->worktree_path, repo.dir().string(), id, true));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(row_at(path));
  EXPECT_TRUE(has_branch("plan/one"));  // the branch belongs to the caller

  EXPECT_EQ(worktree_catalog_kind_of(worktree_catalog_run_create(catalog, spec("Bad/Slug", "x"))),
            WorktreeCatalogKind::invalid);
  auto upper = spec("upper", "x");
  // Forty hex digits, but in upper case: the id is refused as invalid.
  upper.base_commit = std::string(40, 'A');
  EXPECT_EQ(worktree_catalog_kind_of(worktree_catalog_run_create(catalog, upper)), WorktreeCatalogKind::invalid);
}

TEST_F(Catalog, OccupiedPlaceIsLeftToItsOwner) {
  // Needed only so that the project row exists and expected_path can work out the next place.
  ASSERT_TRUE(worktree_catalog_run_create(catalog, spec("first", "plan/first")));
  const fs::path path = expected_path("taken");
  write_whole_file(path / "mine.txt", "the user's\n");
  testing::internal::CaptureStderr();
  auto made = worktree_catalog_run_create(catalog, spec("taken", "plan/taken"));
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(worktree_catalog_kind_of(made), WorktreeCatalogKind::preserved_partial);
  // Nothing is logged and no branch is left, so the refusal came before git was asked to add
  // anything.
  EXPECT_EQ(logged, "");
  EXPECT_TRUE(fs::exists(path / "mine.txt"));
  EXPECT_FALSE(has_branch("plan/taken"));
}

TEST_F(Catalog, InterruptedCreateIsRepairedOnce) {
  // Stores the project row, without which the path of the cut-short create could not be worked
  // out.
  ASSERT_TRUE(worktree_catalog_run_create(catalog, spec("warmup", "plan/warmup")));
  // What a create cut short right after "git worktree add" leaves: the
  // worktree and its branch, but no row.
  const fs::path path = expected_path("cut");
  repo.git({"worktree", "add", "-q", "-b", "plan/cut", path.string(), base});
  // The worktree is there but on plan/cut, not on the branch asked for. It is not adopted, and no
  // row is written for it.
  EXPECT_EQ(*catalog.recover_interrupted_create(spec("cut", "plan/wrong")),
            wc::CreateRecovery{wc::CreateRecovery::Unrecoverable{}});
  EXPECT_FALSE(row_at(path));

  testing::internal::CaptureStderr();
  // With the matching branch the same leftover is repaired by create itself, which returns success
  // where a place taken by someone else gives preserved_partial.
  auto made = worktree_catalog_run_create(catalog, spec("cut", "plan/cut"));
  const std::string logged = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(made) << made.error().reason();
  // An rfind from position 0 that returns 0 means the log begins with this text.
  EXPECT_EQ(logged.rfind("zorva_plan_worktree_create git_outcome=", 0), 0u) << logged;
  EXPECT_EQ(made->worktree_path, path.string());
  const auto row = row_at(path);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->id, made->catalog_workspace_id);
  // The row marks the branch as minted, as for a create that ran to its end, although here the
  // test made it with plain git.
  EXPECT_TRUE(row->branch_minted);

  // Repairing again must change nothing: the same worktree is reported, and the row keeps its id
  // instead of being doubled.
  auto second = catalog.recover_interrupted_create(spec("cut", "plan/cut"));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (wc::CreateRecovery{wc::CreateRecovery::Repaired{*made}}));
  EXPECT_EQ(row_at(path)->id, row->id);

  // With neither a worktree nor a branch there is nothing to repair, which is Absent and not
  // Unrecoverable.
  EXPECT_EQ(*catalog.recover_interrupted_create(spec("never", "plan/never")),
            wc::CreateRecovery{wc::CreateRecovery::Absent{}});
}

TEST_F(Catalog, FailedCreateRemovesOnlyItsOwnNewBranch) {
  // The branch is there before the create, so git cannot make a new one of that name and fails.
  // The cleanup after that failure must not take the user's branch with it.
  repo.git({"branch", "older", base});
  testing::internal::CaptureStderr();
  auto made = worktree_catalog_run_create(catalog, spec("older", "older"));
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(worktree_catalog_kind_of(made), WorktreeCatalogKind::git_failed);
  EXPECT_NE(logged.find("zorva_plan_worktree_create git_outcome="), std::string::npos);
  EXPECT_TRUE(has_branch("older"));

  struct Case {
    const char* name;
    bool existed;
    bool checked_out;
    bool removed;
  };
  // All three branches point at the base, so only the two flags decide. A branch goes only if it
  // was not there before and no worktree has it checked out.
  const Case cases[] = {
      {"new-unused", false, false, true},
      {"existed", true, false, false},
      {"checked-out", false, true, false},
  };
  for (const auto& c : cases) {
    repo.git({"branch", c.name, base});
    if (c.checked_out) repo.git({"worktree", "add", "-q", (tmp.path() / c.name).string(), c.name});
    EXPECT_EQ(wc::remove_branch_made_by_failed_create(repo.dir(), c.name, base, c.existed), c.removed) << c.name;
    EXPECT_EQ(has_branch(c.name), !c.removed) << c.name;
  }
  // A branch that moved on is not the failed create's any more.
  repo.git({"branch", "moved", base});
  repo.git({"checkout", "-q", "moved"});
  repo.commit("b.txt", "b\n", "moved on");
  // Leaves the branch again, so that being checked out cannot be the reason it is kept. What
  // counts is that its tip is no longer the base.
  repo.git({"checkout", "-q", "main"});
  EXPECT_FALSE(wc::remove_branch_made_by_failed_create(repo.dir(), "moved", base, false));
  EXPECT_TRUE(has_branch("moved"));
}

TEST_F(Catalog, RemovalKeepsWorkUnlessDiscarded) {
  auto made = worktree_catalog_run_create(catalog, spec("rm", "plan/rm"));
  ASSERT_TRUE(made);
  const fs::path path(made->worktree_path);
  // One untracked file is enough to stop a removal that may not discard work; the folder and the
  // row both stay.
  write_whole_file(path / "notes.txt", "untracked\n");
  EXPECT_EQ(worktree_catalog_kind_of(
                catalog.remove_worktree(made->worktree_path, repo.dir().string(), made->catalog_workspace_id, false)),
            WorktreeCatalogKind::preserved_partial);
  EXPECT_TRUE(fs::exists(path / "notes.txt"));
  EXPECT_TRUE(row_at(path));
  // The folder given is not the worktree's repository. Permission to discard does not override
  // that mismatch.
  EXPECT_EQ(worktree_catalog_kind_of(
                catalog.remove_worktree(made->worktree_path, tmp.path().string(), made->catalog_workspace_id, true)),
            WorktreeCatalogKind::catalog_mismatch);
  ASSERT_TRUE(catalog.remove_worktree(made->worktree_path, repo.dir().string(), made->catalog_workspace_id, true));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(row_at(path));
  EXPECT_TRUE(has_branch("plan/rm"));
}

TEST_F(Catalog, HandDeletedFolderWaitsForGitToForget) {
  auto made = worktree_catalog_run_create(catalog, spec("gone", "plan/gone"));
  ASSERT_TRUE(made);
  // Only the folder goes; git still lists the worktree under the repository's .git.
  fs::remove_all(made->worktree_path);
  EXPECT_EQ(worktree_catalog_kind_of(
                catalog.remove_worktree(made->worktree_path, repo.dir().string(), made->catalog_workspace_id, false)),
            WorktreeCatalogKind::preserved_partial);
  EXPECT_TRUE(row_at(made->worktree_path));
  // Makes git drop its entry for the missing folder. After that the same call, still without leave
  // to discard, succeeds and clears the row.
  repo.git({"worktree", "prune"});
  ASSERT_TRUE(catalog.remove_worktree(made->worktree_path, repo.dir().string(), made->catalog_workspace_id, false));
  EXPECT_FALSE(row_at(made->worktree_path));
}

TEST_F(Catalog, ChangeCounts) {
  repo.commit("b.txt", "b\n", "b");
  repo.commit("c.txt", "c\n", "c");
  // Moves the base to the newest commit, so the worktree starts with a.txt, b.txt and c.txt. At
  // the old base the last two would be missing.
  base = repo.head();
  auto made = worktree_catalog_run_create(catalog, spec("counts", "plan/counts"));
  ASSERT_TRUE(made);
  const fs::path wt(made->worktree_path);
  auto in_wt = larkel_test::RepoBuilder::existing(wt);
  write_whole_file(wt / "new.txt", "staged\n");
  in_wt.git({"add", "new.txt"});
  write_whole_file(wt / "a.txt", "modified\n");
  fs::remove(wt / "b.txt");
  write_whole_file(wt / "loose.txt", "untracked\n");
  // One change of each sort: new.txt staged, a.txt modified, b.txt deleted and loose.txt
  // untracked. No file is counted twice.
  EXPECT_EQ(*wc::WorktreeCatalog::worktree_change_counts(wt), (wc::WorktreeChangeCounts{1, 1, 1, 1}));

  // Restores a.txt and b.txt and drops the staged new.txt, but a hard reset leaves untracked files
  // alone, so loose.txt is removed by hand.
  in_wt.git({"reset", "-q", "--hard"});
  fs::remove(wt / "loose.txt");
  // In the index a rename is one path removed and one added, yet it must count as a single staged
  // change and not as a deletion.
  in_wt.git({"mv", "c.txt", "renamed.txt"});
  EXPECT_EQ(*wc::WorktreeCatalog::worktree_change_counts(wt), (wc::WorktreeChangeCounts{1, 0, 0, 0}));
}

}  // namespace
