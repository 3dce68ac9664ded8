#pragma once
// The handle to the workspace database file: one SQLite connection behind one
// lock, shared by every copy of the handle and closed with the last copy.

#include <sqlite3.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <type_traits>

#include "larkel_storage/error.hpp"

namespace larkel_storage::db {

// Thrown by every use of a handle after an operation threw while holding its
// lock: the connection may be in any state, so it is not used again. This is
// an internal fault, never a StorageError.
class PoisonedError : public std::logic_error {
 public:
  PoisonedError() : std::logic_error("Db mutex poisoned") {}
};

class Db {
 public:
  // Runs `op` with the connection while holding the handle's lock and returns
  // what it returns. Throws PoisonedError when an earlier operation threw.
  template <class F>
  auto with_conn(F&& op) const -> std::invoke_result_t<F&, sqlite3*> {
    std::unique_lock lock(shared_->mutex);
    if (shared_->poisoned) throw PoisonedError();
    try {
      return std::invoke(op, shared_->conn);
    } catch (...) {
      shared_->poisoned = true;
      throw;
    }
  }

 private:
  struct Shared {
    explicit Shared(sqlite3* c) : conn(c) {}
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    ~Shared();

    std::mutex mutex;
    bool poisoned = false;
    sqlite3* conn;
  };

  explicit Db(sqlite3* conn) : shared_(std::make_shared<Shared>(conn)) {}

  friend error::Result<Db> open(const std::filesystem::path& path);

  std::shared_ptr<Shared> shared_;
};

// Opens (creating when missing) the database file, applies the connection
// settings, brings the schema to the newest version and ranks unranked rows.
error::Result<Db> open(const std::filesystem::path& path);

// The connection settings applied at every open (journal, foreign keys, busy
// time-out, synchronous mode, automatic checkpoint). Failure gives Pragma.
error::Result<void> set_pragmas(sqlite3* conn);

// Gives every project and workspace whose rank is 0 a rank: projects by most
// recent opening, workspaces per project by creation. Failure gives Query.
error::Result<void> backfill_sort_orders(const Db& db);

}  // namespace larkel_storage::db
