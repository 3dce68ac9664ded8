#include "broker/commands/registry/registry_commands.hpp"

#include <utility>

#include "broker/core/runner.hpp"
#include "broker/core/service.hpp"

namespace broker::commands {

boost::asio::awaitable<base::Expected<std::vector<std::string>, BrokerCommandFailure>> registry_list_command(
    std::reference_wrapper<platform::shell::Shell> app) {
  auto work = [](BrokerStateMutex& state) { return service::registry_list(state); };
  co_return co_await run_blocking_broker_command(app.get(), std::move(work));
}

boost::asio::awaitable<base::Expected<registry::RegisterExecutableReport, BrokerCommandFailure>>
executable_register_command(std::reference_wrapper<platform::shell::Shell> app,
                            registry::RegisterExecutableRequest request) {
  auto work = [request = std::move(request)](BrokerStateMutex& state) {
    return service::executable_register(state, request);
  };
  co_return co_await run_blocking_broker_command(app.get(), std::move(work));
}

boost::asio::awaitable<base::Expected<void, BrokerCommandFailure>> registry_remove_command(
    std::reference_wrapper<platform::shell::Shell> app, std::string entry_id) {
  auto work = [entry_id = std::move(entry_id)](BrokerStateMutex& state) {
    return service::registry_remove(state, entry_id);
  };
  co_return co_await run_blocking_broker_command(app.get(), std::move(work));
}

boost::asio::awaitable<base::Expected<void, BrokerCommandFailure>> associate_harness_command(
    std::reference_wrapper<platform::shell::Shell> app, registry::HarnessAssociationRequest request) {
  auto work = [request = std::move(request)](BrokerStateMutex& state) {
    return service::associate_harness(state, request);
  };
  co_return co_await run_blocking_broker_command(app.get(), std::move(work));
}

}  // namespace broker::commands
