#pragma once
// Reads and writes `workspaces` rows. Each statement runs in its own
// Db::with_conn; an operation of two statements takes the lock twice.

#include <optional>
#include <string_view>
#include <utility>

#include "larkel_core/workspace.hpp"
#include "larkel_storage/db.hpp"
#include "larkel_storage/error.hpp"

namespace larkel_storage::repositories::workspace {

class WorkspaceRepo {
 public:
  explicit WorkspaceRepo(db::Db db) : db_(std::move(db)) {}

  // Inserts an "active" workspace with a fresh id, ranked after the project's
  // other workspaces. A slug already used in the project gives Conflict
  // {"workspaces", "project_id_slug"}; an unknown project gives Query.
  error::Result<larkel_core::workspace::Workspace> insert(std::string_view project_id, std::string_view name,
                                                          std::string_view slug, std::string_view branch,
                                                          std::string_view worktree_path, bool branch_minted) const;

  error::Result<std::optional<larkel_core::workspace::Workspace>> get_by_id(std::string_view id) const;

  // The newest live (not archived) workspace whose stored path is exactly this text.
  error::Result<std::optional<larkel_core::workspace::Workspace>> get_by_worktree_path(
      std::string_view worktree_path) const;

  // Succeeds whether or not a row matched.
  error::Result<void> delete_(std::string_view id) const;

  // Writes the linked issue, or NULL when none is given. No matching row is
  // a warning, not a failure.
  error::Result<void> set_linked_issue(std::string_view id, std::optional<std::string_view> linked_issue) const;

 private:
  db::Db db_;
};

}  // namespace larkel_storage::repositories::workspace
