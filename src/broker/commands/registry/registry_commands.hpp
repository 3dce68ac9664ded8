#pragma once
// The commands that read and change the executable allow-list: each runs its
// service function (service.hpp) through the broker command runner.

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "broker/commands/failure.hpp"
#include "broker/executables/registry.hpp"
#include "platform/shell.hpp"

namespace broker::commands {

boost::asio::awaitable<base::Expected<std::vector<std::string>, BrokerCommandFailure>> registry_list_command(
    std::reference_wrapper<platform::shell::Shell> app);

boost::asio::awaitable<base::Expected<registry::RegisterExecutableReport, BrokerCommandFailure>>
executable_register_command(std::reference_wrapper<platform::shell::Shell> app,
                            registry::RegisterExecutableRequest request);

boost::asio::awaitable<base::Expected<void, BrokerCommandFailure>> registry_remove_command(
    std::reference_wrapper<platform::shell::Shell> app, std::string entry_id);

boost::asio::awaitable<base::Expected<void, BrokerCommandFailure>> associate_harness_command(
    std::reference_wrapper<platform::shell::Shell> app, registry::HarnessAssociationRequest request);

}  // namespace broker::commands
