#pragma once
// The commands zorva_local_shell_session_bind and zorva_local_readiness: each
// runs its service function through the broker command runner.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "base/json_writer.hpp"
#include "broker/commands/replies.hpp"
#include "broker/core/failure.hpp"
#include "broker/core/runtime_state.hpp"
#include "platform/shell.hpp"

namespace broker::commands {

// The `request` of zorva_local_shell_session_bind; exactly these three keys.
struct ShellSessionBindRequest {
  std::string accountRef;
  std::string deviceRef;
  std::string planWorkspaceRef;
};
constexpr auto json_record(base::json::Tag<ShellSessionBindRequest>) {
  return base::json::record<ShellSessionBindRequest>("ShellSessionBindRequest")
      .field("accountRef", &ShellSessionBindRequest::accountRef)
      .field("deviceRef", &ShellSessionBindRequest::deviceRef)
      .field("planWorkspaceRef", &ShellSessionBindRequest::planWorkspaceRef);
}

inline constexpr std::size_t kMaxReferenceBytes = 256;
inline constexpr std::string_view kBrokerIdentityInvalid = "broker_identity_invalid";
inline constexpr std::string_view kReadinessContract = "zorva-local.readiness.v1";

// After a successful bind, one local-execution outbox pass for the new
// context runs with the managed sign-in runtime and is awaited; its outcome
// does not change the reply.
boost::asio::awaitable<base::Expected<ShellSessionBindReport, BrokerCommandFailure>> shell_session_bind_command(
    std::reference_wrapper<platform::shell::Shell> app, std::monostate auth_state, ShellSessionBindRequest request);

// Resolves with the LocalReadinessReport. Runs on a thread of the blocking
// pool (on_blocking_pool).
base::Expected<LocalReadinessReport, BrokerCommandFailure> local_readiness_command(
    std::reference_wrapper<platform::shell::Shell> app);

}  // namespace broker::commands

namespace broker::commands::service {

// The reset point of the broker: checks the three references (1 to 256
// bytes each, "broker_identity_invalid" before any lock), ends what the
// previous context had running and installs the new context.
base::Expected<ShellSessionBindReport, BrokerCommandFailure> shell_session_bind(BrokerStateMutex& mutex,
                                                                                const ShellSessionBindRequest& request);

// Whether the local broker can work; changes nothing. Only a lock failure
// fails it: every component's problem is reported inside the report. The
// browser and the shipped sidecar host are hashed after the mutex is
// released, from what was read under it.
base::Expected<LocalReadinessReport, BrokerCommandFailure> local_readiness(BrokerStateMutex& mutex);

}  // namespace broker::commands::service
