/*
 * Reads and changes a project's tool-permission mode in two layers: coroutine commands that may
 * wait on the network, and service functions that work under the broker state lock. A command
 * first verifies the binding, with a credential, a local preflight under the lock and then a
 * control plane request made with the lock released. The resulting ToolPermissionPreflight is
 * carried into a second locked step, which compares its erasure count with the current one before
 * it uses the custodian. A set also works on the shared authority, whose lock is taken inside the
 * state lock and released around the custodian write.
 */
#include "broker/commands/tool_permissions/tool_permission_commands.hpp"

#include <optional>
#include <utility>

#include "base/utf8.hpp"
#include "broker/core/runner.hpp"
#include "broker/core/service.hpp"
#include "broker/local_execution/local_execution.hpp"

namespace broker::commands {

namespace {

namespace pp = broker::project_policy;
using Bound = ToolPermissionPreflight;

base::Expected<Bound, BrokerCommandFailure> fail(std::string_view reason) {
  return base::unexpected(BrokerCommandFailure::of(reason));
}

}  // namespace

// Runs from the cheapest check to the dearest: argument form, credential, local state, then the
// HTTP request. The first failure ends it, so the control plane is not asked about a project that
// does not resolve locally.
boost::asio::awaitable<base::Expected<Bound, BrokerCommandFailure>> verify_project_tool_permission_binding(
    auth::runtime::NativeAuthRuntime& auth, platform::shell::Shell& app, std::string project_ref,
    std::string repository_handle_id) {
  // The trim comparison refuses outer white space instead of removing it: " p1" has 3 bytes, trims
  // to 2, and is rejected. The ref is later used exactly as given, both locally and in the
  // request.
  if (project_ref.empty() || project_ref.size() > pp::kMaxProjectRefBytes ||
      base::trim_white_space(project_ref).size() != project_ref.size() || repository_handle_id.empty()) {
    co_return fail(kToolPermissionBindingInvalid);
  }
  auto credential = co_await auth.control_plane_credential();
  if (!credential) co_return fail(kToolPermissionBindingUnavailable);

  // The strings are captured by copy because the originals are still needed for the control plane
  // request below.
  auto preflight = [project_ref, repository_handle_id](BrokerStateMutex& mutex) {
    return service::project_tool_permission_preflight(mutex, project_ref, repository_handle_id);
  };
  auto bound = co_await run_blocking_broker_command(app, std::move(preflight));
  if (!bound) co_return bound;
  // The request below is made with this credential, so its device must be the one the project was
  // bound on locally; otherwise the confirmation would speak for another device.
  if (bound->project.deviceRef != credential->device_id) co_return fail(kToolPermissionBindingMismatch);

  // Copied, not moved, since the credential itself goes into the same call and must keep its
  // device id.
  std::string device_id = credential->device_id;
  auto confirmed = co_await local_execution::fetch_project_repository_binding_via_http(
      auth.http(), *credential, std::move(project_ref), std::move(device_id), std::move(repository_handle_id));
  // Every failure of the request is folded into one reason, and a successful reply is used only as
  // a yes: what is returned is still the local preflight.
  if (!confirmed) co_return fail(kToolPermissionBindingUnavailable);
  co_return bound;
}

boost::asio::awaitable<base::Expected<ProjectToolPermissionResolution, BrokerCommandFailure>>
project_tool_permission_get_command(std::reference_wrapper<platform::shell::Shell> app,
                                    std::shared_ptr<auth::runtime::NativeAuthRuntime> auth_state,
                                    std::string project_ref, std::string repository_handle_id) {
  using R = base::Expected<ProjectToolPermissionResolution, BrokerCommandFailure>;
  // The verification takes the runtime by reference and may suspend; the shared_ptr held as this
  // coroutine's parameter keeps it alive meanwhile.
  auto bound = co_await verify_project_tool_permission_binding(*auth_state, app.get(), std::move(project_ref),
                                                               std::move(repository_handle_id));
  // The error has to be wrapped again because the two Expected types carry different values.
  if (!bound) co_return R(base::unexpected(std::move(bound).error()));
  auto work = [preflight = std::move(bound).value()](BrokerStateMutex& mutex) {
    return service::project_tool_permission_get(mutex, preflight);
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
  // The mode travels as plain text and is first parsed in the service function, so an unknown mode
  // is reported only once the binding has been verified.
  auto work = [preflight = std::move(bound).value(), mode = std::move(mode)](BrokerStateMutex& mutex) {
    return service::project_tool_permission_set(mutex, preflight, mode);
  };
  co_return co_await run_blocking_broker_command(app.get(), std::move(work));
}

}  // namespace broker::commands

namespace broker::commands::service {

namespace {

namespace pp = broker::project_policy;

// Without a shell context there is no identity to give, and the empty optional is passed on for
// the project resolution to judge.
std::optional<pp::SessionIdentity> session_of(const BrokerRuntimeState& state) {
  if (!state.shell_context) return std::nullopt;
  return pp::SessionIdentity{state.shell_context->account_ref, state.shell_context->device_ref};
}

// The control plane was asked with the lock let go. A shell session bind
// or a sweep that came meanwhile changes nothing for this call: it acts on
// the project bound at the preflight, as if it had come first. A device
// erasure does: the installation the project was bound in is gone, and a
// read or write now would open a store again where everything was erased.
base::Expected<void, BrokerCommandFailure> not_erased_since(const BrokerRuntimeState& state,
                                                            const ToolPermissionPreflight& bound) {
  // Equality is enough, as one erasure counted in between makes the numbers differ: a preflight
  // that saw 2 is refused once the state says 3.
  if (state.device_erasures == bound.device_erasures) return {};
  return base::unexpected(
      BrokerCommandFailure(pp::ProjectToolPermissionError(pp::ProjectToolPermissionError::ContextUnestablished)));
}

}  // namespace

base::Expected<ToolPermissionPreflight, BrokerCommandFailure> project_tool_permission_preflight(
    BrokerStateMutex& mutex, const std::string& project_ref, const std::string& repository_handle_id) {
  // One hold covers both the resolution and the reading of the erasure count, so the two describe
  // the same moment. Reading the count later could miss an erasure that came in between.
  auto guard = lock(mutex);
  if (!guard) return base::unexpected(std::move(guard).error());
  auto bound =
      pp::resolve_local_bound_project(*(*guard)->custodian, session_of(**guard), project_ref, repository_handle_id);
  if (!bound) return base::unexpected(BrokerCommandFailure(bound.error()));
  return ToolPermissionPreflight{std::move(bound).value(), (*guard)->device_erasures};
}

base::Expected<ProjectToolPermissionResolution, BrokerCommandFailure> project_tool_permission_get(
    BrokerStateMutex& mutex, const ToolPermissionPreflight& bound) {
  const pp::BoundZorvaProject& project = bound.project;
  auto guard = lock(mutex);
  if (!guard) return base::unexpected(std::move(guard).error());
  if (auto kept = not_erased_since(**guard, bound); !kept) return base::unexpected(std::move(kept).error());
  auto resolved = pp::resolve_project_tool_permission(*(*guard)->custodian, project);
  if (!resolved) return base::unexpected(BrokerCommandFailure(resolved.error()));
  // A fail-closed resolution is still a successful reply; the caller learns of it from the last
  // field, next to the mode in force.
  return ProjectToolPermissionResolution{std::string(pp::kToolPermissionContract), project.projectRef,
                                         std::string(pp::mode_text(resolved->mode)),
                                         std::move(resolved->policyRevision), resolved->failClosed};
}

base::Expected<ProjectToolPermissionSetResult, BrokerCommandFailure> project_tool_permission_set(
    BrokerStateMutex& mutex, const ToolPermissionPreflight& bound, const std::string& mode_text) {
  using Failure = BrokerCommandFailure;
  const pp::BoundZorvaProject& project = bound.project;
  // Parsed before the lock is taken, so a bad mode touches no state. The parameter hides the
  // function of the same name, which is why that one is called with its namespace below.
  const auto mode = pp::parse_mode(mode_text);
  if (!mode) return base::unexpected(Failure::of(kToolPermissionModeInvalid));

  auto guard = lock(mutex);
  if (!guard) return base::unexpected(std::move(guard).error());
  BrokerRuntimeState& state = **guard;
  if (auto kept = not_erased_since(state, bound); !kept) return base::unexpected(std::move(kept).error());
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
  // A fail-closed record that is replaceable goes on to be written anew, even if its mode equals
  // the requested one, because the shortcut below demands a record that is not fail-closed.
  if (resolved->failClosed && !resolved->replaceable) {
    return base::unexpected(Failure(pp::ProjectToolPermissionError(pp::ProjectToolPermissionError::RecordFailClosed)));
  }
  // Asking for the mode already in force revokes nothing and writes nothing: the reply carries the
  // existing revision, changed false and a count of 0.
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
    // The reported count comes from this call alone, which is not limited to the project; the
    // result of revoking the pending launches is dropped.
    revoked = authority->broker.revoke_all(kToolPermissionRevocationReason);
    (void)authority->revoke_pending_for_project(project.projectRef);
  }

  // The custodian is used with the authority lock released.
  auto set = pp::set_project_tool_permission(*state.custodian, project, *mode);
  // The revocations above are not undone when the write fails.
  if (!set) return base::unexpected(Failure(set.error()));

  {
    // A new hold is needed since the first ended with its block. The state lock has been held
    // throughout, so nothing else that needs it can run between the stored mode and this update.
    auto authority = state.authority->lock();
    if (authority.poisoned()) return base::unexpected(Failure::of(kBrokerStatePoisoned));
    (void)authority->update_policy_for_project(project.projectRef, std::string(pp::mode_text(*mode)),
                                               set->policyRevision);
  }
  // The revision is moved out only here because the policy update above still had to read it.
  return reply(std::move(set->policyRevision), set->changed, revoked);
}

}  // namespace broker::commands::service
