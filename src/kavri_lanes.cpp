/*
 * Finds the daemon endpoint for a repository handle in two steps: the handle is resolved to a root
 * on the broker's blocking runner, then the root's project key is looked up among the registered
 * daemons.
 */
#include "kavri_lanes.hpp"

#include <filesystem>
#include <optional>
#include <utility>

#include "broker/commands/runner.hpp"
#include "broker/commands/service.hpp"
#include "kavri_daemon.hpp"

namespace kavri_lanes {

boost::asio::awaitable<base::Expected<reader::Endpoint, std::string>> endpoint_for(platform::shell::Shell& app,
                                                                                  std::string repository_handle_id) {
  using R = base::Expected<reader::Endpoint, std::string>;
  auto work = [handle = std::move(repository_handle_id)](broker::commands::BrokerStateMutex& state) {
    return broker::commands::service::repository_root_for_runtime(state, handle);
  };
  auto root = co_await broker::commands::run_blocking_broker_command(app, std::move(work));
  if (!root) co_return R(base::unexpected(std::string(kRepositoryUnavailable)));
  // A registry that was never set up and a project without an entry give the caller the same
  // error, so the two cannot be told apart.
  auto daemons = app.managed().get<kavri_daemon::KavriDaemons>();
  if (!daemons) co_return R(base::unexpected(std::string(kDaemonNotRunning)));
  auto endpoint = daemons->endpoint(kavri_daemon::project_key(*root));
  if (!endpoint) co_return R(base::unexpected(std::string(kDaemonNotRunning)));
  co_return R(reader::Endpoint{std::move(endpoint->url), std::move(endpoint->password)});
}

}  // namespace kavri_lanes
