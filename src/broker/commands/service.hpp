#pragma once
// The service layer's lock, guard and context check, and the service
// functions of shell session binding and readiness.
//
// A service function runs on a blocking-pool thread (runner.hpp) and has this
// shape:
//
//   base::Expected<Reply, BrokerCommandFailure> thing(BrokerStateMutex& mutex, const Request& r) {
//     // checks that need no state come first and take no lock
//     auto guard = service::lock(mutex);
//     if (!guard) return base::unexpected(std::move(guard).error());
//     auto context = service::require_context(**guard);   // when it acts for the account
//     if (!context) return base::unexpected(std::move(context).error());
//     ...                                                  // domain work on (*guard)->...
//   }                                                      // the guard is released here
//
// Lock order, outermost first: the broker state mutex, the custodian's in-use
// mark, the authority lock, the custodian's session lock (the whole graph: lock()).

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "broker/commands/failure.hpp"
#include "broker/commands/lifecycle.hpp"
#include "broker/commands/replies.hpp"
#include "broker/commands/runtime_state.hpp"
#include "broker/commands/support.hpp"
#include "broker/git/repository.hpp"

namespace broker::commands {

// The `request` of zorva_local_shell_session_bind; exactly these three keys.
struct ShellSessionBindRequest {
  std::string accountRef;
  std::string deviceRef;
  std::string planWorkspaceRef;
};
constexpr auto json_record(base::json::Tag<ShellSessionBindRequest>) {
  return base::json::record<ShellSessionBindRequest>("ShellSessionBindRequest")
      .field("accountRef", &ShellSessionBindRequest::accountRef)
      .field("deviceRef", &ShellSessionBindRequest::deviceRef)
      .field("planWorkspaceRef", &ShellSessionBindRequest::planWorkspaceRef);
}

// The `request` of zorva_local_repository_setup_bind; exactly these two keys.
struct RepositorySetupBindRequest {
  std::string accountRef;
  std::string deviceRef;
};
constexpr auto json_record(base::json::Tag<RepositorySetupBindRequest>) {
  return base::json::record<RepositorySetupBindRequest>("RepositorySetupBindRequest")
      .field("accountRef", &RepositorySetupBindRequest::accountRef)
      .field("deviceRef", &RepositorySetupBindRequest::deviceRef);
}

inline constexpr std::size_t kMaxReferenceBytes = 256;
inline constexpr std::string_view kRepositorySetupIdentityInvalid = "repository_setup_identity_invalid";
// A set-up bind for another pair while an execution lane is running.
inline constexpr std::string_view kLocalExecutionLaneActive = "local_execution_lane_active";
inline constexpr std::string_view kBrokerIdentityInvalid = "broker_identity_invalid";
inline constexpr std::string_view kReadinessContract = "zorva-local.readiness.v1";

}  // namespace broker::commands

namespace broker::commands::service {

// Holds the broker state mutex and the custodian's in-use mark. Made only by
// lock(); movable so that it can be returned, never copied. Released on every
// path out of its holder, in this order: the mark is cleared, the mutex is
// poisoned when the thread is unwinding from an exception that began after
// the lock was taken, the mutex is unlocked.
class CommandGuard {
 public:
  CommandGuard(CommandGuard&& other) noexcept;
  CommandGuard& operator=(CommandGuard&&) = delete;
  CommandGuard(const CommandGuard&) = delete;
  CommandGuard& operator=(const CommandGuard&) = delete;
  ~CommandGuard();

  BrokerRuntimeState& operator*() noexcept { return *guard_; }
  const BrokerRuntimeState& operator*() const noexcept { return *guard_; }
  BrokerRuntimeState* operator->() noexcept { return &*guard_; }
  const BrokerRuntimeState* operator->() const noexcept { return &*guard_; }

 private:
  friend base::Expected<CommandGuard, BrokerCommandFailure> lock(BrokerStateMutex& mutex);
  CommandGuard(BrokerStateMutex::Guard guard, std::atomic<bool>& mark) noexcept;

  // Declared first so that it is destroyed (poison check, unlock) after the
  // destructor's body has cleared the mark.
  BrokerStateMutex::Guard guard_;
  std::atomic<bool>* mark_;
};

// Waits for the broker state mutex, then sets the custodian's in-use mark.
// "broker_state_poisoned" when the mutex is poisoned (the mark is not
// touched); "fail_closed:encrypted_local_store_unavailable" at once, without
// waiting, when the mark is already set.
base::Expected<CommandGuard, BrokerCommandFailure> lock(BrokerStateMutex& mutex);

// A copy of the bound shell session context, or "broker_context_unestablished".
base::Expected<ShellSessionContext, BrokerCommandFailure> require_context(const BrokerRuntimeState& state);

// The reset point of the broker: checks the three references (1 to 256
// bytes each, "broker_identity_invalid" before any lock), ends what the
// previous context had running and installs the new context.
base::Expected<ShellSessionBindReport, BrokerCommandFailure> shell_session_bind(BrokerStateMutex& mutex,
                                                                                const ShellSessionBindRequest& request);

// Closes the in-memory active lane (local execution, local_execution/service_local_execution.cpp):
// its terminal receipt is queued in the outbox, the workspace lifecycle
// retains it and the stored and in-memory active lane are cleared. Success
// with nothing done when no lane is active. The caller holds the broker
// state mutex. The failure is the reason text of a local-execution error.
base::Expected<void, std::string> finalize_local_execution_lane(
    BrokerRuntimeState& state, std::string_view account_ref, std::string_view device_ref,
    const std::optional<session::HostTerminalEvidence>& evidence, bool cleanup_complete);

// Whether the local broker can work; changes nothing. Only a lock failure
// fails it: every component's problem is reported inside the report. The
// browser and the shipped sidecar host are hashed after the mutex is
// released, from what was read under it.
base::Expected<LocalReadinessReport, BrokerCommandFailure> local_readiness(BrokerStateMutex& mutex);

// The executable allow-list (registry/service_registry.cpp). Listing needs a shell
// session context; the three changing functions need the host broker
// identity, change a copy of the registry, save the user-approved entries of
// its account and device, and only then make the copy live. Register and
// associate hash the program file with the mutex released and commit under
// it once the entry and the file are still the ones hashed.
base::Expected<std::vector<std::string>, BrokerCommandFailure> registry_list(BrokerStateMutex& mutex);
// Refuses the shipped ids and the source "bundled" ("registry_entry_invalid").
base::Expected<registry::RegisterExecutableReport, BrokerCommandFailure> executable_register(
    BrokerStateMutex& mutex, const registry::RegisterExecutableRequest& request);
base::Expected<void, BrokerCommandFailure> registry_remove(BrokerStateMutex& mutex, const std::string& entry_id);
base::Expected<void, BrokerCommandFailure> associate_harness(BrokerStateMutex& mutex,
                                                             const registry::HarnessAssociationRequest& request);

// Lifecycle and children (shell_lifecycle/service_lifecycle.cpp).
// The sweep: every pending activation and shown notification dropped, every
// grant revoked, every session, child and browser session ended, the
// contexts and user-approved executables forgotten, then the event's own
// work (orphan sweep, device erasure). Sign-out and device revocation also
// delete the notification document of the broker identity, before anything
// is ended; a failed delete ends the sweep there. `orphan_probes` bounds the orphan
// sweep's wait (1 ms apart).
base::Expected<lifecycle::LifecycleReport, BrokerCommandFailure> shell_lifecycle(
    BrokerStateMutex& mutex, lifecycle::LifecycleEvent event, std::uint32_t orphan_probes = lifecycle::kOrphanProbes);
base::Expected<void, BrokerCommandFailure> report_agent_roster(BrokerStateMutex& mutex,
                                                               const std::vector<std::uint32_t>& pids);
base::Expected<SidecarSpawnReport, BrokerCommandFailure> sidecar_spawn(BrokerStateMutex& mutex,
                                                                       const SidecarLaunchRequest& request);

// Repositories (repository/service_repository.cpp).
// An account or device reference of the repository set-up context: 1 to 128
// bytes of UTF-8 without control characters or white space anywhere (such a
// reference could never name its notification document, nor be swept).
bool valid_repository_setup_identifier(std::string_view text);
// The canonical root of the checkout behind `handle` under the bound set-up
// context, for the agent runtime.
base::Expected<std::filesystem::path, BrokerCommandFailure> repository_root_for_runtime(BrokerStateMutex& mutex,
                                                                                        const std::string& handle);
// The origin and languages of the checkout behind `handle`.
base::Expected<repository::RepositoryCheckoutFacts, BrokerCommandFailure> repository_inspect(BrokerStateMutex& mutex,
                                                                                             const std::string& handle);
// Binds the pair as the repository set-up context: ends the sidecar host
// sessions, ends another pair's shell session, forgets the previous pair's
// notifications and rebuilds the executable allow-list for the pair. An
// invalid reference clears the set-up context.
base::Expected<RepositorySetupBindReport, BrokerCommandFailure> repository_setup_bind(
    BrokerStateMutex& mutex, const RepositorySetupBindRequest& request);
// The two halves of a pick around the folder dialog: the context the pick
// starts under, then the new handle for the chosen folder (none: cancelled)
// when that context is still the bound one.
base::Expected<repository::RepositorySetupContext, BrokerCommandFailure> repository_pick_begin(BrokerStateMutex& mutex);
base::Expected<repository::RepositoryPickResult, BrokerCommandFailure> repository_pick_complete(
    BrokerStateMutex& mutex, const repository::RepositorySetupContext& begun,
    const std::optional<std::filesystem::path>& folder);

// Everything but the two shipped entries leaves the allow-list, kinds with
// their entries.
void keep_only_shipped_executables(registry::ExecutableRegistry& registry);

// Closes every attested browser session of the state, in the registry's
// order, with what each close reported (browser/browser_sweep.cpp). The caller holds
// the broker state mutex.
std::vector<lifecycle::ClosedBrowserSession> close_all_browser_sessions(BrokerRuntimeState& state);

}  // namespace broker::commands::service
