#include <utility>

#include "broker/commands/repository/repository_commands.hpp"
#include "broker/core/notification_document.hpp"
#include "broker/core/plan_worktree_legacy_migration.hpp"
#include "broker/core/repository_access.hpp"
#include "broker/core/service.hpp"
#include "broker/core/sweeps.hpp"
#include "broker/git/repository.hpp"
#include "broker/local_execution/local_execution.hpp"
#include "notifications/macos.hpp"
#include "platform/notification_bridge.hpp"

namespace broker::commands::service {

namespace {

BrokerCommandFailure failure(repository::RepositorySetupError error) { return BrokerCommandFailure(error); }

}  // namespace

base::Expected<repository::RepositoryCheckoutFacts, BrokerCommandFailure> repository_inspect(
    BrokerStateMutex& mutex, const std::string& handle) {
  std::filesystem::path root;
  {
    auto guard = lock(mutex);
    if (!guard) return base::unexpected(std::move(guard).error());
    BrokerRuntimeState& state = **guard;
    if (!state.repository_setup_context) {
      return base::unexpected(failure(repository::RepositorySetupError::SetupContextUnestablished));
    }
    const repository::RepositorySetupContext context = *state.repository_setup_context;
    auto resolved = repository::resolve_repository_selection(*state.custodian, context, context, handle);
    if (!resolved) return base::unexpected(failure(resolved.error()));
    root = std::move(*resolved);
  }
  // The checkout's own files are read once the lock is released: how long
  // that takes is up to the user's file system, and the facts depend on
  // nothing the lock guards.
  return repository::inspect_repository_checkout(root);
}

base::Expected<RepositorySetupBindReport, BrokerCommandFailure> repository_setup_bind(
    BrokerStateMutex& mutex, const RepositorySetupBindRequest& request) {
  const bool valid =
      valid_repository_setup_identifier(request.accountRef) && valid_repository_setup_identifier(request.deviceRef);
  auto guard = lock(mutex);
  if (!guard) return base::unexpected(std::move(guard).error());
  BrokerRuntimeState& state = **guard;

  if (!valid) {
    // Whoever was bound before is not bound any more, and nothing of theirs
    // keeps running.
    if (!state.local_sessions.close_all()) {
      return base::unexpected(BrokerCommandFailure::of(session::kLocalSessionCleanupUnconfirmed));
    }
    state.repository_setup_context.reset();
    keep_only_shipped_executables(state.registry);
    return base::unexpected(BrokerCommandFailure::of(kRepositorySetupIdentityInvalid));
  }
  const repository::RepositorySetupContext pair{request.accountRef, request.deviceRef};

  // Keys of the device scheme before this one are removed; a failure leaves
  // them for the next bind and does not stand in the way of this one.
  (void)local_execution::retire_legacy_device_keys(*state.custodian);
  const bool end_shell_session = state.shell_context && (state.shell_context->account_ref != pair.account_ref ||
                                                         state.shell_context->device_ref != pair.device_ref);
  // A running lane belongs to the shell session; it is never cut off by a
  // switch to another pair.
  if (end_shell_session && state.active_lane) {
    return base::unexpected(BrokerCommandFailure::of(kLocalExecutionLaneActive));
  }
  if (!state.local_sessions.close_all()) {
    return base::unexpected(BrokerCommandFailure::of(session::kLocalSessionCleanupUnconfirmed));
  }
  if (end_shell_session) {
    (void)state.with_broker([](grants::GrantBroker& broker) { return broker.revoke_all("company_switch"); });
    (void)close_all_browser_sessions(state);
    state.retained_admissions.clear();
    state.shell_context.reset();
  }
  if (state.repository_setup_context && *state.repository_setup_context != pair) {
    // The previous pair's notifications must not reach the new one.
    (void)notifications::macos::take_activations();
    zorva_notifications_invalidate();
    const session_types::HostBrokerIdentity previous{state.repository_setup_context->account_ref,
                                                     state.repository_setup_context->device_ref, std::nullopt};
    if (auto deleted = delete_notification_document(state, previous); !deleted) {
      return base::unexpected(std::move(deleted).error());
    }
  }
  state.repository_setup_context.reset();
  keep_only_shipped_executables(state.registry);
  // The pair's plans accepted before plan worktrees existed keep running in
  // the selected checkout (once per pair).
  if (auto migrated = plan_worktree_legacy_migrate_locked(*state.custodian, pair.account_ref, pair.device_ref);
      !migrated) {
    return base::unexpected(std::move(migrated).error());
  }
  registry::ExecutableRegistry restored = state.registry;
  if (auto added = restored.restore_configured(*state.custodian, pair.account_ref, pair.device_ref); !added) {
    return base::unexpected(BrokerCommandFailure(added.error()));
  }
  state.registry = std::move(restored);
  state.repository_setup_context = pair;
  return RepositorySetupBindReport{};
}

base::Expected<repository::RepositorySetupContext, BrokerCommandFailure> repository_pick_begin(
    BrokerStateMutex& mutex) {
  auto guard = lock(mutex);
  if (!guard) return base::unexpected(std::move(guard).error());
  if (!(*guard)->repository_setup_context) {
    return base::unexpected(failure(repository::RepositorySetupError::SetupContextUnestablished));
  }
  return *(*guard)->repository_setup_context;
}

base::Expected<repository::RepositoryPickResult, BrokerCommandFailure> repository_pick_complete(
    BrokerStateMutex& mutex, const repository::RepositorySetupContext& begun,
    const std::optional<std::filesystem::path>& folder) {
  using repository::RepositorySetupError;
  std::string handle;
  repository::CanonicalRepository canonical;
  {
    auto guard = lock(mutex);
    if (!guard) return base::unexpected(std::move(guard).error());
    BrokerRuntimeState& state = **guard;
    if (!state.repository_setup_context) {
      return base::unexpected(failure(RepositorySetupError::SetupContextUnestablished));
    }
    if (*state.repository_setup_context != begun) {
      return base::unexpected(failure(RepositorySetupError::SetupContextChanged));
    }
    if (!folder) return repository::RepositoryPickResult{};
    auto made = repository::canonical_repository(*folder);
    if (!made) return base::unexpected(failure(made.error()));
    auto minted = repository::mint_repository_handle_id();
    if (!minted) return base::unexpected(failure(RepositorySetupError::CustodyUnavailable));
    const repository::RepositorySelectionMapping mapping{std::string(repository::kMappingContract), *minted,
                                                         begun.account_ref, begun.device_ref, made->root.native()};
    if (auto stored = repository::store_repository_selection(*state.custodian, mapping); !stored) {
      return base::unexpected(failure(stored.error()));
    }
    handle = std::move(*minted);
    canonical = std::move(*made);
  }
  // The handle is stored; the checkout's files are read without the lock,
  // as the inspect command reads them.
  repository::RepositoryPickResult result;
  result.selected = repository::RepositoryPickResult::Selected{std::move(handle), canonical.label,
                                                               repository::inspect_repository_checkout(canonical.root)};
  return result;
}

}  // namespace broker::commands::service
