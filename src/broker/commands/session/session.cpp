#include "broker/commands/session/session.hpp"

#include <utility>

#include "broker/commands/local_execution/local_execution_commands.hpp"
#include "broker/commands/runner.hpp"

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

boost::asio::awaitable<base::Expected<LocalReadinessReport, BrokerCommandFailure>> local_readiness_command(
    std::reference_wrapper<platform::shell::Shell> app) {
  auto work = [](BrokerStateMutex& state) { return service::local_readiness(state); };
  co_return co_await run_blocking_broker_command(app.get(), std::move(work));
}

}  // namespace broker::commands
