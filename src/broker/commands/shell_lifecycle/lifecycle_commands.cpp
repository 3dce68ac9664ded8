/*
 * Wraps three shell commands as jobs for the broker's blocking command runner. Each coroutine
 * moves its arguments into a closure, so the job owns them and needs nothing from the caller but
 * the state mutex it is handed. The runner's result is returned unchanged, and only the lifecycle
 * command looks at its input before the service function does.
 */
#include "broker/commands/shell_lifecycle/lifecycle_commands.hpp"

#include <utility>

#include "broker/core/lifecycle.hpp"
#include "broker/core/runner.hpp"
#include "broker/core/service.hpp"

namespace broker::commands {

boost::asio::awaitable<base::Expected<lifecycle::LifecycleReport, BrokerCommandFailure>> shell_lifecycle_command(
    std::reference_wrapper<platform::shell::Shell> app, std::string event) {
  // The return type is spelled out because the two return statements yield different types,
  // base::unexpected and an Expected, from which a lambda cannot deduce one.
  auto work = [event = std::move(event)](
                  BrokerStateMutex& state) -> base::Expected<lifecycle::LifecycleReport, BrokerCommandFailure> {
    const auto known = lifecycle::event_from_command_value(event);
    if (!known) return base::unexpected(BrokerCommandFailure::of(lifecycle::kLifecycleEventUnknown));
    return service::shell_lifecycle(state, *known);
  };
  co_return co_await run_blocking_broker_command(app.get(), std::move(work));
}

boost::asio::awaitable<base::Expected<void, BrokerCommandFailure>> report_agent_roster_command(
    std::reference_wrapper<platform::shell::Shell> app, std::vector<std::uint32_t> pids) {
  auto work = [pids = std::move(pids)](BrokerStateMutex& state) { return service::report_agent_roster(state, pids); };
  co_return co_await run_blocking_broker_command(app.get(), std::move(work));
}

boost::asio::awaitable<base::Expected<SidecarSpawnReport, BrokerCommandFailure>> sidecar_spawn_command(
    std::reference_wrapper<platform::shell::Shell> app, SidecarLaunchRequest request) {
  auto work = [request = std::move(request)](BrokerStateMutex& state) {
    return service::sidecar_spawn(state, request);
  };
  co_return co_await run_blocking_broker_command(app.get(), std::move(work));
}

}  // namespace broker::commands
