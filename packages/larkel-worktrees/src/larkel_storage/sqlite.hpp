#pragma once
// Small helpers over the SQLite C API used inside the store.

#include <sqlite3.h>

#include <cstdint>
#include <string_view>
#include <utility>

#include "larkel_storage/error.hpp"

namespace larkel_storage::detail {

// The connection's last failure: extended result code and message.
error::SqliteError last_error(sqlite3* conn);

inline error::StorageError query_error(sqlite3* conn) { return error::Query{last_error(conn)}; }

// A prepared statement, finalized when it goes away.
class Statement {
 public:
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& o) noexcept : stmt_(std::exchange(o.stmt_, nullptr)) {}
  Statement& operator=(Statement&& o) noexcept {
    if (this != &o) {
      sqlite3_finalize(stmt_);
      stmt_ = std::exchange(o.stmt_, nullptr);
    }
    return *this;
  }
  ~Statement() { sqlite3_finalize(stmt_); }

  // Prepares one statement; returns the SQLite result code.
  int prepare(sqlite3* conn, std::string_view sql);

  // Bindings copy nothing: the bound text must outlive the statement's use.
  int bind_text(int index, std::string_view text);
  int bind_null(int index) { return sqlite3_bind_null(stmt_, index); }
  int bind_double(int index, double value) { return sqlite3_bind_double(stmt_, index, value); }
  int bind_int64(int index, std::int64_t value) { return sqlite3_bind_int64(stmt_, index, value); }
  int step() { return sqlite3_step(stmt_); }

  sqlite3_stmt* get() const noexcept { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace larkel_storage::detail
