#include "broker/commands/tool_permissions/tool_permission_commands.hpp"

#include <optional>
#include <utility>

#include "base/utf8.hpp"
#include "broker/commands/runner.hpp"
#include "broker/commands/service.hpp"
#include "broker/local_execution/local_execution.hpp"

namespace broker::commands {

namespace {

namespace pp = broker::project_policy;
using Bound = pp::BoundZorvaProject;

base::Expected<Bound, BrokerCommandFailure> fail(std::string_view reason) {
  return base::unexpected(BrokerCommandFailure::of(reason));
}

}  // namespace

boost::asio::awaitable<base::Expected<Bound, BrokerCommandFailure>> verify_project_tool_permission_binding(
    auth::runtime::NativeAuthRuntime& auth, platform::shell::Shell& app, std::string project_ref,
    std::string repository_handle_id) {
  if (project_ref.empty() || project_ref.size() > pp::kMaxProjectRefBytes ||
      base::trim_white_space(project_ref).size() != project_ref.size() || repository_handle_id.empty()) {
    co_return fail(kToolPermissionBindingInvalid);
  }
  auto credential = co_await auth.control_plane_credential();
  if (!credential) co_return fail(kToolPermissionBindingUnavailable);

  auto preflight = [project_ref, repository_handle_id](BrokerStateMutex& mutex) {
    return service::project_tool_permission_preflight(mutex, project_ref, repository_handle_id);
  };
  auto bound = co_await run_blocking_broker_command(app, std::move(preflight));
  if (!bound) co_return bound;
  if (bound->deviceRef != credential->device_id) co_return fail(kToolPermissionBindingMismatch);

  std::string device_id = credential->device_id;
  auto confirmed = co_await local_execution::fetch_project_repository_binding_via_http(
      auth.http(), *credential, std::move(project_ref), std::move(device_id), std::move(repository_handle_id));
  if (!confirmed) co_return fail(kToolPermissionBindingUnavailable);
  co_return bound;
}

boost::asio::awaitable<base::Expected<ProjectToolPermissionResolution, BrokerCommandFailure>>
project_tool_permission_get_command(std::reference_wrapper<platform::shell::Shell> app,
                                    std::shared_ptr<auth::runtime::NativeAuthRuntime> auth_state,
                                    std::string project_ref, std::string repository_handle_id) {
  using R = base::Expected<ProjectToolPermissionResolution, BrokerCommandFailure>;
  auto bound = co_await verify_project_tool_permission_binding(*auth_state, app.get(), std::move(project_ref),
                                                               std::move(repository_handle_id));
  if (!bound) co_return R(base::unexpected(std::move(bound).error()));
  auto work = [project = std::move(bound).value()](BrokerStateMutex& mutex) {
    return service::project_tool_permission_get(mutex, project);
  };
  co_return co_await run_blocking_broker_command(app.get(), std::move(work));
}

boost::asio::awaitable<base::Expected<ProjectToolPermissionSetResult, BrokerCommandFailure>>
project_tool_permission_set_command(std::reference_wrapper<platform::shell::Shell> app,
                                    std::shared_ptr<auth::runtime::NativeAuthRuntime> auth_state,
                                    std::string project_ref, std::string repository_handle_id, std::string mode) {
  using R = base::Expected<ProjectToolPermissionSetResult, BrokerCommandFailure>;
  auto bound = co_await verify_project_tool_permission_binding(*auth_state, app.get(), std::move(project_ref),
                                                               std::move(repository_handle_id));
  if (!bound) co_return R(base::unexpected(std::move(bound).error()));
  auto work = [project = std::move(bound).value(), mode = std::move(mode)](BrokerStateMutex& mutex) {
    return service::project_tool_permission_set(mutex, project, mode);
  };
  co_return co_await run_blocking_broker_command(app.get(), std::move(work));
}

}  // namespace broker::commands

namespace broker::commands::service {

namespace {

namespace pp = broker::project_policy;

std::optional<pp::SessionIdentity> session_of(const BrokerRuntimeState& state) {
  if (!state.shell_context) return std::nullopt;
  return pp::SessionIdentity{state.shell_context->account_ref, state.shell_context->device_ref};
}

// The project was bound, and the control plane asked, for the session of
// that moment; the request went out without the lock, so the session may
// have been rebound since. What is read or written now must still be for
// that session, with the handle still its own.
base::Expected<void, BrokerCommandFailure> still_bound(BrokerRuntimeState& state,
                                                       const pp::BoundZorvaProject& project) {
  const auto unestablished = [] {
    return base::unexpected(
        BrokerCommandFailure(pp::ProjectToolPermissionError(pp::ProjectToolPermissionError::ContextUnestablished)));
  };
  const auto session = session_of(state);
  if (!session || session->accountRef != project.accountRef || session->deviceRef != project.deviceRef) {
    return unestablished();
  }
  auto bound =
      pp::resolve_local_bound_project(*state.custodian, session, project.projectRef, project.repositoryHandleId);
  if (!bound) return base::unexpected(BrokerCommandFailure(bound.error()));
  if (*bound != project) return unestablished();
  return {};
}

}  // namespace

base::Expected<pp::BoundZorvaProject, BrokerCommandFailure> project_tool_permission_preflight(
    BrokerStateMutex& mutex, const std::string& project_ref, const std::string& repository_handle_id) {
  auto guard = lock(mutex);
  if (!guard) return base::unexpected(std::move(guard).error());
  auto bound =
      pp::resolve_local_bound_project(*(*guard)->custodian, session_of(**guard), project_ref, repository_handle_id);
  if (!bound) return base::unexpected(BrokerCommandFailure(bound.error()));
  return std::move(bound).value();
}

base::Expected<ProjectToolPermissionResolution, BrokerCommandFailure> project_tool_permission_get(
    BrokerStateMutex& mutex, const pp::BoundZorvaProject& project) {
  auto guard = lock(mutex);
  if (!guard) return base::unexpected(std::move(guard).error());
  if (auto bound = still_bound(**guard, project); !bound) return base::unexpected(std::move(bound).error());
  auto resolved = pp::resolve_project_tool_permission(*(*guard)->custodian, project);
  if (!resolved) return base::unexpected(BrokerCommandFailure(resolved.error()));
  return ProjectToolPermissionResolution{std::string(pp::kToolPermissionContract), project.projectRef,
                                         std::string(pp::mode_text(resolved->mode)),
                                         std::move(resolved->policyRevision), resolved->failClosed};
}

base::Expected<ProjectToolPermissionSetResult, BrokerCommandFailure> project_tool_permission_set(
    BrokerStateMutex& mutex, const pp::BoundZorvaProject& project, const std::string& mode_text) {
  using Failure = BrokerCommandFailure;
  const auto mode = pp::parse_mode(mode_text);
  if (!mode) return base::unexpected(Failure::of(kToolPermissionModeInvalid));

  auto guard = lock(mutex);
  if (!guard) return base::unexpected(std::move(guard).error());
  BrokerRuntimeState& state = **guard;
  if (auto bound = still_bound(state, project); !bound) return base::unexpected(std::move(bound).error());
  const auto reply = [&](std::string revision, bool changed, std::uint64_t revoked) {
    return ProjectToolPermissionSetResult{std::string(pp::kToolPermissionContract),
                                          project.projectRef,
                                          std::string(pp::mode_text(*mode)),
                                          std::move(revision),
                                          changed,
                                          revoked};
  };

  auto resolved = pp::resolve_project_tool_permission(*state.custodian, project);
  if (!resolved) return base::unexpected(Failure(resolved.error()));
  if (resolved->failClosed && !resolved->replaceable) {
    return base::unexpected(Failure(pp::ProjectToolPermissionError(pp::ProjectToolPermissionError::RecordFailClosed)));
  }
  if (!resolved->failClosed && resolved->mode == *mode) {
    return reply(std::move(resolved->policyRevision), false, 0);
  }

  // The revocations come before the new mode is stored, both under one hold
  // of the authority lock. A lock left poisoned by a failed holder may guard
  // half-changed grants: refuse before touching anything.
  std::uint64_t revoked = 0;
  {
    auto authority = state.authority->lock();
    if (authority.poisoned()) return base::unexpected(Failure::of(kBrokerStatePoisoned));
    revoked = authority->broker.revoke_all(kToolPermissionRevocationReason);
    (void)authority->revoke_pending_for_project(project.projectRef);
  }

  // The custodian is used with the authority lock released.
  auto set = pp::set_project_tool_permission(*state.custodian, project, *mode);
  if (!set) return base::unexpected(Failure(set.error()));

  {
    auto authority = state.authority->lock();
    if (authority.poisoned()) return base::unexpected(Failure::of(kBrokerStatePoisoned));
    (void)authority->update_policy_for_project(project.projectRef, std::string(pp::mode_text(*mode)),
                                               set->policyRevision);
  }
  return reply(std::move(set->policyRevision), set->changed, revoked);
}

}  // namespace broker::commands::service
