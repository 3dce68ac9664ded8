/*
 * Loads a conversation's system map, or a view of a repository or plan worktree, by running a host
 * on it. Both service functions gather their inputs under the state mutex, release it for the host
 * run, then lock again and compare what the state yields now with what the run used; a difference
 * discards the projection as a mismatch. repository_view_source reads the state and needs the
 * mutex held, while repository_view_folder works on copies and is called without it. The
 * coroutines only move their requests into jobs for the blocking runner.
 */
#include "broker/commands/system_map/system_map_commands.hpp"

#include <utility>

#include "broker/conversations/conversation_store.hpp"
#include "broker/core/plan_worktree_flow.hpp"
#include "broker/core/runner.hpp"
#include "broker/core/service.hpp"
#include "broker/git/system_map.hpp"
#include "broker/plan_worktrees/plan_worktree.hpp"

namespace broker::commands {

boost::asio::awaitable<base::Expected<LocalSystemMapLoadReport, BrokerCommandFailure>> local_system_map_load_command(
    std::reference_wrapper<platform::shell::Shell> app, std::string conversation_ref) {
  auto work = [ref = std::move(conversation_ref)](BrokerStateMutex& state) {
    return service::local_system_map_load(state, ref);
  };
  co_return co_await run_blocking_broker_command(app.get(), std::move(work));
}

boost::asio::awaitable<base::Expected<LocalRepositoryViewLoadReport, BrokerCommandFailure>>
local_repository_view_load_command(std::reference_wrapper<platform::shell::Shell> app,
                                   repository_view::LocalRepositoryViewLoadRequest request) {
  auto work = [request = std::move(request)](BrokerStateMutex& state) {
    return service::local_repository_view_load(state, request);
  };
  co_return co_await run_blocking_broker_command(app.get(), std::move(work));
}

}  // namespace broker::commands

namespace broker::commands::service {
namespace {

namespace cs = conversation_store;
namespace sm = system_map;
using Failure = BrokerCommandFailure;

// The result carries only the error, so functions with different value types can all return it.
// Errors of other types that convert to Failure are converted at the call.
base::Unexpected<Failure> refuse_map(const Failure& failure) { return base::unexpected(failure); }

// Shared by the map's own checks of account, workspace, placement and later changes, so a caller
// sees the same failure whichever of them did not hold.
const Failure kMapMismatch(sm::LocalSystemMapError(sm::LocalSystemMapError::Kind::authority_mismatch));
const Failure kViewMismatch = Failure::of(repository_view::LocalRepositoryViewError::kAuthorityMismatch);
const Failure kMapSetupUnestablished(
    repository::RepositorySetupError(repository::RepositorySetupError::SetupContextUnestablished));

// What a system map run depends on, gathered under the lock.
struct MapRun {
  // After the run, session, setup, repository and host are compared with the state again. The
  // authority supplies the handle id for that second resolution, while evidence and deadline serve
  // the run alone.
  ShellSessionContext session;
  repository::RepositorySetupContext setup;
  std::filesystem::path repository;
  std::string host;
  sm::LocalSystemMapAuthority authority;
  sm::AcceptedLocalSystemMapEvidence evidence;
  std::chrono::milliseconds deadline{};
};

// Gathers everything under a single guard, so that all parts come from the same locked section.
// The steps run from session and setup to the stored conversation, its acceptance, the repository,
// the host and the evidence, and the first failure is returned.
base::Expected<MapRun, Failure> prepare_map_run(BrokerStateMutex& mutex, const std::string& conversation_ref) {
  auto guard = lock(mutex);
  if (!guard) return refuse_map(guard.error());
  BrokerRuntimeState& state = **guard;
  auto session = require_context(state);
  if (!session) return refuse_map(session.error());
  if (!state.repository_setup_context) return refuse_map(kMapSetupUnestablished);
  const repository::RepositorySetupContext setup = *state.repository_setup_context;
  // The session and the setup context are held separately, so they may belong to different
  // accounts or devices. The workspace is not compared here but against the acceptance below.
  if (setup.account_ref != session->account_ref || setup.device_ref != session->device_ref) {
    return refuse_map(kMapMismatch);
  }

  auto& store = *state.custodian;
  auto record = cs::load(store, session->account_ref, session->device_ref, conversation_ref);
  if (!record) return refuse_map(record.error());
  auto binding = cs::load_acceptance(store, session->account_ref, session->device_ref, conversation_ref);
  if (!binding) return refuse_map(binding.error());
  // The acceptance was loaded by account, device and conversation only, so its workspace must
  // still be matched with the bound one.
  if (binding->plan_workspace_id != session->plan_workspace_ref) return refuse_map(kMapMismatch);
  using Placement = cs::ProductConversationAcceptancePlacement;
  const auto* local = std::get_if<Placement::Local>(&binding->placement.v);
  // The null test has to come first: get_if returns null for a placement that is not local, and
  // the other tests dereference it. The handle id is held in both the placement and the binding,
  // and they must agree because the binding's id is the one resolved next.
  if (!local || local->device_id != session->device_ref ||
      local->repository_handle_id != binding->repository_handle_id ||
      local->local_runtime_release_id != cs::kLocalRuntimeReleaseId) {
    return refuse_map(kMapMismatch);
  }
  auto repository = repository::resolve_repository_selection(store, setup, setup, binding->repository_handle_id);
  if (!repository) return refuse_map(repository.error());
  auto host = state.registry.resolve_bundled_sidecar_host();
  if (!host) return refuse_map(host.error());
  auto evidence = sm::accepted_plan_evidence(*record, *binding);
  if (!evidence) return refuse_map(evidence.error());
  const auto vault = store.vault_manager().namespace_directory(store.owner_label(), custodian::kNamespacePurpose);
  if (auto bound = sm::bind_planning_world_store(vault, *repository, *evidence); !bound)
    return refuse_map(bound.error());

  // The repository and the evidence are moved only here, after the planning world store was bound
  // with them.
  return MapRun{
      *session,
      setup,
      std::move(*repository),
      std::move(*host),
      sm::LocalSystemMapAuthority{session->account_ref, binding->repository_handle_id, binding->plan_workspace_id,
                                  binding->accepted_revision_id, binding->accepted_at},
      std::move(*evidence),
      state.one_shot_host_deadline};
}  // the guard goes here: the host runs with neither the lock nor the in-use mark

}  // namespace

base::Expected<LocalSystemMapLoadReport, BrokerCommandFailure> local_system_map_load(
    BrokerStateMutex& mutex, const std::string& conversation_ref) {
  auto run = prepare_map_run(mutex, conversation_ref);
  if (!run) return refuse_map(run.error());
  auto projection =
      sm::run_local_system_map_host(run->host, run->repository, run->authority, run->evidence, run->deadline);
  // A failed host run is returned without locking again, as there is no projection to confirm.
  if (!projection) return refuse_map(projection.error());

  // Whatever changed while the host ran makes its projection worthless.
  auto guard = lock(mutex);
  if (!guard) return refuse_map(guard.error());
  BrokerRuntimeState& state = **guard;
  auto session = require_context(state);
  if (!session) return refuse_map(session.error());
  // Both contexts are compared as a whole. If a bind installs a different session while the host
  // runs, the finished projection is refused even though the run itself succeeded.
  if (!(*session == run->session) || !state.repository_setup_context ||
      !(*state.repository_setup_context == run->setup)) {
    return refuse_map(kMapMismatch);
  }
  auto host = state.registry.resolve_bundled_sidecar_host();
  if (!host) return refuse_map(host.error());
  if (*host != run->host) return refuse_map(kMapMismatch);
  // The saved setup can be used here because it was just found equal to the current one. Resolving
  // the handle anew catches a handle that now leads to another path.
  auto repository = repository::resolve_repository_selection(*state.custodian, run->setup, run->setup,
                                                             run->authority.repositoryHandleId);
  if (!repository) return refuse_map(repository.error());
  if (*repository != run->repository) return refuse_map(kMapMismatch);
  return LocalSystemMapLoadReport{std::string(kLocalSystemMapContract), std::move(*projection)};
}

// Resolves the checkout first and, when a plan is named, adds its worktree record. Called before
// and after the host run, so that the two results can be compared.
base::Expected<RepositoryViewSource, BrokerCommandFailure> repository_view_source(
    BrokerRuntimeState& state, const repository::RepositorySetupContext& context,
    const repository_view::LocalRepositoryViewLoadRequest& request) {
  auto root = repository::resolve_repository_selection(*state.custodian, context, context, request.repositoryHandleId);
  if (!root) return refuse_map(root.error());
  // An empty record stands for the checkout itself; repository_view_folder and same_folder_inputs
  // both rely on that.
  if (!request.planId) return RepositoryViewSource{std::move(*root), std::nullopt};
  // The limit counts bytes and is inclusive: an id of exactly kMaxPlanIdBytes passes, one byte
  // more fails. As the checkout is resolved earlier, its failure is reported first.
  if (request.planId->empty() || request.planId->size() > repository_view::kMaxPlanIdBytes) {
    return refuse_map(Failure::of(repository_view::LocalRepositoryViewError::kRequestInvalid));
  }
  // A plan's worktree is shown only from its plan worktree record, checked
  // against the account, device, handle and plan and then against the
  // worktree catalog.
  const plan_worktree::PlanWorktreeScope scope{context.account_ref, context.device_ref, request.repositoryHandleId,
                                               *request.planId};
  auto loaded = plan_worktree::load_record(*state.custodian, scope);
  // Loading has three outcomes: an error, no record for this scope, or a record. The outer test
  // must precede the inner one, which dereferences the result.
  if (!loaded) return refuse_map(Failure::of(loaded.error().code()));
  if (!*loaded) return refuse_map(Failure::of("plan_worktree_not_bound"));
  const plan_worktree::PlanWorktreeRecordV1& record = **loaded;
  if (record.accountRef != context.account_ref || record.deviceRef != context.device_ref ||
      record.repositoryHandleId != request.repositoryHandleId || record.planId != *request.planId) {
    return refuse_map(kViewMismatch);
  }
  // A publication counts only for the snapshot the accepted source names. If snapshot A was
  // published but the source now refers to B, the plan is unavailable.
  const bool published = record.sourcePublication &&
                         record.sourcePublication->repositorySnapshotId == record.acceptedSource.snapshotReference;
  if (!published || (record.lifecycle != plan_worktree::PlanWorktreeLifecycle::ready &&
                     record.lifecycle != plan_worktree::PlanWorktreeLifecycle::archived)) {
    return refuse_map(Failure::of(repository_view::LocalRepositoryViewError::kUnavailable));
  }
  // The reference named record points into loaded, so moving the record out has to stay the last
  // step.
  return RepositoryViewSource{std::move(*root), std::move(**loaded)};
}

base::Expected<std::filesystem::path, BrokerCommandFailure> repository_view_folder(
    const RepositoryViewSource& source, const std::filesystem::path& catalog_directory) {
  if (!source.record) return source.checkout;
  auto physical = existing_plan_worktree_physical(*source.record, catalog_directory);
  if (!physical) return refuse_map(physical.error());
  return std::filesystem::path(physical->worktree_path);
}

namespace {

// Whether the folder found for `before` is the folder `after` leads to: the
// same checkout and, for a plan, the same worktree facts and baseline that
// the catalog and git confirmed.
bool same_folder_inputs(const RepositoryViewSource& before, const RepositoryViewSource& after) {
  // The presence of a record is compared first, so testing one side is enough before both are
  // dereferenced. The lifecycle is left out of the comparison: a plan that went from ready to
  // archived during the run still matches if its worktree facts and baseline are the same.
  if (before.checkout != after.checkout || before.record.has_value() != after.record.has_value()) return false;
  if (!before.record) return true;
  return before.record->physical == after.record->physical &&
         before.record->acceptedSource.baselineCommit == after.record->acceptedSource.baselineCommit;
}

}  // namespace

// Determines the folder twice from the same source, before and after the host run, and then reads
// the source again under the lock. The projection is returned only if folder, source, setup
// context, state directory and host all stayed the same.
base::Expected<LocalRepositoryViewLoadReport, BrokerCommandFailure> local_repository_view_load(
    BrokerStateMutex& mutex, const repository_view::LocalRepositoryViewLoadRequest& request) {
  // Declared outside the block so that these values outlive the guard.
  repository::RepositorySetupContext context;
  RepositoryViewSource source;
  // The empty failure is only a starting value: both branches of the host resolution replace it
  // before it is read.
  base::Expected<std::string, BrokerCommandFailure> host = base::unexpected(Failure::of(""));
  std::filesystem::path catalog_directory;
  std::chrono::milliseconds deadline{};
  {
    auto guard = lock(mutex);
    if (!guard) return refuse_map(guard.error());
    BrokerRuntimeState& state = **guard;
    if (!state.repository_setup_context) return refuse_map(kMapSetupUnestablished);
    context = *state.repository_setup_context;
    // Identifiers and bounds fail before anything is resolved or started.
    if (auto checked = repository_view::check_request(request); !checked) return refuse_map(checked.error());
    auto read = repository_view_source(state, context, request);
    if (!read) return refuse_map(read.error());
    source = std::move(*read);
    // Reported after the folder's own failures, in the order they are met
    // when the folder is resolved first.
    if (auto resolved = state.registry.resolve_bundled_sidecar_host()) {
      host = std::move(*resolved);
    } else {
      host = refuse_map(Failure(resolved.error()));
    }
    // Copied for both folder checks and compared with the state's directory at the end.
    catalog_directory = state.state_dir;
    deadline = state.one_shot_host_deadline;
  }  // released for the worktree's git checks and the host run

  auto folder = repository_view_folder(source, catalog_directory);
  if (!folder) return refuse_map(folder.error());
  // If a plan's worktree is gone and the host cannot be resolved either, the caller gets the
  // worktree's failure, because the folder is tested first.
  if (!host) return refuse_map(host.error());
  auto projection =
      repository_view::run_local_repository_view_host(*host, *folder, context.account_ref, request, deadline);
  if (!projection) return refuse_map(projection.error());
  // The folder as it is after the host run, still without the lock.
  auto folder_after = repository_view_folder(source, catalog_directory);

  auto guard = lock(mutex);
  if (!guard) return refuse_map(guard.error());
  BrokerRuntimeState& state = **guard;
  if (!state.repository_setup_context || !(*state.repository_setup_context == context))
    return refuse_map(kViewMismatch);
  auto resolved = state.registry.resolve_bundled_sidecar_host();
  if (!resolved) return refuse_map(resolved.error());
  // Dereferencing the saved host is valid here, since its failure was returned before the run.
  if (*resolved != *host) return refuse_map(kViewMismatch);
  auto again = repository_view_source(state, context, request);
  if (!again) return refuse_map(again.error());
  // What the second folder check rested on changed under it: that check
  // cannot speak for the stored state now.
  if (!same_folder_inputs(source, *again) || state.state_dir != catalog_directory) return refuse_map(kViewMismatch);
  // The second folder check is judged only after its inputs were confirmed, so a changed record
  // gives a mismatch rather than this check's own failure.
  if (!folder_after) return refuse_map(folder_after.error());
  // Unchanged inputs can still lead to another path on disk, in which case the projection
  // describes a folder that is no longer the right one.
  if (*folder_after != *folder) return refuse_map(kViewMismatch);
  return LocalRepositoryViewLoadReport{std::string(kLocalRepositoryViewContract), std::move(*projection)};
}

}  // namespace broker::commands::service
