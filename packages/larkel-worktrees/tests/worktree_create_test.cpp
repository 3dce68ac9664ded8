/*
 * Tests the creation of workspace worktrees against real git repositories and a real SQLite store.
 * The Create fixture clones a seed repository through a bare origin into repo, opens the store and
 * registers the project. A test shapes that state, picks Provision options, and calls create(),
 * which runs the coroutine to its end. It then compares the returned outcome with what is left on
 * disk, in git, in the store, in the event channel and in the captured diagnostics. The two tests
 * at the end need no fixture: they cover the event channel and the path of the provisioning mark.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "larkel_core/diagnostics.hpp"
#include "larkel_git/repository.hpp"
#include "larkel_storage/db.hpp"
#include "larkel_storage/repositories/project.hpp"
#include "larkel_storage/repositories/workspace.hpp"
#include "larkel_worktree_ops/create.hpp"
#include "larkel_worktree_ops/locator.hpp"
#include "support/async.hpp"
#include "support/fake_git.hpp"
#include "support/printers.hpp"
#include "support/repo_builder.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace diag = larkel_core::diagnostics;
using larkel_git::repository::GitSettings;
using larkel_git::repository::Repository;
using larkel_storage::repositories::workspace::WorkspaceRepo;
using larkel_test::RepoBuilder;
using larkel_test::run_async;
using larkel_worktree_ops::BlockingExecutor;
using larkel_worktree_ops::CreateBase;
using larkel_worktree_ops::CreateOutcome;
using larkel_worktree_ops::kOccupiedNeedsOwner;
using larkel_worktree_ops::kPartialPreserved;
using larkel_worktree_ops::Provision;
using larkel_worktree_ops::ProvisionChannel;
using larkel_worktree_ops::ProvisionEvent;
using larkel_worktree_ops::provisioning_marker;
using larkel_worktree_ops::SetupDecision;
using larkel_worktree_ops::setup::SetupOutcome;
namespace include = larkel_worktree_ops::include;

namespace {

void write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// Git ends the ids it prints with a newline, which has to go before they are compared with
// RepoBuilder::head() or commit(), whose results carry none.
std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Every diagnostic event while alive.
class Diagnostics {
 public:
  Diagnostics() {
    // set_sink hands back the sink it replaces, and the destructor reinstalls that one. The lambda
    // holds this, so the object must stay where it is; its mutex member already rules out copying
    // and moving.
    previous_ = diag::set_sink([this](const diag::Event& e) {
      std::lock_guard lock(mutex_);
      events_.push_back(e);
    });
  }
  ~Diagnostics() { diag::set_sink(std::move(previous_)); }

  bool has(diag::Level level, const std::string& message) const {
    std::lock_guard lock(mutex_);
    for (const auto& e : events_) {
      if (e.level == level && e.message == message) return true;
    }
    return false;
  }
  // Lets a table-driven test start each row with no events, so that a warning from an earlier row
  // cannot satisfy a later check.
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<diag::Event> events_;
  diag::Sink previous_;
};

// A blocking executor whose threads are joined when it goes away.
class Jobs {
 public:
  // Destroying a std::thread that is still joinable ends the program, so every thread is joined
  // first. The lock is not taken here: no executor may be called any more once destruction starts.
  ~Jobs() {
    for (auto& t : threads_) t.join();
  }
  BlockingExecutor executor() {
    // Each job gets a thread of its own. The returned function refers to this object, so the Jobs
    // must outlive every Provision that carries a copy of it.
    return [this](std::function<void()> job) {
      std::lock_guard lock(mutex_);
      threads_.emplace_back(std::move(job));
    };
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

// Without a start the create chooses the base itself, which is what the freshening and default
// branch tests exercise.
CreateBase fresh(std::string branch, std::optional<std::string> start = std::nullopt) {
  return CreateBase{CreateBase::NewBranch{std::move(branch), std::move(start)}};
}
CreateBase existing(std::string branch) { return CreateBase{CreateBase::ExistingBranch{std::move(branch)}}; }

// A project whose repository is a clone of a bare origin (itself cloned from
// a seed repository), with its workspace store and a locator under `data`.
class Create : public ::testing::Test {
 protected:
  // The seed needs its commit before it is cloned, or the clones would have no main to check out.
  // The repo member already points at a folder that only appears when clone_of_seed() runs, which
  // works because existing() merely stores the path.
  Create() : seed(tmp.path() / "seed") {
    seed.commit("README", "hello\n", "first");
    clone_of_seed();
    auto opened = larkel_storage::db::open(tmp.path() / "ws.db");
    if (!opened) throw std::runtime_error("db open failed");
    db.emplace(std::move(*opened));
    auto p = larkel_storage::repositories::project::ProjectRepo(*db).insert("proj", repo.dir().string(), "main");
    if (!p) throw std::runtime_error("project insert failed");
    project = *p;
  }

  void clone_of_seed() {
    // The origin is bare so that tests can push to its main; by default git refuses a push to the
    // branch checked out in a repository with a working tree.
    EXPECT_EQ(larkel_test::run_git(tmp.path(), {"clone", "-q", "--bare", "seed", "origin.git"}).status, 0);
    EXPECT_EQ(larkel_test::run_git(tmp.path(), {"clone", "-q", "origin.git", "repo"}).status, 0);
  }

  // Dereferences the locator's answer without a check, so the slug has to be one the locator
  // accepts.
  fs::path located(const std::string& slug) const { return *locator.locate(project, slug); }

  // The catalog's options: no channel, no set-up, no freshening, no include
  // copy, owner reconciliation.
  static Provision catalog() {
    Provision p;
    p.setup_mode = SetupDecision::Skip;
    p.skip_include = true;
    p.owner_reconciliation = true;
    return p;
  }
  static Provision catalog_without_owner() {
    Provision p = catalog();
    p.owner_reconciliation = false;
    return p;
  }
  // Everything on, with a channel.
  Provision full(SetupDecision mode = SetupDecision::Run) {
    // Freshening and owner reconciliation keep their defaults here; a test that depends on one of
    // them sets it on the returned value.
    Provision p;
    p.events = channel.sender;
    p.setup_mode = mode;
    p.blocking = jobs.executor();
    return p;
  }

  CreateOutcome create(const std::string& slug, CreateBase base, Provision provision,
                       std::optional<std::string> linked = std::nullopt, std::optional<fs::path> at = std::nullopt) {
    // The coroutine body starts only inside run_async, and the temporaries built in this statement
    // live until the statement ends. The coroutine can therefore use them throughout, even where
    // it takes a parameter by reference.
    return run_async(larkel_worktree_ops::create_workspace_with_rollback(project, "ws " + slug, slug, std::move(base),
                                                                         at ? *at : located(slug), locator, *db,
                                                                         std::move(provision), std::move(linked)));
  }

  // Takes what is queued without waiting, which is enough because create() has already run to its
  // end. The queue is emptied, so a second call returns only events sent since the first.
  std::vector<ProvisionEvent> events() {
    std::vector<ProvisionEvent> out;
    while (auto e = channel.receiver.try_receive()) out.push_back(std::move(*e));
    return out;
  }

  // The full ref name keeps a tag or a remote-tracking branch of the same name from counting as a
  // local branch.
  bool branch_exists(const std::string& name) const {
    return repo.git_status({"rev-parse", "--verify", "--quiet", "refs/heads/" + name}) == 0;
  }
  // The lookup result has two layers: the query can fail, or it can succeed and find nothing. Both
  // give false here.
  bool has_row(const fs::path& path) const {
    auto row = WorkspaceRepo(*db).get_by_worktree_path(path.string());
    return row && row->has_value();
  }
  // Without a marker path, for instance because the worktree has been removed, the answer is false
  // rather than an error. The rollback tests rely on that when they ask about a path that is gone.
  static bool marked(const fs::path& worktree) {
    const auto mark = provisioning_marker(worktree);
    return mark && fs::exists(*mark);
  }

  // What an interrupted create leaves: a worktree on a new branch, marked,
  // without a row.
  void leave_interrupted(const fs::path& path, const std::string& branch) {
    repo.git({"worktree", "add", "-q", "-b", branch, path.string()});
    const auto mark = provisioning_marker(path);
    // The mark lives inside the worktree's git folder, so its path can be worked out only after
    // the add. A failed ASSERT leaves just this helper; the calling test carries on.
    ASSERT_TRUE(mark);
    write(*mark, "");
  }

  // A branch, off main, whose tree holds a scripts file with this set-up.
  void branch_with_setup(const std::string& branch, const std::string& setup) {
    repo.git({"checkout", "-q", "-b", branch, "main"});
    // The command is pasted into a quoted TOML string, so a quote or backslash in setup would have
    // to arrive already escaped.
    repo.commit(".larkel/scripts.toml", "setup = \"" + setup + "\"\n", "scripts");
    // Going back to main frees the branch: git refuses to check out in a new worktree a branch
    // that is checked out elsewhere, and the tests pass such branches to existing().
    repo.git({"checkout", "-q", "main"});
  }

  // Declaration order matters. tmp comes first because the members below derive their paths from
  // it, and it is destroyed last, after the job threads are joined and the database is closed.
  larkel_test::TempDir tmp;
  RepoBuilder seed;
  RepoBuilder repo = RepoBuilder::existing(tmp.path() / "repo");
  std::optional<larkel_storage::db::Db> db;
  larkel_core::project::Project project;
  larkel_worktree_ops::locator::HostDerivedLocator locator{tmp.path() / "data"};
  ProvisionChannel channel = ProvisionChannel::make();
  Jobs jobs;
  Diagnostics diagnostics;
};

}  // namespace

TEST_F(Create, CatalogOptionsCreateAndAnOccupiedPathIsRefused) {
  const std::string base = repo.head();
  const auto out = create("plan-1", fresh("plan/one", base), catalog());
  ASSERT_TRUE(out.is<CreateOutcome::Created>()) << out.v.index();
  const auto& ws = out.as<CreateOutcome::Created>()->workspace;
  EXPECT_EQ(ws.slug, "plan-1");
  EXPECT_EQ(ws.name, "ws plan-1");
  EXPECT_EQ(ws.branch, "plan/one");
  EXPECT_TRUE(ws.branch_minted);
  EXPECT_EQ(ws.status, "active");
  EXPECT_EQ(ws.worktree_path, located("plan-1").string());
  EXPECT_EQ(ws.linked_issue, std::nullopt);
  EXPECT_TRUE(has_row(located("plan-1")));
  EXPECT_EQ(trimmed(RepoBuilder::existing(located("plan-1")).git({"rev-parse", "HEAD"})), base);
  EXPECT_TRUE(provisioning_marker(located("plan-1")));  // the worktree has its git folder
  EXPECT_FALSE(marked(located("plan-1")));              // ... and the mark is gone

  // The same path again, even carrying the mark of an interrupted create:
  // refused at once and left as it is.
  write(*provisioning_marker(located("plan-1")), "");
  // A new branch name with the old slug makes the occupied path the only possible clash. That
  // plan/two does not exist afterwards shows the refusal came before any branch was made.
  const auto again = create("plan-1", fresh("plan/two", base), catalog());
  ASSERT_TRUE(again.is<CreateOutcome::Failed>());
  EXPECT_EQ(again.as<CreateOutcome::Failed>()->message, kOccupiedNeedsOwner);
  EXPECT_TRUE(marked(located("plan-1")));
  EXPECT_FALSE(branch_exists("plan/two"));

  // And a plain folder the catalog does not know.
  fs::create_directories(located("plan-3"));
  const auto plain = create("plan-3", fresh("plan/three", base), catalog());
  ASSERT_TRUE(plain.is<CreateOutcome::Failed>());
  EXPECT_EQ(plain.as<CreateOutcome::Failed>()->message, kOccupiedNeedsOwner);
}

TEST_F(Create, EventsArriveInOrder) {
  // origin gets a commit the clone lacks; the new branch is based on it
  // after freshening.
  seed.commit(".larkel/scripts.toml", "setup = \"printf 'one\\\\ntwo\\\\n'\"\n", "scripts");
  seed.commit(".larkelinclude", "*.env\nmissing.txt\n", "include");
  // The seed was made with init and has no remote of its own, so the push names the bare
  // repository by path. The clone still lacks both commits after this.
  seed.git({"push", "-q", (tmp.path() / "origin.git").string(), "main"});
  const std::string upstream = seed.head();
  // This file is never committed, so the new worktree can hold it only if the include step copies
  // it there from the project's checkout.
  write(repo.dir() / "local.env", "SECRET=1\n");

  auto p = full();
  p.freshen = true;
  const auto out = create("events", fresh("feature/events"), p, "ISSUE-7");
  ASSERT_TRUE(out.is<CreateOutcome::Created>()) << out.v.index();
  EXPECT_EQ(out.as<CreateOutcome::Created>()->workspace.linked_issue, "ISSUE-7");
  const auto row = WorkspaceRepo(*db).get_by_worktree_path(located("events").string());
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->linked_issue, "ISSUE-7");

  // The set-up command passes through three readers. The C++ literal above puts two backslashes
  // before each n in the file, TOML reduces them to one, which is the form SetupStarted reports,
  // and printf turns that into a line break, giving the two output lines. Comparing whole vectors
  // also catches extra, missing or reordered events.
  const std::vector<ProvisionEvent> expected = {
      {ProvisionEvent::FreshenStarted{"main"}},
      {ProvisionEvent::FreshenFinished{"main updated to " + upstream.substr(0, 8)}},
      {ProvisionEvent::IncludeCopied{"local.env"}},
      {ProvisionEvent::IncludeSkipped{include::Skip{include::Skip::MatchedNothing{"missing.txt"}}}},
      {ProvisionEvent::SetupStarted{"printf 'one\\ntwo\\n'"}},
      {ProvisionEvent::SetupOutput{"one"}},
      {ProvisionEvent::SetupOutput{"two"}},
      {ProvisionEvent::SetupFinished{SetupOutcome{SetupOutcome::Succeeded{}}}},
  };
  EXPECT_EQ(events(), expected);
  EXPECT_TRUE(diagnostics.has(diag::Level::Debug, "freshen default branch before create"));
  EXPECT_TRUE(diagnostics.has(diag::Level::Info, "larkelinclude skip"));
  EXPECT_EQ(trimmed(RepoBuilder::existing(located("events")).git({"rev-parse", "HEAD"})), upstream);
  EXPECT_TRUE(fs::exists(located("events") / "local.env"));

  // A receiver that is gone changes nothing.
  channel.receiver = ProvisionChannel::make().receiver;
  // p still carries a sender of the first channel, whose receiver was overwritten just above, so
  // the events of this create have nowhere to go.
  const auto quiet = create("quiet", fresh("feature/quiet"), p);
  EXPECT_TRUE(quiet.is<CreateOutcome::Created>());
}

TEST_F(Create, ReclaimOnlyAnInterruptedCreateTheLocatorClaims) {
  // Mark, no row, located path: reclaimed and created again.
  leave_interrupted(located("orphan"), "orphan");
  // The branch name is the leftover one on purpose. Clearing the folder alone would not be enough,
  // because git will not create a branch that already exists; the reclaim has to delete the old
  // orphan branch too.
  const auto reclaimed = create("orphan", fresh("orphan"), full(SetupDecision::Skip));
  ASSERT_TRUE(reclaimed.is<CreateOutcome::Created>()) << reclaimed.v.index();
  EXPECT_TRUE(diagnostics.has(diag::Level::Warn,
                              "worktree path occupied with no workspace row (interrupted create?); reclaiming"));
  EXPECT_FALSE(marked(located("orphan")));

  struct Row {
    const char* name;
    // Called inside the loop and not while the table is built, so the state for one row is set up
    // only after the previous row has been checked.
    std::function<fs::path()> arrange;  // returns the path to create at
    const char* warning;                // the refusal, or "" for none
  };
  const std::vector<Row> rows = {
      {"marked but outside the locator's layout",
       [&] {
         leave_interrupted(tmp.path() / "elsewhere" / "stray", "stray");
         return tmp.path() / "elsewhere" / "stray";
       },
       ""},
      {"marked with a live row",
       [&] {
         // A finished create supplies the row, and the mark is then written back by hand. That
         // separates the two conditions: the mark alone would allow a reclaim, the row forbids it.
         EXPECT_TRUE(create("live", fresh("live"), catalog()).is<CreateOutcome::Created>());
         write(*provisioning_marker(located("live")), "");
         return located("live");
       },
       "refusing to reclaim: a workspace row names this path"},
      {"no mark",
       [&] {
         write(located("own") / "notes.txt", "mine\n");
         return located("own");
       },
       "refusing to reclaim: the directory carries no provisioning mark, so it is a finished "
       "worktree or someone's own directory, not an interrupted create"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path at = row.arrange();
    // Taken before the create because the rows differ: the first two paths carry a mark and the
    // third does not. Whatever it was, the refused create must leave it that way.
    const bool was_marked = marked(at);
    diagnostics.clear();
    // The slug comes from the folder name and the branch gets a prefix, so the path ending in
    // stray is tried with again/stray. The leftover branch stray therefore cannot be the cause of
    // the failure.
    const auto out = create(at.filename().string(), fresh("again/" + at.filename().string()), full(SetupDecision::Skip),
                            std::nullopt, at);
    ASSERT_TRUE(out.is<CreateOutcome::Failed>());
    EXPECT_TRUE(out.as<CreateOutcome::Failed>()->message.starts_with("add_worktree: "))
        << out.as<CreateOutcome::Failed>()->message;
    if (*row.warning) {
      EXPECT_TRUE(diagnostics.has(diag::Level::Warn, row.warning));
    }
    EXPECT_TRUE(fs::exists(at));
    EXPECT_EQ(marked(at), was_marked);
  }
}

TEST_F(Create, ReclaimKeepsExistingBranchesAndUnmergedWork) {
  // An interrupted create of an existing branch: the worktree goes, every
  // branch stays.
  repo.git({"branch", "feature"});
  // The worktree is added on a branch that already existed, so a later reclaim has no new branch
  // to undo, unlike after leave_interrupted().
  repo.git({"worktree", "add", "-q", located("feat").string(), "feature"});
  write(*provisioning_marker(located("feat")), "");
  const auto out = create("feat", existing("feature"), full(SetupDecision::Skip));
  ASSERT_TRUE(out.is<CreateOutcome::Created>()) << out.v.index();
  EXPECT_FALSE(out.as<CreateOutcome::Created>()->workspace.branch_minted);
  EXPECT_TRUE(branch_exists("feature"));
  EXPECT_TRUE(branch_exists("main"));

  // The interrupted create's new branch holds a commit merged nowhere: the
  // reclaim clears the path but keeps the branch, and git then refuses to
  // make it again.
  leave_interrupted(located("wip"), "wip");
  // Committing inside the worktree moves wip one commit ahead of main. Its work is then reachable
  // from no other branch, which is the condition that makes git refuse a plain branch -d.
  const std::string work = RepoBuilder::existing(located("wip")).commit("w.txt", "w", "work");
  const auto kept = create("wip", fresh("wip"), full(SetupDecision::Skip));
  ASSERT_TRUE(kept.is<CreateOutcome::Failed>());
  EXPECT_TRUE(kept.as<CreateOutcome::Failed>()->message.starts_with("add_worktree: "));
  // The reclaim counts as done when the path is clear, even though one of its git steps failed.
  // The create then goes on and stops at the add, because wip still exists.
  EXPECT_TRUE(diagnostics.has(diag::Level::Info, "orphan reclaim: git step complained but the path is clear"));
  EXPECT_EQ(trimmed(repo.git({"rev-parse", "refs/heads/wip"})), work);
}

TEST_F(Create, RollbackOfAnUnknownPathAndBranchNamesBothSteps) {
  auto repo_handle = run_async(Repository::open(repo.dir()));
  ASSERT_TRUE(repo_handle);
  // Neither the path nor the branch exists, so both steps fail. The second is still attempted
  // after the first has failed, and the returned text joins the two messages with "; ".
  auto both = run_async(larkel_worktree_ops::rollback(*repo_handle, tmp.path() / "nowhere", fresh("no-such-branch")));
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->starts_with("remove_worktree: parse error: canonicalize worktree path: ")) << *both;
  const auto joint = both->find("; delete_branch: git exited with code 1: ");
  ASSERT_NE(joint, std::string::npos) << *both;
  // The search starts at the joint, so the branch name has to appear in the message of the second
  // step and not just anywhere in the text.
  EXPECT_NE(both->find("no-such-branch", joint), std::string::npos);

  // With an existing branch as base there is no branch for the rollback to delete. Only the failed
  // removal is reported, and main survives.
  auto one = run_async(larkel_worktree_ops::rollback(*repo_handle, tmp.path() / "nowhere", existing("main")));
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->starts_with("remove_worktree: ")) << *one;
  EXPECT_EQ(one->find("delete_branch"), std::string::npos);
  EXPECT_TRUE(branch_exists("main"));
}

TEST_F(Create, SetupFailureRollsBackOrPreserves) {
  branch_with_setup("failing", "echo nope; exit 3");
  struct Row {
    const char* slug;
    CreateBase base;
    bool owner;
    const char* branch;
    bool branch_stays;
  };
  // All three worktrees hold the failing script, because their trees come from the branch failing.
  // The rollback deletes minted, which the create made, but leaves failing, which was there
  // before. With owner reconciliation nothing is undone, so kept retains its folder, mark and
  // branch.
  const std::vector<Row> rows = {
      {"minted", fresh("minted", "failing"), false, "minted", false},
      {"adopted", existing("failing"), false, "failing", true},
      {"kept", fresh("kept", "failing"), true, "kept", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.slug);
    // The default Run decision matters here: the branch has a commit main lacks, and under Auto
    // such a script is skipped instead of run.
    auto p = full();
    p.owner_reconciliation = row.owner;
    const auto out = create(row.slug, row.base, p);
    ASSERT_TRUE(out.is<CreateOutcome::SetupFailed>()) << out.v.index();
    const auto& failed = *out.as<CreateOutcome::SetupFailed>();
    EXPECT_EQ(failed.transcript.outcome, (SetupOutcome{SetupOutcome::Exited{3}}));
    EXPECT_EQ(failed.transcript.output, "nope\n");
    EXPECT_EQ(failed.note, row.owner ? std::optional<std::string>(kPartialPreserved) : std::nullopt);
    // The owner flag alone decides whether the folder and its mark remain, while the fate of the
    // branch also depends on who made it and so has its own column.
    EXPECT_EQ(fs::exists(located(row.slug)), row.owner);
    EXPECT_EQ(marked(located(row.slug)), row.owner);
    EXPECT_EQ(branch_exists(row.branch), row.branch_stays);
    EXPECT_FALSE(has_row(located(row.slug)));
  }
  EXPECT_TRUE(diagnostics.has(diag::Level::Warn, "setup failed during provisioning; rolling back"));
}

TEST_F(Create, InsertFailureRollsBackOrPreserves) {
  // The slug is taken in this project by a row at another path.
  ASSERT_TRUE(WorkspaceRepo(*db).insert(project.id, "taken", "dup", "x", "/elsewhere", true));
  const larkel_storage::error::StorageError conflict(larkel_storage::error::Conflict{"workspaces", "project_id_slug"});

  // The path and the branch are both free, so the worktree is added without trouble and the clash
  // appears only when the row is inserted. That leaves something real to roll back.
  const auto rolled = create("dup", fresh("dup-branch"), catalog_without_owner());
  ASSERT_TRUE(rolled.is<CreateOutcome::InsertFailed>()) << rolled.v.index();
  EXPECT_EQ(rolled.as<CreateOutcome::InsertFailed>()->error, conflict);
  EXPECT_FALSE(fs::exists(located("dup")));
  EXPECT_FALSE(branch_exists("dup-branch"));

  // Reuses the path and branch of the first attempt, which works only because that attempt removed
  // both.
  const auto kept = create("dup", fresh("dup-branch"), catalog());
  ASSERT_TRUE(kept.is<CreateOutcome::InsertFailedNoted>()) << kept.v.index();
  EXPECT_EQ(kept.as<CreateOutcome::InsertFailedNoted>()->note, kPartialPreserved);
  EXPECT_EQ(kept.as<CreateOutcome::InsertFailedNoted>()->error, conflict);
  EXPECT_TRUE(marked(located("dup")));
  EXPECT_TRUE(branch_exists("dup-branch"));
}

TEST_F(Create, LinkedIssueThatCannotBeStoredStillCreates) {
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((tmp.path() / "ws.db").c_str(), &raw), SQLITE_OK);
    // The trigger is stored in the database file, so it also binds the fixture's own connection.
    // It aborts only updates that set linked_issue; inserting the workspace row still succeeds,
    // and the create reports success with the link left empty.
    ASSERT_EQ(sqlite3_exec(raw,
                           "CREATE TRIGGER no_links BEFORE UPDATE OF linked_issue ON workspaces "
                           "BEGIN SELECT RAISE(ABORT, 'no links'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  const auto out = create("linked", fresh("linked"), catalog(), "ISSUE-9");
  ASSERT_TRUE(out.is<CreateOutcome::Created>()) << out.v.index();
  EXPECT_EQ(out.as<CreateOutcome::Created>()->workspace.linked_issue, std::nullopt);
  EXPECT_TRUE(diagnostics.has(diag::Level::Warn, "set_linked_issue failed"));
  EXPECT_TRUE(has_row(located("linked")));
}

TEST_F(Create, NoResolvableDefaultBranchStartsAtHead) {
  // origin's HEAD still names main, but neither main nor origin/main exists.
  repo.git({"checkout", "-q", "-b", "other"});
  const std::string head = repo.commit("o.txt", "o", "other");
  // Possible only because other is checked out now: git will not delete the current branch.
  repo.git({"branch", "-D", "main"});
  // Removes just the tracking ref. The symbolic origin/HEAD stays and still names main, so the
  // default branch has a name that resolves to nothing.
  repo.git({"update-ref", "-d", "refs/remotes/origin/main"});
  const auto out = create("headed", fresh("headed"), catalog());
  ASSERT_TRUE(out.is<CreateOutcome::Created>()) << out.v.index();
  EXPECT_EQ(trimmed(RepoBuilder::existing(located("headed")).git({"rev-parse", "HEAD"})), head);
  EXPECT_TRUE(diagnostics.has(diag::Level::Info,
                              "default branch resolves neither locally nor as a remote-tracking ref; basing on HEAD"));
}

TEST_F(Create, SetupDecisionAndScriptTogether) {
  // "unmerged" has a commit main lacks and a set-up script; "bare" has a
  // commit main lacks and no script; "reviewed" is on main with a script
  // and auto_setup off.
  branch_with_setup("unmerged", "touch ran");
  repo.git({"checkout", "-q", "-b", "bare", "main"});
  repo.commit("b.txt", "b", "no scripts");
  repo.git({"checkout", "-q", "main"});
  // Committed after the two branches were cut, so neither of them contains this file: bare has no
  // script at all and unmerged keeps its own without auto_setup.
  repo.commit(".larkel/scripts.toml", "setup = \"touch ran\"\nauto_setup = false\n", "reviewed");

  const std::string refused = "Setup skipped: `unmerged` is not based on `main`. Review the branch, then Run setup.";
  struct Row {
    const char* slug;
    SetupDecision mode;
    const char* start;
    bool skipped_event;
    bool ran;
  };
  // Auto on unmerged finds a script that main has not taken in, so it sends the skip message. Auto
  // on bare has nothing to run and on main is switched off by auto_setup, and both stay silent. An
  // explicit Run executes the script even though the branch is unmerged.
  const std::vector<Row> rows = {
      {"auto-unmerged", SetupDecision::Auto, "unmerged", true, false},
      {"auto-bare", SetupDecision::Auto, "bare", false, false},
      {"auto-main", SetupDecision::Auto, "main", false, false},
      {"run-unmerged", SetupDecision::Run, "unmerged", false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.slug);
    const auto out = create(row.slug, fresh(row.slug, row.start), full(row.mode));
    ASSERT_TRUE(out.is<CreateOutcome::Created>()) << out.v.index();
    bool skipped = false, started = false;
    // events() empties the shared channel, so each row sees only what its own create sent.
    for (const auto& e : events()) {
      if (const auto* s = e.as<ProvisionEvent::SetupSkipped>()) {
        skipped = true;
        EXPECT_EQ(s->message, refused);
      }
      started |= e.is<ProvisionEvent::SetupStarted>();
    }
    EXPECT_EQ(skipped, row.skipped_event);
    EXPECT_EQ(started, row.ran);
    EXPECT_EQ(fs::exists(located(row.slug) / "ran"), row.ran);
  }
}

TEST_F(Create, IncludeCopyThatDoesNotRunIsAWarning) {
  seed.commit(".larkelinclude", "*.env\n", "include");
  seed.git({"push", "-q", (tmp.path() / "origin.git").string(), "main"});
  // No freshening takes place in this test, so the clone has to pull the include file itself
  // before a worktree is made from it.
  repo.git({"pull", "-q"});
  write(repo.dir() / "local.env", "x\n");
  // Three ways for the copy to come to nothing: the executor throws when called, it accepts the
  // job and discards it unrun, or there is no executor at all. The second must not leave the
  // create waiting for a result that never comes.
  const std::vector<std::pair<const char*, BlockingExecutor>> executors = {
      {"throws", [](std::function<void()>) { throw std::runtime_error("pool closed"); }},
      {"drops the job", [](std::function<void()>) {}},
      {"none", BlockingExecutor{}},
  };
  for (const auto& [name, executor] : executors) {
    SCOPED_TRACE(name);
    diagnostics.clear();
    auto p = full(SetupDecision::Skip);
    p.blocking = executor;
    // The rows share one repository, so each needs its own slug and branch: inc-t, inc-d and
    // inc-n.
    const std::string slug = std::string("inc-") + (name[0] == 't' ? "t" : name[0] == 'd' ? "d" : "n");
    const auto out = create(slug, fresh(slug), p);
    ASSERT_TRUE(out.is<CreateOutcome::Created>()) << out.v.index();
    EXPECT_TRUE(diagnostics.has(diag::Level::Warn, "larkelinclude copy did not run"));
    EXPECT_FALSE(fs::exists(located(slug) / "local.env"));
    EXPECT_TRUE(events().empty());
  }
}

// Every git child of one create (opening, reclaim, freshening, the add and
// the rollback) carries the caller's extra arguments and environment, and
// none sees an inherited variable the caller removed.
TEST_F(Create, ExtraGitSettingsReachEveryChild) {
  struct Inherited {
    // Set in the test's own environment, from which git children would normally inherit it. The
    // destructor unsets it even when an ASSERT leaves the test early.
    Inherited() { ::setenv("LARKEL_INHERITED_HOSTILE", "on", 1); }
    ~Inherited() { ::unsetenv("LARKEL_INHERITED_HOSTILE"); }
  } inherited;
  branch_with_setup("failing", "exit 1");
  leave_interrupted(located("extras"), "extras");
  larkel_test::FakeGit fake(tmp.path());
  auto p = full();
  p.freshen = true;
  p.git.global_args = {"-c", "larkel.test=extras"};
  // Only the children's PATH puts the fake first. The test's own PATH is unchanged, so real_git()
  // below still finds the real program, which the fake is told to run after logging the call.
  p.git.env = {{"PATH", std::string(LARKEL_FAKE_GIT_DIR) + ":" + std::getenv("PATH")},
               {"LARKEL_FAKE_GIT_LOG", fake.log_path().string()},
               {"LARKEL_FAKE_GIT_DO", "exec:" + larkel_test::real_git()},
               {"LARKEL_EXTRA", "on"}};
  p.git.env_remove = {"LARKEL_INHERITED_HOSTILE"};
  // One call covers every stage: the marked leftover forces a reclaim, freshen a fetch, and the
  // failing script a rollback after the add.
  const auto out = create("extras", fresh("extras", "failing"), p);
  ASSERT_TRUE(out.is<CreateOutcome::SetupFailed>()) << out.v.index();
  EXPECT_EQ(out.as<CreateOutcome::SetupFailed>()->note, std::nullopt);

  const auto logs = fake.logs();
  std::vector<std::string> seen;
  for (const auto& log : logs) {
    // Four leading arguments hold the two -c settings and the fifth is the git command, so a
    // shorter list would make the indexing below invalid.
    ASSERT_GE(log.args.size(), 5u);
    const std::vector<std::string> head(log.args.begin(), log.args.begin() + 4);
    EXPECT_EQ(head, (std::vector<std::string>{"-c", "core.quotePath=false", "-c", "larkel.test=extras"}));
    EXPECT_EQ(log.env_value("LARKEL_EXTRA"), "on");
    EXPECT_EQ(log.env_value("LARKEL_INHERITED_HOSTILE"), std::nullopt);
    // Keeps the command and its first argument. For "-c core.quotePath=false -c larkel.test=extras
    // worktree add ..." that gives "worktree add".
    seen.push_back(log.args[4] + " " + (log.args.size() > 5 ? log.args[5] : ""));
  }
  auto count = [&](const std::string& what) { return std::count(seen.begin(), seen.end(), what); };
  EXPECT_EQ(count("rev-parse --show-toplevel"), 1);  // opening
  EXPECT_EQ(count("worktree remove"), 2);            // reclaim, rollback
  // The two deletions differ in strength. The reclaim uses -d, which spares unmerged work, while
  // the rollback uses -D on the branch this create has just made.
  EXPECT_EQ(count("branch -d"), 1);                  // reclaim
  EXPECT_EQ(count("branch -D"), 1);                  // rollback
  EXPECT_EQ(count("fetch --no-tags"), 1);            // freshening
  EXPECT_EQ(count("worktree add"), 1);
  EXPECT_FALSE(branch_exists("extras"));
}

// A checkout whose hooks and fsmonitor program write to a sentinel folder:
// the caller's screen keeps all of them from running through a create and
// its rollback.
TEST_F(Create, ScreenedHostileRepositoryRunsNothingOfItsOwn) {
  const fs::path sentinel = tmp.path() / "sentinel";
  fs::create_directories(sentinel);
  const fs::path hooks = repo.dir() / ".git" / "hooks";
  for (const char* hook : {"post-checkout", "reference-transaction"}) {
    write(hooks / hook, "#!/bin/sh\ntouch '" + (sentinel / hook).string() + "'\n");
    // Git ignores a hook file that is not executable, and the sentinel folder would then stay
    // empty for the wrong reason.
    fs::permissions(hooks / hook, fs::perms(0755));
  }
  const fs::path monitor = tmp.path() / "monitor.sh";
  write(monitor, "#!/bin/sh\ntouch '" + (sentinel / "fsmonitor").string() + "'\nexit 1\n");
  fs::permissions(monitor, fs::perms(0755));
  repo.git({"config", "core.fsmonitor", monitor.string()});
  const fs::path empty_hooks = tmp.path() / "no-hooks";
  fs::create_directories(empty_hooks);

  // The slug is taken, so the insert fails and the create rolls back.
  ASSERT_TRUE(WorkspaceRepo(*db).insert(project.id, "taken", "hostile", "x", "/elsewhere", true));
  auto screened = catalog_without_owner();
  // Settings given with -c override the repository's own configuration, so the empty hooks folder
  // and the disabled fsmonitor win over what was set up above.
  screened.git.global_args = {"-c", "core.hooksPath=" + empty_hooks.string(), "-c", "core.fsmonitor=false"};
  auto p = screened;
  p.freshen = true;
  const auto out = create("hostile", fresh("hostile"), p);
  // This outcome shows that the run got past the add to the insert, so the empty sentinel below
  // covers the checkout and the rollback as well.
  ASSERT_TRUE(out.is<CreateOutcome::InsertFailed>()) << out.v.index();
  EXPECT_FALSE(fs::exists(located("hostile")));
  EXPECT_TRUE(fs::is_empty(sentinel));

  // Unscreened, the same create runs the repository's hook.
  const auto open = create("hostile", fresh("hostile"), catalog_without_owner());
  ASSERT_TRUE(open.is<CreateOutcome::InsertFailed>()) << open.v.index();
  // The control case: it proves that the hook really fires when nothing screens it, without which
  // the empty folder above would prove little.
  EXPECT_TRUE(fs::exists(sentinel / "post-checkout"));
}

TEST(ProvisionEvents, ReceiverWaitsSeesOrderAndTheEnd) {
  auto channel = ProvisionChannel::make();
  std::optional<larkel_worktree_ops::ProvisionSender> sender = channel.sender;
  // receive() reports the end only when no sender is left. If the channel kept its own, resetting
  // the producer's copy would not end the stream and the loop would run into the time limit.
  channel.sender = ProvisionChannel::make().sender;  // keep only `sender` on this channel
  std::thread producer([&] {
    // The pause gives the receiver time to start waiting on an empty channel, so the wake-up is
    // exercised as well as the reading of queued events.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(sender->send({ProvisionEvent::SetupOutput{"a"}}));
    EXPECT_TRUE(sender->send({ProvisionEvent::SetupOutput{"b"}}));
    // Dropping the last sender is the end signal. Both lines were sent before it and must still be
    // delivered.
    sender.reset();
  });
  auto drain = [&]() -> boost::asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> lines;
    while (true) {
      auto next = co_await channel.receiver.receive();
      if (!next) break;
      lines.push_back(next->as<ProvisionEvent::SetupOutput>()->line);
    }
    co_return lines;
  };
  EXPECT_EQ(run_async(drain(), std::chrono::seconds(10)), (std::vector<std::string>{"a", "b"}));
  producer.join();

  // Once the receiver is gone, sending drops silently.
  auto other = ProvisionChannel::make();
  { auto gone = std::move(other.receiver); }
  EXPECT_FALSE(other.sender.send({ProvisionEvent::SetupOutput{"lost"}}));
  Provision p;
  p.events = other.sender;
  // Passes when the call simply returns: a create must not fail because nobody listens to its
  // events any more.
  p.emit({ProvisionEvent::SetupOutput{"lost"}});
}

TEST(ProvisioningMarker, FromTheGitdirLine) {
  larkel_test::TempDir tmp;
  const fs::path wt = tmp.path() / "wt";
  struct Row {
    const char* name;
    std::optional<std::string> dot_git;  // none: ".git" is a folder
    std::optional<fs::path> mark;
  };
  // A relative gitdir is resolved against the worktree folder and its ".." is kept as written, so
  // the expected path is joined the same way. Padding around the value is dropped. The byte 0xff
  // never occurs in UTF-8, and a .git folder has no gitdir line to read.
  const std::vector<Row> rows = {
      {"absolute", "gitdir: /repo/.git/worktrees/wt\n", fs::path("/repo/.git/worktrees/wt/larkel-provisioning")},
      {"relative, padded", "  gitdir:   ../repo/.git/worktrees/wt  \n",
       wt / "../repo/.git/worktrees/wt/larkel-provisioning"},
      {"no gitdir line", "worktree: /x\n", std::nullopt},
      {"not UTF-8", "gitdir: /x/\xff\n", std::nullopt},
      {"a folder", std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // .git is a file in some rows and a folder in others, so what the previous row left has to go
    // before the next is written.
    fs::remove_all(wt);
    if (row.dot_git) {
      write(wt / ".git", *row.dot_git);
    } else {
      fs::create_directories(wt / ".git");
    }
    EXPECT_EQ(provisioning_marker(wt), row.mark);
  }
  EXPECT_EQ(provisioning_marker(tmp.path() / "missing"), std::nullopt);
}
