#pragma once
// The one error type of the workspace store. It has a structural debug
// rendering and no message of its own: callers map it to their own reasons.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "larkel_storage/expected.hpp"

namespace larkel_storage::error {

// An SQLite failure: the extended result code and SQLite's message.
struct SqliteError {
  int code = 0;
  std::string message;

  int primary_code() const noexcept { return code & 0xff; }
  bool operator==(const SqliteError&) const = default;
};

// The file cannot be opened or created, or its path holds a NUL byte.
struct Open {
  SqliteError source;
  bool operator==(const Open&) const = default;
};
// One of the connection settings failed.
struct Pragma {
  SqliteError source;
  bool operator==(const Pragma&) const = default;
};
// A migration could not be begun, run, recorded or committed.
struct Migration {
  std::uint32_t version = 0;
  SqliteError source;
  bool operator==(const Migration&) const = default;
};
// The versions recorded in the file are not a prefix of the known ones.
struct SchemaMigrationDowngrade {
  std::uint32_t db_version = 0;
  std::uint32_t code_version = 0;
  bool operator==(const SchemaMigrationDowngrade&) const = default;
};
// Any other statement failed, or a row did not read as its record.
struct Query {
  SqliteError source;
  bool operator==(const Query&) const = default;
};
// An insert violated a unique or primary-key constraint.
struct Conflict {
  std::string table;
  std::string constraint;
  bool operator==(const Conflict&) const = default;
};

struct StorageError {
  using Kind = std::variant<Open, Pragma, Migration, SchemaMigrationDowngrade, Query, Conflict>;
  Kind kind;

  template <class V>
  requires std::is_constructible_v<Kind, V&&> StorageError(V&& v) : kind(std::forward<V>(v)) {}

  template <class V>
  const V* as() const noexcept {
    return std::get_if<V>(&kind);
  }
  template <class V>
  bool is() const noexcept {
    return std::holds_alternative<V>(kind);
  }
  bool operator==(const StorageError&) const = default;
};

// Variant name and fields, e.g.
// Migration { version: 19, source: SqliteError { code: 1, message: "..." } }.
std::string debug_string(const StorageError& error);
std::ostream& operator<<(std::ostream& out, const StorageError& error);

template <class T>
using Result = Expected<T, StorageError>;

}  // namespace larkel_storage::error
