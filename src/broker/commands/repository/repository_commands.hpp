#pragma once
// The repository commands of the page: binding the repository set-up
// context, picking a checkout in the folder dialog and reading its facts.
// Each runs its service functions (service.hpp) through the broker command
// runner; the pick waits for the dialog between two of them, holding no lock.

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "broker/commands/failure.hpp"
#include "broker/commands/replies.hpp"
#include "broker/commands/service.hpp"
#include "broker/git/repository.hpp"
#include "platform/shell.hpp"

namespace broker::commands {

boost::asio::awaitable<base::Expected<RepositorySetupBindReport, BrokerCommandFailure>> repository_setup_bind_command(
    std::reference_wrapper<platform::shell::Shell> app, RepositorySetupBindRequest request);

boost::asio::awaitable<base::Expected<repository::RepositoryPickResult, BrokerCommandFailure>> repository_pick_command(
    std::reference_wrapper<platform::shell::Shell> app);

boost::asio::awaitable<base::Expected<repository::RepositoryCheckoutFacts, BrokerCommandFailure>>
repository_inspect_command(std::reference_wrapper<platform::shell::Shell> app, std::string repository_handle_id);

}  // namespace broker::commands
