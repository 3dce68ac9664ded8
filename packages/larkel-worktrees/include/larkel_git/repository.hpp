#pragma once
// A handle on one git repository, opened from any folder inside its working
// tree. It holds no file and no process: every operation that needs git
// starts its own child through the runner, in the top-level folder, with the
// default time-out and the handle's extra global arguments and environment.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "larkel_git/error.hpp"
#include "larkel_git/operation.hpp"
#include "larkel_git/process.hpp"
#include "larkel_git/worktree.hpp"

namespace larkel_git::repository {

// Added to every git child a Repository starts (opening included): global
// arguments after the runner's own, environment pairs after its fixed ones.
struct GitSettings {
  std::vector<std::string> global_args;
  std::vector<std::pair<std::string, std::string>> env;
  // Inherited variables the children do not see.
  std::vector<std::string> env_remove;
};

class Repository {
 public:
  // NotInstalled when git is missing from the PATH while the folder exists;
  // NotARepo for everything else that keeps git from naming the repository.
  static boost::asio::awaitable<error::GitResult<Repository>> open(std::filesystem::path folder,
                                                                   GitSettings settings = {});

  const std::filesystem::path& workdir() const noexcept { return workdir_; }
  const std::filesystem::path& git_dir() const noexcept { return git_dir_; }
  const GitSettings& settings() const noexcept { return settings_; }

  // A command in the top-level folder carrying the handle's settings.
  process::GitCmd cmd() const;

  // Exit 0: true, 1: false, anything else NonZero (untrimmed standard
  // error). An empty revision is refused without running git.
  boost::asio::awaitable<error::GitResult<bool>> is_ancestor(std::string ancestor, std::string descendant) const;
  // None on a detached HEAD.
  boost::asio::awaitable<error::GitResult<std::optional<std::string>>> current_branch() const;
  // origin's HEAD when it names a usable branch, else "main", else "master".
  boost::asio::awaitable<error::GitResult<std::optional<std::string>>> default_branch() const;
  // None when the revision does not resolve. A revision starting with "-" is
  // refused without running git.
  boost::asio::awaitable<error::GitResult<std::optional<std::string>>> sha_of(std::string revision) const;
  boost::asio::awaitable<error::GitResult<std::string>> head_sha() const;
  // The listing entry whose folder is `folder` (both canonicalised).
  boost::asio::awaitable<error::GitResult<worktree::WorktreeInfo>> worktree_at(std::filesystem::path folder) const;
  // A new worktree at `folder` on a new branch created at the commit `start`
  // resolves to.
  boost::asio::awaitable<error::GitResult<worktree::WorktreeInfo>> add_worktree_from(std::filesystem::path folder,
                                                                                     std::string branch,
                                                                                     std::string start) const;
  // A new worktree at `folder` on a new branch created at HEAD.
  boost::asio::awaitable<error::GitResult<worktree::WorktreeInfo>> add_worktree(std::filesystem::path folder,
                                                                                std::string branch) const;
  // A new worktree at `folder` checking out the existing local `branch`.
  boost::asio::awaitable<error::GitResult<worktree::WorktreeInfo>> add_worktree_existing(std::filesystem::path folder,
                                                                                         std::string branch) const;
  // Removes a linked worktree (never the main one); `forced` also discards
  // its changes and untracked files.
  boost::asio::awaitable<error::GitResult<void>> remove_worktree(std::filesystem::path folder, bool forced) const;
  // Deletes a local branch: "-D" when forced, else "-d", which refuses a
  // branch whose commits are merged nowhere.
  boost::asio::awaitable<error::GitResult<void>> delete_branch(std::string branch, bool forced) const;

  // Fetches `branch` of `remote` into its remote-tracking ref, without tags
  // (30-second time-out).
  boost::asio::awaitable<error::GitResult<void>> fetch_remote_branch(std::string remote, std::string branch) const;
  // Updates the local `branch` straight from `remote` with the refspec
  // "branch:branch" (60-second time-out); git refuses anything but a
  // fast-forward and a branch checked out in some worktree.
  boost::asio::awaitable<error::GitResult<void>> fetch_branch_fast_forward(std::string remote,
                                                                           std::string branch) const;
  // "merge --ff-only" of `target` into the current branch of the main worktree.
  boost::asio::awaitable<error::GitResult<void>> fast_forward_to(std::string target) const;
  // True when tracked files of the main worktree have changes; untracked
  // files do not count.
  boost::asio::awaitable<error::GitResult<bool>> is_dirty() const;

  // From the marker entries in the git folder; runs no git.
  std::optional<operation::GitOperation> current_operation() const;

 private:
  Repository(std::filesystem::path workdir, std::filesystem::path git_dir, GitSettings settings)
      : workdir_(std::move(workdir)), git_dir_(std::move(git_dir)), settings_(std::move(settings)) {}

  std::filesystem::path workdir_;
  std::filesystem::path git_dir_;
  GitSettings settings_;
};

}  // namespace larkel_git::repository
