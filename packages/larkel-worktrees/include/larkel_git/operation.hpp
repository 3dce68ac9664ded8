#pragma once

namespace larkel_git::operation {

// An operation left in progress in a working tree.
enum class GitOperation { Merge, Rebase, CherryPick, Revert, Bisect };

}  // namespace larkel_git::operation
