#pragma once
// Record types of git operations shared by the git layer and its callers.

#include <filesystem>
#include <optional>
#include <string>

namespace larkel_core::git_ops {

// One entry of `git worktree list --porcelain`.
struct WorktreeInfo {
  std::filesystem::path path;         // exactly as listed
  std::string head;                   // empty without a HEAD line
  std::optional<std::string> branch;  // without "refs/heads/"; absent when detached or bare
  bool is_main = false;               // the first entry
  bool locked = false;                // a "locked" line, with or without a reason

  bool operator==(const WorktreeInfo&) const = default;
};

}  // namespace larkel_core::git_ops
