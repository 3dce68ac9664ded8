#pragma once
// The checks that come before merging a workspace's branch into the branch
// checked out in the project's own checkout. Read-only: nothing is merged
// here, and the answer is a snapshot (the caller's merge checks again what
// it relies on).

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <map>
#include <string>
#include <variant>

#include "larkel_core/expected.hpp"
#include "larkel_core/workspace.hpp"
#include "larkel_git/repository.hpp"

namespace larkel_worktree_ops::merge {

// Why a merge may not go ahead.
struct MergeRefusal {
  // The row is the project's own checkout, or no branch of its own.
  struct NotAWorktree {
    bool operator==(const NotAWorktree&) const = default;
  };
  // Detached HEAD, or another branch than the target checked out.
  struct TargetNotCheckedOut {
    bool operator==(const TargetNotCheckedOut&) const = default;
  };
  // A merge, rebase, cherry-pick, revert or bisect is under way.
  struct OperationInProgress {
    bool operator==(const OperationInProgress&) const = default;
  };
  // Other work holds the checkout.
  struct RootHeld {
    bool operator==(const RootHeld&) const = default;
  };
  // The branch is already contained in HEAD.
  struct NothingToMerge {
    bool operator==(const NothingToMerge&) const = default;
  };
  // HEAD moved under a merge that was planned; not produced by the preflight.
  struct HeadMoved {
    bool operator==(const HeadMoved&) const = default;
  };
  // git could not answer; a diagnostic text, not meant for users.
  struct Failed {
    std::string message;
    bool operator==(const Failed&) const = default;
  };

  std::variant<NotAWorktree, TargetNotCheckedOut, OperationInProgress, RootHeld, NothingToMerge, HeadMoved, Failed> v;

  template <class V>
  bool is() const noexcept {
    return std::holds_alternative<V>(v);
  }
  bool operator==(const MergeRefusal&) const = default;
};

// What the merge would be: into `target_branch` at `head` of the checkout at
// `repository_root`, from the workspace's `branch`.
struct MergePlan {
  std::filesystem::path repository_root;
  std::string branch;
  std::string target_branch;
  std::string head;
  bool operator==(const MergePlan&) const = default;
};

// Folders held by other work, each with a note of who holds it.
using HeldRoots = std::map<std::filesystem::path, std::string>;

// Checks, in this order, the first that applies being the answer:
//   1. the row is no worktree: its id begins with "primary:", its branch is
//      empty, or its folder is the repository root;
//   2. the repository root does not open: Failed;
//   3. an operation is in progress there;
//   4. the checked-out branch cannot be read (Failed), or is not the target
//      (detached included);
//   5. the repository root is among `held` (compared as folders);
//   6. whether the branch is an ancestor of HEAD cannot be told (Failed), or
//      it is: nothing to merge;
//   7. HEAD cannot be read: Failed.
// Every git run on the checkout carries `settings` (the caller's extra
// arguments and environment).
boost::asio::awaitable<larkel_core::Expected<MergePlan, MergeRefusal>> preflight_merge(
    std::filesystem::path repository_root, larkel_core::workspace::Workspace workspace, std::string target_branch,
    HeldRoots held, larkel_git::repository::GitSettings settings = {});

}  // namespace larkel_worktree_ops::merge
