#pragma once
// Builds the record types from result rows, reading every field from the
// column of the same name (never by position). A missing column, a NULL in a
// field that is not optional or a value of the wrong type gives Query.

#include <sqlite3.h>

#include <optional>
#include <string>
#include <string_view>

#include "larkel_core/project.hpp"
#include "larkel_core/workspace.hpp"
#include "larkel_storage/error.hpp"

namespace larkel_storage::model {

// The current row of a statement that has just stepped to SQLITE_ROW.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  // TEXT only.
  error::Result<std::string> text(std::string_view column) const;
  // NULL or TEXT.
  error::Result<std::optional<std::string>> optional_text(std::string_view column) const;
  // REAL, or INTEGER read as a real.
  error::Result<double> real(std::string_view column) const;
  // INTEGER; non-zero is true.
  error::Result<bool> boolean(std::string_view column) const;

 private:
  error::Result<int> index_of(std::string_view column) const;

  sqlite3_stmt* stmt_;
};

struct ProjectRow {
  static error::Result<larkel_core::project::Project> from_row(const Row& row);
};

struct WorkspaceRow {
  static error::Result<larkel_core::workspace::Workspace> from_row(const Row& row);
};

}  // namespace larkel_storage::model
