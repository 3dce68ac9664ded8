#pragma once
// The local-execution lane as more than its own commands reach it: the
// control-plane credential, the receipt outbox pass, the check of a project's
// repository binding and the closing of the active lane.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "auth/runtime/runtime.hpp"
#include "base/expected.hpp"
#include "broker/core/failure.hpp"
#include "broker/core/runtime_state.hpp"
#include "broker/core/session_types.hpp"
#include "broker/executables/session.hpp"
#include "platform/shell.hpp"

namespace broker::commands {

inline constexpr std::string_view kLocalExecutionAdmissionUnavailable = "local_execution_admission_unavailable";

// The control-plane credential of the current session, or
// "local_execution_admission_unavailable" (signed out, no usable company,
// session unreadable).
boost::asio::awaitable<base::Expected<auth::runtime::ControlPlaneCredential, BrokerCommandFailure>>
live_native_execution_credentials(auth::runtime::NativeAuthRuntime& auth);

// One pass over the outbox of the bound shell session context: each pending
// receipt, oldest first, is reported and its answer applied; the pass stops
// at the first failure. The number of accepted receipts, or the reason the
// outbox could not be loaded. Callers ignore the result.
boost::asio::awaitable<base::Expected<std::uint64_t, std::string>> retry_local_execution_outbox(
    platform::shell::Shell& app, auth::runtime::NativeAuthRuntime& auth);

// Whether the control plane binds the project to the repository handle on
// this device: the reference must be 1 to 128 bytes without white space at
// its ends, bytes below 0x20 or 0x7F; the user signed in; the lane identity
// of the purpose present (taken under the broker state mutex, without the
// in-use mark) and on the signed-in device; and the binding the control
// plane answers must name the same project, device and handle.
boost::asio::awaitable<bool> verify_project_repository_binding(platform::shell::Shell& app,
                                                               std::string repository_handle_id,
                                                               std::string project_ref,
                                                               session_types::HostSessionPurpose purpose);

}  // namespace broker::commands

namespace broker::commands::service {

// Closes the in-memory active lane: its terminal receipt is queued in the
// outbox, the workspace lifecycle retains it and the stored and in-memory
// active lane are cleared. Success with nothing done when no lane is active.
// The caller holds the broker state mutex. The failure is the reason text of
// a local-execution error.
base::Expected<void, std::string> finalize_local_execution_lane(
    BrokerRuntimeState& state, std::string_view account_ref, std::string_view device_ref,
    const std::optional<session::HostTerminalEvidence>& evidence, bool cleanup_complete);

}  // namespace broker::commands::service
