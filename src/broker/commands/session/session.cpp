#include "broker/commands/session/session.hpp"

#include <utility>

#include "broker/core/local_execution_lane.hpp"
#include "broker/core/runner.hpp"

namespace broker::commands {

boost::asio::awaitable<base::Expected<ShellSessionBindReport, BrokerCommandFailure>> shell_session_bind_command(
    std::reference_wrapper<platform::shell::Shell> app, std::monostate /*auth_state*/,
    ShellSessionBindRequest request) {
  auto work = [request = std::move(request)](BrokerStateMutex& state) {
    return service::shell_session_bind(state, request);
  };
  auto result = co_await run_blocking_broker_command(app.get(), std::move(work));
  // The sign-in runtime is managed before any call is delivered; a shell
  // without one (a test of the broker alone) has no outbox to report.
  auto auth = app.get().managed().get<auth::runtime::NativeAuthRuntime>();
  if (result && auth) {
    auto pass = co_await retry_local_execution_outbox(app.get(), *auth);
    (void)pass;
  }
  co_return result;
}

base::Expected<LocalReadinessReport, BrokerCommandFailure> local_readiness_command(
    std::reference_wrapper<platform::shell::Shell> app) {
  return run_broker_job_here(app.get(), [](BrokerStateMutex& state) { return service::local_readiness(state); });
}

}  // namespace broker::commands
