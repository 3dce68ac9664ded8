#pragma once
// zorva_project_tool_permission_get and _set: the project's tool-permission
// mode, after the project has been bound locally (session, repository
// selection) and confirmed by the control plane as bound to that repository
// handle on this device.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "auth/runtime/runtime.hpp"
#include "base/expected.hpp"
#include "base/json.hpp"
#include "broker/commands/replies.hpp"
#include "broker/core/failure.hpp"
#include "broker/core/runtime_state.hpp"
#include "broker/grants/project_policy.hpp"
#include "platform/shell.hpp"

namespace broker::commands {

inline constexpr std::string_view kToolPermissionModeInvalid = "project_tool_permission_mode_invalid";
inline constexpr std::string_view kToolPermissionBindingInvalid = "project_tool_permission_binding_invalid";
inline constexpr std::string_view kToolPermissionBindingMismatch = "project_tool_permission_binding_mismatch";
inline constexpr std::string_view kToolPermissionBindingUnavailable = "project_tool_permission_binding_unavailable";
// The reason every grant of the broker is revoked with when a mode changes.
inline constexpr std::string_view kToolPermissionRevocationReason = "project_tool_permission_mode_change";

// The project as the preflight bound it, with the count of device erasures
// (BrokerRuntimeState::device_erasures) seen then.
struct ToolPermissionPreflight {
  project_policy::BoundZorvaProject project;
  std::uint64_t device_erasures = 0;
};

// The local binding, then the control plane's confirmation that the project
// is bound to the handle on the credential's device.
boost::asio::awaitable<base::Expected<ToolPermissionPreflight, BrokerCommandFailure>>
verify_project_tool_permission_binding(auth::runtime::NativeAuthRuntime& auth, platform::shell::Shell& app,
                                       std::string project_ref, std::string repository_handle_id);

boost::asio::awaitable<base::Expected<ProjectToolPermissionResolution, BrokerCommandFailure>>
project_tool_permission_get_command(std::reference_wrapper<platform::shell::Shell> app,
                                    std::shared_ptr<auth::runtime::NativeAuthRuntime> auth_state,
                                    std::string project_ref, std::string repository_handle_id);

boost::asio::awaitable<base::Expected<ProjectToolPermissionSetResult, BrokerCommandFailure>>
project_tool_permission_set_command(std::reference_wrapper<platform::shell::Shell> app,
                                    std::shared_ptr<auth::runtime::NativeAuthRuntime> auth_state,
                                    std::string project_ref, std::string repository_handle_id, std::string mode);

}  // namespace broker::commands

namespace broker::commands::service {

// The bound project under the session context held right now.
base::Expected<ToolPermissionPreflight, BrokerCommandFailure> project_tool_permission_preflight(
    BrokerStateMutex& mutex, const std::string& project_ref, const std::string& repository_handle_id);

// Both act on the project the preflight bound, whatever shell session bind or
// sweep came since; a device erasure since then alone refuses them, with
// "project_tool_permission_context_unestablished", before the store is read.
base::Expected<ProjectToolPermissionResolution, BrokerCommandFailure> project_tool_permission_get(
    BrokerStateMutex& mutex, const ToolPermissionPreflight& bound);

// A change revokes every grant of the broker and the project's pending
// launches before the new mode is stored, then hands the new mode to the
// project's sessions. A poisoned authority lock fails the set with
// "broker_state_poisoned" before anything is revoked.
base::Expected<ProjectToolPermissionSetResult, BrokerCommandFailure> project_tool_permission_set(
    BrokerStateMutex& mutex, const ToolPermissionPreflight& bound, const std::string& mode);

}  // namespace broker::commands::service
