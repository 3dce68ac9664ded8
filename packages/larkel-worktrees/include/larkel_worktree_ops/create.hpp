#pragma once
// Workspace creation with rollback: a request for a workspace becomes a
// linked git worktree of a project's repository, on a new or an existing
// branch, recorded as a row of the workspace store.
//
// Around the one "git worktree add" the create clears a path left by an
// interrupted earlier create (or refuses an occupied path at once when the
// caller reconciles partial worktrees itself), optionally freshens the
// default branch, marks the new worktree as unfinished until its row is
// stored, copies the project's include files, runs the set-up script and,
// when set-up or the insert fails, undoes the worktree and its new branch.
//
// Every failure is a value; the create takes no lock and never throws for an
// expected failure. Abandoning it kills its running children and leaves the
// mark, so the leftover worktree is reclaimable later.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "larkel_core/project.hpp"
#include "larkel_core/workspace.hpp"
#include "larkel_git/repository.hpp"
#include "larkel_storage/db.hpp"
#include "larkel_storage/error.hpp"
#include "larkel_worktree_ops/create_base.hpp"
#include "larkel_worktree_ops/include.hpp"
#include "larkel_worktree_ops/locator.hpp"
#include "larkel_worktree_ops/setup.hpp"

namespace larkel_worktree_ops {

using create_base::CreateBase;
using create_base::SetupDecision;

// The name of the empty file, in the new worktree's own git folder, that
// marks the worktree as unfinished.
inline constexpr const char* kProvisioningMark = "larkel-provisioning";
inline constexpr const char* kPartialPreserved = "partial worktree preserved for owner reconciliation";
inline constexpr const char* kOccupiedNeedsOwner = "occupied worktree requires owner reconciliation";

struct ProvisionEvent {
  struct IncludeCopied {
    std::string path;  // relative to the project root
    bool operator==(const IncludeCopied&) const = default;
  };
  struct IncludeSkipped {
    include::Skip skip;
    bool operator==(const IncludeSkipped&) const = default;
  };
  struct FreshenStarted {
    std::string branch;
    bool operator==(const FreshenStarted&) const = default;
  };
  struct FreshenFinished {
    std::string summary;
    bool operator==(const FreshenFinished&) const = default;
  };
  struct SetupSkipped {
    std::string message;  // begins "Setup skipped: "
    bool operator==(const SetupSkipped&) const = default;
  };
  struct SetupStarted {
    std::string script;
    bool operator==(const SetupStarted&) const = default;
  };
  struct SetupOutput {
    std::string line;
    bool operator==(const SetupOutput&) const = default;
  };
  struct SetupFinished {
    setup::SetupOutcome outcome;
    bool operator==(const SetupFinished&) const = default;
  };

  using Variant = std::variant<IncludeCopied, IncludeSkipped, FreshenStarted, FreshenFinished, SetupSkipped,
                               SetupStarted, SetupOutput, SetupFinished>;
  Variant v;

  template <class V>
  bool is() const noexcept {
    return std::holds_alternative<V>(v);
  }
  template <class V>
  const V* as() const noexcept {
    return std::get_if<V>(&v);
  }
  bool operator==(const ProvisionEvent&) const = default;
};

namespace detail {
struct ChannelState;
struct SenderToken;
}  // namespace detail

// The sending end of an unbounded event channel. Copies share one end;
// the receiver sees the end closed once every copy is gone. Sending never
// waits.
class ProvisionSender {
 public:
  // False (the event dropped) when the receiver is gone.
  bool send(ProvisionEvent event) const;

 private:
  friend struct ProvisionChannel;
  explicit ProvisionSender(std::shared_ptr<detail::SenderToken> token) : token_(std::move(token)) {}
  std::shared_ptr<detail::SenderToken> token_;
};

// The receiving end; events arrive in the order sent. Dropping it makes
// every later send a silent drop.
class ProvisionReceiver {
 public:
  ~ProvisionReceiver();
  ProvisionReceiver(ProvisionReceiver&&) noexcept = default;
  ProvisionReceiver& operator=(ProvisionReceiver&&) noexcept;
  ProvisionReceiver(const ProvisionReceiver&) = delete;
  ProvisionReceiver& operator=(const ProvisionReceiver&) = delete;

  // The next event when one is waiting.
  std::optional<ProvisionEvent> try_receive();
  // Waits for the next event; none once every sender is gone and nothing is
  // left. One wait at a time.
  boost::asio::awaitable<std::optional<ProvisionEvent>> receive();

 private:
  friend struct ProvisionChannel;
  explicit ProvisionReceiver(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}
  void close() noexcept;
  std::shared_ptr<detail::ChannelState> state_;
};

struct ProvisionChannel {
  ProvisionSender sender;
  ProvisionReceiver receiver;

  static ProvisionChannel make();
};

// Runs a blocking job off the asynchronous workers (for example a thread
// pool's submit). A job it drops unrun, or a submit that throws, counts as
// a job that did not run.
using BlockingExecutor = std::function<void(std::function<void()> job)>;

// The options and progress sink of one create.
struct Provision {
  std::optional<ProvisionSender> events;  // absent: every event is dropped
  SetupDecision setup_mode = SetupDecision::Skip;
  bool freshen = false;       // fast-forward the default branch first
  bool skip_include = false;  // do not copy include files
  // An occupied path fails at once, and a failure after the worktree exists
  // leaves the partial worktree in place (no reclaim, no rollback).
  bool owner_reconciliation = false;
  // Extra global arguments and environment for every git child of this
  // create (opening, reclaim, freshening and rollback included). The
  // library adds no hardening of its own: the caller chooses it.
  larkel_git::repository::GitSettings git;
  // Where the include copy runs; needed unless `skip_include`.
  BlockingExecutor blocking;

  // Sends without waiting; dropped when there is no channel or no receiver.
  void emit(ProvisionEvent event) const;
};

struct CreateOutcome {
  struct Created {
    larkel_core::workspace::Workspace workspace;
  };
  // Stopped before or at "git worktree add"; nothing of this create undone.
  struct Failed {
    std::string message;
  };
  // The insert failed; the worktree and its new branch were rolled back
  // without complaint.
  struct InsertFailed {
    larkel_storage::error::StorageError error;
  };
  // The insert failed; `note` is the rollback's complaint, or that the
  // partial worktree was preserved.
  struct InsertFailedNoted {
    std::string note;
    larkel_storage::error::StorageError error;
  };
  // The set-up script did not succeed; `note` is absent after a clean
  // rollback.
  struct SetupFailed {
    setup::SetupTranscript transcript;
    std::optional<std::string> note;
  };

  std::variant<Created, Failed, InsertFailed, InsertFailedNoted, SetupFailed> v;

  template <class V>
  bool is() const noexcept {
    return std::holds_alternative<V>(v);
  }
  template <class V>
  const V* as() const noexcept {
    return std::get_if<V>(&v);
  }
};

// `worktree_path` is the caller's (normally locator::worktree_path); the
// locator is used only to decide whether an occupied path may be reclaimed
// and must outlive the create.
boost::asio::awaitable<CreateOutcome> create_workspace_with_rollback(
    larkel_core::project::Project project, std::string name, std::string slug, CreateBase base,
    std::filesystem::path worktree_path, const locator::WorktreeLocator& locator, larkel_storage::db::Db db,
    Provision provision, std::optional<std::string> linked_issue = std::nullopt);

// Removes the worktree (forced) and, for a NewBranch, force-deletes its
// branch, the second step whether or not the first succeeded. None when both
// succeeded, else the complaint.
boost::asio::awaitable<std::optional<std::string>> rollback(const larkel_git::repository::Repository& repo,
                                                            std::filesystem::path worktree, CreateBase base);

// The mark file of the worktree at `worktree`, from the "gitdir:" line of its
// ".git" file; none when that file cannot be read as one.
std::optional<std::filesystem::path> provisioning_marker(const std::filesystem::path& worktree);

}  // namespace larkel_worktree_ops
