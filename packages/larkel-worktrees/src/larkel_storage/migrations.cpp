/*
 * Holds the schema as a numbered list of SQL scripts and brings a database up to date by running
 * those it has not recorded yet. run_migrations reads the recorded versions, refuses a history it
 * cannot continue, and hands each pending script to apply, which commits the script together with
 * its version row. A recorded script is not run again, so editing one does not change databases
 * that already have it; a schema change needs a new entry with the next number. The connection
 * must have no open transaction on entry, since apply begins its own.
 */
#include "larkel_storage/migrations.hpp"

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "larkel_core/diagnostics.hpp"
#include "larkel_storage/sqlite.hpp"

namespace larkel_storage::migrations {

namespace diag = larkel_core::diagnostics;
using error::Result;
using error::SqliteError;

// Each addition is one ALTER TABLE ... ADD COLUMN with the final column
// definition; a rebuild creates the new table under a temporary name, copies
// every row, drops the old table and renames the new one.
const std::array<Migration, 31> MIGRATIONS = {{
    {1, "init", R"sql(
CREATE TABLE projects (
    id             TEXT PRIMARY KEY,
    name           TEXT NOT NULL,
    root_path      TEXT NOT NULL UNIQUE,
    default_branch TEXT NOT NULL,
    created_at     TEXT NOT NULL,
    last_opened_at TEXT
);
CREATE TABLE workspaces (
    id            TEXT PRIMARY KEY,
    project_id    TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    name          TEXT NOT NULL,
    slug          TEXT NOT NULL,
    branch        TEXT NOT NULL,
    worktree_path TEXT NOT NULL,
    status        TEXT NOT NULL,
    created_at    TEXT NOT NULL,
    archived_at   TEXT,
    UNIQUE (project_id, slug)
);
CREATE TABLE agent_sessions (
    id            TEXT PRIMARY KEY,
    workspace_id  TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
    adapter_id    TEXT NOT NULL,
    model         TEXT,
    effort        TEXT,
    status        TEXT NOT NULL,
    exit_code     INTEGER,
    status_detail TEXT,
    started_at    TEXT,
    ended_at      TEXT
);
CREATE TABLE pane_sessions (
    id               TEXT PRIMARY KEY,
    workspace_id     TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
    agent_session_id TEXT REFERENCES agent_sessions(id) ON DELETE SET NULL,
    shell_command    TEXT NOT NULL,
    grid_position    TEXT NOT NULL,
    log_path         TEXT,
    created_at       TEXT NOT NULL
);
CREATE TABLE settings (
    key   TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE INDEX idx_workspaces_project_id ON workspaces(project_id);
CREATE INDEX idx_agent_sessions_workspace_id ON agent_sessions(workspace_id);
CREATE INDEX idx_pane_sessions_workspace_id ON pane_sessions(workspace_id);
)sql"},
    {2, "pane_buffers", R"sql(
CREATE TABLE pane_buffers (
    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    ordinal    INTEGER NOT NULL,
    bytes      BLOB NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (project_id, ordinal)
);
)sql"},
    {3, "pane_relay_ids", R"sql(
CREATE TABLE pane_relay_ids (
    project_id    TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    ordinal       INTEGER NOT NULL,
    relay_pty_id  TEXT NOT NULL,
    relay_session TEXT NOT NULL,
    created_at    TEXT NOT NULL,
    PRIMARY KEY (project_id, ordinal)
);
)sql"},
    {4, "pane_buffers_sub_pane", R"sql(
CREATE TABLE pane_buffers_v4 (
    project_id       TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    ordinal          INTEGER NOT NULL,
    sub_pane_ordinal INTEGER NOT NULL DEFAULT 0,
    bytes            BLOB NOT NULL,
    updated_at       TEXT NOT NULL,
    PRIMARY KEY (project_id, ordinal, sub_pane_ordinal)
);
INSERT INTO pane_buffers_v4 (project_id, ordinal, sub_pane_ordinal, bytes, updated_at)
    SELECT project_id, ordinal, 0, bytes, updated_at FROM pane_buffers;
DROP TABLE pane_buffers;
ALTER TABLE pane_buffers_v4 RENAME TO pane_buffers;
)sql"},
    {5, "per_window_persistence", R"sql(
CREATE TABLE pane_buffers_v5 (
    project_id       TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    window_id        TEXT NOT NULL DEFAULT 'main',
    ordinal          INTEGER NOT NULL,
    sub_pane_ordinal INTEGER NOT NULL DEFAULT 0,
    bytes            BLOB NOT NULL,
    updated_at       TEXT NOT NULL,
    PRIMARY KEY (project_id, window_id, ordinal, sub_pane_ordinal)
);
INSERT INTO pane_buffers_v5 (project_id, window_id, ordinal, sub_pane_ordinal, bytes, updated_at)
    SELECT project_id, 'main', ordinal, sub_pane_ordinal, bytes, updated_at FROM pane_buffers;
DROP TABLE pane_buffers;
ALTER TABLE pane_buffers_v5 RENAME TO pane_buffers;
CREATE TABLE pane_relay_ids_v5 (
    project_id    TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    window_id     TEXT NOT NULL DEFAULT 'main',
    ordinal       INTEGER NOT NULL,
    relay_pty_id  TEXT NOT NULL,
    relay_session TEXT NOT NULL,
    created_at    TEXT NOT NULL,
    PRIMARY KEY (project_id, window_id, ordinal)
);
INSERT INTO pane_relay_ids_v5 (project_id, window_id, ordinal, relay_pty_id, relay_session, created_at)
    SELECT project_id, 'main', ordinal, relay_pty_id, relay_session, created_at FROM pane_relay_ids;
DROP TABLE pane_relay_ids;
ALTER TABLE pane_relay_ids_v5 RENAME TO pane_relay_ids;
)sql"},
    {6, "worktree_settings", R"sql(
CREATE TABLE worktree_settings (
    workspace_id       TEXT PRIMARY KEY REFERENCES workspaces(id) ON DELETE CASCADE,
    base_ref           TEXT,
    commit_draft       TEXT,
    view_mode_override TEXT,
    updated_at         TEXT NOT NULL
);
)sql"},
    {7, "worktree_settings_drop_fk", R"sql(
CREATE TABLE worktree_settings_new (
    workspace_id       TEXT PRIMARY KEY,
    base_ref           TEXT,
    commit_draft       TEXT,
    view_mode_override TEXT,
    updated_at         TEXT NOT NULL
);
INSERT INTO worktree_settings_new (workspace_id, base_ref, commit_draft, view_mode_override, updated_at)
    SELECT workspace_id, base_ref, commit_draft, view_mode_override, updated_at FROM worktree_settings;
DROP TABLE worktree_settings;
ALTER TABLE worktree_settings_new RENAME TO worktree_settings;
)sql"},
    {8, "pane_relay_ids_leaf_key", R"sql(
CREATE TABLE pane_relay_ids_v8 (
    project_id    TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    window_id     TEXT NOT NULL DEFAULT 'main',
    ordinal       INTEGER NOT NULL,
    sub_pane      INTEGER NOT NULL DEFAULT 0,
    tab           INTEGER NOT NULL DEFAULT 0,
    relay_pty_id  TEXT NOT NULL,
    relay_session TEXT NOT NULL,
    created_at    TEXT NOT NULL,
    PRIMARY KEY (project_id, window_id, ordinal, sub_pane, tab)
);
INSERT INTO pane_relay_ids_v8
    (project_id, window_id, ordinal, sub_pane, tab, relay_pty_id, relay_session, created_at)
    SELECT project_id, window_id, ordinal, 0, 0, relay_pty_id, relay_session, created_at
    FROM pane_relay_ids;
DROP TABLE pane_relay_ids;
ALTER TABLE pane_relay_ids_v8 RENAME TO pane_relay_ids;
)sql"},
    {9, "agent_last_params", R"sql(
CREATE TABLE agent_last_params (
    adapter_id TEXT PRIMARY KEY,
    model      TEXT,
    effort     TEXT,
    updated_at TEXT NOT NULL
);
)sql"},
    {10, "diff_review_notes", R"sql(
CREATE TABLE diff_review_notes (
    id         TEXT PRIMARY KEY,
    repo       TEXT NOT NULL,
    diff_ref   TEXT NOT NULL,
    path       TEXT NOT NULL,
    side       TEXT NOT NULL,
    line       INTEGER NOT NULL,
    body       TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (repo, diff_ref, path, side, line)
);
CREATE INDEX idx_diff_review_notes_scope ON diff_review_notes(repo, diff_ref);
)sql"},
    {11, "workspace_linked_issue", "ALTER TABLE workspaces ADD COLUMN linked_issue TEXT;"},
    {12, "workspace_tint", "ALTER TABLE workspaces ADD COLUMN tint TEXT;"},
    // Dropping the old table with foreign keys enforced clears agent_session_id
    // of existing pane_sessions rows (ON DELETE SET NULL); the renamed table
    // then takes over the reference by name.
    {13, "agent_sessions_drop_workspace_fk", R"sql(
CREATE TABLE agent_sessions_new (
    id            TEXT PRIMARY KEY,
    workspace_id  TEXT NOT NULL,
    adapter_id    TEXT NOT NULL,
    model         TEXT,
    effort        TEXT,
    status        TEXT NOT NULL,
    exit_code     INTEGER,
    status_detail TEXT,
    started_at    TEXT,
    ended_at      TEXT
);
INSERT INTO agent_sessions_new (id, workspace_id, adapter_id, model, effort, status, exit_code,
                                status_detail, started_at, ended_at)
    SELECT id, workspace_id, adapter_id, model, effort, status, exit_code, status_detail,
           started_at, ended_at
    FROM agent_sessions;
DROP TABLE agent_sessions;
ALTER TABLE agent_sessions_new RENAME TO agent_sessions;
CREATE INDEX idx_agent_sessions_workspace_id ON agent_sessions(workspace_id);
)sql"},
    {14, "projects_sort_order", "ALTER TABLE projects ADD COLUMN sort_order REAL NOT NULL DEFAULT 0;"},
    {15, "workspaces_sort_order", "ALTER TABLE workspaces ADD COLUMN sort_order REAL NOT NULL DEFAULT 0;"},
    {16, "workspaces_pinned", "ALTER TABLE workspaces ADD COLUMN pinned INTEGER NOT NULL DEFAULT 0;"},
    {17, "agent_sessions_title", "ALTER TABLE agent_sessions ADD COLUMN title TEXT;"},
    {18, "agent_sessions_last_message", "ALTER TABLE agent_sessions ADD COLUMN last_message TEXT;"},
    {19, "remote_devices", R"sql(
CREATE TABLE remote_devices (
    pubkey         TEXT PRIMARY KEY,
    name           TEXT NOT NULL,
    scope          TEXT NOT NULL,
    scope_sessions TEXT,
    revoked        INTEGER NOT NULL DEFAULT 0,
    paired_at      TEXT NOT NULL,
    last_seen      TEXT
);
)sql"},
    {20, "remote_devices_read_only", "ALTER TABLE remote_devices ADD COLUMN read_only INTEGER NOT NULL DEFAULT 0;"},
    {21, "schedules", R"sql(
CREATE TABLE schedules (
    id               TEXT PRIMARY KEY,
    name             TEXT NOT NULL,
    cwd              TEXT NOT NULL,
    prompt           TEXT NOT NULL,
    agent_id         TEXT,
    kind             TEXT NOT NULL,
    interval_minutes INTEGER,
    hour             INTEGER,
    minute           INTEGER,
    weekday          INTEGER,
    enabled          INTEGER NOT NULL DEFAULT 1,
    next_fire_at     TEXT NOT NULL,
    created_at       TEXT NOT NULL
);
CREATE TABLE schedule_runs (
    schedule_id TEXT NOT NULL,
    fired_at    TEXT NOT NULL,
    outcome     TEXT NOT NULL,
    session_id  TEXT,
    detail      TEXT,
    PRIMARY KEY (schedule_id, fired_at)
);
CREATE INDEX schedule_runs_by_schedule ON schedule_runs(schedule_id, fired_at DESC);
)sql"},
    {22, "schedules_target_session", "ALTER TABLE schedules ADD COLUMN target_session_id TEXT;"},
    {23, "team_runs", R"sql(
CREATE TABLE team_runs (
    id         TEXT PRIMARY KEY,
    name       TEXT NOT NULL,
    cwd        TEXT NOT NULL,
    created_at TEXT NOT NULL
);
CREATE TABLE team_run_roles (
    run_id     TEXT NOT NULL REFERENCES team_runs(id) ON DELETE CASCADE,
    name       TEXT NOT NULL,
    session_id TEXT,
    status     TEXT NOT NULL,
    summary    TEXT,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (run_id, name)
);
CREATE INDEX idx_team_run_roles_run ON team_run_roles(run_id);
CREATE INDEX idx_team_run_roles_status ON team_run_roles(status);
)sql"},
    {24, "coord_state", R"sql(
CREATE TABLE coord_state (
    key        TEXT PRIMARY KEY,
    value_json TEXT NOT NULL,
    version    INTEGER NOT NULL,
    updated_at TEXT NOT NULL
);
)sql"},
    {25, "diff_review_notes_anchor_text",
     "ALTER TABLE diff_review_notes ADD COLUMN anchor_text TEXT NOT NULL DEFAULT '';"},
    {26, "workspace_comment_and_phase", R"sql(
ALTER TABLE workspaces ADD COLUMN comment TEXT NOT NULL DEFAULT '';
ALTER TABLE workspaces ADD COLUMN phase TEXT NOT NULL DEFAULT '';
)sql"},
    {27, "team_role_agent", R"sql(
ALTER TABLE team_run_roles ADD COLUMN agent_id TEXT;
ALTER TABLE team_run_roles ADD COLUMN model TEXT;
)sql"},
    {28, "schedules_cron", "ALTER TABLE schedules ADD COLUMN cron_expr TEXT;"},
    {29, "workspace_branch_minted", "ALTER TABLE workspaces ADD COLUMN branch_minted INTEGER NOT NULL DEFAULT 1;"},
    {30, "workspace_adoption_and_project_prefs", R"sql(
CREATE TABLE workspace_adoptions (
    workspace_id TEXT PRIMARY KEY REFERENCES workspaces(id) ON DELETE CASCADE,
    adopted_at   TEXT NOT NULL,
    unvetted     INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE project_prefs (
    project_id     TEXT PRIMARY KEY REFERENCES projects(id) ON DELETE CASCADE,
    hide_untracked INTEGER NOT NULL DEFAULT 0
);
)sql"},
    {31, "sim_device_approvals", R"sql(
CREATE TABLE sim_device_approvals (
    udid        TEXT PRIMARY KEY NOT NULL,
    device_name TEXT NOT NULL,
    granted_at  TEXT NOT NULL,
    granted_by  TEXT NOT NULL DEFAULT 'user'
);
)sql"},
}};

namespace {

// Runs SQL without result rows; the connection's error on failure.
bool exec(sqlite3* conn, const std::string& sql) {
  // The string may hold several statements, which run in turn until one fails. Outside a
  // transaction the earlier ones would keep their effect, so apply opens one before it runs a
  // script.
  return sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Whole seconds since the Unix epoch as decimal text; "0" before 1970.
std::string unix_seconds_text() {
  const std::time_t t = std::time(nullptr);
  // A failed clock read returns -1, which also ends up as "0".
  return std::to_string(t > 0 ? static_cast<long long>(t) : 0LL);
}

// Returns the versions in whatever order SQLite yields them, so run_migrations sorts them before
// it searches. A table without rows gives an empty vector, which stands for a database that has
// had no migration yet.
Result<std::vector<std::uint32_t>> recorded_versions(sqlite3* conn) {
  detail::Statement stmt;
  // A table name cannot be a bound parameter, so it is joined into the SQL text.
  const std::string sql = "SELECT version FROM " + std::string(MIGRATIONS_TABLE);
  if (stmt.prepare(conn, sql) != SQLITE_OK) return unexpected(detail::query_error(conn));
  std::vector<std::uint32_t> versions;
  for (;;) {
    const int rc = stmt.step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return unexpected(detail::query_error(conn));
    // The type is read before the value because column_int64 may convert it, after which the
    // reported type is no longer reliable.
    const auto type = sqlite3_column_type(stmt.get(), 0);
    const sqlite3_int64 v = sqlite3_column_int64(stmt.get(), 0);
    // The table may have existed before with other column types, so its content is checked.
    // Without the range test, -1 would be cast to 4294967295 and look like a database from far
    // newer code.
    if (type != SQLITE_INTEGER || v < 0 || v > static_cast<sqlite3_int64>(UINT32_MAX)) {
      return unexpected(
          error::Query{SqliteError{SQLITE_MISMATCH, "recorded migration version is not an unsigned 32-bit integer"}});
    }
    versions.push_back(static_cast<std::uint32_t>(v));
  }
  return versions;
}

// Applies one migration in its own transaction; on failure the transaction is
// rolled back and the SQLite error returned.
Result<void> apply(sqlite3* conn, const Migration& m) {
  // Shared exit for each failing step: it captures the error, ends the transaction if one is open,
  // and wraps the error with the migration's version.
  auto fail = [&]() -> Result<void> {
    // Has to come before the ROLLBACK, which would replace the connection's error with its own
    // outcome.
    SqliteError source = detail::last_error(conn);
    // Autocommit is 0 only while a transaction is open. It is already back on when BEGIN itself
    // failed or when SQLite rolled back by itself, as it can on a full disk, and a ROLLBACK would
    // then only fail.
    if (sqlite3_get_autocommit(conn) == 0) {
      // The result is ignored so that the caller gets the error that caused the rollback.
      sqlite3_exec(conn, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    return unexpected(error::Migration{m.version, std::move(source)});
  };
  // DEFERRED takes no lock yet; the script's first write asks for the write lock, so a lock
  // conflict surfaces there and not here.
  if (!exec(conn, "BEGIN DEFERRED")) return fail();
  if (!exec(conn, std::string(m.script))) return fail();
  {
    // The version row belongs to the same transaction as the script, so a crash between the two
    // cannot leave a changed schema without its record. The block ends the statement's life before
    // COMMIT runs.
    detail::Statement insert;
    const std::string sql =
        "INSERT INTO " + std::string(MIGRATIONS_TABLE) + " (version, name, applied_at) VALUES (?1, ?2, ?3)";
    // Kept in a named variable so that the text still exists when step runs, whether or not
    // binding copies it.
    const std::string applied_at = unix_seconds_text();
    // The chain stops at the first failure, which leaves that call's error on the connection for
    // fail to read. In a table created by run_migrations, version is the primary key, so inserting
    // a version twice fails here and undoes the script run just before.
    if (insert.prepare(conn, sql) != SQLITE_OK || insert.bind_int64(1, m.version) != SQLITE_OK ||
        insert.bind_text(2, m.name) != SQLITE_OK || insert.bind_text(3, applied_at) != SQLITE_OK ||
        insert.step() != SQLITE_DONE) {
      return fail();
    }
  }
  // COMMIT can fail with SQLITE_BUSY and leave the transaction open; fail then rolls it back, so
  // the connection is not left inside a transaction.
  if (!exec(conn, "COMMIT")) return fail();
  return {};
}

}  // namespace

// Works through the list in version order and stops at the first failure. Migrations committed
// before it stay, so the next run resumes there: with 1 to 12 recorded and 31 in the list, 13 to
// 31 run, and if 20 fails the next run starts at 20. On an up-to-date database nothing is applied
// or logged.
Result<void> run_migrations(sqlite3* conn, std::span<const Migration> migrations) {
  // IF NOT EXISTS leaves a table that is already there as it is, without comparing its columns. It
  // runs outside a transaction, so on a new database the empty table remains even if the first
  // migration fails.
  const std::string create = "CREATE TABLE IF NOT EXISTS " + std::string(MIGRATIONS_TABLE) +
                             " (version INTEGER PRIMARY KEY, name TEXT NOT NULL,"
                             " applied_at TEXT NOT NULL)";
  if (!exec(conn, create)) return unexpected(detail::query_error(conn));

  auto recorded = recorded_versions(conn);
  if (!recorded) return unexpected(std::move(recorded).error());
  std::vector<std::uint32_t> versions = std::move(recorded).value();

  // The span is read-only, so a copy is sorted. After that the last element has the highest
  // version and scripts run in ascending order, however the caller listed them. Versions must be
  // unique: a second entry with the same unrecorded number would be tried as well and fail.
  std::vector<Migration> ordered(migrations.begin(), migrations.end());
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const Migration& a, const Migration& b) { return a.version < b.version; });

  // Refuse, before applying anything, a file that is newer than this code or
  // whose history has a gap.
  if (!versions.empty()) {
    // max_element needs at least one element to dereference, which the test above ensures. Taken
    // before sorting, it is the same value that versions.back() gives afterwards.
    const std::uint32_t db_version = *std::max_element(versions.begin(), versions.end());
    // back() on an empty vector is undefined, so an empty list counts as version 0.
    const std::uint32_t code_version = ordered.empty() ? 0 : ordered.back().version;
    // Equal versions pass: 31 recorded against 31 known is up to date, while 32 against 31 is
    // refused. The separate test for an empty list matters when the only recorded version is 0,
    // since 0 > 0 would let it through.
    if (ordered.empty() || db_version > code_version) {
      return unexpected(error::SchemaMigrationDowngrade{db_version, code_version});
    }
    // Removing duplicates, the gap check below and the binary search in the final loop all need
    // ascending order.
    std::sort(versions.begin(), versions.end());
    // unique only moves the distinct values to the front, so erase has to cut off the rest. A
    // repeated version would otherwise shift the positions and look like a gap.
    versions.erase(std::unique(versions.begin(), versions.end()), versions.end());
    for (std::size_t i = 0; i < versions.size(); ++i) {
      // Recorded versions must be exactly 1, 2, 3 and so on. This binds the list as well: one
      // numbered 1, 3 would apply on a new database and be refused on the next run, because 3
      // stands where 2 is expected.
      if (versions[i] != i + 1) {
        // Here code_version carries the last version before the gap, not the newest one in the
        // list. For 1, 2, 4 the mismatch is at i = 2, so the error holds db_version 4 and
        // code_version 2; a recorded 0 gives code_version 0.
        return unexpected(error::SchemaMigrationDowngrade{db_version, static_cast<std::uint32_t>(i)});
      }
    }
  }

  for (const Migration& m : ordered) {
    // The vector is still empty on a new database, so nothing is found and each script runs. It is
    // not extended as scripts are applied, which is enough because each list entry is visited
    // once.
    if (std::binary_search(versions.begin(), versions.end(), m.version)) continue;
    // Later scripts may build on this one, as version 4 copies from the table made in version 2,
    // so going on after a failure would run them against the wrong schema.
    if (auto applied = apply(conn, m); !applied) return applied;
    // Logged only after apply has committed, so a logged version is also a recorded one.
    diag::info("applied migration", {{"version", std::to_string(m.version)}, {"name", std::string(m.name)}});
  }
  return {};
}

}  // namespace larkel_storage::migrations
