// Lane finalisation of local execution.

#include <utility>

#include "base/time.hpp"
#include "broker/commands/local_execution/local_execution_commands.hpp"
#include "broker/commands/service.hpp"
#include "broker/local_execution/local_execution.hpp"

namespace broker::commands::service {

namespace le = broker::local_execution;

base::Expected<void, std::string> finalize_local_execution_lane(
    BrokerRuntimeState& state, std::string_view account_ref, std::string_view device_ref,
    const std::optional<session::HostTerminalEvidence>& evidence, bool cleanup_complete) {
  using E = le::LocalExecutionError;
  const auto fail = [](E error) { return base::unexpected(error.reason()); };
  if (!state.active_lane) return {};
  const le::ActiveLane& lane = *state.active_lane;
  if (lane.binding.accountId != account_ref || lane.binding.deviceId != device_ref) {
    return fail(E::AdmissionMismatch);
  }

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
  if (auto retained =
          le::retain_workspace_lifecycle_receipt(custodian, account_ref, device_ref, lane.binding, *terminal, now);
      !retained) {
    return fail(retained.error());
  }
  if (auto cleared = le::clear_active_lane(custodian, account_ref, device_ref); !cleared) {
    return fail(cleared.error());
  }
  state.active_lane.reset();
  return {};
}

base::Expected<le::ZorvaLocalExecutionBindingV1, BrokerCommandFailure> local_execution_admission_retain(
    BrokerStateMutex& mutex, const le::ZorvaLocalExecutionBindingV1& binding) {
  if (auto valid = binding.validate(); !valid)
    return base::unexpected(BrokerCommandFailure(le::LocalExecutionError(le::LocalExecutionError::BindingInvalid)));
  auto guard = lock(mutex);
  if (!guard) return base::unexpected(std::move(guard).error());
  auto context = require_context(**guard);
  if (!context) return base::unexpected(std::move(context).error());
  if (binding.accountId != context->account_ref || binding.deviceId != context->device_ref) {
    return base::unexpected(BrokerCommandFailure(le::LocalExecutionError(le::LocalExecutionError::AdmissionMismatch)));
  }
  if (auto kept = (*guard)->retained_admissions.retain(binding); !kept) {
    return base::unexpected(BrokerCommandFailure(kept.error()));
  }
  return binding;
}

base::Expected<le::ZorvaLocalExecutionBindingV1, BrokerCommandFailure> local_execution_prepare(
    BrokerStateMutex& mutex, const std::string& plan_id) {
  if (plan_id.empty() || plan_id.size() > 128) {
    return base::unexpected(BrokerCommandFailure(le::LocalExecutionError(le::LocalExecutionError::BindingInvalid)));
  }
  auto guard = lock(mutex);
  if (!guard) return base::unexpected(std::move(guard).error());
  auto context = require_context(**guard);
  if (!context) return base::unexpected(std::move(context).error());
  auto binding = (*guard)->retained_admissions.get_by_plan(plan_id, context->account_ref, context->device_ref);
  if (!binding) return base::unexpected(BrokerCommandFailure(binding.error()));
  return std::move(*binding);
}

}  // namespace broker::commands::service
