/*
 * Stores workspaces in SQLite, finds them by id or worktree path, deletes them and sets their
 * linked issue. Writes go through run_change, which prepares, binds and steps one statement and
 * hands back the number of changed rows; the callers decide what zero means. Lookups go through
 * read_one with the shared column list.
 */
#include "larkel_storage/repositories/workspace.hpp"

#include <string>
#include <utility>

#include "larkel_core/diagnostics.hpp"
#include "larkel_storage/repositories.hpp"
#include "larkel_storage/repositories/read_one.hpp"

namespace larkel_storage::repositories::workspace {

using error::Result;
using larkel_core::workspace::Workspace;

namespace {

constexpr std::string_view kSelect =
    "SELECT id, project_id, name, slug, branch, worktree_path, status, created_at, archived_at, "
    "linked_issue, tint, sort_order, pinned, comment, phase, branch_minted FROM workspaces ";

// Runs one statement that returns no rows; reports how many rows it changed.
template <class Bind>
Result<int> run_change(const db::Db& db, std::string_view sql, Bind&& bind) {
  // The bind callback runs between prepare and step and returns false on failure, which stops the
  // step from running. Text it binds must live until this lambda ends.
  return db.with_conn([&](sqlite3* conn) -> Result<int> {
    larkel_storage::detail::Statement stmt;
    if (stmt.prepare(conn, sql) != SQLITE_OK || !bind(stmt) || stmt.step() != SQLITE_DONE) {
      return unexpected(larkel_storage::detail::query_error(conn));
    }
    // The change count belongs to the connection and the next write replaces it, so it is read
    // before the connection is given up.
    return sqlite3_changes(conn);
  });
}

}  // namespace

Result<Workspace> WorkspaceRepo::insert(std::string_view project_id, std::string_view name, std::string_view slug,
                                        std::string_view branch, std::string_view worktree_path,
                                        bool branch_minted) const {
  Workspace w;
  w.id = new_uuid();
  w.created_at = now();
  w.project_id = project_id;
  w.name = name;
  w.slug = slug;
  w.branch = branch;
  w.worktree_path = worktree_path;
  w.status = "active";
  w.branch_minted = branch_minted;

  // Ranks count per project, archived workspaces included: a highest rank of 2.0 gives 3.0, and
  // the first workspace of a project gets 1.0.
  auto max = detail::read_max_rank(db_, "SELECT COALESCE(MAX(sort_order), 0.0) FROM workspaces WHERE project_id = ?1",
                                   {project_id});
  if (!max) return unexpected(std::move(max).error());
  w.sort_order = *max + 1.0;

  auto inserted =
      run_change(db_,
                 "INSERT INTO workspaces (id, project_id, name, slug, branch, worktree_path, status, "
                 "created_at, archived_at, sort_order, branch_minted) "
                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, NULL, ?9, ?10)",
                 [&](larkel_storage::detail::Statement& stmt) {
                   return stmt.bind_text(1, w.id) == SQLITE_OK && stmt.bind_text(2, w.project_id) == SQLITE_OK &&
                          stmt.bind_text(3, w.name) == SQLITE_OK && stmt.bind_text(4, w.slug) == SQLITE_OK &&
                          stmt.bind_text(5, w.branch) == SQLITE_OK && stmt.bind_text(6, w.worktree_path) == SQLITE_OK &&
                          stmt.bind_text(7, w.status) == SQLITE_OK && stmt.bind_text(8, w.created_at) == SQLITE_OK &&
                          stmt.bind_double(9, w.sort_order) == SQLITE_OK &&
                          stmt.bind_int64(10, branch_minted ? 1 : 0) == SQLITE_OK;
                 });
  if (!inserted) {
    // Names the constraint on project and slug, so that a slug already used in the project can be
    // told from other failures.
    return unexpected(classify_unique("workspaces", "project_id_slug", std::move(inserted).error()));
  }
  return w;
}

Result<std::optional<Workspace>> WorkspaceRepo::get_by_id(std::string_view id) const {
  return detail::read_one<model::WorkspaceRow>(db_, std::string(kSelect) + "WHERE id = ?1", {id});
}

Result<std::optional<Workspace>> WorkspaceRepo::get_by_worktree_path(std::string_view worktree_path) const {
  // Archived rows are left out, so a path whose workspaces are all archived counts as unowned;
  // reclaim_orphan relies on this answer before it clears a folder. If several rows still match,
  // the latest created_at wins.
  return detail::read_one<model::WorkspaceRow>(
      db_, std::string(kSelect) + "WHERE worktree_path = ?1 AND archived_at IS NULL ORDER BY created_at DESC LIMIT 1",
      {worktree_path});
}

Result<void> WorkspaceRepo::delete_(std::string_view id) const {
  // The change count is ignored, so deleting an id that does not exist succeeds.
  auto r = run_change(db_, "DELETE FROM workspaces WHERE id = ?1",
                      [&](larkel_storage::detail::Statement& stmt) { return stmt.bind_text(1, id) == SQLITE_OK; });
  if (!r) return unexpected(std::move(r).error());
  return {};
}

Result<void> WorkspaceRepo::set_linked_issue(std::string_view id, std::optional<std::string_view> linked_issue) const {
  auto changed = run_change(db_, "UPDATE workspaces SET linked_issue = ?1 WHERE id = ?2",
                            [&](larkel_storage::detail::Statement& stmt) {
                              // Without a value the column is set to NULL, which clears an earlier
                              // link.
                              const int rc = linked_issue ? stmt.bind_text(1, *linked_issue) : stmt.bind_null(1);
                              return rc == SQLITE_OK && stmt.bind_text(2, id) == SQLITE_OK;
                            });
  if (!changed) return unexpected(std::move(changed).error());
  // An unknown id is logged but still returned as success, so callers cannot detect it from the
  // result.
  if (*changed == 0) {
    larkel_core::diagnostics::warn("set_linked_issue matched no workspace row", {{"workspace_id", std::string(id)}});
  }
  return {};
}

}  // namespace larkel_storage::repositories::workspace
