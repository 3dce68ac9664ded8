#pragma once
// The commands zorva_local_shell_session_bind and zorva_local_readiness: each
// runs its service function (service.hpp) through the broker command runner.

#include <functional>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "base/json_writer.hpp"
#include "broker/commands/failure.hpp"
#include "broker/commands/replies.hpp"
#include "broker/commands/service.hpp"
#include "platform/shell.hpp"

namespace broker::commands {

// After a successful bind, one local-execution outbox pass for the new
// context runs with the managed sign-in runtime and is awaited; its outcome
// does not change the reply.
boost::asio::awaitable<base::Expected<ShellSessionBindReport, BrokerCommandFailure>> shell_session_bind_command(
    std::reference_wrapper<platform::shell::Shell> app, std::monostate auth_state, ShellSessionBindRequest request);

// Resolves with the LocalReadinessReport, written as JSON on the blocking
// pool's thread that made it: there it is still in that processor's cache,
// and the task that settles the call only hands the text on.
boost::asio::awaitable<base::Expected<base::json::Written, BrokerCommandFailure>> local_readiness_command(
    std::reference_wrapper<platform::shell::Shell> app);

}  // namespace broker::commands
