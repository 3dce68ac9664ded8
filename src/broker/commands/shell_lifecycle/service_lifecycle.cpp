#include <memory>
#include <utility>

#include "broker/commands/notifications/notification_commands.hpp"
#include "broker/commands/service.hpp"
#include "notifications/macos.hpp"
#include "platform/notification_bridge.hpp"

namespace broker::commands::service {

void keep_only_shipped_executables(registry::ExecutableRegistry& registry) {
  for (const std::string& id : registry.entry_id_list()) {
    if (id == registry::kBundledSidecarHostId || id == registry::kBundledLocalAgentId) continue;
    (void)registry.remove(id);
  }
}

base::Expected<lifecycle::LifecycleReport, BrokerCommandFailure> shell_lifecycle(BrokerStateMutex& mutex,
                                                                                 lifecycle::LifecycleEvent event,
                                                                                 std::uint32_t orphan_probes) {
  base::Expected<lifecycle::LifecycleReport, custodian::CustodyError> handled =
      base::unexpected(custodian::CustodyError(custodian::CustodyError::Unavailable));
  // The custodian of an erased installation, kept until the command guard,
  // which holds its in-use mark, has let go.
  std::shared_ptr<custodian::EncryptedStateCustodian> erased;
  {
    auto guard = lock(mutex);
    if (!guard) return base::unexpected(std::move(guard).error());
    BrokerRuntimeState& state = **guard;

    // Nothing the page was told about may outlive the sweep: queued
    // activations go, what this process posted is withdrawn and, when the
    // account leaves this device, its notification document is deleted.
    // The lock is held already, so the erase service (which locks) is not used.
    (void)notifications::macos::take_activations();
    zorva_notifications_invalidate();
    if (event == lifecycle::LifecycleEvent::sign_out || event == lifecycle::LifecycleEvent::device_revocation) {
      if (const auto identity = notification_identity(state)) {
        if (auto deleted = delete_notification_document(state, *identity); !deleted) {
          return base::unexpected(std::move(deleted).error());
        }
      }
    }

    if (!state.local_sessions.close_all()) {
      return base::unexpected(BrokerCommandFailure::of(session::kLocalSessionCleanupUnconfirmed));
    }

    // From here on the sweep goes through whatever a step below answers, so
    // it is counted now: work at large with the mutex let go sees it even
    // when the handler fails half-way (an erase cut short erased something).
    // A sweep that the steps above end early has ended no session and
    // erased nothing that such work relies on, and is not counted.
    ++state.lifecycle_sweeps;
    if (event == lifecycle::LifecycleEvent::device_revocation) ++state.device_erasures;

    handled = state.with_authority([&](authority::AuthorityState& authority) {
      auto result = lifecycle::handle_lifecycle_event(
          event, authority.broker, state.supervisor, *state.custodian,
          [&state] { return close_all_browser_sessions(state); }, state.agent_mark, orphan_probes);
      authority.clear();
      return result;
    });

    // Whatever the handler returned, the broker forgets who it worked for.
    state.shell_context.reset();
    state.repository_setup_context.reset();
    keep_only_shipped_executables(state.registry);
    state.custodian->discard_session();
    // An erasure that went through ended this installation: from here on
    // the application stores as the next one.
    if (event == lifecycle::LifecycleEvent::device_revocation && handled) {
      if (auto next = next_installation_custodian(state)) erased = std::exchange(state.custodian, std::move(next));
    }
  }  // the in-use mark is cleared and the mutex unlocked here

  {
    // A fresh supervisor; dropping the closed one ends whatever it still
    // tracks.
    auto state = mutex.lock();
    if (state.poisoned()) return base::unexpected(BrokerCommandFailure::of(kBrokerStatePoisoned));
    state->supervisor = supervisor::SidecarSupervisor();
  }
  if (!handled) return base::unexpected(BrokerCommandFailure(handled.error()));
  return std::move(*handled);
}

base::Expected<void, BrokerCommandFailure> report_agent_roster(BrokerStateMutex& mutex,
                                                               const std::vector<std::uint32_t>& pids) {
  auto guard = lock(mutex);
  if (!guard) return base::unexpected(std::move(guard).error());
  auto written = lifecycle::write_agent_roster(*(*guard)->custodian, pids);
  if (!written) return base::unexpected(BrokerCommandFailure(written.error()));
  return {};
}

base::Expected<SidecarSpawnReport, BrokerCommandFailure> sidecar_spawn(BrokerStateMutex& mutex,
                                                                       const SidecarLaunchRequest& request) {
  // The entry's program is hashed with the mutex released. A round whose
  // entry another command replaced meanwhile starts over with the new one,
  // so what is started was verified as the entry is at the start.
  for (;;) {
    registry::RegisteredExecutable verified_entry;
    std::shared_ptr<const executable_signing::SigningVerifier> verifier;
    {
      auto guard = lock(mutex);
      if (!guard) return base::unexpected(std::move(guard).error());
      BrokerRuntimeState& state = **guard;
      if (auto context = require_context(state); !context) return base::unexpected(std::move(context).error());
      auto entry = launch_entry(state.registry, request);
      if (!entry) return base::unexpected(BrokerCommandFailure::of(entry.error()));
      verified_entry = **entry;
      verifier = state.registry.verifier();
    }

    const auto verification = registry::verify_registered(verified_entry, *verifier);

    auto guard = lock(mutex);
    if (!guard) return base::unexpected(std::move(guard).error());
    BrokerRuntimeState& state = **guard;
    auto context = require_context(state);
    if (!context) return base::unexpected(std::move(context).error());
    if (auto entry = launch_entry(state.registry, request); entry && **entry != verified_entry) continue;
    auto launch = resolve_registry_argv(state.registry, request, verification);
    if (!launch) return base::unexpected(BrokerCommandFailure::of(launch.error()));

    grants::DispatchContext dispatch_context{context->account_ref, context->device_ref, context->plan_workspace_ref,
                                             std::nullopt};
    grants::DispatchRequest dispatch;
    dispatch.action = grants::GrantAction{grants::GrantAction::process_spawn};
    dispatch.kind = "process_group";
    dispatch.value = request.entryId;
    dispatch.planWorkspaceRef = context->plan_workspace_ref;
    auto authorized = state.with_broker(
        [&](grants::GrantBroker& broker) { return broker.authorize_dispatch(dispatch_context, dispatch); });
    if (!authorized) return base::unexpected(BrokerCommandFailure::of(authorized.error()));

    // The mark lets the crash-recovery sweep of a later run know the agent
    // (and its children) for ours once this process is gone.
    std::vector<std::pair<std::string, std::string>> marked;
    if (!state.agent_mark.empty()) marked.emplace_back(lifecycle::kAgentMarkVariable, state.agent_mark);
    auto spawned = state.supervisor.spawn({launch->program, launch->argv, std::move(marked)});
    if (!spawned) return base::unexpected(BrokerCommandFailure::of(supervisor::reason_text(spawned.error())));
    return SidecarSpawnReport{*spawned};
  }
}

}  // namespace broker::commands::service
