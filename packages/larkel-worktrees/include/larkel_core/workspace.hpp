#pragma once
// One row of the workspace store's `workspaces` table: a linked git worktree
// of a project, on its own branch.

#include <optional>
#include <string>

namespace larkel_core::workspace {

struct Workspace {
  std::string id;             // random UUID, 36 lowercase characters
  std::string project_id;     // id of the owning project
  std::string name;           // display name
  std::string slug;           // unique within the project; the worktree folder name
  std::string branch;         // branch checked out in the worktree
  std::string worktree_path;  // worktree folder, as text
  std::string status;         // "active" for every row this library writes
  std::string created_at;     // RFC 3339 time of insert
  std::optional<std::string> archived_at;
  std::optional<std::string> linked_issue;  // issue or pull request it was made from
  std::optional<std::string> tint;          // colour swatch name
  double sort_order = 0.0;                  // rank within the project; 0 means not ranked yet
  bool pinned = false;
  std::string comment;        // agent-written status line; empty means none
  std::string phase;          // work phase; empty means unset
  bool branch_minted = true;  // false when an existing branch was adopted

  bool operator==(const Workspace&) const = default;
};

}  // namespace larkel_core::workspace
