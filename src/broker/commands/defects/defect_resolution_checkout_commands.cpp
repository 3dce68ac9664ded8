// The command that reads the user's own uncommitted changes to a defect
// group's files: the resolution's record is looked up under the broker state
// mutex, then the checkout is read (defect_resolution_checkout.cpp) on the
// blocking pool.

#include <optional>
#include <utility>

#include "broker/commands/defects/defect_resolution_commands.hpp"
#include "broker/core/runner.hpp"
#include "broker/core/service.hpp"

namespace broker::defect_resolution {

namespace {

namespace fs = std::filesystem;
template <class T>
using Result = worktree_catalog::Result<T>;

}  // namespace

boost::asio::awaitable<CommandResult<std::optional<CheckoutChangesV1>>> zorva_defect_resolution_checkout_changes(
    App app, std::string resolution_id, std::vector<std::string> files) {
  using Out = CommandResult<std::optional<CheckoutChangesV1>>;
  // Checked first, while both arguments are still intact, since they are moved into closures
  // below. A malformed request never takes the mutex.
  if (!prefixed_hex(resolution_id, kResolutionPrefix) || !valid_checkout_request(files)) {
    co_return Out(base::unexpected(failure(kInvalidRequest)));
  }
  auto lookup =
      [id = std::move(resolution_id)](commands::BrokerStateMutex& mutex) -> CommandResult<DefectResolutionRecordV1> {
    // The guard ends with this closure, so the later checkout read does not hold up other users of
    // the broker state.
    auto guard = commands::service::lock(mutex);
    if (!guard) return base::unexpected(std::move(guard).error());
    if (!(*guard)->repository_setup_context) return base::unexpected(failure(kContextUnavailable));
    const auto context = *(*guard)->repository_setup_context;
    // Account and device come from the broker state, not from the caller, who supplies only the
    // id.
    auto record = owned_record(*(*guard)->custodian, id, context.account_ref, context.device_ref);
    if (!record) return base::unexpected(failure(record.error()));
    return std::move(*record);
  };
  auto record = co_await commands::run_blocking_broker_command(app.get(), std::move(lookup));
  if (!record) co_return Out(base::unexpected(std::move(record).error()));
  // The closure owns its path and file list, so it needs nothing from the broker state.
  auto work = [root = fs::path(record->repository_root), files = std::move(files)] {
    return checkout_changes(root, files);
  };
  // Three layers: an empty outer optional means the task gave no result, an error inside it means
  // the checkout read failed, and the innermost optional belongs to the answer.
  std::optional<Result<std::optional<CheckoutChangesV1>>> changes =
      co_await app.get().runtime().try_spawn_blocking(std::move(work));
  if (!changes) co_return Out(base::unexpected(failure(kUnavailable)));
  if (!*changes) co_return Out(base::unexpected(failure(kCheckoutUnavailable)));
  // Strips the two outer layers, so an empty innermost optional is returned as a success.
  co_return Out(std::move(**changes));
}

}  // namespace broker::defect_resolution
