/*
 * Moves local execution receipts from the encrypted broker state to the control plane, and closes
 * a lane with its terminal receipt. finalize_local_execution_lane queues that receipt in the
 * outbox; retry_local_execution_outbox loads the outbox, submits the receipts one by one and
 * records each outcome before sending the next. The coroutines touch broker state only in work run
 * through run_blocking_broker_command under the state lock, so no network wait holds it. Another
 * coroutine confirms with the control plane that a project is bound to a repository on this
 * device.
 */
#include "broker/core/local_execution_lane.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "base/time.hpp"
#include "broker/core/runner.hpp"
#include "broker/core/service.hpp"
#include "broker/local_execution/local_execution.hpp"

namespace broker::commands {

namespace {

namespace le = broker::local_execution;
using auth::runtime::ControlPlaneCredential;

// What the load step of a pass hands on.
struct PassLoad {
  // Owned copies, since the pass goes on using them long after the state lock is released.
  std::string account_ref;
  std::string device_ref;
  std::vector<le::ZorvaLocalExecutionReceiptV1> pending;
};

}  // namespace

boost::asio::awaitable<base::Expected<ControlPlaneCredential, BrokerCommandFailure>> live_native_execution_credentials(
    auth::runtime::NativeAuthRuntime& auth) {
  // The session is resolved as every control-plane request resolves it: a
  // session due for refresh is refreshed first.
  auto credential = co_await auth.control_plane_credential();
  if (!credential) co_return base::unexpected(BrokerCommandFailure::of(kLocalExecutionAdmissionUnavailable));
  co_return std::move(credential).value();
}

// False covers every failure, from a malformed reference to an unreachable control plane, so it
// means not confirmed rather than bound elsewhere. Text checks come first, and the binding is
// fetched last.
boost::asio::awaitable<bool> verify_project_repository_binding(platform::shell::Shell& app,
                                                               std::string repository_handle_id,
                                                               std::string project_ref,
                                                               session_types::HostSessionPurpose purpose) {
  if (project_ref.empty() || project_ref.size() > 128) co_return false;
  const auto space = [](unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); };
  if (space(static_cast<unsigned char>(project_ref.front())) || space(static_cast<unsigned char>(project_ref.back()))) {
    co_return false;
  }
  for (const char c : project_ref) {
    // Without the cast, a signed char holding 0xC3 would be negative and fail as a control byte,
    // refusing UTF-8 text.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) co_return false;
  }
  auto auth = app.managed().get<auth::runtime::NativeAuthRuntime>();
  if (!auth) co_return false;
  auto credential = co_await auth->control_plane_credential();
  if (!credential) co_return false;

  auto identity_work = [purpose](BrokerStateMutex& mutex)
      -> base::Expected<std::optional<session_types::HostBrokerIdentity>, BrokerCommandFailure> {
    auto guard = mutex.lock();
    if (guard.poisoned()) return base::unexpected(BrokerCommandFailure::of(kBrokerStatePoisoned));
    return session_types::HostBrokerIdentity::from_runtime(*guard, purpose);
  };
  auto identity = co_await run_blocking_broker_command(app, std::move(identity_work));
  if (!identity || !*identity) co_return false;
  if ((*identity)->device_ref != credential->device_id) co_return false;

  const std::string device = credential->device_id;
  auto binding = co_await le::fetch_project_repository_binding_via_http(auth->http(), *credential, project_ref, device,
                                                                        repository_handle_id);
  if (!binding) co_return false;
  // The reply is compared with all that was asked for, so a binding of another project, device or
  // repository handle is not taken as confirmation.
  co_return binding->projectId == project_ref && binding->deviceId == device &&
      binding->repositoryHandleId == repository_handle_id;
}

boost::asio::awaitable<base::Expected<std::uint64_t, std::string>> retry_local_execution_outbox(
    platform::shell::Shell& app, auth::runtime::NativeAuthRuntime& auth) {
  auto load_work = [](BrokerStateMutex& mutex) -> base::Expected<PassLoad, BrokerCommandFailure> {
    auto guard = service::lock(mutex);
    if (!guard) return base::unexpected(std::move(guard).error());
    auto context = service::require_context(**guard);
    if (!context) return base::unexpected(std::move(context).error());
    auto pending = le::load_pending(*(*guard)->custodian, context->account_ref, context->device_ref);
    if (!pending) return base::unexpected(BrokerCommandFailure(pending.error()));
    return PassLoad{context->account_ref, context->device_ref, std::move(pending).value()};
  };
  auto loaded = co_await run_blocking_broker_command(app, std::move(load_work));
  if (!loaded) co_return base::unexpected(std::move(loaded.error().reason));
  // An empty outbox ends the pass before any credential is resolved, so an idle pass causes no
  // session refresh.
  if (loaded->pending.empty()) co_return std::uint64_t{0};

  auto credential = co_await live_native_execution_credentials(auth);
  if (!credential) co_return std::uint64_t{0};
  // The session may have changed since the load; receipts of one account and device are never
  // submitted under another's credential.
  if (credential->company_id != loaded->account_ref || credential->device_id != loaded->device_ref) {
    co_return std::uint64_t{0};
  }

  std::uint64_t accepted = 0;
  for (auto& receipt : loaded->pending) {
    // Each failure stops the pass instead of skipping on, so no later receipt overtakes an earlier
    // one. A refusal that gets recorded is no failure: of three receipts with the second refused,
    // the pass goes on and returns 2.
    if (!receipt.validate()) break;
    const std::string receipt_id = receipt.receiptId;
    le::LaneReportV1 envelope{std::move(receipt)};
    auto outcome = co_await le::submit_envelope_outcome_via_http(auth.http(), *credential, std::move(envelope));
    if (!outcome) break;
    const bool was_accepted = outcome->accepted;
    auto apply_work =
        [account = loaded->account_ref, device = loaded->device_ref, receipt_id,
         result = std::move(outcome).value()](BrokerStateMutex& mutex) -> base::Expected<bool, BrokerCommandFailure> {
      auto guard = service::lock(mutex);
      if (!guard) return base::unexpected(std::move(guard).error());
      auto applied = le::apply_submit_outcome(*(*guard)->custodian, account, device, receipt_id, result);
      if (!applied) return base::unexpected(BrokerCommandFailure(applied.error()));
      return true;
    };
    auto applied = co_await run_blocking_broker_command(app, std::move(apply_work));
    if (!applied) break;
    if (was_accepted) ++accepted;
  }
  co_return accepted;
}

}  // namespace broker::commands

namespace broker::commands::service {

namespace le = broker::local_execution;

base::Expected<void, std::string> finalize_local_execution_lane(
    BrokerRuntimeState& state, std::string_view account_ref, std::string_view device_ref,
    const std::optional<session::HostTerminalEvidence>& evidence, bool cleanup_complete) {
  using E = le::LocalExecutionError;
  const auto fail = [](E error) { return base::unexpected(error.reason()); };
  // With no active lane there is nothing to do, which makes a repeated call after success
  // harmless.
  if (!state.active_lane) return {};
  const le::ActiveLane& lane = *state.active_lane;
  if (lane.binding.accountId != account_ref || lane.binding.deviceId != device_ref) {
    return fail(E::AdmissionMismatch);
  }

  // Without evidence, the lane ends as cancelled with the fixed empty digest; evidence replaces
  // both, once it has been validated.
  le::LocalExecutionKind kind = le::LocalExecutionKind::cancelled;
  std::string digest(le::kEmptyEvidenceDigest);
  if (evidence) {
    auto checked = le::validate_execution_evidence(evidence->turn_id, evidence->outcome, evidence->evidence_digest);
    if (!checked) return fail(checked.error());
    kind = *checked;
    digest = evidence->evidence_digest;
  }

  le::Custodian& custodian = *state.custodian;
  // A finalisation that failed after queueing its terminal receipt left that
  // receipt in the outbox: adopt it, so that the lane never gets two.
  auto pending = le::load_pending(custodian, account_ref, device_ref);
  if (!pending) return fail(pending.error());
  std::optional<le::ZorvaLocalExecutionReceiptV1> terminal;
  for (const auto& entry : *pending) {
    // Lane and predecessor must both match, so another lane's terminal receipt is passed over. An
    // adopted receipt keeps its own kind, digest and cleanup flag; the values of this call are not
    // used.
    if (entry.terminal() && entry.laneId == lane.laneId && entry.predecessorReceiptId == lane.startedReceiptId) {
      terminal = entry;
      break;
    }
  }

  if (!terminal) {
    auto id = le::mint_hex_id(le::kReceiptPrefix);
    if (!id) return fail(id.error());
    le::ZorvaLocalExecutionReceiptV1 made;
    made.dtoVersion = 1;
    made.receiptId = std::move(*id);
    made.laneId = lane.laneId;
    made.binding = lane.binding;
    made.kind = kind;
    made.sequence = 1;
    made.occurredAt = base::now_epoch_millis();
    made.predecessorReceiptId = lane.startedReceiptId;
    made.evidenceDigest = std::move(digest);
    made.cleanupComplete = cleanup_complete;
    // Checked alone and against the started receipt before queueing, so that a receipt failing
    // either test is not put in the outbox.
    if (!made.validate()) return fail(E::ReceiptInvalid);
    if (auto pair = le::validate_lane_pair(lane.startedReceipt, made); !pair) return fail(pair.error());
    if (auto queued = le::persist_pending(custodian, account_ref, device_ref, made); !queued) {
      return fail(queued.error());
    }
    terminal = std::move(made);
  } else if (auto pair = le::validate_lane_pair(lane.startedReceipt, *terminal); !pair) {
    return fail(pair.error());
  }

  const std::string now = rfc3339::now_text();
  // The lane is still active here: if retaining or clearing fails, a repeated call can adopt the
  // queued receipt and go on with it.
  if (auto retained =
          le::retain_workspace_lifecycle_receipt(custodian, account_ref, device_ref, lane.binding, *terminal, now);
      !retained) {
    return fail(retained.error());
  }
  if (auto cleared = le::clear_active_lane(custodian, account_ref, device_ref); !cleared) {
    return fail(cleared.error());
  }
  // Last, because `lane` refers into this optional and because the stored lane must be gone first;
  // resetting earlier would turn a retry into an empty success.
  state.active_lane.reset();
  return {};
}

}  // namespace broker::commands::service
