#pragma once
// The versioned schema of the workspace database and the runner that brings a
// file up to date. Applied versions are recorded in "__larkel_migrations".

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "larkel_storage/error.hpp"

namespace larkel_storage::migrations {

inline constexpr std::string_view MIGRATIONS_TABLE = "__larkel_migrations";

struct Migration {
  std::uint32_t version;
  std::string_view name;
  // One or more statements, without transaction statements of their own.
  std::string_view script;
};

// Every migration this library knows, versions 1 to 31.
extern const std::array<Migration, 31> MIGRATIONS;

// Brings the connection's schema up to date with `migrations`: refuses a file
// whose recorded versions are not a prefix of the known ones, then applies
// each missing migration in its own transaction, in version order.
error::Result<void> run_migrations(sqlite3* conn, std::span<const Migration> migrations);

}  // namespace larkel_storage::migrations
