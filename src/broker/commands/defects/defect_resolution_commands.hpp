#pragma once
// The zorva_defect_resolution_ commands that make, find, report and remove
// fix worktrees. Any window may call them; a failure is {"reason": ...}.
// Stored state is read and written under the service lock, held only around
// those steps: git work and the worktree catalog run on the blocking pool
// without it.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async_mutex.hpp"
#include "base/expected.hpp"
#include "base/json_writer.hpp"
#include "broker/core/failure.hpp"
#include "broker/defects/defect_resolution.hpp"
#include "platform/shell.hpp"

namespace broker::defect_resolution {

using App = std::reference_wrapper<platform::shell::Shell>;
template <class T>
using CommandResult = base::Expected<T, commands::BrokerCommandFailure>;

// Serialises every prepare of the process, held from before the argument
// checks until the reply.
base::AsyncMutex& preparing();

boost::asio::awaitable<CommandResult<DefectResolutionPreparedV1>> zorva_defect_resolution_prepare(
    App app, std::string project_id, std::string repository_handle_id, std::string group_id,
    std::vector<std::string> defect_ids, std::string repository_full_name, std::optional<std::string> review_id);

boost::asio::awaitable<CommandResult<std::optional<DefectResolutionPreparedV1>>> zorva_defect_resolution_find(
    App app, std::string project_id, std::string repository_handle_id, std::string group_id);

boost::asio::awaitable<CommandResult<DefectResolutionStatusV1>> zorva_defect_resolution_status(
    App app, std::string project_id, std::string repository_handle_id, std::vector<std::string> group_ids);

// {"status":"removed"} or {"status":"refused","reason":...}.
struct DefectResolutionRemovalV1 {
  std::optional<std::string> refused;
};
void json_write(base::json::Writer& w, const DefectResolutionRemovalV1& removal);

boost::asio::awaitable<CommandResult<DefectResolutionRemovalV1>> zorva_defect_resolution_remove(
    App app, std::string resolution_id, bool discard);

// An owned record whose worktree verifies, with that worktree and the
// catalog folder, for the commands that act inside a fix worktree.
struct BoundWorktree {
  DefectResolutionRecordV1 record;
  std::filesystem::path worktree;
  std::filesystem::path catalog_directory;
};
// {"kept": boolean}
struct Kept {
  bool kept = false;
};
void json_write(base::json::Writer& w, const Kept& kept);

boost::asio::awaitable<CommandResult<Kept>> zorva_defect_resolution_keep(App app, std::string resolution_id,
                                                                         std::string message);
boost::asio::awaitable<CommandResult<ResolutionDiffV1>> zorva_defect_resolution_diff(App app,
                                                                                     std::string resolution_id);

// The changes, or null when the checkout has none for these files.
boost::asio::awaitable<CommandResult<std::optional<CheckoutChangesV1>>> zorva_defect_resolution_checkout_changes(
    App app, std::string resolution_id, std::vector<std::string> files);

boost::asio::awaitable<base::Expected<BoundWorktree, std::string>> bound_worktree(platform::shell::Shell& app,
                                                                                  std::string resolution_id);

}  // namespace broker::defect_resolution
