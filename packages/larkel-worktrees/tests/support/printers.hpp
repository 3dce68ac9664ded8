#pragma once
// Readable values in test failure messages.

#include <ostream>

#include "larkel_git/error.hpp"
#include "larkel_git/worktree.hpp"

namespace larkel_core::git_ops {
inline void PrintTo(const WorktreeInfo& info, std::ostream* os) { *os << larkel_git::worktree::debug(info); }
}  // namespace larkel_core::git_ops

namespace larkel_git::error {
inline void PrintTo(const GitError& error, std::ostream* os) { *os << error.debug(); }
}  // namespace larkel_git::error
