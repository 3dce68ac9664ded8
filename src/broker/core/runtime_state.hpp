#pragma once
// The broker's one state object for the whole run, built once by the set-up
// step and held behind the broker state mutex in managed state. Every broker
// service function reaches it through service::lock (service.hpp).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "base/poison_mutex.hpp"
#include "broker/executables/browser.hpp"
#include "broker/executables/one_shot_host.hpp"
#include "broker/executables/registry.hpp"
#include "broker/executables/session.hpp"
#include "broker/executables/supervisor.hpp"
#include "broker/git/repository.hpp"
#include "broker/grants/authority.hpp"
#include "broker/harnesses/harness_detection.hpp"
#include "broker/local_execution/local_execution.hpp"
#include "broker/plan_worktrees/plan_worktree.hpp"
#include "broker/state/custodian.hpp"
#include "storage/vault_state.hpp"

namespace broker::commands {

// The account, device and plan workspace the shell session is bound to; each
// text is 1 to 256 bytes. Compared by equality (account, device, plan
// workspace, byte for byte), so that work which lets go of the broker state
// mutex in the middle notices a bind in between.
struct ShellSessionContext {
  std::string account_ref;
  std::string device_ref;
  std::string plan_workspace_ref;

  bool operator==(const ShellSessionContext&) const = default;
};

// The plan worktrees whose action is at work outside the broker state mutex
// (a git run, a host run), by the scoped identity of the record. While a
// plan worktree is claimed, a step stored as pending for it is in progress,
// not one a crash cut off, and a second action on it is answered as busy;
// actions on other plan worktrees, and every other command, never wait for
// it. Claims are taken under the broker state mutex; the set has a small lock
// of its own, held only to look up, add or remove one entry and never while
// anything else is taken, so a claim can end on any path.
class PlanWorktreeClaims {
 public:
  // Held by the action while it works; the plan worktree is free again once
  // it ends (destroyed, moved from or released).
  class Claim {
   public:
    Claim() = default;
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&& other) noexcept;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim() { release(); }
    void release() noexcept;

   private:
    friend class PlanWorktreeClaims;
    struct Set;
    Claim(std::shared_ptr<Set> set, std::string identity) noexcept
        : set_(std::move(set)), identity_(std::move(identity)) {}
    std::shared_ptr<Set> set_;
    std::string identity_;
  };

  PlanWorktreeClaims();
  // The claim, or none when the plan worktree is claimed already.
  std::optional<Claim> try_claim(std::string identity);
  bool claimed(std::string_view identity) const;

 private:
  std::shared_ptr<Claim::Set> set_;
};

// Makes a new root-secret keeper for each custodian that needs one.
using RootSecretStoreFactory = std::function<std::unique_ptr<storage::vault_state::RootSecretStore>()>;

// Fields in their fixed order. The state owns every field and is never
// copied or dropped before the process ends.
struct BrokerRuntimeState {
  // The encrypted record store whose namespace owner is this installation's
  // identifier; it carries the in-use mark of service::lock.
  std::shared_ptr<custodian::EncryptedStateCustodian> custodian;
  // The grant broker and the per-session permission state, behind the
  // authority lock; reached through with_broker and with_authority.
  std::shared_ptr<authority::AuthorityLock> authority;
  // The children started from registered executables; replaced by a fresh
  // one after each lifecycle sweep.
  broker::supervisor::SidecarSupervisor supervisor;
  // Absent until the first successful shell session bind.
  std::optional<ShellSessionContext> shell_context;
  // Absent until a repository set-up bind.
  std::optional<repository::RepositorySetupContext> repository_setup_context;
  // The executable allow-list, seeded with the shipped sidecar host;
  // replaced whole by the commands that change it.
  broker::registry::ExecutableRegistry registry;
  // The attested browser sessions by session identifier; empty at start.
  // Emptied with close_all() by every shell session bind and lifecycle sweep.
  broker::browser::BrowserSessionRegistry browser_sessions;
  // The browser launches in flight with the mutex let go; ended together
  // with the sessions by every close_all.
  broker::browser::BrowserLaunches browser_launches;
  // The live sidecar host session and what earlier closes left running.
  broker::session::LocalSessionRegistry local_sessions;
  // Where harness detection looks: the real user record and fixed folders,
  // unless a test program set its own at start.
  broker::harness_detection::DetectionSources harness_detection_sources;
  // The local-execution admissions of this run, by plan, kept for the lanes
  // that carry them out; emptied by every shell session bind and by a
  // repository set-up bind that ends the shell session.
  local_execution::RetainedAdmissions retained_admissions;
  // The local-execution lane in progress, at most one; cleared by its
  // finalisation and by every shell session bind.
  std::optional<local_execution::ActiveLane> active_lane;
  // The "state" folder inside the application data folder.
  std::filesystem::path state_dir;
  // At this start the bootstrap vault could not be read, was set aside and a
  // new installation identifier was made.
  bool installation_started_fresh = false;
  // This installation's agent process mark: every agent process it starts
  // gets it in its environment (lifecycle::kAgentMarkVariable), and the
  // crash-recovery sweep vouches by it. Kept through a device erasure (see
  // next_installation_custodian). Never logged.
  std::string agent_mark;
  // The root-secret keepers of the custodians made after start; none in a
  // state built by hand.
  RootSecretStoreFactory root_secret_stores;
  // How long a one-shot sidecar host run waits for its reply line.
  std::chrono::milliseconds one_shot_host_deadline = one_shot_host::kReplyDeadline;
  // The plan worktrees whose action is at work with the mutex let go.
  PlanWorktreeClaims plan_worktree_claims;
  // The plan worktree records the last listing read through `custodian`,
  // so that the next one reads only what changed since.
  plan_worktree::ListedRecords listed_plan_worktrees;
  // How many lifecycle sweeps (workspace close, sign-out, crash recovery,
  // device revocation) this run has made, counted once a sweep goes past
  // the steps that can turn it back and ends the session for good.
  std::uint64_t lifecycle_sweeps = 0;
  // How many of those sweeps erased this device's stored state (device
  // revocation), counted just before the erase. Work that lets go of the
  // mutex in the middle notes it first; once it changed, that work neither
  // writes a record nor opens the store again (which would make a new vault
  // in the erased state folder): what was erased stays erased.
  std::uint64_t device_erasures = 0;

  // Runs op(AuthorityState&) under the authority lock and returns its
  // result. The caller holds the broker state mutex. A poisoned authority
  // lock stops the calling task (an exception), which poisons the broker
  // state mutex on its way out.
  template <class Op>
  decltype(auto) with_authority(Op&& op) {
    auto guard = authority->lock();
    if (guard.poisoned()) throw std::runtime_error("authority lock");
    return std::forward<Op>(op)(*guard);
  }
  // The same, on the grant broker inside.
  template <class Op>
  decltype(auto) with_broker(Op&& op) {
    return with_authority(
        [&](authority::AuthorityState& state) -> decltype(auto) { return std::forward<Op>(op)(state.broker); });
  }
};

using BrokerStateMutex = base::PoisonMutex<BrokerRuntimeState>;

// The keychain keeper of the running application.
RootSecretStoreFactory platform_root_secret_stores();

// Builds the state behind a new, unpoisoned mutex: reads or creates the
// installation identity in the bootstrap vault (setting an unreadable one
// aside) and the agent process mark beside it, then makes the broker
// custodian owned by that identifier. The failure is the custody failure of
// the installation identity or mark step, unchanged.
// `sidecar_host` is the shipped sidecar host when it exists. No lock is taken:
// the state is not shared yet.
// After a device erasure the application goes on as the next installation,
// as the next start would have: the custodian returned is owned by a new
// installation identifier, and just before its store is first opened it
// writes the bootstrap vault that names that identifier, with the running
// agent mark kept. So what is stored after the erasure (the agent roster
// above all) is found by the next start, which vouches for the agents
// started meanwhile; and nothing comes back in the erased state folder
// before something is stored. None when no root-secret keeper or no new
// identifier can be had: the erased installation's custodian stays.
std::shared_ptr<custodian::EncryptedStateCustodian> next_installation_custodian(const BrokerRuntimeState& state);

base::Expected<std::shared_ptr<BrokerStateMutex>, custodian::CustodyError> build_shared_runtime_state(
    std::filesystem::path state_dir, std::optional<std::filesystem::path> sidecar_host,
    const RootSecretStoreFactory& make_store = platform_root_secret_stores());

}  // namespace broker::commands
