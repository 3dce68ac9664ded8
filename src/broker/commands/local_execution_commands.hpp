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

// zorva_local_execution_rotate_device: a new device identifier for the
// active company, recorded under both sign-in locks.
boost::asio::awaitable<base::Expected<LocalExecutionRotateDeviceResult, BrokerCommandFailure>>
local_execution_rotate_device_command(std::shared_ptr<auth::runtime::NativeAuthRuntime> auth_state);

}  // namespace broker::commands
