#pragma once
// The shell lifecycle, agent roster and sidecar spawn commands: each runs its
// service function through the broker command runner.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "broker/commands/replies.hpp"
#include "broker/commands/support.hpp"
#include "broker/core/failure.hpp"
#include "broker/core/lifecycle.hpp"
#include "broker/core/runtime_state.hpp"
#include "broker/core/shell_lifecycle.hpp"
#include "platform/shell.hpp"

namespace broker::commands {

// Any event text but the four command values fails with
// "lifecycle_event_unknown" before anything is locked or changed.
boost::asio::awaitable<base::Expected<lifecycle::LifecycleReport, BrokerCommandFailure>> shell_lifecycle_command(
    std::reference_wrapper<platform::shell::Shell> app, std::string event);

boost::asio::awaitable<base::Expected<void, BrokerCommandFailure>> report_agent_roster_command(
    std::reference_wrapper<platform::shell::Shell> app, std::vector<std::uint32_t> pids);

boost::asio::awaitable<base::Expected<SidecarSpawnReport, BrokerCommandFailure>> sidecar_spawn_command(
    std::reference_wrapper<platform::shell::Shell> app, SidecarLaunchRequest request);

}  // namespace broker::commands

namespace broker::commands::service {

base::Expected<void, BrokerCommandFailure> report_agent_roster(BrokerStateMutex& mutex,
                                                               const std::vector<std::uint32_t>& pids);
base::Expected<SidecarSpawnReport, BrokerCommandFailure> sidecar_spawn(BrokerStateMutex& mutex,
                                                                       const SidecarLaunchRequest& request);

}  // namespace broker::commands::service
