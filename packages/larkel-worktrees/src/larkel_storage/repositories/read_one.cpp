/*
 * Runs a rank query on the connection and returns the number in the first column of its first row,
 * or an error.
 */
#include "larkel_storage/repositories/read_one.hpp"

namespace larkel_storage::repositories::detail {

error::Result<double> read_max_rank(const db::Db& db, std::string_view sql,
                                    std::initializer_list<std::string_view> params) {
  return db.with_conn([&](sqlite3* conn) -> error::Result<double> {
    larkel_storage::detail::Statement stmt;
    if (stmt.prepare(conn, sql) != SQLITE_OK) {
      return unexpected(larkel_storage::detail::query_error(conn));
    }
    int index = 1;
    for (std::string_view p : params) {
      if (stmt.bind_text(index++, p) != SQLITE_OK) {
        return unexpected(larkel_storage::detail::query_error(conn));
      }
    }
    // An aggregate without GROUP BY yields a row even for an empty table, so getting none counts
    // as a failure.
    if (stmt.step() != SQLITE_ROW) return unexpected(larkel_storage::detail::query_error(conn));
    const int type = sqlite3_column_type(stmt.get(), 0);
    // Without this check SQLite would convert a NULL to 0.0 and pass it off as a real rank.
    if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) {
      return unexpected(error::Query{error::SqliteError{SQLITE_MISMATCH, "rank is not a number"}});
    }
    return sqlite3_column_double(stmt.get(), 0);
  });
}

}  // namespace larkel_storage::repositories::detail
