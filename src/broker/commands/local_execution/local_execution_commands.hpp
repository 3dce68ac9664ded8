#pragma once
// Local execution on the command surface: the credential step of every
// control-plane exchange, one pass over the receipt outbox, and the device
// rotation command.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "auth/runtime/runtime.hpp"
#include "base/async_mutex.hpp"
#include "base/expected.hpp"
#include "base/json.hpp"
#include "broker/commands/replies.hpp"
#include "broker/core/failure.hpp"
#include "broker/core/runtime_state.hpp"
#include "broker/core/session_types.hpp"
#include "broker/local_execution/local_execution.hpp"
#include "platform/shell.hpp"

namespace broker::commands {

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
