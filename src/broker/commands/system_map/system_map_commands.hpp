#pragma once
// The read-only views the sidecar host computes for the page: the system map
// of an accepted plan's repository and the repository view. Each runs its
// service function through the broker command runner; the host runs with no
// lock held, and everything it depended on is checked again afterwards.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "broker/commands/replies.hpp"
#include "broker/core/failure.hpp"
#include "broker/core/runtime_state.hpp"
#include "broker/git/repository_view.hpp"
#include "broker/plan_worktrees/plan_worktree.hpp"
#include "platform/shell.hpp"

namespace broker::commands {

inline constexpr std::string_view kLocalSystemMapContract = "zorva-local-system-map.v1";
inline constexpr std::string_view kLocalRepositoryViewContract = "zorva-local-repository-view.v1";

boost::asio::awaitable<base::Expected<LocalSystemMapLoadReport, BrokerCommandFailure>> local_system_map_load_command(
    std::reference_wrapper<platform::shell::Shell> app, std::string conversation_ref);

boost::asio::awaitable<base::Expected<LocalRepositoryViewLoadReport, BrokerCommandFailure>>
local_repository_view_load_command(std::reference_wrapper<platform::shell::Shell> app,
                                   repository_view::LocalRepositoryViewLoadRequest request);

}  // namespace broker::commands

namespace broker::commands::service {

// The system map of the plan accepted from the conversation: the session's
// account, device and plan workspace must be those of the stored acceptance,
// placed locally on this device; the host runs without the lock, and the
// session, set-up context, host and checkout path must be unchanged after it.
base::Expected<LocalSystemMapLoadReport, BrokerCommandFailure> local_system_map_load(
    BrokerStateMutex& mutex, const std::string& conversation_ref);

// What the folder the repository view shows rests on in stored state: the
// checkout behind the handle under the set-up context and, for a plan, its
// plan worktree record (checked against the context, published and ready or
// archived). Read under the lock; nothing runs.
struct RepositoryViewSource {
  std::filesystem::path checkout;
  std::optional<plan_worktree::PlanWorktreeRecordV1> record;
};
base::Expected<RepositoryViewSource, BrokerCommandFailure> repository_view_source(
    BrokerRuntimeState& state, const repository::RepositorySetupContext& context,
    const repository_view::LocalRepositoryViewLoadRequest& request);

// The folder itself: the checkout, or the plan's worktree once the worktree
// catalog and git confirm it. Runs git: never under the broker state lock.
base::Expected<std::filesystem::path, BrokerCommandFailure> repository_view_folder(
    const RepositoryViewSource& source, const std::filesystem::path& catalog_directory);

base::Expected<LocalRepositoryViewLoadReport, BrokerCommandFailure> local_repository_view_load(
    BrokerStateMutex& mutex, const repository_view::LocalRepositoryViewLoadRequest& request);

}  // namespace broker::commands::service
