/*
 * Stores projects in SQLite and finds them again by id or root path. The write methods stamp their
 * own times, and insert makes the id and computes the rank. insert_or_touch builds on the others:
 * it tries insert, and when the root path is already taken it loads that row with get_by_root_path
 * and marks it opened through update_last_opened_at. Failures come back as error values, with a
 * duplicate root path passed through classify_unique.
 */
#include "larkel_storage/repositories/project.hpp"

#include <string>
#include <utility>

#include "larkel_storage/repositories.hpp"
#include "larkel_storage/repositories/read_one.hpp"

namespace larkel_storage::repositories::project {

using error::Result;
using larkel_core::project::Project;

namespace {

// Ends in a space so that a WHERE clause can be appended directly.
constexpr std::string_view kSelect =
    "SELECT id, name, root_path, default_branch, created_at, last_opened_at, sort_order "
    "FROM projects ";

}  // namespace

Result<Project> ProjectRepo::insert(std::string_view name, std::string_view root_path,
                                    std::string_view default_branch) const {
  Project p;
  p.id = new_uuid();
  p.created_at = now();
  p.name = name;
  p.root_path = root_path;
  p.default_branch = default_branch;

  // Puts the new project last: with a highest rank of 4.0 it gets 5.0, and in an empty table
  // COALESCE yields 0.0, so the first project gets 1.0.
  auto max = detail::read_max_rank(db_, "SELECT COALESCE(MAX(sort_order), 0.0) FROM projects", {});
  if (!max) return unexpected(std::move(max).error());
  p.sort_order = *max + 1.0;

  auto inserted = db_.with_conn([&](sqlite3* conn) -> Result<void> {
    // The text bindings point into p, which outlives this statement, so nothing needs copying.
    larkel_storage::detail::Statement stmt;
    if (stmt.prepare(conn,
                     "INSERT INTO projects (id, name, root_path, default_branch, created_at, "
                     "last_opened_at, sort_order) VALUES (?1, ?2, ?3, ?4, ?5, NULL, ?6)") != SQLITE_OK ||
        stmt.bind_text(1, p.id) != SQLITE_OK || stmt.bind_text(2, p.name) != SQLITE_OK ||
        stmt.bind_text(3, p.root_path) != SQLITE_OK || stmt.bind_text(4, p.default_branch) != SQLITE_OK ||
        stmt.bind_text(5, p.created_at) != SQLITE_OK || stmt.bind_double(6, p.sort_order) != SQLITE_OK ||
        stmt.step() != SQLITE_DONE) {
      return unexpected(larkel_storage::detail::query_error(conn));
    }
    return {};
  });
  if (!inserted) {
    return unexpected(classify_unique("projects", "root_path", std::move(inserted).error()));
  }
  return p;
}

Result<Project> ProjectRepo::insert_or_touch(std::string_view name, std::string_view root_path,
                                             std::string_view default_branch) const {
  auto inserted = insert(name, root_path, default_branch);
  if (inserted) return inserted;
  const auto* conflict = inserted.error().as<error::Conflict>();
  // Just the root path conflict means that the project already exists; other failures go back to
  // the caller unchanged.
  if (conflict == nullptr || conflict->table != "projects" || conflict->constraint != "root_path") {
    return inserted;
  }
  auto existing = get_by_root_path(root_path);
  if (!existing) return unexpected(std::move(existing).error());
  // The row that caused the conflict can be gone by the time of the lookup, so the conflict is
  // reported after all.
  if (!existing->has_value()) return unexpected(error::Conflict{"projects", "root_path"});
  if (auto touched = update_last_opened_at((*existing)->id); !touched) {
    return unexpected(std::move(touched).error());
  }
  return std::move(**existing);
}

Result<std::optional<Project>> ProjectRepo::get_by_root_path(std::string_view root_path) const {
  return detail::read_one<model::ProjectRow>(db_, std::string(kSelect) + "WHERE root_path = ?1", {root_path});
}

Result<std::optional<Project>> ProjectRepo::get_by_id(std::string_view id) const {
  return detail::read_one<model::ProjectRow>(db_, std::string(kSelect) + "WHERE id = ?1", {id});
}

Result<void> ProjectRepo::update_last_opened_at(std::string_view id) const {
  const std::string at = now();
  return db_.with_conn([&](sqlite3* conn) -> Result<void> {
    larkel_storage::detail::Statement stmt;
    // An id that matches no row still ends in SQLITE_DONE, so this reports success without
    // changing anything.
    if (stmt.prepare(conn, "UPDATE projects SET last_opened_at = ?1 WHERE id = ?2") != SQLITE_OK ||
        stmt.bind_text(1, at) != SQLITE_OK || stmt.bind_text(2, id) != SQLITE_OK || stmt.step() != SQLITE_DONE) {
      return unexpected(larkel_storage::detail::query_error(conn));
    }
    return {};
  });
}

}  // namespace larkel_storage::repositories::project
