// The workspace database: schema, migration runner, connection settings,
// rank backfill and the handle's lock.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "larkel_storage/db.hpp"
#include "larkel_storage/migrations.hpp"
#include "larkel_storage/repositories/project.hpp"
#include "storage_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using larkel_storage::db::Db;
using larkel_storage::error::StorageError;
using larkel_storage::migrations::Migration;
using larkel_storage::migrations::MIGRATIONS;
using larkel_test::EventRecorder;
using larkel_test::RawDb;
using larkel_test::TempDir;
namespace err = larkel_storage::error;

// The complete schema at the newest version, normalised from sqlite_master and
// the per-table pragmas: tables by name; columns in stored order; foreign keys
// by column; indexes by name with their origin (pk, u = UNIQUE constraint,
// c = CREATE INDEX) and key columns.
constexpr const char* kGoldenSchema = R"(table __larkel_migrations
  col version INTEGER PK1
  col name TEXT NOT NULL
  col applied_at TEXT NOT NULL
table agent_last_params
  col adapter_id TEXT PK1
  col model TEXT
  col effort TEXT
  col updated_at TEXT NOT NULL
  index sqlite_autoindex_agent_last_params_1 UNIQUE pk (adapter_id)
table agent_sessions
  col id TEXT PK1
  col workspace_id TEXT NOT NULL
  col adapter_id TEXT NOT NULL
  col model TEXT
  col effort TEXT
  col status TEXT NOT NULL
  col exit_code INTEGER
  col status_detail TEXT
  col started_at TEXT
  col ended_at TEXT
  col title TEXT
  col last_message TEXT
  index idx_agent_sessions_workspace_id c (workspace_id)
  index sqlite_autoindex_agent_sessions_1 UNIQUE pk (id)
table coord_state
  col key TEXT PK1
  col value_json TEXT NOT NULL
  col version INTEGER NOT NULL
  col updated_at TEXT NOT NULL
  index sqlite_autoindex_coord_state_1 UNIQUE pk (key)
table diff_review_notes
  col id TEXT PK1
  col repo TEXT NOT NULL
  col diff_ref TEXT NOT NULL
  col path TEXT NOT NULL
  col side TEXT NOT NULL
  col line INTEGER NOT NULL
  col body TEXT NOT NULL
  col created_at TEXT NOT NULL
  col updated_at TEXT NOT NULL
  col anchor_text TEXT NOT NULL DEFAULT ''
  index idx_diff_review_notes_scope c (repo, diff_ref)
  index sqlite_autoindex_diff_review_notes_1 UNIQUE pk (id)
  index sqlite_autoindex_diff_review_notes_2 UNIQUE u (repo, diff_ref, path, side, line)
table pane_buffers
  col project_id TEXT NOT NULL PK1
  col window_id TEXT NOT NULL DEFAULT 'main' PK2
  col ordinal INTEGER NOT NULL PK3
  col sub_pane_ordinal INTEGER NOT NULL DEFAULT 0 PK4
  col bytes BLOB NOT NULL
  col updated_at TEXT NOT NULL
  fk project_id -> projects(id) ON DELETE CASCADE
  index sqlite_autoindex_pane_buffers_1 UNIQUE pk (project_id, window_id, ordinal, sub_pane_ordinal)
table pane_relay_ids
  col project_id TEXT NOT NULL PK1
  col window_id TEXT NOT NULL DEFAULT 'main' PK2
  col ordinal INTEGER NOT NULL PK3
  col sub_pane INTEGER NOT NULL DEFAULT 0 PK4
  col tab INTEGER NOT NULL DEFAULT 0 PK5
  col relay_pty_id TEXT NOT NULL
  col relay_session TEXT NOT NULL
  col created_at TEXT NOT NULL
  fk project_id -> projects(id) ON DELETE CASCADE
  index sqlite_autoindex_pane_relay_ids_1 UNIQUE pk (project_id, window_id, ordinal, sub_pane, tab)
table pane_sessions
  col id TEXT PK1
  col workspace_id TEXT NOT NULL
  col agent_session_id TEXT
  col shell_command TEXT NOT NULL
  col grid_position TEXT NOT NULL
  col log_path TEXT
  col created_at TEXT NOT NULL
  fk agent_session_id -> agent_sessions(id) ON DELETE SET NULL
  fk workspace_id -> workspaces(id) ON DELETE CASCADE
  index idx_pane_sessions_workspace_id c (workspace_id)
  index sqlite_autoindex_pane_sessions_1 UNIQUE pk (id)
table project_prefs
  col project_id TEXT PK1
  col hide_untracked INTEGER NOT NULL DEFAULT 0
  fk project_id -> projects(id) ON DELETE CASCADE
  index sqlite_autoindex_project_prefs_1 UNIQUE pk (project_id)
table projects
  col id TEXT PK1
  col name TEXT NOT NULL
  col root_path TEXT NOT NULL
  col default_branch TEXT NOT NULL
  col created_at TEXT NOT NULL
  col last_opened_at TEXT
  col sort_order REAL NOT NULL DEFAULT 0
  index sqlite_autoindex_projects_1 UNIQUE pk (id)
  index sqlite_autoindex_projects_2 UNIQUE u (root_path)
table remote_devices
  col pubkey TEXT PK1
  col name TEXT NOT NULL
  col scope TEXT NOT NULL
  col scope_sessions TEXT
  col revoked INTEGER NOT NULL DEFAULT 0
  col paired_at TEXT NOT NULL
  col last_seen TEXT
  col read_only INTEGER NOT NULL DEFAULT 0
  index sqlite_autoindex_remote_devices_1 UNIQUE pk (pubkey)
table schedule_runs
  col schedule_id TEXT NOT NULL PK1
  col fired_at TEXT NOT NULL PK2
  col outcome TEXT NOT NULL
  col session_id TEXT
  col detail TEXT
  index schedule_runs_by_schedule c (schedule_id, fired_at DESC)
  index sqlite_autoindex_schedule_runs_1 UNIQUE pk (schedule_id, fired_at)
table schedules
  col id TEXT PK1
  col name TEXT NOT NULL
  col cwd TEXT NOT NULL
  col prompt TEXT NOT NULL
  col agent_id TEXT
  col kind TEXT NOT NULL
  col interval_minutes INTEGER
  col hour INTEGER
  col minute INTEGER
  col weekday INTEGER
  col enabled INTEGER NOT NULL DEFAULT 1
  col next_fire_at TEXT NOT NULL
  col created_at TEXT NOT NULL
  col target_session_id TEXT
  col cron_expr TEXT
  index sqlite_autoindex_schedules_1 UNIQUE pk (id)
table settings
  col key TEXT PK1
  col value TEXT NOT NULL
  index sqlite_autoindex_settings_1 UNIQUE pk (key)
table sim_device_approvals
  col udid TEXT NOT NULL PK1
  col device_name TEXT NOT NULL
  col granted_at TEXT NOT NULL
  col granted_by TEXT NOT NULL DEFAULT 'user'
  index sqlite_autoindex_sim_device_approvals_1 UNIQUE pk (udid)
table team_run_roles
  col run_id TEXT NOT NULL PK1
  col name TEXT NOT NULL PK2
  col session_id TEXT
  col status TEXT NOT NULL
  col summary TEXT
  col updated_at TEXT NOT NULL
  col agent_id TEXT
  col model TEXT
  fk run_id -> team_runs(id) ON DELETE CASCADE
  index idx_team_run_roles_run c (run_id)
  index idx_team_run_roles_status c (status)
  index sqlite_autoindex_team_run_roles_1 UNIQUE pk (run_id, name)
table team_runs
  col id TEXT PK1
  col name TEXT NOT NULL
  col cwd TEXT NOT NULL
  col created_at TEXT NOT NULL
  index sqlite_autoindex_team_runs_1 UNIQUE pk (id)
table workspace_adoptions
  col workspace_id TEXT PK1
  col adopted_at TEXT NOT NULL
  col unvetted INTEGER NOT NULL DEFAULT 1
  fk workspace_id -> workspaces(id) ON DELETE CASCADE
  index sqlite_autoindex_workspace_adoptions_1 UNIQUE pk (workspace_id)
table workspaces
  col id TEXT PK1
  col project_id TEXT NOT NULL
  col name TEXT NOT NULL
  col slug TEXT NOT NULL
  col branch TEXT NOT NULL
  col worktree_path TEXT NOT NULL
  col status TEXT NOT NULL
  col created_at TEXT NOT NULL
  col archived_at TEXT
  col linked_issue TEXT
  col tint TEXT
  col sort_order REAL NOT NULL DEFAULT 0
  col pinned INTEGER NOT NULL DEFAULT 0
  col comment TEXT NOT NULL DEFAULT ''
  col phase TEXT NOT NULL DEFAULT ''
  col branch_minted INTEGER NOT NULL DEFAULT 1
  fk project_id -> projects(id) ON DELETE CASCADE
  index idx_workspaces_project_id c (project_id)
  index sqlite_autoindex_workspaces_1 UNIQUE pk (id)
  index sqlite_autoindex_workspaces_2 UNIQUE u (project_id, slug)
table worktree_settings
  col workspace_id TEXT PK1
  col base_ref TEXT
  col commit_draft TEXT
  col view_mode_override TEXT
  col updated_at TEXT NOT NULL
  index sqlite_autoindex_worktree_settings_1 UNIQUE pk (workspace_id)
)";

// Written in the "version|name" form that recorded() returns, in version order, so the two lists
// can be compared element by element.
constexpr const char* kGoldenMigrations[] = {
    "1|init",
    "2|pane_buffers",
    "3|pane_relay_ids",
    "4|pane_buffers_sub_pane",
    "5|per_window_persistence",
    "6|worktree_settings",
    "7|worktree_settings_drop_fk",
    "8|pane_relay_ids_leaf_key",
    "9|agent_last_params",
    "10|diff_review_notes",
    "11|workspace_linked_issue",
    "12|workspace_tint",
    "13|agent_sessions_drop_workspace_fk",
    "14|projects_sort_order",
    "15|workspaces_sort_order",
    "16|workspaces_pinned",
    "17|agent_sessions_title",
    "18|agent_sessions_last_message",
    "19|remote_devices",
    "20|remote_devices_read_only",
    "21|schedules",
    "22|schedules_target_session",
    "23|team_runs",
    "24|coord_state",
    "25|diff_review_notes_anchor_text",
    "26|workspace_comment_and_phase",
    "27|team_role_agent",
    "28|schedules_cron",
    "29|workspace_branch_minted",
    "30|workspace_adoption_and_project_prefs",
    "31|sim_device_approvals",
};

std::string render_schema(RawDb& db) {
  std::string out;
  // Anything but tables and indexes (views, triggers) would show up here.
  for (const auto& row : db.rows("SELECT type, name FROM sqlite_master "
                                 "WHERE type NOT IN ('table', 'index') ORDER BY name")) {
    out += "unexpected " + row + "\n";
  }
  for (const auto& table : db.rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    out += "table " + table + "\n";
    for (const auto& col : db.rows("SELECT name, type, \"notnull\", dflt_value, pk "
                                   "FROM pragma_table_info('" +
                                   table + "') ORDER BY cid")) {
      // Cuts the joined row back into five fields: four end at a bar and the rest is the key
      // position. "ordinal|INTEGER|1|NULL|3" becomes "col ordinal INTEGER NOT NULL PK3". The split
      // relies on names, types and defaults that contain no bar themselves.
      std::vector<std::string> f;
      std::string::size_type start = 0;
      for (int i = 0; i < 4; ++i) {
        auto bar = col.find('|', start);
        f.push_back(col.substr(start, bar - start));
        start = bar + 1;
      }
      f.push_back(col.substr(start));
      out += "  col " + f[0] + " " + f[1];
      if (f[2] == "1") out += " NOT NULL";
      // dflt_value is the SQL text of the default, so a string keeps its quotes, as in DEFAULT
      // 'main'. A column without a default arrives as the word NULL from RawDb::rows.
      if (f[3] != "NULL") out += " DEFAULT " + f[3];
      // pk is the position within the primary key counted from 1, and 0 for a column outside it. A
      // composite key therefore shows its column order, not just its members.
      if (f[4] != "0") out += " PK" + f[4];
      out += "\n";
    }
    // The column names from, table and to are SQL keywords and have to be quoted. ON UPDATE is
    // written out only when it differs from NO ACTION, so an unexpected action shows up as a
    // difference in the text.
    for (const auto& fk : db.rows("SELECT \"from\" || ' -> ' || \"table\" || '(' || \"to\" || ') ON DELETE ' || "
                                  "on_delete || CASE on_update WHEN 'NO ACTION' THEN '' ELSE ' ON UPDATE ' || "
                                  "on_update END FROM pragma_foreign_key_list('" +
                                  table + "') ORDER BY \"from\"")) {
      out += "  fk " + fk + "\n";
    }
    for (const auto& index :
         db.rows("SELECT name, \"unique\", origin FROM pragma_index_list('" + table + "') ORDER BY name")) {
      // A row here reads "name|unique|origin", for example "idx_workspaces_project_id|0|c". The
      // two bar positions give the name before the first, the flag between them and the origin
      // after the second.
      const auto bar1 = index.find('|');
      const auto bar2 = index.find('|', bar1 + 1);
      const std::string name = index.substr(0, bar1);
      std::string cols;
      // index_xinfo is used because index_info does not report descending columns. It also lists
      // auxiliary columns such as the rowid, which the key = 1 filter drops.
      for (const auto& c : db.rows("SELECT name || CASE \"desc\" WHEN 1 THEN ' DESC' ELSE '' END "
                                   "FROM pragma_index_xinfo('" +
                                   name +
                                   "') WHERE key = 1 "
                                   "ORDER BY seqno")) {
        cols += (cols.empty() ? "" : ", ") + c;
      }
      out += "  index " + name + (index.substr(bar1 + 1, bar2 - bar1 - 1) == "1" ? " UNIQUE" : "") + " " +
             index.substr(bar2 + 1) + " (" + cols + ")\n";
    }
  }
  return out;
}

// Sorts by the integer version rather than by the joined text, where "10|" would come before "2|".
std::vector<std::string> recorded(RawDb& db) {
  return db.rows("SELECT version || '|' || name FROM __larkel_migrations ORDER BY version");
}

TEST(StorageDb, NewFileHasTheWholeSchemaAndThirtyOneNamedMigrations) {
  TempDir dir;
  EventRecorder events;
  const fs::path file = dir.path() / "larkel-workspaces.db";
  {
    // The handle lives only in this block, so the checks below read what was left in the file
    // through a separate connection.
    auto db = larkel_storage::db::open(file);
    ASSERT_TRUE(db) << db.error();
  }
  RawDb raw(file);
  EXPECT_EQ(render_schema(raw), kGoldenSchema);
  EXPECT_THAT(recorded(raw), testing::ElementsAreArray(kGoldenMigrations));
  // Unix seconds as decimal text, not an RFC 3339 time.
  for (const auto& at : raw.rows("SELECT applied_at FROM __larkel_migrations")) {
    EXPECT_FALSE(at.empty());
    EXPECT_EQ(at.find_first_not_of("0123456789"), std::string::npos) << at;
    // The digits-only check comes first because std::stoll would accept a leading number and
    // ignore what follows. The lower bound rules out zero and other values that are no current
    // time in seconds.
    EXPECT_GT(std::stoll(at), 1'700'000'000);
  }
  // WAL mode is stored in the database file, so a bare connection that never asked for it reports
  // it too.
  EXPECT_EQ(raw.one("PRAGMA journal_mode"), "wal");

  const auto applied = events.with_message("applied migration");
  // The count is asserted because the fixed index below needs at least 13 entries. Index 12 counts
  // from zero, so it is the event of migration 13.
  ASSERT_EQ(applied.size(), 31u);
  EXPECT_EQ(applied.front().level, larkel_core::diagnostics::Level::Info);
  EXPECT_EQ(*applied[12].field("version"), "13");
  EXPECT_EQ(*applied[12].field("name"), "agent_sessions_drop_workspace_fk");
}

TEST(StorageDb, ConnectionSettingsAreInForce) {
  TempDir dir;
  auto db = larkel_storage::db::open(dir.path() / "s.db");
  ASSERT_TRUE(db) << db.error();
  // Foreign keys, busy timeout, synchronous and the checkpoint interval belong to a connection,
  // not to the file. They have to be read on the store's own connection, which RawDb borrows here
  // and leaves open.
  db->with_conn([](sqlite3* conn) {
    RawDb raw(conn);
    EXPECT_EQ(raw.one("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(raw.one("PRAGMA foreign_keys"), "1");
    EXPECT_EQ(raw.one("PRAGMA busy_timeout"), "5000");
    EXPECT_EQ(raw.one("PRAGMA synchronous"), "1");  // NORMAL
    EXPECT_EQ(raw.one("PRAGMA wal_autocheckpoint"), "1000");
    // Extended result codes are on: a unique violation reports 2067.
    raw.exec("INSERT INTO settings (key, value) VALUES ('k', 'v')");
    // Calls SQLite directly because RawDb::exec would throw on the failure this line expects.
    EXPECT_NE(sqlite3_exec(conn, "INSERT INTO settings (key, value) VALUES ('k', 'w')", nullptr, nullptr, nullptr),
              SQLITE_OK);
    // key is the primary key of settings, so the second insert clashes there and the extended code
    // is 1555, which is 19 + 6 * 256. Its low byte, 19, is the plain SQLITE_CONSTRAINT.
    EXPECT_EQ(sqlite3_extended_errcode(conn), SQLITE_CONSTRAINT_PRIMARYKEY);
  });
}

TEST(StorageDb, SecondOpenAppliesNothing) {
  TempDir dir;
  const fs::path file = dir.path() / "w.db";
  ASSERT_TRUE(larkel_storage::db::open(file));
  // Replaces the timestamps with a marker. A migration recorded again on the next open would bring
  // a fresh time and lower the count checked at the end.
  RawDb(file).exec("UPDATE __larkel_migrations SET applied_at = 'first'");

  // Created after the first open, so the 31 events of that run are not in this recorder.
  EventRecorder events;
  auto again = larkel_storage::db::open(file);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(events.with_message("applied migration").empty());
  RawDb raw(file);
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM __larkel_migrations WHERE applied_at = 'first'"), "31");
}

TEST(StorageDb, RefusesHistoriesThatAreNotAPrefixAndTouchesNothing) {
  struct Case {
    std::vector<int> recorded;
    std::size_t known;  // how many of the migrations the code offers
    // The two versions the error must carry. db_version is the highest one recorded. code_version
    // is the newest one offered when the file is ahead, otherwise the last version before the gap:
    // {1, 2, 4} gives 4 and 2, and {2} gives 2 and 0.
    std::uint32_t db_version;
    std::uint32_t code_version;
  };
  const Case cases[] = {
      {{32}, 31, 32, 31},     // newer than this code
      {{1, 2, 4}, 31, 4, 2},  // gap after 2
      {{2}, 31, 2, 0},        // 1 missing
      {{1}, 0, 1, 0},         // code knows nothing
      {{1, 2, 3}, 2, 3, 2},   // a prefix list that is shorter than the file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.recorded));
    TempDir dir;
    const fs::path file = dir.path() / "h.db";
    {
      RawDb raw(file);
      // The bookkeeping table is built by hand, since a normal run would not leave histories with
      // gaps. An INTEGER PRIMARY KEY is the rowid itself and adds no index, which is why
      // sqlite_master is expected to list two names below.
      raw.exec(
          "CREATE TABLE __larkel_migrations (version INTEGER PRIMARY KEY, "
          "name TEXT NOT NULL, applied_at TEXT NOT NULL)");
      for (int v : c.recorded) {
        // The name 'm' marks rows written by this test, so the count further down can tell them
        // from rows a migration run would add.
        raw.exec("INSERT INTO __larkel_migrations VALUES (" + std::to_string(v) + ", 'm', '5')");
      }
      raw.exec("CREATE TABLE keep (x TEXT); INSERT INTO keep VALUES ('row')");
    }
    RawDb raw(file);
    // Offers the first c.known migrations; with 0 the list is empty, which must still be refused
    // for a file that has a history.
    const std::vector<Migration> known(MIGRATIONS.begin(), MIGRATIONS.begin() + c.known);
    auto result = larkel_storage::migrations::run_migrations(raw.get(), known);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), StorageError(err::SchemaMigrationDowngrade{c.db_version, c.code_version}));
    // db::open takes no list, so it is compared with run_migrations only in the cases that offer
    // all known migrations.
    if (c.known == MIGRATIONS.size()) {
      auto opened = larkel_storage::db::open(file);
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), result.error());
    }
    EXPECT_THAT(raw.rows("SELECT name FROM sqlite_master ORDER BY name"),
                testing::ElementsAre("__larkel_migrations", "keep"));
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM __larkel_migrations WHERE name = 'm'"), std::to_string(c.recorded.size()));
    EXPECT_EQ(raw.one("SELECT x FROM keep"), "row");
  }
}

TEST(StorageDb, FailedMigrationKeepsEarlierOnesAndResumesThere) {
  TempDir dir;
  const fs::path file = dir.path() / "f.db";
  // A table of this name already in the file makes the CREATE TABLE of migration 19 fail, while
  // the 18 before it do not touch it.
  RawDb(file).exec("CREATE TABLE remote_devices (pubkey TEXT)");

  auto first = larkel_storage::db::open(file);
  ASSERT_FALSE(first);
  const auto* failed = first.error().as<err::Migration>();
  ASSERT_NE(failed, nullptr) << first.error();
  EXPECT_EQ(failed->version, 19u);
  EXPECT_EQ(failed->source.code, SQLITE_ERROR);
  EXPECT_THAT(failed->source.message, testing::HasSubstr("already exists"));
  {
    RawDb raw(file);
    const auto versions = recorded(raw);
    // The 18 earlier migrations stay recorded after the failure, so they are not undone together
    // with the one that broke.
    EXPECT_EQ(versions.size(), 18u);
    EXPECT_EQ(versions.back(), "18|agent_sessions_last_message");
    // Removes the obstacle so that the second open can get past version 19.
    raw.exec("DROP TABLE remote_devices");
  }

  EventRecorder events;
  auto second = larkel_storage::db::open(file);
  ASSERT_TRUE(second) << second.error();
  const auto applied = events.with_message("applied migration");
  // 31 migrations less the 18 already recorded leaves 13, starting at 19. A higher count would
  // mean that finished ones had run again.
  ASSERT_EQ(applied.size(), 13u);
  EXPECT_EQ(*applied.front().field("version"), "19");
  RawDb raw(file);
  EXPECT_THAT(recorded(raw), testing::ElementsAreArray(kGoldenMigrations));
  // An interrupted upgrade has to end in the same schema as an uninterrupted one, so the same
  // golden text is used.
  EXPECT_EQ(render_schema(raw), kGoldenSchema);
}

TEST(StorageDb, BrokenScriptIsRolledBackWhole) {
  TempDir dir;
  RawDb raw(dir.path() / "b.db");
  // Listed out of order on purpose: version 1 has to run first all the same. In version 2 the
  // first statement succeeds and the second fails, so the table half exists for a moment and is
  // gone again only if the whole script is rolled back.
  const Migration list[] = {
      {2, "second", "CREATE TABLE half (x); INSERT INTO nowhere VALUES (1);"},
      {1, "first", "CREATE TABLE one (x);"},
  };
  auto result = larkel_storage::migrations::run_migrations(raw.get(), list);
  ASSERT_FALSE(result);
  const auto* failed = result.error().as<err::Migration>();
  ASSERT_NE(failed, nullptr) << result.error();
  EXPECT_EQ(failed->version, 2u);
  EXPECT_THAT(failed->source.message, testing::HasSubstr("nowhere"));
  // Applied in version order; the failed one left nothing behind.
  EXPECT_THAT(recorded(raw), testing::ElementsAre("1|first"));
  EXPECT_THAT(raw.rows("SELECT name FROM sqlite_master WHERE name IN ('one', 'half')"), testing::ElementsAre("one"));
  // SQLite reports 1 when no transaction is open. A 0 would mean the failed migration had left its
  // transaction behind, and later statements on this connection would fall into it.
  EXPECT_EQ(sqlite3_get_autocommit(raw.get()), 1);
}

TEST(StorageDb, RowsSurviveTheRebuildsWithDefaults) {
  TempDir dir;
  const fs::path file = dir.path() / "r.db";
  RawDb raw(file);
  // A bare connection starts with SQLite's defaults, so the store's settings are applied by hand.
  // The cleared agent_session_id checked below comes from a foreign key action, which needs
  // enforcement to be on.
  ASSERT_TRUE(larkel_storage::db::set_pragmas(raw.get()));
  // Brings the file up to version n by offering a longer prefix of the list on each call. Versions
  // recorded by an earlier call are skipped, so rows can be inserted between two stages.
  auto upto = [&](std::size_t n) {
    const std::vector<Migration> prefix(MIGRATIONS.begin(), MIGRATIONS.begin() + n);
    auto r = larkel_storage::migrations::run_migrations(raw.get(), prefix);
    ASSERT_TRUE(r) << r.error();
  };
  // Stops at version 3 because the inserts below give values by position and must match the
  // columns of that version. The projects row, for instance, has six values and no sort_order.
  upto(3);
  raw.exec(R"sql(
    INSERT INTO projects VALUES ('p1', 'P', '/r', 'main', '2026-01-01T00:00:00+00:00', NULL);
    INSERT INTO workspaces VALUES ('w1', 'p1', 'W', 'w', 'b', '/r-w', 'active',
                                   '2026-01-01T00:00:00+00:00', NULL);
    INSERT INTO agent_sessions (id, workspace_id, adapter_id, status) VALUES ('a1', 'w1', 'ad', 'done');
    INSERT INTO pane_sessions VALUES ('s1', 'w1', 'a1', 'sh', '0,0', NULL, 't');
    INSERT INTO pane_buffers VALUES ('p1', 3, x'00ff10', 'u');
    INSERT INTO pane_relay_ids VALUES ('p1', 4, 'pty', 'sess', 'c');
  )sql");
  upto(6);
  // worktree_settings exists by version 6, and the row goes in before migration 7 so that it has
  // to survive the steps that follow.
  raw.exec("INSERT INTO worktree_settings VALUES ('w1', 'origin/main', 'draft', NULL, 'u')");
  upto(MIGRATIONS.size());

  // The old row held ordinal 3 and three bytes; window_id and sub_pane_ordinal are filled with
  // 'main' and 0. The bytes are compared as hex because they begin with a zero byte and are not
  // text.
  EXPECT_EQ(raw.one("SELECT project_id, window_id, ordinal, sub_pane_ordinal, hex(bytes), "
                    "updated_at FROM pane_buffers"),
            "p1|main|3|0|00FF10|u");
  EXPECT_EQ(raw.one("SELECT * FROM pane_relay_ids"), "p1|main|4|0|0|pty|sess|c");
  EXPECT_EQ(raw.one("SELECT * FROM worktree_settings"), "w1|origin/main|draft|NULL|u");
  EXPECT_EQ(raw.one("SELECT id, workspace_id, adapter_id, status, title FROM agent_sessions"), "a1|w1|ad|done|NULL");
  // Dropping the old agent_sessions table clears the pane's link to it.
  EXPECT_EQ(raw.one("SELECT id, workspace_id, agent_session_id FROM pane_sessions"), "s1|w1|NULL");
  // The values are in the order of the SELECT. sort_order is REAL and prints as 0.0, and the empty
  // comment and phase leave nothing between their bars, hence "0|||1" for pinned, comment, phase
  // and branch_minted.
  EXPECT_EQ(raw.one("SELECT linked_issue, tint, sort_order, pinned, comment, phase, branch_minted "
                    "FROM workspaces"),
            "NULL|NULL|0.0|0|||1");
  EXPECT_EQ(raw.one("SELECT sort_order FROM projects"), "0.0");
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM pragma_foreign_key_check"), "0");
}

TEST(StorageDb, OpenFailures) {
  TempDir dir;
  // The parent folder is not created on the way: the open must fail with SQLITE_CANTOPEN.
  auto missing = larkel_storage::db::open(dir.path() / "no-such-folder" / "w.db");
  ASSERT_FALSE(missing);
  const auto* open_error = missing.error().as<err::Open>();
  ASSERT_NE(open_error, nullptr) << missing.error();
  EXPECT_EQ(open_error->source.primary_code(), SQLITE_CANTOPEN);

  // The length 5 is needed to keep the leading NUL; without it the literal would end there and add
  // nothing. SQLite takes a C string and would see just the path up to "a".
  const std::string with_nul = (dir.path() / "a").string() + std::string("\0b.db", 5);
  auto nul = larkel_storage::db::open(fs::path(with_nul));
  ASSERT_FALSE(nul);
  EXPECT_TRUE(nul.error().is<err::Open>()) << nul.error();
  // Neither failed open may leave a file behind, in particular none under the shortened name "a".
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(StorageDb, InMemoryOpensWithAJournalWarning) {
  EventRecorder events;
  auto db = larkel_storage::db::open(":memory:");
  ASSERT_TRUE(db) << db.error();
  // An in-memory database cannot use WAL and stays in journal mode "memory". That is worth a
  // warning but must not make the open fail.
  const auto warnings = events.with_message("journal_mode did not switch to WAL — possibly read-only fs");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, larkel_core::diagnostics::Level::Warn);
  EXPECT_EQ(warnings[0].fields, (std::vector<larkel_core::diagnostics::Field>{{"mode", "memory"}}));
}

TEST(StorageDb, BackfillRanksUnrankedRows) {
  TempDir dir;
  const fs::path file = dir.path() / "k.db";
  ASSERT_TRUE(larkel_storage::db::open(file));
  // The first open created the tables; these rows go in behind the store's back. A sort_order of 0
  // counts as unranked, while 7 and 9 stand for positions already chosen. The next open has to do
  // the ranking.
  RawDb(file).exec(R"sql(
    INSERT INTO projects (id, name, root_path, default_branch, created_at, last_opened_at, sort_order) VALUES
      ('opened-earlier', 'n', '/a', 'm', '2026-01-01T00:00:00+00:00', '2026-02-01T00:00:00+00:00', 0),
      ('opened-later',   'n', '/b', 'm', '2026-01-01T00:00:00+00:00', '2026-03-01T00:00:00+00:00', 0),
      ('never-old',      'n', '/c', 'm', '2026-01-01T00:00:00+00:00', NULL, 0),
      ('never-new',      'n', '/d', 'm', '2026-01-05T00:00:00+00:00', NULL, 0),
      ('ranked',         'n', '/e', 'm', '2026-01-09T00:00:00+00:00', NULL, 7);
    INSERT INTO workspaces (id, project_id, name, slug, branch, worktree_path, status, created_at, sort_order) VALUES
      ('b-second', 'opened-later',   'n', 's2', 'b', '/w2', 'active', '2026-01-02T00:00:00+00:00', 0),
      ('b-first',  'opened-later',   'n', 's1', 'b', '/w1', 'active', '2026-01-01T00:00:00+00:00', 0),
      ('b-ranked', 'opened-later',   'n', 's3', 'b', '/w3', 'active', '2026-01-03T00:00:00+00:00', 9),
      ('a-only',   'opened-earlier', 'n', 's1', 'b', '/w4', 'active', '2026-01-09T00:00:00+00:00', 0);
  )sql");

  ASSERT_TRUE(larkel_storage::db::open(file));
  RawDb raw(file);
  // Opened projects come first, latest opening first, which gives 1 and 2. The never opened ones
  // follow, newest creation first, with 3 and 4. The project that had 7 keeps it and does not
  // shift the others.
  EXPECT_THAT(
      raw.rows("SELECT id, sort_order FROM projects ORDER BY sort_order"),
      testing::ElementsAre("opened-later|1.0", "opened-earlier|2.0", "never-new|3.0", "never-old|4.0", "ranked|7.0"));
  // Workspaces are numbered within their project, oldest first: b-first gets 1 and b-second 2, and
  // a-only starts again at 1 in the other project. b-ranked keeps its 9.
  EXPECT_THAT(raw.rows("SELECT id, sort_order FROM workspaces ORDER BY id"),
              testing::ElementsAre("a-only|1.0", "b-first|1.0", "b-ranked|9.0", "b-second|2.0"));
}

TEST(StorageDb, AThrowingOperationPoisonsEveryCopy) {
  auto db = larkel_storage::db::open(":memory:");
  ASSERT_TRUE(db) << db.error();
  const Db copy = *db;
  // Both handles give out the same connection pointer, so a copy shares the database instead of
  // opening another. With ":memory:" a second connection would see a separate, empty database.
  EXPECT_EQ(db->with_conn([](sqlite3* c) { return c; }), copy.with_conn([](sqlite3* c) { return c; }));

  // The exception reaches the caller unchanged, and the handle is unusable from then on, because
  // an operation that stopped halfway may have left the connection in an unknown state.
  EXPECT_THROW(db->with_conn([](sqlite3*) -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  try {
    // Uses the copy, not the handle that threw, to show that the poisoned state is shared.
    copy.with_conn([](sqlite3*) { return 0; });
    FAIL() << "a poisoned handle ran an operation";
  } catch (const larkel_storage::db::PoisonedError& e) {
    EXPECT_STREQ(e.what(), "Db mutex poisoned");
  }
  // Building a repository on a poisoned handle is allowed; the error comes with its first query.
  larkel_storage::repositories::project::ProjectRepo repo(copy);
  EXPECT_THROW((void)repo.get_by_id("x"), larkel_storage::db::PoisonedError);
}

TEST(StorageDb, DebugRenderingNamesVariantAndFields) {
  // The message contains quotes of its own, so the expected text shows them escaped inside the
  // quoted field, and the nested error is rendered with its own name and fields.
  EXPECT_EQ(err::debug_string(err::Migration{19, {1, "table \"x\" already exists"}}),
            "Migration { version: 19, source: SqliteError { code: 1, message: \"table \\\"x\\\" "
            "already exists\" } }");
  EXPECT_EQ(err::debug_string(err::SchemaMigrationDowngrade{4, 2}),
            "SchemaMigrationDowngrade { db_version: 4, code_version: 2 }");
  EXPECT_EQ(err::debug_string(err::Conflict{"projects", "root_path"}),
            "Conflict { table: \"projects\", constraint: \"root_path\" }");
}

}  // namespace
