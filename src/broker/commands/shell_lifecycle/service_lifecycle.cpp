/*
 * Writes the agent roster and starts sidecar processes from the broker state behind one mutex. A
 * spawn has two locked sections with the verification between them: the first copies what
 * verification needs, the second checks context and entry again, resolves the argument vector,
 * gets the dispatch authorized and only then asks the supervisor to start the process. A failed
 * step returns at once, and an entry that changed in between sends the spawn back to the first
 * section.
 */
#include <memory>
#include <utility>

#include "broker/commands/shell_lifecycle/lifecycle_commands.hpp"
#include "broker/core/lifecycle.hpp"
#include "broker/core/service.hpp"

namespace broker::commands::service {

base::Expected<void, BrokerCommandFailure> report_agent_roster(BrokerStateMutex& mutex,
                                                               const std::vector<std::uint32_t>& pids) {
  auto guard = lock(mutex);
  if (!guard) return base::unexpected(std::move(guard).error());
  // The guard lives until the function returns, so the roster is written while the mutex is held.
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
      // Copied because launch_entry returns the registry's own pointer, which must not be used
      // once the guard is gone. The copy also serves as the comparison value in the second
      // section.
      verified_entry = **entry;
      // Sharing ownership keeps the verifier alive while the mutex is released.
      verifier = state.registry.verifier();
    }

    const auto verification = registry::verify_registered(verified_entry, *verifier);

    auto guard = lock(mutex);
    if (!guard) return base::unexpected(std::move(guard).error());
    BrokerRuntimeState& state = **guard;
    // Read again rather than kept from the first section, so the dispatch is authorized for the
    // context that is bound now.
    auto context = require_context(state);
    if (!context) return base::unexpected(std::move(context).error());
    // Only an entry that is found but differs restarts the round, and leaving the loop body
    // releases the guard before the next lock. A failed lookup falls through to
    // resolve_registry_argv, which repeats it and returns the reason.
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
