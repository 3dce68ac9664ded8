#pragma once
// The repository commands of the page: binding the repository set-up
// context, picking a checkout in the folder dialog and reading its facts.
// Each runs its service functions through the broker command runner; the
// pick waits for the dialog between two of them, holding no lock.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "broker/commands/replies.hpp"
#include "broker/core/failure.hpp"
#include "broker/core/runtime_state.hpp"
#include "broker/git/repository.hpp"
#include "platform/shell.hpp"

namespace broker::commands {

// The `request` of zorva_local_repository_setup_bind; exactly these two keys.
struct RepositorySetupBindRequest {
  std::string accountRef;
  std::string deviceRef;
};
constexpr auto json_record(base::json::Tag<RepositorySetupBindRequest>) {
  return base::json::record<RepositorySetupBindRequest>("RepositorySetupBindRequest")
      .field("accountRef", &RepositorySetupBindRequest::accountRef)
      .field("deviceRef", &RepositorySetupBindRequest::deviceRef);
}

inline constexpr std::string_view kRepositorySetupIdentityInvalid = "repository_setup_identity_invalid";
// A set-up bind for another pair while an execution lane is running.
inline constexpr std::string_view kLocalExecutionLaneActive = "local_execution_lane_active";

boost::asio::awaitable<base::Expected<RepositorySetupBindReport, BrokerCommandFailure>> repository_setup_bind_command(
    std::reference_wrapper<platform::shell::Shell> app, RepositorySetupBindRequest request);

boost::asio::awaitable<base::Expected<repository::RepositoryPickResult, BrokerCommandFailure>> repository_pick_command(
    std::reference_wrapper<platform::shell::Shell> app);

boost::asio::awaitable<base::Expected<repository::RepositoryCheckoutFacts, BrokerCommandFailure>>
repository_inspect_command(std::reference_wrapper<platform::shell::Shell> app, std::string repository_handle_id);

}  // namespace broker::commands

namespace broker::commands::service {

// The origin and languages of the checkout behind `handle`.
base::Expected<repository::RepositoryCheckoutFacts, BrokerCommandFailure> repository_inspect(BrokerStateMutex& mutex,
                                                                                             const std::string& handle);
// Binds the pair as the repository set-up context: ends the sidecar host
// sessions, ends another pair's shell session, forgets the previous pair's
// notifications and rebuilds the executable allow-list for the pair. An
// invalid reference clears the set-up context.
base::Expected<RepositorySetupBindReport, BrokerCommandFailure> repository_setup_bind(
    BrokerStateMutex& mutex, const RepositorySetupBindRequest& request);
// The two halves of a pick around the folder dialog: the context the pick
// starts under, then the new handle for the chosen folder (none: cancelled)
// when that context is still the bound one.
base::Expected<repository::RepositorySetupContext, BrokerCommandFailure> repository_pick_begin(BrokerStateMutex& mutex);
base::Expected<repository::RepositoryPickResult, BrokerCommandFailure> repository_pick_complete(
    BrokerStateMutex& mutex, const repository::RepositorySetupContext& begun,
    const std::optional<std::filesystem::path>& folder);

}  // namespace broker::commands::service
