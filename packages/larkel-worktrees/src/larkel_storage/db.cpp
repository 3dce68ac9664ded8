#include "larkel_storage/db.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "larkel_core/diagnostics.hpp"
#include "larkel_storage/migrations.hpp"
#include "larkel_storage/sqlite.hpp"

namespace larkel_storage::db {

namespace diag = larkel_core::diagnostics;
using error::Result;
using error::SqliteError;

Db::Shared::~Shared() { sqlite3_close_v2(conn); }

namespace {

// Folds only A to Z, whatever the locale: 'W' (87) plus 32 gives 'w' (119).
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Takes the error from the connection, so it has to run straight after the failing call, before
// another call replaces it.
Result<void> pragma_error(sqlite3* conn) { return unexpected(error::Pragma{detail::last_error(conn)}); }

// A connection that is closed unless released.
struct OwnedConn {
  sqlite3* conn = nullptr;
  OwnedConn() = default;
  OwnedConn(const OwnedConn&) = delete;
  OwnedConn& operator=(const OwnedConn&) = delete;
  // Closing a null handle is a no-op, which covers both a released connection and one that was
  // never opened.
  ~OwnedConn() { sqlite3_close_v2(conn); }
  sqlite3* release() { return std::exchange(conn, nullptr); }
};

}  // namespace

Result<void> set_pragmas(sqlite3* conn) {
  {
    detail::Statement stmt;
    if (stmt.prepare(conn, "PRAGMA journal_mode = WAL") != SQLITE_OK) return pragma_error(conn);
    const int rc = stmt.step();
    if (rc != SQLITE_ROW) return pragma_error(conn);
    const unsigned char* text = sqlite3_column_text(stmt.get(), 0);
    const std::string mode = text != nullptr ? reinterpret_cast<const char*>(text) : "";
    if (!ascii_iequals(mode, "wal")) {
      diag::warn("journal_mode did not switch to WAL — possibly read-only fs", {{"mode", mode}});
    }
  }
  // The busy timeout is in milliseconds and the checkpoint threshold in WAL pages. In WAL mode,
  // NORMAL does not sync on each commit, so a power cut can lose the latest commits without
  // corrupting the file.
  static constexpr const char* kSettings[] = {
      "PRAGMA foreign_keys = ON",
      "PRAGMA busy_timeout = 5000",
      "PRAGMA synchronous = NORMAL",
      "PRAGMA wal_autocheckpoint = 1000",
  };
  for (const char* sql : kSettings) {
    if (sqlite3_exec(conn, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return pragma_error(conn);
  }
  return {};
}

Result<Db> open(const std::filesystem::path& path) {
  const std::string& native = path.native();
  // c_str() ends at the first NUL, so without this check the bytes after it would be dropped and a
  // different file opened.
  if (native.find('\0') != std::string::npos) {
    return unexpected(error::Open{SqliteError{SQLITE_CANTOPEN, "path contains a NUL byte"}});
  }

  OwnedConn owned;
  // With NOMUTEX SQLite does not lock the connection itself, so two threads must not use it at the
  // same time.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(native.c_str(), &owned.conn, flags, nullptr);
  if (owned.conn != nullptr) sqlite3_extended_result_codes(owned.conn, 1);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle that carries the detailed error. The handle is
    // null when SQLite could not allocate it, and then only rc can describe the failure.
    SqliteError source = owned.conn != nullptr
                             ? SqliteError{sqlite3_extended_errcode(owned.conn), sqlite3_errmsg(owned.conn)}
                             : SqliteError{rc, sqlite3_errstr(rc)};
    return unexpected(error::Open{std::move(source)});
  }

  if (auto r = set_pragmas(owned.conn); !r) return unexpected(std::move(r).error());
  if (auto r = migrations::run_migrations(owned.conn, migrations::MIGRATIONS); !r) {
    return unexpected(std::move(r).error());
  }

  Db db(owned.release());
  if (auto r = backfill_sort_orders(db); !r) return unexpected(std::move(r).error());
  return db;
}

namespace {

// The ids one query returns, in order, with the project id when asked for.
struct IdRow {
  std::string id;
  std::string project_id;
};

// Collects the whole result before returning, so callers can update the same table without a
// SELECT still running on it. With with_project set, the query must return the project id as its
// second column.
Result<std::vector<IdRow>> select_ids(const Db& db, std::string_view sql, bool with_project) {
  return db.with_conn([&](sqlite3* conn) -> Result<std::vector<IdRow>> {
    detail::Statement stmt;
    if (stmt.prepare(conn, sql) != SQLITE_OK) return unexpected(detail::query_error(conn));
    std::vector<IdRow> rows;
    for (;;) {
      const int rc = stmt.step();
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return unexpected(detail::query_error(conn));
      IdRow row;
      for (int col = 0; col < (with_project ? 2 : 1); ++col) {
        // Checked before the text is read, because reading can convert the value. A NULL id is
        // refused here too.
        if (sqlite3_column_type(stmt.get(), col) != SQLITE_TEXT) {
          return unexpected(error::Query{SqliteError{SQLITE_MISMATCH, "id column is not TEXT"}});
        }
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), col));
        const int size = sqlite3_column_bytes(stmt.get(), col);
        (col == 0 ? row.id : row.project_id).assign(text, static_cast<std::size_t>(size));
      }
      rows.push_back(std::move(row));
    }
    return rows;
  });
}

Result<void> set_rank(const Db& db, std::string_view sql, double rank, const std::string& id) {
  return db.with_conn([&](sqlite3* conn) -> Result<void> {
    detail::Statement stmt;
    if (stmt.prepare(conn, sql) != SQLITE_OK || stmt.bind_double(1, rank) != SQLITE_OK ||
        stmt.bind_text(2, id) != SQLITE_OK || stmt.step() != SQLITE_DONE) {
      return unexpected(detail::query_error(conn));
    }
    return {};
  });
}

}  // namespace

// Ranks start at 1 and 0.0 marks an unranked row, so a row ranked here is not picked up at the
// next open.
Result<void> backfill_sort_orders(const Db& db) {
  // "IS NULL" sorts 0 before 1, which puts projects never opened last. With A opened Monday, B
  // Tuesday and C never, the ranks are B 1, A 2, C 3.
  auto projects = select_ids(db,
                             "SELECT id FROM projects WHERE sort_order = 0.0 "
                             "ORDER BY last_opened_at IS NULL, last_opened_at DESC, created_at DESC",
                             false);
  if (!projects) return unexpected(std::move(projects).error());
  std::int64_t k = 0;
  for (const IdRow& row : *projects) {
    ++k;
    auto r = set_rank(db, "UPDATE projects SET sort_order = ?1 WHERE id = ?2", static_cast<double>(k), row.id);
    if (!r) return r;
  }

  auto workspaces = select_ids(db,
                               "SELECT id, project_id FROM workspaces WHERE sort_order = 0.0 "
                               "ORDER BY project_id ASC, created_at ASC",
                               true);
  if (!workspaces) return unexpected(std::move(workspaces).error());
  std::int64_t counter = 0;
  const std::string* previous_project = nullptr;
  for (const IdRow& row : *workspaces) {
    // Relies on the query grouping rows by project: projects P, P, Q get 1, 2, 1.
    counter = (previous_project != nullptr && *previous_project == row.project_id) ? counter + 1 : 1;
    previous_project = &row.project_id;
    auto r = set_rank(db, "UPDATE workspaces SET sort_order = ?1 WHERE id = ?2", static_cast<double>(counter), row.id);
    if (!r) return r;
  }
  return {};
}

}  // namespace larkel_storage::db
