/*
 * Gives the repositories one shared path from SQL text to a typed record, so that they supply just
 * the query, its parameters and a row reader.
 */
#pragma once
// Runs a statement with text parameters and builds a record from its first
// row, if any.

#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>

#include "larkel_storage/db.hpp"
#include "larkel_storage/model.hpp"
#include "larkel_storage/sqlite.hpp"

namespace larkel_storage::repositories::detail {

// The record type is taken from what RowReader::from_row returns, so a reader needs a static
// from_row whose result has a value_type. Parameters bind in list order, the first to ?1. No row
// gives an empty optional, not an error, and rows after the first are not read.
template <class RowReader>
auto read_one(const db::Db& db, std::string_view sql, std::initializer_list<std::string_view> params) -> error::Result<
    std::optional<typename decltype(RowReader::from_row(std::declval<const model::Row&>()))::value_type>> {
  using Record = typename decltype(RowReader::from_row(std::declval<const model::Row&>()))::value_type;
  return db.with_conn([&](sqlite3* conn) -> error::Result<std::optional<Record>> {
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
    const int rc = stmt.step();
    if (rc == SQLITE_DONE) return std::optional<Record>();
    if (rc != SQLITE_ROW) return unexpected(larkel_storage::detail::query_error(conn));
    // The row reads through the live statement, so the record has to be built before stmt goes out
    // of scope.
    auto record = RowReader::from_row(model::Row(stmt.get()));
    if (!record) return unexpected(std::move(record).error());
    return std::optional<Record>(std::move(record).value());
  });
}

// Reads the single REAL (or INTEGER) of "SELECT COALESCE(MAX(sort_order), 0.0) ...".
error::Result<double> read_max_rank(const db::Db& db, std::string_view sql,
                                    std::initializer_list<std::string_view> params);

}  // namespace larkel_storage::repositories::detail
