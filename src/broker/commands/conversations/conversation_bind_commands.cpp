/*
 * Runs an acceptance bind in two layers: a coroutine that hands the work to the blocking runner,
 * and a service function that does everything under one hold of the broker state mutex. The
 * service first makes checks that change nothing, then closes and migrates, then stores, and
 * touches the shell context last. A failure returns at once, and steps already done are not
 * undone.
 */
#include "broker/commands/conversations/conversation_bind_commands.hpp"

#include <utility>

#include "broker/core/plan_worktree_legacy_migration.hpp"
#include "broker/core/runner.hpp"
#include "broker/core/service.hpp"
#include "broker/git/repository.hpp"

namespace broker::commands {

boost::asio::awaitable<base::Expected<conversation_store::ProductConversationAcceptanceBinding, BrokerCommandFailure>>
product_conversation_bind_acceptance_command(std::reference_wrapper<platform::shell::Shell> app,
                                             conversation_store::ProductConversationAcceptanceBindRequest request) {
  // The closure owns the request, because the service takes it by reference and runs apart from
  // this coroutine.
  auto work = [request = std::move(request)](BrokerStateMutex& state) {
    return service::product_conversation_bind_acceptance(state, request);
  };
  co_return co_await run_blocking_broker_command(app.get(), std::move(work));
}

}  // namespace broker::commands

namespace broker::commands::service {

base::Expected<conversation_store::ProductConversationAcceptanceBinding, BrokerCommandFailure>
product_conversation_bind_acceptance(BrokerStateMutex& mutex,
                                     const conversation_store::ProductConversationAcceptanceBindRequest& request) {
  namespace cs = conversation_store;
  using Placement = cs::ProductConversationAcceptancePlacement;
  auto guard = lock(mutex);
  if (!guard) return base::unexpected(std::move(guard).error());
  BrokerRuntimeState& state = **guard;

  if (!state.repository_setup_context) {
    return base::unexpected(BrokerCommandFailure(
        repository::RepositorySetupError(repository::RepositorySetupError::SetupContextUnestablished)));
  }
  // Copied out of the state, so that the handle check, the migration and the binding all use one
  // account and device.
  const repository::RepositorySetupContext context = *state.repository_setup_context;
  // A placement that is not local gives a null pointer here and passes. A local one naming "d1"
  // under a context for "d2" is refused.
  if (const auto* local = std::get_if<Placement::Local>(&request.placement.v);
      local != nullptr && local->device_id != context.device_ref) {
    return base::unexpected(BrokerCommandFailure::of(kProductConversationDeviceChanged));
  }
  // Only proves that the handle is mapped for this account and device.
  if (auto root =
          repository::resolve_repository_selection(*state.custodian, context, context, request.repository_handle_id);
      !root) {
    return base::unexpected(BrokerCommandFailure(root.error()));
  }
  // A malformed request is refused before it closes or migrates anything.
  if (auto valid = cs::validate_binding_request(request); !valid) {
    return base::unexpected(BrokerCommandFailure(valid.error()));
  }
  // When closing is not confirmed the bind stops here, before the migration and with no binding
  // stored.
  if (!state.local_sessions.close_all()) {
    return base::unexpected(BrokerCommandFailure::of(session::kLocalSessionCleanupUnconfirmed));
  }
  // Before the new binding is stored, so that it is never classified legacy.
  if (auto migrated = plan_worktree_legacy_migrate_locked(*state.custodian, context.account_ref, context.device_ref);
      !migrated) {
    return base::unexpected(std::move(migrated).error());
  }
  auto binding = cs::bind_acceptance(*state.custodian, context.account_ref, context.device_ref, request);
  // A failed store leaves the shell context as it was, though the sessions are already closed.
  if (!binding) return base::unexpected(BrokerCommandFailure(binding.error()));

  (void)state.with_broker([](grants::GrantBroker& broker) { return broker.revoke_all(kAcceptanceBindRevokeReason); });
  // The workspace id comes from the binding the store returned, not from the request.
  state.shell_context = ShellSessionContext{context.account_ref, context.device_ref, binding->plan_workspace_id};
  return std::move(*binding);
}

}  // namespace broker::commands::service
