/*
 * Turns the current row of a SQLite statement into project and workspace objects. Row finds
 * columns by name and checks the stored type before reading, so a mismatch becomes an error where
 * SQLite would silently convert. The from_row functions read field by field through a helper that
 * keeps the first error, and return either a complete object or that error.
 */
#include "larkel_storage/model.hpp"

#include <utility>

namespace larkel_storage::model {

using error::Result;
using error::SqliteError;

namespace {

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    default:
      return "NULL";
  }
}

// Builds messages such as "column name: expected TEXT, found NULL".
error::StorageError wrong_type(std::string_view column, const char* wanted, int found) {
  return error::Query{SqliteError{
      SQLITE_MISMATCH, "column " + std::string(column) + ": expected " + wanted + ", found " + type_name(found)}};
}

}  // namespace

// Matches the exact name, including case, and takes the first hit, so a join that returns two
// columns called id needs aliases. The position is looked up on each read, so the order of columns
// in the query does not matter.
Result<int> Row::index_of(std::string_view column) const {
  const int count = sqlite3_column_count(stmt_);
  for (int i = 0; i < count; ++i) {
    const char* name = sqlite3_column_name(stmt_, i);
    // SQLite returns a null name when it runs out of memory.
    if (name != nullptr && column == name) return i;
  }
  return unexpected(error::Query{SqliteError{SQLITE_RANGE, "no column named " + std::string(column)}});
}

Result<std::string> Row::text(std::string_view column) const {
  auto index = index_of(column);
  if (!index) return unexpected(std::move(index).error());
  // Read before the text, since fetching text can convert the value in place. NULL and numbers are
  // errors here.
  const int type = sqlite3_column_type(stmt_, *index);
  if (type != SQLITE_TEXT) return unexpected(wrong_type(column, "TEXT", type));
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, *index));
  const int size = sqlite3_column_bytes(stmt_, *index);
  // The explicit length keeps NUL bytes inside the value.
  return std::string(data != nullptr ? data : "", static_cast<std::size_t>(size));
}

Result<std::optional<std::string>> Row::optional_text(std::string_view column) const {
  auto index = index_of(column);
  if (!index) return unexpected(std::move(index).error());
  // Only NULL gives an empty optional; an empty string stays a present value, and other types fail
  // in text().
  if (sqlite3_column_type(stmt_, *index) == SQLITE_NULL) return std::optional<std::string>();
  auto value = text(column);
  if (!value) return unexpected(std::move(value).error());
  return std::optional<std::string>(std::move(value).value());
}

Result<double> Row::real(std::string_view column) const {
  auto index = index_of(column);
  if (!index) return unexpected(std::move(index).error());
  const int type = sqlite3_column_type(stmt_, *index);
  if (type == SQLITE_FLOAT) return sqlite3_column_double(stmt_, *index);
  // A whole number is accepted as well, so 3 reads as 3.0; beyond 2^53 the conversion may round.
  if (type == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(stmt_, *index));
  return unexpected(wrong_type(column, "REAL", type));
}

Result<bool> Row::boolean(std::string_view column) const {
  auto index = index_of(column);
  if (!index) return unexpected(std::move(index).error());
  const int type = sqlite3_column_type(stmt_, *index);
  if (type != SQLITE_INTEGER) return unexpected(wrong_type(column, "INTEGER", type));
  // Any nonzero integer counts as true, so 2 does too.
  return sqlite3_column_int64(stmt_, *index) != 0;
}

namespace {

// Reads one field into `out`; false (with `err` set) when the read failed.
template <class T, class Read>
bool read(T& out, std::optional<error::StorageError>& err, Read&& result) {
  // Once an error is set, later results are dropped and the first one survives. The caller still
  // evaluates each column read, because it is an argument.
  if (err) return false;
  if (!result) {
    err.emplace(std::move(result).error());
    return false;
  }
  out = std::move(result).value();
  return true;
}

}  // namespace

Result<larkel_core::project::Project> ProjectRow::from_row(const Row& row) {
  larkel_core::project::Project p;
  std::optional<error::StorageError> err;
  read(p.id, err, row.text("id"));
  read(p.name, err, row.text("name"));
  read(p.root_path, err, row.text("root_path"));
  read(p.default_branch, err, row.text("default_branch"));
  read(p.created_at, err, row.text("created_at"));
  read(p.last_opened_at, err, row.optional_text("last_opened_at"));
  read(p.sort_order, err, row.real("sort_order"));
  // A partly filled object is discarded here; the calls above ignore read's return value and rely
  // on this check.
  if (err) return unexpected(std::move(*err));
  return p;
}

// The query must return each column named below, including those added by later migrations such as
// tint and branch_minted; a missing one fails the whole row.
Result<larkel_core::workspace::Workspace> WorkspaceRow::from_row(const Row& row) {
  larkel_core::workspace::Workspace w;
  std::optional<error::StorageError> err;
  read(w.id, err, row.text("id"));
  read(w.project_id, err, row.text("project_id"));
  read(w.name, err, row.text("name"));
  read(w.slug, err, row.text("slug"));
  read(w.branch, err, row.text("branch"));
  read(w.worktree_path, err, row.text("worktree_path"));
  read(w.status, err, row.text("status"));
  read(w.created_at, err, row.text("created_at"));
  read(w.archived_at, err, row.optional_text("archived_at"));
  read(w.linked_issue, err, row.optional_text("linked_issue"));
  read(w.tint, err, row.optional_text("tint"));
  read(w.sort_order, err, row.real("sort_order"));
  read(w.pinned, err, row.boolean("pinned"));
  read(w.comment, err, row.text("comment"));
  read(w.phase, err, row.text("phase"));
  read(w.branch_minted, err, row.boolean("branch_minted"));
  if (err) return unexpected(std::move(*err));
  return w;
}

}  // namespace larkel_storage::model
