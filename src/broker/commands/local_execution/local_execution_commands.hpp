#pragma once
// Local execution on the command surface: the credential step of every
// control-plane exchange, one pass over the receipt outbox, and the device
// rotation command.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "auth/runtime.hpp"
#include "base/async_mutex.hpp"
#include "base/expected.hpp"
#include "base/json.hpp"
#include "broker/commands/failure.hpp"
#include "broker/commands/replies.hpp"
#include "broker/commands/runtime_state.hpp"
#include "broker/commands/session_types.hpp"
#include "broker/local_execution/local_execution.hpp"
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

// {"status":"ready","binding":...}: the admission retained for the plan.
struct LocalExecutionPrepareResult {
  std::string status{"ready"};
  local_execution::ZorvaLocalExecutionBindingV1 binding;
};
constexpr auto json_record(base::json::Tag<LocalExecutionPrepareResult>) {
  return base::json::record<LocalExecutionPrepareResult>("LocalExecutionPrepareResult")
      .field("status", &LocalExecutionPrepareResult::status)
      .field("binding", &LocalExecutionPrepareResult::binding);
}

// One provisioning at a time in this process, whatever the plan: a second
// admission waits for the first one's worktree work to end, in the order
// they asked.
base::AsyncMutex& provisioning_mutex();

// The worktree work of an admission, under provisioning_mutex(): prepares,
// creates (or repairs, or reuses) the plan's worktree, records it,
// materialises a captured source and publishes. A failed step after
// preparation is recorded on the plan worktree before its reason is given.
boost::asio::awaitable<base::Expected<void, BrokerCommandFailure>> ensure_plan_worktree(
    platform::shell::Shell& app, local_execution::ZorvaLocalExecutionBindingV1 binding);

// zorva_local_execution_prepare: admits the plan with the control plane on
// this device, retains the binding, provisions the plan's worktree, runs
// one outbox pass and answers with the retained binding.
boost::asio::awaitable<base::Expected<LocalExecutionPrepareResult, BrokerCommandFailure>>
local_execution_prepare_command(std::reference_wrapper<platform::shell::Shell> app,
                                std::shared_ptr<auth::runtime::NativeAuthRuntime> auth_state, std::string plan_id);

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

namespace broker::commands::service {

// Keeps the admitted binding for its plan; the binding must be valid and
// name the bound shell session's account and device.
base::Expected<local_execution::ZorvaLocalExecutionBindingV1, BrokerCommandFailure> local_execution_admission_retain(
    BrokerStateMutex& mutex, const local_execution::ZorvaLocalExecutionBindingV1& binding);

// The binding retained for the plan under the bound shell session.
base::Expected<local_execution::ZorvaLocalExecutionBindingV1, BrokerCommandFailure> local_execution_prepare(
    BrokerStateMutex& mutex, const std::string& plan_id);

}  // namespace broker::commands::service
