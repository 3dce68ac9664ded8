/*
 * Admits a plan for local execution on this device, provisions its worktree, and rotates the
 * device identifier. The prepare command resolves a credential, compares it with the shell
 * session, fetches an admission and retains it in broker state. It then runs ensure_plan_worktree
 * under the provisioning mutex and reads the retained binding back. Inside ensure_plan_worktree
 * the worktree is reused, repaired or created, checked against its base commit, recorded if new,
 * and published, in that order. Broker state is reached through jobs given to
 * run_blocking_broker_command, so its lock is not held across the network and worktree work
 * between them. Rotation stands apart and works on the sign-in session under its locks.
 */
#include "broker/commands/local_execution/local_execution_commands.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "base/crash_point.hpp"
#include "base/ids.hpp"
#include "broker/commands/support.hpp"
#include "broker/core/local_execution_lane.hpp"
#include "broker/core/plan_worktree_flow.hpp"
#include "broker/core/runner.hpp"
#include "broker/core/service.hpp"
#include "broker/git/system_map.hpp"
#include "broker/git/worktree_catalog.hpp"
#include "broker/local_execution/local_execution.hpp"
#include "kavri_daemon/daemon.hpp"

namespace broker::commands {

namespace {

namespace le = broker::local_execution;
using auth::runtime::ControlPlaneCredential;

}  // namespace

namespace {

// Steps 5 to 9 of a rotation, under both sign-in locks, given the session
// they resolved: true when a new identifier is in force for the credential's
// company and was saved.
bool rotate_locked(auth::runtime::NativeAuthRuntime& auth, const auth::runtime::StoredNativeSession& session,
                   const ControlPlaneCredential& credential) {
  // The credential was resolved before the locks were taken, so the active company may have
  // changed since. Without this check the rotation could be recorded for a company the credential
  // does not belong to.
  const auto& company = session.active_company_id;
  if (!company || *company != credential.company_id) return false;
  auto hex = base::ids::random_hex(16);
  if (!hex) return false;
  auto replacement = auth::runtime::device_id_for_installation(*hex);
  if (!replacement) return false;
  // The stored rotations are loaded, changed and saved under the same hold of the sign-in locks.
  // Loading them earlier could write back a stale set over a change made in between.
  auto rotations = auth.load_device_rotations();
  if (!rotations) return false;
  // The identifier in force comes from rotate's answer, which need not be the replacement offered,
  // so the code below judges that answer and not the replacement.
  auto in_force = rotations->rotate(auth.device_id(), *company, credential.device_id, *replacement);
  if (!in_force) return false;
  // The save comes before success is reported: a rotation that exists in memory alone counts as
  // failed.
  if (!auth.save_device_rotations(*rotations)) return false;
  // If the credential names device d1 and rotate still gives d1, the answer is false even though
  // the save succeeded, because nothing changed for the caller.
  return *in_force != credential.device_id;
}

}  // namespace

boost::asio::awaitable<base::Expected<LocalExecutionRotateDeviceResult, BrokerCommandFailure>>
local_execution_rotate_device_command(std::shared_ptr<auth::runtime::NativeAuthRuntime> auth_state) {
  auto& auth = *auth_state;
  // All failures of a rotation give this one reason, so the caller cannot tell a missing session
  // from a failed save.
  const auto unavailable = [] { return BrokerCommandFailure::of(kLocalExecutionAdmissionUnavailable); };
  auto credential = co_await live_native_execution_credentials(auth);
  if (!credential) co_return base::unexpected(unavailable());
  bool rotated = false;
  {
    // The credential above resolved (and if due refreshed) the session; under
    // the sign-in locks it is only read, with no request.
    auto locked = co_await auth.lock_current_session();
    if (locked && locked->session) {
      // This reference points into the locked session, so it is valid just until the end of this
      // block, and the job that uses it must finish inside the block.
      const auth::runtime::StoredNativeSession& stored = *locked->session;
      auto job = [&auth, &stored, &credential] { return rotate_locked(auth, stored, *credential); };
      // The job captures locals of this coroutine by reference. That holds because the coroutine
      // stays suspended here, with its frame and the locks alive, until the job has ended.
      rotated = co_await auth.async_runtime().spawn_blocking(std::move(job));
    }
    // The lock file closes before the operation lock is released.
  }
  if (!rotated) co_return base::unexpected(unavailable());
  co_return LocalExecutionRotateDeviceResult{};
}

base::AsyncMutex& provisioning_mutex() {
  // The one process-wide lock. Never destroyed: an admission still waiting
  // for it at quit holds a handler of the runtime, which is gone by the time
  // statics are destroyed.
  static base::AsyncMutex* const provisioning = new base::AsyncMutex();  // NOLINT
  // The language initialises a function-local static once even when threads race for it, so the
  // first callers get the same mutex.
  return *provisioning;
}

namespace {

namespace wc = broker::worktree_catalog;
namespace sm = broker::system_map;
using Outcome = base::Expected<void, BrokerCommandFailure>;

// The reasons this flow picks itself. Errors from opening the catalog or creating a worktree pass
// through with their own reason text instead.
constexpr std::string_view kDaemonUnavailable = "plan_worktree_daemon_unavailable";
constexpr std::string_view kPreservedPartial = "plan_worktree_preserved_partial";
constexpr std::string_view kBaselineMismatch = "plan_worktree_baseline_mismatch";
constexpr std::string_view kPublicationUnavailable = "plan_worktree_publication_unavailable";
constexpr std::string_view kRequiresCapturedInputs = "plan_worktree_requires_captured_inputs";
constexpr std::string_view kPublicationFailed = "plan_worktree_publication_failed";

// Records the failed step on the plan worktree, then gives its reason.
boost::asio::awaitable<Outcome> failed_step(platform::shell::Shell& app,
                                            const le::ZorvaLocalExecutionBindingV1& binding, std::string reason) {
  // The reason is passed first to the record and then used for the failure, so it must not be
  // moved into the first call. What the recording answers is not looked at: the caller gets the
  // reason of the step that failed.
  co_await fail_plan_worktree(app, binding, reason);
  co_return base::unexpected(BrokerCommandFailure::of(reason));
}

// The worktree a create or a repair made, or the reason it could not be.
boost::asio::awaitable<base::Expected<wc::PlanWorktreePhysical, std::string>> create_or_repair(
    platform::shell::Shell& app, const wc::WorktreeCatalog& catalog, wc::PlanWorktreeCreateSpec spec, bool recover) {
  // With recover set, an interrupted create is dealt with before a new one is tried. Repaired ends
  // here with the found worktree, Unrecoverable ends with the preserved-partial reason, and any
  // other outcome falls through to a plain create.
  if (recover) {
    // The job borrows spec instead of taking it, since the create further down still needs it when
    // there was nothing to repair.
    auto job = [&catalog, &spec] { return catalog.recover_interrupted_create(spec); };
    auto recovered = co_await app.runtime().spawn_blocking(std::move(job));
    if (!recovered) co_return base::unexpected(recovered.error().reason());
    if (const auto* repaired = std::get_if<wc::CreateRecovery::Repaired>(&recovered->v)) {
      co_return repaired->physical;
    }
    if (std::holds_alternative<wc::CreateRecovery::Unrecoverable>(recovered->v)) {
      co_return base::unexpected(std::string(kPreservedPartial));
    }
  }
  // The last use of spec, so it can be moved.
  auto created = co_await catalog.create(std::move(spec));
  if (!created) co_return base::unexpected(created.error().reason());
  co_return std::move(*created);
}

}  // namespace

boost::asio::awaitable<Outcome> ensure_plan_worktree(platform::shell::Shell& app,
                                                     le::ZorvaLocalExecutionBindingV1 binding) {
  base::Runtime& runtime = app.runtime();
  // The binding is captured by value in the broker jobs of this function, so each job has its own
  // copy and this one stays usable for the later steps.
  auto prepare_work = [&runtime, binding](BrokerStateMutex& mutex) {
    return service::plan_worktree_flow_prepare(mutex, runtime, binding);
  };
  auto prepared = co_await run_blocking_broker_command(app, std::move(prepare_work));
  if (!prepared) co_return base::unexpected(std::move(prepared.error()));
  // An empty result means that preparation found no work left for this plan, which is a success:
  // no catalog is opened and nothing is published again.
  if (!*prepared) co_return Outcome{};
  const service::PlanWorktreeFlowInputs inputs = std::move(**prepared);

  // Looked up even when the worktree is reused, although the spec built from it is used by
  // create_or_repair alone.
  std::string default_branch = co_await default_branch_for(inputs.repository_root);
  wc::PlanWorktreeCreateSpec spec{inputs.checkout_path.string(),
                                  inputs.project_name,
                                  std::move(default_branch),
                                  inputs.workspace_label,
                                  inputs.slug,
                                  inputs.branch,
                                  inputs.base_commit};

  // The catalog: a knowledge source's worktree lives in the project's
  // agent-runtime daemon home; a captured source's beside the catalog.
  std::optional<wc::WorktreeCatalog> catalog;
  // No sidecar host means a knowledge source, whose worktree root depends on the daemon home.
  // Without a daemon service, or without a home for this project, the step fails before any
  // worktree is touched.
  if (!inputs.sidecar_host) {
    std::optional<std::filesystem::path> home;
    if (auto daemons = app.managed().get<kavri_daemon::KavriDaemons>()) {
      home = daemons->home(kavri_daemon::project_key(inputs.checkout_path));
    }
    if (!home) {
      std::string reason(kDaemonUnavailable);
      co_return co_await failed_step(app, binding, std::move(reason));
    }
    // Both captures are references to locals of this coroutine, which waits for the job below. The
    // home was checked above, so dereferencing it in the job is valid.
    auto job = [&inputs, &home] {
      return wc::WorktreeCatalog::with_worktree_root(inputs.catalog_directory, *home / "plan-worktrees");
    };
    auto opened = co_await runtime.spawn_blocking(std::move(job));
    if (!opened) {
      std::string reason = opened.error().reason();
      co_return co_await failed_step(app, binding, std::move(reason));
    }
    catalog.emplace(std::move(*opened));
  } else {
    catalog.emplace(inputs.catalog_directory);
  }

  // The worktree: reused, repaired or created.
  const bool reused = inputs.physical.has_value();
  wc::PlanWorktreePhysical physical;
  if (reused) {
    physical = *inputs.physical;
  } else {
    auto made = co_await create_or_repair(app, *catalog, spec, inputs.recover);
    if (!made) co_return co_await failed_step(app, binding, std::move(made.error()));
    physical = std::move(*made);
    // Marks the point where a new worktree exists but broker state does not know it yet. A process
    // that ends here leaves what the recover path of create_or_repair is there to handle.
    base::crash_point::reach(base::crash_point::kCatalogCreateReturned);
  }
  const std::filesystem::path folder(physical.worktree_path);
  // An absent head fails the baseline check of a new worktree below. A reused worktree is judged
  // without it.
  const std::optional<std::string> head = co_await wc::library_head_sha(folder);
  bool baseline_held = false;
  // A reused worktree may carry commits of its own, so its base commit needs only to be an
  // ancestor. A new one has had no work yet and must stand exactly on it. With base A and a later
  // commit B on top, a reused worktree at B passes and a new one at B fails.
  if (reused) {
    auto job = [&folder, &inputs] { return wc::baseline_is_ancestor(folder, inputs.base_commit); };
    baseline_held = co_await runtime.spawn_blocking(std::move(job));
  } else {
    baseline_held = head && *head == inputs.base_commit;
  }
  if (!baseline_held) {
    std::string reason(kBaselineMismatch);
    co_return co_await failed_step(app, binding, std::move(reason));
  }
  // Recorded after the baseline check, so a worktree on the wrong commit is never stored by this
  // step. A reused worktree came from the prepared inputs and is not recorded again.
  if (!reused) {
    auto record_work = [binding, physical](BrokerStateMutex& mutex) {
      return service::plan_worktree_flow_record_physical(mutex, binding, physical);
    };
    auto recorded = co_await run_blocking_broker_command(app, std::move(record_work));
    if (!recorded) co_return base::unexpected(std::move(recorded.error()));
  }

  // Publication, after a captured source was brought into the worktree.
  std::string snapshot_id = inputs.repository_snapshot_id;
  std::optional<plan_worktree::CapturedInputs> captured;
  if (inputs.sidecar_host) {
    // The host runs on the blocking pool without the broker lock.
    auto job = [&inputs, &folder] {
      return sm::run_local_plan_source_materialize_host(*inputs.sidecar_host, inputs.repository_root, folder,
                                                        inputs.authority, inputs.evidence, inputs.host_deadline);
    };
    auto materialised = co_await runtime.spawn_blocking(std::move(job));
    // An empty reason stands for success here: each outcome other than a verified source must set
    // one, or the std::get below would throw.
    std::string reason;
    if (!materialised) {
      reason = kPublicationFailed;
    } else if (std::holds_alternative<sm::PlanSourceMaterializeOutcome::Unavailable>(materialised->v)) {
      reason = kPublicationUnavailable;
    } else if (std::holds_alternative<sm::PlanSourceMaterializeOutcome::CapturedInputsRequired>(materialised->v)) {
      reason = kRequiresCapturedInputs;
    }
    // This return has to come before std::get, which relies on the verified alternative being the
    // one held.
    if (!reason.empty()) co_return co_await failed_step(app, binding, std::move(reason));
    const auto& verified = std::get<sm::VerifiedPlanSourceV1>(materialised->v);
    snapshot_id = verified.snapshot.repositorySnapshotId;
    // Captured inputs are optional even in a verified source. When absent, publication gets an
    // empty optional and not zero counts.
    if (verified.captured_inputs) {
      captured = plan_worktree::CapturedInputs{verified.captured_inputs->digest, verified.captured_inputs->byteCount,
                                               verified.captured_inputs->fileCount};
    }
  }
  // The job owns copies of what it publishes. The snapshot is the final one chosen above, so this
  // lambda must be built after the materialise step.
  auto publish_work = [binding, snapshot_id, world_model = inputs.repository_world_model_id,
                       captured](BrokerStateMutex& mutex) {
    return service::plan_worktree_flow_finish_publication(mutex, binding, snapshot_id, world_model, captured);
  };
  auto published = co_await run_blocking_broker_command(app, std::move(publish_work));
  if (!published) co_return base::unexpected(std::move(published.error()));
  co_return Outcome{};
}

boost::asio::awaitable<base::Expected<LocalExecutionPrepareResult, BrokerCommandFailure>>
local_execution_prepare_command(std::reference_wrapper<platform::shell::Shell> app_ref,
                                std::shared_ptr<auth::runtime::NativeAuthRuntime> auth_state, std::string plan_id) {
  platform::shell::Shell& app = app_ref.get();
  auto& auth = *auth_state;
  const auto failure = [](le::LocalExecutionError::Value error) {
    return base::unexpected(BrokerCommandFailure(le::LocalExecutionError(error)));
  };
  // The cheap length check comes first, so an empty or overlong plan id is refused without
  // touching the session or the network.
  if (plan_id.empty() || plan_id.size() > 128) co_return failure(le::LocalExecutionError::BindingInvalid);

  // Identity: the credential's company and device, which a bound shell
  // session must name too.
  auto credential = co_await live_native_execution_credentials(auth);
  if (!credential) co_return base::unexpected(std::move(credential.error()));
  // The company and device are copied into the job, so it does not refer to the credential, which
  // is still needed for the request.
  auto identity_work = [company = credential->company_id, device = credential->device_id](
                           BrokerStateMutex& mutex) -> base::Expected<bool, BrokerCommandFailure> {
    auto guard = mutex.lock();
    if (guard.poisoned()) return base::unexpected(BrokerCommandFailure::of(kBrokerStatePoisoned));
    const auto& context = guard->shell_context;
    // A missing shell context passes this check; the retain step asks for one later through
    // require_context. A context that is present must agree on both account and device.
    if (context && (context->account_ref != company || context->device_ref != device)) {
      return base::unexpected(
          BrokerCommandFailure(le::LocalExecutionError(le::LocalExecutionError::AdmissionMismatch)));
    }
    return true;
  };
  auto identity = co_await run_blocking_broker_command(app, std::move(identity_work));
  if (!identity) co_return base::unexpected(std::move(identity.error()));

  // Admission.
  if (!le::is_identifier_text(plan_id)) co_return failure(le::LocalExecutionError::BindingInvalid);
  auto admitted = co_await le::fetch_admission_via_http(auth.http(), *credential, plan_id);
  if (!admitted) co_return base::unexpected(BrokerCommandFailure(admitted.error()));
  // The answer is not taken at its word: it must name the same account, device and plan that were
  // asked for, or a binding for something else would be retained.
  if (admitted->accountId != credential->company_id || admitted->deviceId != credential->device_id ||
      admitted->planId != plan_id) {
    co_return failure(le::LocalExecutionError::AdmissionMismatch);
  }
  const le::ZorvaLocalExecutionBindingV1 binding = std::move(*admitted);

  // Retained before provisioning, so the worktree flow starts with the admission already in broker
  // state. If retaining fails, no worktree is made.
  auto retain_work = [binding](BrokerStateMutex& mutex) {
    return service::local_execution_admission_retain(mutex, binding);
  };
  auto retained = co_await run_blocking_broker_command(app, std::move(retain_work));
  if (!retained) co_return base::unexpected(std::move(retained.error()));

  {
    // The guard lives to the end of this block, so the mutex is held for the whole of the worktree
    // work and released before the read and the outbox pass below.
    base::AsyncMutex::Guard provisioning = co_await provisioning_mutex().lock();
    auto provisioned = co_await ensure_plan_worktree(app, binding);
    if (!provisioned) co_return base::unexpected(std::move(provisioned.error()));
  }

  // The answer is read back from broker state instead of reusing the local binding. If the session
  // changed during provisioning, this read checks the plan against the new account and device.
  auto read_work = [plan_id](BrokerStateMutex& mutex) { return service::local_execution_prepare(mutex, plan_id); };
  auto current = co_await run_blocking_broker_command(app, std::move(read_work));
  if (!current) co_return base::unexpected(std::move(current.error()));

  // The pass's outcome never changes the answer.
  auto pass = co_await retry_local_execution_outbox(app, auth);
  (void)pass;
  co_return LocalExecutionPrepareResult{"ready", std::move(*current)};
}

}  // namespace broker::commands
