/*
 * Lets store tests watch diagnostics and look at a database without going through the store.
 * EventRecorder swaps itself in as the diagnostics sink and puts the former one back when it goes
 * out of scope. RawDb runs SQL on a connection that it either opens itself or borrows, and reports
 * failures to open, prepare or execute by throwing. Its rows come back as plain text, so tests can
 * compare them with string literals.
 */
#pragma once
// Helpers shared by the workspace store tests: a recorder for diagnostic
// events and small SQL helpers on a bare connection (their temporary folder is
// the one larkel_test::TempDir of support/temp_dir.hpp).

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "larkel_core/diagnostics.hpp"
#include "support/temp_dir.hpp"

namespace larkel_test {

// Records every diagnostic event while alive.
class EventRecorder {
 public:
  EventRecorder() {
    // The sink captures this, so the recorder must stay at one address while installed; that is
    // why copying is deleted. Events go here instead of to the former sink.
    previous_ = larkel_core::diagnostics::set_sink([this](const larkel_core::diagnostics::Event& e) {
      std::lock_guard lock(mutex_);
      events_.push_back(e);
    });
  }
  // Nested recorders have to end in reverse order, as scopes do, or an older sink would be put
  // back too early.
  ~EventRecorder() { larkel_core::diagnostics::set_sink(std::move(previous_)); }
  EventRecorder(const EventRecorder&) = delete;
  EventRecorder& operator=(const EventRecorder&) = delete;

  std::vector<larkel_core::diagnostics::Event> with_message(const std::string& message) const {
    std::lock_guard lock(mutex_);
    std::vector<larkel_core::diagnostics::Event> out;
    for (const auto& e : events_) {
      if (e.message == message) out.push_back(e);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<larkel_core::diagnostics::Event> events_;
  larkel_core::diagnostics::Sink previous_;
};

// A plain connection for preparing and inspecting files outside the store.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& path) {
    if (sqlite3_open(path.c_str(), &conn_) != SQLITE_OK) {
      throw std::runtime_error("cannot open " + path.string());
    }
  }
  // The connection stays with its owner, which must outlive this object.
  explicit RawDb(sqlite3* borrowed) : conn_(borrowed), owned_(false) {}
  ~RawDb() {
    if (owned_) sqlite3_close(conn_);
  }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  // Accepts several statements separated by semicolons. Those before a failing one keep their
  // effect unless the SQL opens a transaction.
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(conn_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err != nullptr ? err : "?";
      // SQLite allocated the message, so it is copied first and then released with sqlite3_free.
      sqlite3_free(err);
      throw std::runtime_error("SQL failed: " + msg + " in: " + sql);
    }
  }

  // Every row of the query, columns joined by '|', NULL shown as "NULL".
  std::vector<std::string> rows(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(conn_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string("prepare failed: ") + sqlite3_errmsg(conn_));
    }
    std::vector<std::string> out;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string line;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (i > 0) line += '|';
        if (sqlite3_column_type(stmt, i) == SQLITE_NULL) {
          line += "NULL";
        } else {
          // Asking for text converts numbers, so a REAL 1 reads "1.0". The byte count is taken
          // after the conversion so that it fits the converted text.
          const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
          line.append(t, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
        }
      }
      out.push_back(std::move(line));
    }
    sqlite3_finalize(stmt);
    return out;
  }

  // For queries with exactly one row; several columns still come back joined by bars.
  std::string one(const std::string& sql) {
    auto r = rows(sql);
    if (r.size() != 1) throw std::runtime_error("expected one row from: " + sql);
    return r[0];
  }

  sqlite3* get() const { return conn_; }

 private:
  sqlite3* conn_ = nullptr;
  bool owned_ = true;
};

}  // namespace larkel_test
