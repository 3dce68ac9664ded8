#pragma once
// Name rules for everything that reaches git's command line, and the parser
// of the porcelain worktree listing.
//
// Slugs may not contain "/", branch names may contain one, ref names any
// number. No accepted name starts with "-", so none can be read as an option.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkel_core/git_ops.hpp"
#include "larkel_git/error.hpp"

namespace larkel_git::worktree {

using WorktreeInfo = larkel_core::git_ops::WorktreeInfo;

// For test and log output.
std::string debug(const WorktreeInfo& info);

error::GitResult<void> validate_slug(std::string_view slug);
error::GitResult<void> validate_branch_name(std::string_view name);
error::GitResult<void> validate_ref_name(std::string_view name);

// Never fails; lines it does not know are ignored.
std::vector<WorktreeInfo> parse_worktree_list(std::string_view listing);

}  // namespace larkel_git::worktree
