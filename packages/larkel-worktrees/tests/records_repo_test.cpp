// Project and workspace records: repositories, row readers, ranks,
// constraint classification, the creation clock and identifiers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "larkel_storage/db.hpp"
#include "larkel_storage/model.hpp"
#include "larkel_storage/repositories.hpp"
#include "larkel_storage/repositories/project.hpp"
#include "larkel_storage/repositories/workspace.hpp"
#include "storage_test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace err = larkel_storage::error;
namespace repos = larkel_storage::repositories;
using larkel_storage::db::Db;
using larkel_storage::error::StorageError;
using larkel_storage::repositories::project::ProjectRepo;
using larkel_storage::repositories::workspace::WorkspaceRepo;
using larkel_test::EventRecorder;
using larkel_test::RawDb;
using larkel_test::TempDir;
using std::chrono::system_clock;

// Builds a time from whole seconds and extra nanoseconds since the epoch: at(1'765'700'000,
// 250'000'000) is a quarter second past that second. The cast drops whatever the system clock's
// tick cannot hold, so the nanosecond cases below need a clock with nanosecond ticks.
system_clock::time_point at(long long seconds, long long nanos = 0) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(std::chrono::seconds(seconds) +
                                                                                     std::chrono::nanoseconds(nanos)));
}

// Pins the clock `now` reads for the life of the object.
class PinnedClock {
 public:
  explicit PinnedClock(system_clock::time_point t) : time_(t) {
    // The installed clock reads time_ through `this`, so a later set() takes effect without
    // installing it again, and the object must stay in place while it is pinned.
    previous_ = repos::set_clock([this] { return time_; });
  }
  // Puts back the clock that was replaced, so later tests read the usual time even when this one
  // ends early. Nested pins unwind in reverse order.
  ~PinnedClock() { repos::set_clock(std::move(previous_)); }
  void set(system_clock::time_point t) { time_ = t; }

 private:
  system_clock::time_point time_;
  repos::Clock previous_;
};

class Records : public testing::Test {
 protected:
  void SetUp() override {
    auto opened = larkel_storage::db::open(file_);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so db() is never called on an
    // empty optional.
    ASSERT_TRUE(opened) << opened.error();
    db_.emplace(*opened);
  }
  Db& db() { return *db_; }
  // Opens the file by its path, past the repositories. Tests use it to see what is really stored
  // and to write states that the repositories do not offer.
  RawDb raw() { return RawDb(file_); }

  // Order matters: file_ is computed from dir_, so dir_ must be declared first. Members are
  // destroyed in reverse, which drops db_ before the folder.
  TempDir dir_;
  fs::path file_ = dir_.path() / "larkel-workspaces.db";
  // Optional because the handle exists only once the open in SetUp has succeeded.
  std::optional<Db> db_;
};

TEST_F(Records, RanksCountPerTableAndPerProject) {
  ProjectRepo projects(db());
  WorkspaceRepo workspaces(db());
  auto a = projects.insert("A", "/repos/a", "main");
  auto b = projects.insert("B", "/repos/b", "trunk");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->sort_order, 1.0);
  EXPECT_EQ(b->sort_order, 2.0);

  // Ranks start again in each project: the two rows of A get 1 and 2, and the first row of B gets
  // 1 again.
  auto a1 = workspaces.insert(a->id, "one", "one", "one", "/wt/a/one", true);
  auto a2 = workspaces.insert(a->id, "two", "two", "two", "/wt/a/two", false);
  auto b1 = workspaces.insert(b->id, "one", "one", "one", "/wt/b/one", true);
  ASSERT_TRUE(a1 && a2 && b1);
  EXPECT_EQ(a1->sort_order, 1.0);
  EXPECT_EQ(a2->sort_order, 2.0);
  EXPECT_EQ(b1->sort_order, 1.0);

  // A project ranked higher by hand moves the next rank past it.
  raw().exec("UPDATE projects SET sort_order = 10.5 WHERE id = '" + a->id + "'");
  auto c = projects.insert("C", "/repos/c", "main");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->sort_order, 11.5);
}

TEST_F(Records, InsertedRecordsReadBackEqual) {
  // Pinned to a quarter second so that the created_at text can be compared exactly, fraction
  // included.
  PinnedClock clock(at(1'765'700'000, 250'000'000));
  ProjectRepo projects(db());
  WorkspaceRepo workspaces(db());
  auto p = projects.insert("Repo", "/repos/r", "main");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->created_at, "2025-12-14T08:13:20.250+00:00");
  // Inserting a project does not count as opening it.
  EXPECT_FALSE(p->last_opened_at);
  auto read_p = projects.get_by_id(p->id);
  ASSERT_TRUE(read_p) << read_p.error();
  // There are two layers: the outer result tells whether the query worked, the inner optional
  // whether a row was found. Equality shows that insert returns just what a later read gives.
  EXPECT_EQ(*read_p, std::optional(*p));
  EXPECT_EQ(*projects.get_by_root_path("/repos/r"), std::optional(*p));
  // Root paths are matched as text, so a trailing slash makes it another path.
  EXPECT_EQ(*projects.get_by_root_path("/repos/r/"), std::nullopt);

  auto w = workspaces.insert(p->id, "Fix it", "fix-it", "larkel/fix-it", "/wt/fix-it", false);
  ASSERT_TRUE(w) << w.error();
  // These fields are not arguments of insert, so the checks fix the defaults a new workspace
  // starts with.
  EXPECT_EQ(w->status, "active");
  EXPECT_FALSE(w->branch_minted);
  EXPECT_FALSE(w->pinned);
  EXPECT_EQ(w->comment, "");
  EXPECT_EQ(w->phase, "");
  EXPECT_FALSE(w->archived_at || w->linked_issue || w->tint);
  auto read_w = workspaces.get_by_id(w->id);
  ASSERT_TRUE(read_w) << read_w.error();
  EXPECT_EQ(*read_w, std::optional(*w));
  // Read past the repository to fix the stored form: false is the number 0.
  EXPECT_EQ(raw().one("SELECT branch_minted FROM workspaces"), "0");
  EXPECT_EQ(*workspaces.get_by_id("no-such-id"), std::nullopt);
}

TEST_F(Records, InsertOrTouchReturnsTheStoredRecordAndStampsIt) {
  PinnedClock clock(at(1'765'700'000));
  ProjectRepo projects(db());
  auto first = projects.insert_or_touch("Repo", "/repos/r", "main");
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(first->last_opened_at);

  clock.set(at(1'765'700'060));
  // The root path alone decides that this is the same project. The new name and branch are ignored
  // and do not overwrite the stored ones.
  auto touched = projects.insert_or_touch("Other name", "/repos/r", "develop");
  ASSERT_TRUE(touched) << touched.error();
  EXPECT_EQ(*touched, *first);  // same id, name, branch; previous last_opened_at
  // The stored row is stamped although the returned record still shows the time before: 60 seconds
  // after 08:13:20 gives 08:14:20.
  EXPECT_EQ(projects.get_by_id(first->id)->value().last_opened_at,
            std::optional<std::string>("2025-12-14T08:14:20+00:00"));

  clock.set(at(1'765'700'120));
  auto again = projects.insert_or_touch("Repo", "/repos/r", "main");
  ASSERT_TRUE(again);
  // The same lag once more: the call returns the previous stamp, 08:14:20, while the row already
  // holds 08:15:20. The count of 1 shows that three calls made a single row.
  EXPECT_EQ(again->last_opened_at, std::optional<std::string>("2025-12-14T08:14:20+00:00"));
  EXPECT_EQ(raw().one("SELECT COUNT(*) || ' ' || last_opened_at FROM projects"), "1 2025-12-14T08:15:20+00:00");

  // update_last_opened_at on an unknown id is not a failure.
  EXPECT_TRUE(projects.update_last_opened_at("no-such-id"));
}

TEST_F(Records, ConstraintFailuresAreClassified) {
  ProjectRepo projects(db());
  WorkspaceRepo workspaces(db());
  auto a = projects.insert("A", "/repos/a", "main");
  auto b = projects.insert("B", "/repos/b", "main");
  ASSERT_TRUE(a && b);

  auto same_root = projects.insert("A again", "/repos/a", "main");
  ASSERT_FALSE(same_root);
  EXPECT_EQ(same_root.error(), StorageError(err::Conflict{"projects", "root_path"}));

  ASSERT_TRUE(workspaces.insert(a->id, "x", "x", "x", "/wt/a/x", true));
  // Name, branch and path all differ from the first row, so only the slug can collide.
  auto same_slug = workspaces.insert(a->id, "x2", "x", "x2", "/wt/a/x2", true);
  ASSERT_FALSE(same_slug);
  EXPECT_EQ(same_slug.error(), StorageError(err::Conflict{"workspaces", "project_id_slug"}));
  // The same slug is accepted in another project, so uniqueness covers the pair of project and
  // slug.
  EXPECT_TRUE(workspaces.insert(b->id, "x", "x", "x", "/wt/b/x", true));

  // SQLite checks foreign keys only on connections where that is switched on, so this also shows
  // that the handle's connection does so.
  auto orphan = workspaces.insert("no-such-project", "y", "y", "y", "/wt/y", true);
  ASSERT_FALSE(orphan);
  const auto* q = orphan.error().as<err::Query>();
  ASSERT_NE(q, nullptr) << orphan.error();
  // The extended code is kept, not the general SQLITE_CONSTRAINT, so callers can tell a missing
  // parent from other violations.
  EXPECT_EQ(q->source.code, SQLITE_CONSTRAINT_FOREIGNKEY);
  // One "x" in each project remains; the refused inserts left nothing behind.
  EXPECT_EQ(raw().one("SELECT COUNT(*) FROM workspaces"), "2");
}

TEST_F(Records, CopiesOfOneHandleMayBeUsedFromSeveralThreads) {
  ProjectRepo projects(db());
  auto p = projects.insert("A", "/repos/a", "main");
  ASSERT_TRUE(p);
  std::vector<std::thread> threads;
  // One counter per thread. Each thread writes only its own element and the vector is not resized,
  // so no lock is needed.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    // Every thread owns a copy of the handle, made before it starts. `t` is captured by value
    // because the loop changes it; the captures by reference stay valid because the threads are
    // joined in this scope.
    threads.emplace_back([&, t, copy = db()] {
      WorkspaceRepo repo(copy);
      for (int i = 0; i < 25; ++i) {
        // The thread number keeps slugs apart, as in "2-17", so a unique violation cannot pass for
        // a threading failure.
        const std::string slug = std::to_string(t) + "-" + std::to_string(i);
        auto w = repo.insert(p->id, slug, slug, slug, "/wt/" + slug, true);
        if (!w || !repo.get_by_id(w->id)) ++failures[t];
      }
    });
  }
  // Joining comes first: the counters may be read only once no thread can still write them.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
  EXPECT_EQ(raw().one("SELECT COUNT(*) FROM workspaces"), "100");
}

TEST(RecordsClassifyUnique, OnlyUniqueAndPrimaryKeyViolationsBecomeConflicts) {
  struct Case {
    StorageError in;
    bool conflict;
  };
  // The error kind and the extended code decide together. An Open error carrying the unique code
  // passes through unchanged, as does the general SQLITE_CONSTRAINT, which does not say what was
  // violated. The primary key row has the text of a unique failure but its own code, and still
  // becomes a conflict.
  const Case cases[] = {
      {err::Query{{SQLITE_CONSTRAINT_UNIQUE, "UNIQUE constraint failed"}}, true},
      {err::Query{{SQLITE_CONSTRAINT_PRIMARYKEY, "UNIQUE constraint failed"}}, true},
      {err::Query{{SQLITE_CONSTRAINT_FOREIGNKEY, "FOREIGN KEY constraint failed"}}, false},
      {err::Query{{SQLITE_CONSTRAINT_NOTNULL, "NOT NULL constraint failed"}}, false},
      {err::Query{{SQLITE_CONSTRAINT, "constraint failed"}}, false},
      {err::Open{{SQLITE_CONSTRAINT_UNIQUE, "odd"}}, false},
      {err::Conflict{"a", "b"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(err::debug_string(c.in));
    // "t" and "c" differ from the names inside the existing Conflict{"a", "b"}, so wrapping that
    // one again would show up.
    const StorageError out = repos::classify_unique("t", "c", c.in);
    EXPECT_EQ(out, c.conflict ? StorageError(err::Conflict{"t", "c"}) : c.in);
  }
}

TEST_F(Records, WorktreePathLookupSkipsArchivedAndTakesTheNewest) {
  PinnedClock clock(at(1'765'700'000));
  ProjectRepo projects(db());
  WorkspaceRepo workspaces(db());
  auto p = projects.insert("A", "/repos/a", "main");
  ASSERT_TRUE(p);
  // Three rows share one worktree path, so that column is not unique. Their slugs differ because
  // one project cannot hold the same slug twice.
  auto old_live = workspaces.insert(p->id, "old", "old", "old", "/wt/same", true);
  clock.set(at(1'765'700'010));
  auto new_live = workspaces.insert(p->id, "new", "new", "new", "/wt/same", true);
  clock.set(at(1'765'700'020));
  // The row to be archived is also the newest. A lookup that forgot to skip archived rows would
  // therefore return it and fail the check.
  auto archived = workspaces.insert(p->id, "gone", "gone", "gone", "/wt/same", true);
  ASSERT_TRUE(old_live && new_live && archived);
  raw().exec("UPDATE workspaces SET archived_at = '2025-12-15T00:00:00+00:00' WHERE id = '" + archived->id + "'");

  auto found = workspaces.get_by_worktree_path("/wt/same");
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->id, new_live->id);
  EXPECT_EQ(*workspaces.get_by_worktree_path("/wt/same/"), std::nullopt);

  ASSERT_TRUE(workspaces.delete_(new_live->id));
  // With the newest live row deleted, the older one becomes the answer; the archived row is still
  // passed over.
  EXPECT_EQ((*workspaces.get_by_worktree_path("/wt/same"))->id, old_live->id);
  EXPECT_TRUE(workspaces.delete_(new_live->id));  // no row left: still fine
}

TEST_F(Records, DeletingAWorkspaceCascadesToItsDependentRows) {
  ProjectRepo projects(db());
  WorkspaceRepo workspaces(db());
  auto p = projects.insert("A", "/repos/a", "main");
  ASSERT_TRUE(p);
  auto w = workspaces.insert(p->id, "w", "w", "w", "/wt/w", true);
  ASSERT_TRUE(w);
  // Adds one row to each dependent table through raw SQL. The pane_sessions insert names no
  // columns, so it must be adjusted when that table's columns change in number or order.
  raw().exec("INSERT INTO workspace_adoptions (workspace_id, adopted_at) VALUES ('" + w->id +
             "', 't'); INSERT INTO pane_sessions VALUES ('s', '" + w->id + "', NULL, 'sh', '0', NULL, 't')");
  ASSERT_TRUE(workspaces.delete_(w->id));
  // Joins three counts into one text, one digit per table. A pane session left behind, for
  // example, would read "001".
  EXPECT_EQ(raw().one("SELECT (SELECT COUNT(*) FROM workspaces) || (SELECT COUNT(*) FROM "
                      "workspace_adoptions) || (SELECT COUNT(*) FROM pane_sessions)"),
            "000");
}

TEST_F(Records, SetLinkedIssueWritesClearsAndWarnsOnNoRow) {
  ProjectRepo projects(db());
  WorkspaceRepo workspaces(db());
  auto p = projects.insert("A", "/repos/a", "main");
  auto w = workspaces.insert(p->id, "w", "w", "w", "/wt/w", true);
  ASSERT_TRUE(w);

  // Created after the setup, so the checks below concern the calls that follow it.
  EventRecorder events;
  ASSERT_TRUE(workspaces.set_linked_issue(w->id, "org/repo#12"));
  EXPECT_EQ((*workspaces.get_by_id(w->id))->linked_issue, std::optional<std::string>("org/repo#12"));
  ASSERT_TRUE(workspaces.set_linked_issue(w->id, std::nullopt));
  // Clearing stores SQL NULL, which the raw reader prints as "NULL"; an empty string would print
  // differently.
  EXPECT_EQ(raw().one("SELECT linked_issue FROM workspaces"), "NULL");
  EXPECT_TRUE(events.with_message("set_linked_issue matched no workspace row").empty());

  // An unknown id is a success for the caller. The single warning, with the id in its fields, is
  // the only sign that nothing was written.
  ASSERT_TRUE(workspaces.set_linked_issue("missing-id", "x"));
  const auto warned = events.with_message("set_linked_issue matched no workspace row");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, larkel_core::diagnostics::Level::Warn);
  EXPECT_EQ(warned[0].fields, (std::vector<larkel_core::diagnostics::Field>{{"workspace_id", "missing-id"}}));
}

TEST_F(Records, ReadersGoByColumnNameAndRefuseWrongTypes) {
  ProjectRepo projects(db());
  WorkspaceRepo workspaces(db());
  auto p = projects.insert("A", "/repos/a", "main");
  auto w = workspaces.insert(p->id, "w", "w", "w", "/wt/w", true);
  ASSERT_TRUE(w);

  // Runs a query on the handle's own connection and passes its first row to the reader, so column
  // sets that the repository never selects can be tried.
  auto read = [&](const std::string& sql) {
    return db().with_conn([&](sqlite3* conn) -> err::Result<larkel_core::workspace::Workspace> {
      sqlite3_stmt* stmt = nullptr;
      EXPECT_EQ(sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
      EXPECT_EQ(sqlite3_step(stmt), SQLITE_ROW);
      auto r = larkel_storage::model::WorkspaceRow::from_row(larkel_storage::model::Row(stmt));
      // The row is read before this, because finalizing the statement ends the life of the column
      // values that SQLite handed out.
      sqlite3_finalize(stmt);
      return r;
    });
  };
  // Columns in another order read the same record.
  auto reordered = read(
      "SELECT branch_minted, phase, comment, pinned, sort_order, tint, linked_issue, archived_at, "
      "created_at, status, worktree_path, branch, slug, name, project_id, id FROM workspaces");
  ASSERT_TRUE(reordered) << reordered.error();
  EXPECT_EQ(*reordered, *w);

  // Each query breaks one thing in an otherwise complete row, so the error can be traced to that
  // column.
  const char* bad[] = {
      "SELECT id, project_id, name, slug, branch, worktree_path, status, created_at, archived_at, "
      "linked_issue, tint, sort_order, pinned, comment, phase FROM workspaces",  // missing column
      "SELECT *, NULL AS x FROM (SELECT id, project_id, NULL AS name, slug, branch, worktree_path, "
      "status, created_at, archived_at, linked_issue, tint, sort_order, pinned, comment, phase, "
      "branch_minted FROM workspaces)",  // NULL in a required field
      "SELECT id, project_id, name, slug, branch, worktree_path, status, created_at, archived_at, "
      "linked_issue, tint, 'high' AS sort_order, pinned, comment, phase, branch_minted "
      "FROM workspaces",  // text where a number belongs
  };
  for (const char* sql : bad) {
    SCOPED_TRACE(sql);
    auto r = read(sql);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<err::Query>()) << r.error();
  }

  // Through the repository: a TEXT value in `pinned` fails the lookup with Query.
  raw().exec("UPDATE workspaces SET pinned = 'yes'");
  auto got = workspaces.get_by_id(w->id);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is<err::Query>()) << got.error();
}

// The fraction takes the shortest of these lengths that loses nothing: 500'000'000 ns becomes
// .500, while 1'000 ns needs six digits and becomes .000001. A whole second has no fraction and no
// dot.
TEST(RecordsNow, FractionHasZeroThreeSixOrNineDigits) {
  const struct {
    long long nanos;
    const char* text;
  } cases[] = {
      {0, "2023-11-14T22:13:20+00:00"},
      {500'000'000, "2023-11-14T22:13:20.500+00:00"},
      {1'000'000, "2023-11-14T22:13:20.001+00:00"},
      {123'456'000, "2023-11-14T22:13:20.123456+00:00"},
      {1'000, "2023-11-14T22:13:20.000001+00:00"},
      {123'456'789, "2023-11-14T22:13:20.123456789+00:00"},
      {1, "2023-11-14T22:13:20.000000001+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repos::format_time(at(1'700'000'000, c.nanos)), c.text);
  }
  EXPECT_EQ(repos::format_time(at(0)), "1970-01-01T00:00:00+00:00");
  // The leap day of 2000, a century year that is a leap year because it divides by 400.
  EXPECT_EQ(repos::format_time(at(951'782'400)), "2000-02-29T00:00:00+00:00");

  // Ties now() to the same formatting through the pinned clock: 42'000 ns is 42 microseconds,
  // hence .000042.
  PinnedClock clock(at(1'700'000'000, 42'000));
  EXPECT_EQ(repos::now(), "2023-11-14T22:13:20.000042+00:00");
}

// Whether `text` has the shape of `pattern`, where '9' stands for a decimal
// digit and 'h' for a lowercase hex digit; other characters match themselves.
bool shaped(const std::string& text, const std::string& pattern) {
  // Equal lengths also keep pattern[i] in range in the loop.
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool digit = c >= '0' && c <= '9';
    // Reads as a chain that yields true on a mismatch: a digit class, then a lowercase hex class,
    // then a literal comparison. Uppercase hex letters therefore fail.
    if (pattern[i] == '9' ? !digit : pattern[i] == 'h' ? !(digit || (c >= 'a' && c <= 'f')) : c != pattern[i]) {
      return false;
    }
  }
  return true;
}

TEST(RecordsNow, SystemClockGivesAnRfc3339UtcTime) {
  const std::string text = repos::now();
  const std::string base = "9999-99-99T99:99:99";
  // The moment of the call decides how many fraction digits appear, so all four lengths are
  // allowed. The offset is always written +00:00, not Z.
  EXPECT_TRUE(shaped(text, base + "+00:00") || shaped(text, base + ".999+00:00") ||
              shaped(text, base + ".999999+00:00") || shaped(text, base + ".999999999+00:00"))
      << text;
}

TEST(RecordsUuid, VersionFourLowercaseAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = repos::new_uuid();
    // The literal 4 at the start of the third group is the version digit; the other groups may
    // hold any lowercase hex digits.
    EXPECT_TRUE(shaped(id, "hhhhhhhh-hhhh-4hhh-hhhh-hhhhhhhhhhhh")) << id;
    // Index 19 is the first character of the fourth group: 8 + 1 + 4 + 1 + 4 + 1 characters come
    // before it.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;  // RFC 4122 variant
    seen.insert(id);
  }
  // A set drops duplicates, so 64 entries mean that no identifier was repeated.
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
