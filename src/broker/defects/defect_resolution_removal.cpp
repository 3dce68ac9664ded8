/*
 * Removes a fix worktree and then its stored record, in three blocking steps awaited by one
 * coroutine. The first takes the broker state lock and copies out the record and the catalog
 * folder; the second removes the worktree without that lock; the third locks again and deletes the
 * record. The order matters: a removal that fails or is refused leaves the record in place. Since
 * the state can change between the two locks, the last step reloads the record and compares it
 * first.
 */
#include "broker/defects/defect_resolution_removal.hpp"

#include <filesystem>
#include <utility>

#include "broker/core/runner.hpp"
#include "broker/core/service.hpp"
#include "broker/defects/defect_resolution.hpp"

namespace broker::defect_resolution {

namespace {

using commands::BrokerStateMutex;
template <class T>
using RemovalStep = base::Expected<T, commands::BrokerCommandFailure>;

base::Unexpected<commands::BrokerCommandFailure> removal_fail(std::string_view reason) {
  return base::unexpected(failure(reason));
}

}  // namespace

// An error means a step could not be done, a value holding text is the reason the removal was
// refused, and an empty optional means it is finished.
boost::asio::awaitable<base::Expected<std::optional<std::string>, std::string>> remove_resolution(
    platform::shell::Shell& app, std::string resolution_id, bool discard) {
  using Out = base::Expected<std::optional<std::string>, std::string>;
  struct Owned {
    DefectResolutionRecordV1 record;
    std::filesystem::path catalog_directory;
  };
  auto first = [id = resolution_id](BrokerStateMutex& mutex) -> RemovalStep<Owned> {
    auto guard = commands::service::lock(mutex);
    if (!guard) return base::unexpected(std::move(guard).error());
    if (!(*guard)->repository_setup_context) return removal_fail(kContextUnavailable);
    const auto context = *(*guard)->repository_setup_context;
    auto record = owned_record(*(*guard)->custodian, id, context.account_ref, context.device_ref);
    if (!record) return removal_fail(record.error());
    return Owned{std::move(*record), catalog_directory(**guard)};
  };
  auto owned = co_await commands::run_blocking_broker_command(app, std::move(first));
  if (!owned) co_return Out(base::unexpected(std::move(owned.error().reason)));

  struct RemovedWorktree {
    std::string worktree_path;
    std::string catalog_workspace_id;
  };
  // Copied before the next statement moves the record into the work closure; the last step needs
  // both values for its comparison.
  RemovedWorktree removed_worktree{owned->record.worktree_path, owned->record.catalog_workspace_id};
  auto work = [owned = std::move(*owned), discard]() {
    const worktree_catalog::WorktreeCatalog catalog(owned.catalog_directory);
    return remove_fix(catalog, owned.record, discard);
  };
  std::optional<worktree_catalog::Result<FixRemoval>> outcome =
      co_await app.runtime().try_spawn_blocking(std::move(work));
  // Two layers are unwrapped here: an empty outer optional means the job gave no outcome, an inner
  // error that the removal itself failed.
  if (!outcome) co_return Out(base::unexpected(std::string(kUnavailable)));
  if (!*outcome) co_return Out(base::unexpected(std::string(kRemoveFailed)));
  if (const auto refusal = refusal_reason(**outcome)) co_return Out(std::optional<std::string>(std::string(*refusal)));

  // The worktree is gone: its record goes, unless the record was replaced
  // meanwhile by one naming another worktree (a prepare that found this one
  // gone), which stays as if it had come after this removal.
  auto last = [id = std::move(resolution_id),
               removed = std::move(removed_worktree)](BrokerStateMutex& mutex) -> RemovalStep<void> {
    auto guard = commands::service::lock(mutex);
    if (!guard) return base::unexpected(std::move(guard).error());
    auto stored = load_record(*(*guard)->custodian, id);
    if (!stored) return removal_fail(kUnavailable);
    // A record that is already gone counts as success, since the wanted end state has been
    // reached.
    if (!*stored) return {};
    if ((*stored)->worktree_path != removed.worktree_path ||
        (*stored)->catalog_workspace_id != removed.catalog_workspace_id) {
      return {};
    }
    if (!delete_record(*(*guard)->custodian, id)) return removal_fail(kUnavailable);
    return {};
  };
  auto deleted = co_await commands::run_blocking_broker_command(app, std::move(last));
  if (!deleted) co_return Out(base::unexpected(std::move(deleted.error().reason)));
  co_return Out(std::optional<std::string>());
}

}  // namespace broker::defect_resolution
