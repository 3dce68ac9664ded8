/*
 * Implements the checked parts of the SQLite wrapper: error capture, statement preparation and
 * text binding.
 */
#include "larkel_storage/sqlite.hpp"

#include <climits>
#include <string>

namespace larkel_storage::detail {

error::SqliteError last_error(sqlite3* conn) {
  // SQLite leaves the handle null when it cannot allocate one, so there is no connection to ask.
  if (conn == nullptr) return {SQLITE_NOMEM, sqlite3_errstr(SQLITE_NOMEM)};
  return {sqlite3_extended_errcode(conn), sqlite3_errmsg(conn)};
}

int Statement::prepare(sqlite3* conn, std::string_view sql) {
  // Frees an earlier statement first, and clears the pointer so that the early return below cannot
  // leave it dangling.
  sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) return SQLITE_TOOBIG;
  return sqlite3_prepare_v2(conn, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
}

int Statement::bind_text(int index, std::string_view text) {
  // SQLite takes the length as an int; a longer text would be cut or turn negative in the cast.
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return SQLITE_TOOBIG;
  // An empty view may carry a null pointer, which SQLite would bind as NULL.
  const char* data = text.data() != nullptr ? text.data() : "";
  return sqlite3_bind_text(stmt_, index, data, static_cast<int>(text.size()), SQLITE_STATIC);
}

}  // namespace larkel_storage::detail
