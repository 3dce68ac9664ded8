#pragma once
// Local execution on the command surface: the credential step of every
// control-plane exchange, one pass over the receipt outbox, and the device
// rotation command.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "auth/runtime.hpp"
#include "base/expected.hpp"
#include "base/json.hpp"
#include "broker/commands/failure.hpp"
#include "broker/commands/replies.hpp"
#include "broker/session_types.hpp"
#include "platform/shell.hpp"

namespace broker::commands {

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

// zorva_local_execution_rotate_device: a new device identifier for the
// active company, recorded under both sign-in locks.
boost::asio::awaitable<base::Expected<LocalExecutionRotateDeviceResult, BrokerCommandFailure>>
local_execution_rotate_device_command(std::shared_ptr<auth::runtime::NativeAuthRuntime> auth_state);

}  // namespace broker::commands
