/*
 * Decides whether a workspace's branch can be merged into the target branch at the repository
 * root, without merging anything. The checks run in order and the first that fails ends the
 * coroutine with its refusal; a git error becomes Failed with its text. When all pass, the plan
 * records the root, both branches and the commit at HEAD.
 */
#include "larkel_worktree_ops/merge.hpp"

#include <utility>

#include "larkel_worktree_ops/paths.hpp"

namespace larkel_worktree_ops::merge {
namespace {

namespace asio = boost::asio;
using Result = larkel_core::Expected<MergePlan, MergeRefusal>;

template <class R>
Result refuse(R refusal) {
  return larkel_core::unexpected(MergeRefusal{std::move(refusal)});
}

Result failed(const larkel_git::error::GitError& error) { return refuse(MergeRefusal::Failed{error.to_string()}); }

// An empty branch counts as primary, so the git calls later on have a branch name to work with.
bool is_primary(const larkel_core::workspace::Workspace& row, const std::filesystem::path& root) {
  return row.id.starts_with("primary:") || row.branch.empty() ||
         paths::paths_equal(std::filesystem::path(row.worktree_path), root);
}

// Compares with each entry rather than looking up the key, so a root held under another spelling,
// such as a symlink, is still found.
bool held_by_others(const HeldRoots& held, const std::filesystem::path& root) {
  for (const auto& entry : held) {
    if (paths::paths_equal(entry.first, root)) return true;
  }
  return false;
}

}  // namespace

asio::awaitable<Result> preflight_merge(std::filesystem::path repository_root,
                                        larkel_core::workspace::Workspace workspace, std::string target_branch,
                                        HeldRoots held, larkel_git::repository::GitSettings settings) {
  using larkel_git::repository::Repository;
  if (is_primary(workspace, repository_root)) co_return refuse(MergeRefusal::NotAWorktree{});

  auto opened = co_await Repository::open(repository_root, std::move(settings));
  if (!opened) co_return failed(opened.error());
  const Repository repo = std::move(*opened);

  if (repo.current_operation()) co_return refuse(MergeRefusal::OperationInProgress{});

  auto current = co_await repo.current_branch();
  if (!current) co_return failed(current.error());
  // Having no current branch is refused like having a different one. Past this line HEAD stands
  // for target_branch, which the ancestor test relies on.
  if (!*current || **current != target_branch) co_return refuse(MergeRefusal::TargetNotCheckedOut{});

  if (held_by_others(held, repository_root)) co_return refuse(MergeRefusal::RootHeld{});

  // A copy, because it is moved into is_ancestor while workspace.branch is still needed for the
  // plan.
  std::string branch = workspace.branch;
  std::string head_rev = "HEAD";
  auto contained = co_await repo.is_ancestor(std::move(branch), std::move(head_rev));
  if (!contained) co_return failed(contained.error());
  if (*contained) co_return refuse(MergeRefusal::NothingToMerge{});

  auto head = co_await repo.head_sha();
  if (!head) co_return failed(head.error());
  co_return MergePlan{std::move(repository_root), std::move(workspace.branch), std::move(target_branch),
                      std::move(*head)};
}

}  // namespace larkel_worktree_ops::merge
