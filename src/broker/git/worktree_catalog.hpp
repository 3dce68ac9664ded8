#pragma once
// The worktree catalog: the broker's register of the git worktrees it makes
// inside users' repositories, kept in the worktree library's store.
//
// Every git run of its own is hardened and every read of a worktree's
// changes goes through a throw-away private git folder, so the checkout's
// configuration, hooks and index are never used. `create` is asynchronous
// (the library's create is); everything else blocks its thread. The catalog
// holds no state between calls: each operation opens the store anew.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <set>

#include "base/expected.hpp"
#include "base/poison_mutex.hpp"
#include "broker/git/git_vocabulary.hpp"
#include "platform/process.hpp"

namespace larkel_storage::db {
class Db;
}
namespace larkel_core::workspace {
struct Workspace;
}

namespace broker::untrusted_git {
struct CommandAccess;
class Repository;
enum class LeftOut : std::uint8_t;
}  // namespace broker::untrusted_git

namespace broker::worktree_catalog {

template <class T>
using Result = base::Expected<T, WorktreeCatalogError>;

struct PlanWorktreeCreateSpec {
  std::string repository_root;
  std::string project_name;
  std::string default_branch;
  std::string workspace_name;
  std::string slug;
  std::string branch;
  std::string base_commit;

  // A copy with the repository root as plain path text.
  PlanWorktreeCreateSpec plain() const;
  bool operator==(const PlanWorktreeCreateSpec&) const = default;
};

struct PlanWorktreePhysical {
  std::string worktree_path;
  std::string branch;
  std::string base_ref;
  std::string catalog_workspace_id;
  std::string repository_root;
  bool operator==(const PlanWorktreePhysical&) const = default;
};

struct CreateRecovery {
  struct Absent {
    bool operator==(const Absent&) const = default;
  };
  struct Repaired {
    PlanWorktreePhysical physical;
    bool operator==(const Repaired&) const = default;
  };
  struct Unrecoverable {
    bool operator==(const Unrecoverable&) const = default;
  };
  std::variant<Absent, Repaired, Unrecoverable> v;
  bool operator==(const CreateRecovery&) const = default;
};

enum class PhysicalClassification : std::uint8_t { Intact, Diverged, Missing };

struct WorktreeChangeCounts {
  std::uint32_t modified = 0;
  std::uint32_t added = 0;
  std::uint32_t deleted = 0;
  std::uint32_t untracked = 0;
  bool operator==(const WorktreeChangeCounts&) const = default;
};

// What a checkout has that could be lost by merging a commit into it.
struct LocalChanges {
  struct Clear {
    bool operator==(const Clear&) const = default;
  };
  struct Staged {
    bool operator==(const Staged&) const = default;
  };
  struct Paths {
    std::vector<std::string> paths;  // sorted, relative to the checkout
    bool operator==(const Paths&) const = default;
  };
  std::variant<Clear, Staged, Paths> v;
  bool operator==(const LocalChanges&) const = default;
};

struct IntegratePreflight {
  LocalChanges blocking_changes;
  std::uint32_t ahead = 0;
  std::uint32_t behind = 0;
  bool checkout_clean = false;
  bool target_checked_out = false;
  bool conflicts = false;
  // The plan branch's commit and the checkout's HEAD commit the report was
  // made from, so that a caller shows and hashes the same commits.
  std::string source_commit;
  std::string head_commit;
  bool operator==(const IntegratePreflight&) const = default;
};

struct IntegrateApplyOutcome {
  struct Merged {
    std::string new_head;
    std::set<untrusted_git::LeftOut> left_out;
    bool operator==(const Merged&) const = default;
  };
  struct Conflicted {
    bool operator==(const Conflicted&) const = default;
  };
  struct MergeDriverUnsupported {
    bool operator==(const MergeDriverUnsupported&) const = default;
  };
  struct OperationInProgress {
    bool operator==(const OperationInProgress&) const = default;
  };
  std::variant<Merged, Conflicted, MergeDriverUnsupported, OperationInProgress> v;
  bool operator==(const IntegrateApplyOutcome&) const = default;
};

// Serialises the merges into one user's checkout in this process: there is
// one lock per checkout, found by its canonical root (the lexically normal
// path when it has none), so two merges into the same checkout never run at
// once while a merge into another checkout never waits for them. A holder
// that fails leaves that checkout's lock poisoned for good, and every later
// merge into that checkout refuses. Locks live as long as the process, one
// per checkout ever merged into.
struct IntegrateLock {};
using IntegrateMutex = base::PoisonMutex<IntegrateLock>;
std::shared_ptr<IntegrateMutex> integrate_mutex_for(const std::filesystem::path& repository_root);

class WorktreeCatalog {
 public:
  // The worktree root is the catalog folder; no checks.
  explicit WorktreeCatalog(const std::filesystem::path& catalog_folder);
  // A worktree root apart from the catalog folder: absolute, neither inside
  // nor around it, a real folder (made when missing) and inside no git
  // repository.
  static Result<WorktreeCatalog> with_worktree_root(const std::filesystem::path& catalog_folder,
                                                    const std::filesystem::path& worktree_root);

  const std::filesystem::path& catalog_folder() const noexcept { return catalog_folder_; }
  const std::filesystem::path& worktree_root() const noexcept { return worktree_root_; }
  // "plan-worktrees" in the catalog folder: the store and the hooks folder.
  std::filesystem::path store_folder() const;

  Result<larkel_storage::db::Db> open_db() const;
  Result<std::optional<larkel_core::workspace::Workspace>> load_workspace(std::string_view id) const;
  // What callers outside the catalog read of a workspace row.
  struct WorkspaceRow {
    std::string id;
    std::string branch;
    std::string worktree_path;
    std::string status;  // "active" for every row the catalog writes
    bool operator==(const WorkspaceRow&) const = default;
  };
  Result<std::optional<WorkspaceRow>> workspace_row(std::string_view id) const;

  boost::asio::awaitable<Result<PlanWorktreePhysical>> create(PlanWorktreeCreateSpec spec) const;
  Result<CreateRecovery> recover_interrupted_create(const PlanWorktreeCreateSpec& spec) const;
  Result<PhysicalClassification> classify_existing_physical(const std::optional<std::string>& worktree_path,
                                                            const std::optional<std::string>& workspace_id,
                                                            std::string_view baseline_commit) const;
  Result<void> remove_worktree(const std::string& worktree_path, const std::string& repository_root,
                               const std::string& workspace_id, bool discard_changes) const;

  static Result<std::string> head_commit(const std::filesystem::path& folder);
  static Result<std::string> branch_commit(const std::filesystem::path& folder, std::string_view branch);
  static Result<WorktreeChangeCounts> worktree_change_counts(const std::filesystem::path& worktree);
  bool exact_initial_worktree(const std::filesystem::path& path, const PlanWorktreeCreateSpec& spec) const;

  // Integration into the user's main checkout.
  Result<std::string> integration_target(const std::string& repository_root) const;
  Result<IntegratePreflight> integrate_preflight(const std::filesystem::path& repository_root,
                                                 std::string_view target_branch, std::string_view source_branch) const;
  Result<IntegrateApplyOutcome> integrate_apply(const std::filesystem::path& repository_root,
                                                std::string_view target_branch, std::string_view source_branch,
                                                std::string_view expected_target_head,
                                                std::string_view expected_source_commit) const;
  static Result<bool> operation_in_progress(const std::filesystem::path& repository_root);

 private:
  WorktreeCatalog(std::filesystem::path catalog_folder, std::filesystem::path worktree_root)
      : catalog_folder_(std::move(catalog_folder)), worktree_root_(std::move(worktree_root)) {}
  Result<IntegrateApplyOutcome> integrate_apply_locked(const std::filesystem::path& repository_root,
                                                       std::string_view target_branch, std::string_view source_branch,
                                                       std::string_view expected_target_head,
                                                       std::string_view expected_source_commit) const;

  std::filesystem::path catalog_folder_;
  std::filesystem::path worktree_root_;
};

// Probes shared with the integration half and other subsystems.
bool valid_branch(std::string_view name);
bool branch_exists(const std::filesystem::path& folder, std::string_view branch);
bool baseline_is_ancestor(const std::filesystem::path& folder, std::string_view baseline);
Result<std::filesystem::path> git_common_directory(const std::filesystem::path& folder);
bool is_linked_worktree(const std::filesystem::path& repository_root, const std::filesystem::path& path);
bool remove_branch_made_by_failed_create(const std::filesystem::path& repository_root, std::string_view branch,
                                         std::string_view base_commit, bool existed_before);
Result<LocalChanges> local_changes(const std::filesystem::path& repository_root, std::string_view commit);
// The default branch of the repository that contains `folder` (origin's HEAD
// when it names a usable branch, else "main", else "master"), read through
// the worktree library with the hardened settings; none when the folder is in
// no repository, git fails, or no such branch exists.
boost::asio::awaitable<std::optional<std::string>> repository_default_branch(std::filesystem::path folder);
// The HEAD commit of the repository that contains `folder`, opened and read
// through the worktree library with the hardened settings; none when the
// folder cannot be opened or HEAD cannot be read.
boost::asio::awaitable<std::optional<std::string>> library_head_sha(std::filesystem::path folder);
// Whether `ancestor` is an ancestor of `descendant` in the repository that
// contains `folder` (git merge-base --is-ancestor through the worktree
// library, hardened): exit 0 true, exit 1 false; "plan_worktree_git_failed"
// when the folder cannot be opened, a revision is empty, or git ends any
// other way.
boost::asio::awaitable<Result<bool>> library_is_ancestor(std::filesystem::path folder, std::string ancestor,
                                                         std::string descendant);

// A catalog workspace row as the merge preflight reads it
// (`WorktreeCatalog::workspace_row`).
using WorkspaceRow = WorktreeCatalog::WorkspaceRow;

// Why the worktree library's merge preflight refuses a merge, in its order.
enum class MergeRefusal : std::uint8_t {
  not_a_worktree,
  target_not_checked_out,
  operation_in_progress,
  root_held,
  nothing_to_merge,
  head_moved,
  failed,
};
// The worktree library's merge preflight of merging the row's branch into
// `target_branch` checked out at `repository_root`, with no held roots:
// none when it finds nothing against the merge. Its git runs on the checkout
// (open, branch, ancestry, HEAD) carry the hardening; they read no file
// content through drivers, so no screen.
boost::asio::awaitable<std::optional<MergeRefusal>> merge_preflight(std::filesystem::path repository_root,
                                                                    WorkspaceRow row, std::string target_branch);

Result<bool> repository_has_custom_merge_driver(const untrusted_git::Repository& checkout);
Result<std::pair<std::uint32_t, std::uint32_t>> parse_rev_list_counts(std::string_view text);

}  // namespace broker::worktree_catalog
