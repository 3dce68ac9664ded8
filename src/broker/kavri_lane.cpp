/*
 * Answers lane queries for the account and device held in the repository set-up context. A query
 * checks its identifier first, then takes the lane identity, then reads a store through
 * state.custodian, so a malformed request or a missing context is refused before any read. The
 * stores are read for the whole account and device, and the lists are narrowed to one repository
 * handle here. A store's error code is passed on as the reason of the command failure.
 */
#include "broker/kavri_lane.hpp"

#include "broker/local_execution.hpp"

namespace broker::kavri_lane {

namespace {

BrokerCommandFailure failure(std::string_view reason) { return BrokerCommandFailure::of(reason); }

std::string_view purpose_text(session_types::HostSessionPurpose purpose) {
  switch (purpose) {
    case session_types::HostSessionPurpose::workspace_execution:
      return "workspace_execution";
    case session_types::HostSessionPurpose::defect_resolution:
      return "defect_resolution";
    case session_types::HostSessionPurpose::product_planning:
      // Planning leaves the switch for the final return, which also covers a value outside the
      // enum, so the writer gets a text on every path.
      break;
  }
  return "product_planning";
}

}  // namespace

// Compares against ASCII ranges directly, so the locale plays no part and bytes above 0x7F are
// refused. "a:b_1" passes; "a/b", the empty text and 129 letters do not.
bool valid_identifier(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (const char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Copies both references out of the context, so the result stays usable if the state's context
// changes later.
Result<LaneIdentity> identity_of(const commands::BrokerRuntimeState& state) {
  if (!state.repository_setup_context) return base::unexpected(failure(kIdentityUnavailable));
  return LaneIdentity{state.repository_setup_context->account_ref, state.repository_setup_context->device_ref};
}

Result<std::optional<kavri_lane_store::KavriLaneRecordV1>> lane(commands::BrokerRuntimeState& state,
                                                                 std::string_view session_id) {
  if (!valid_identifier(session_id)) return base::unexpected(failure(kRequestInvalid));
  auto identity = identity_of(state);
  if (!identity) return base::unexpected(std::move(identity).error());
  // An identity exists at this point, and the record is looked up under its account and device, so
  // another account's session of the same name is not found by this call.
  auto loaded = kavri_lane_store::load(*state.custodian, identity->account_ref, identity->device_ref, session_id);
  if (!loaded) return base::unexpected(failure(loaded.error().code()));
  return std::move(*loaded);
}

void json_write(base::json::Writer& w, const OpenLane& lane) {
  w.begin_object();
  w.member("sessionId", lane.session_id);
  w.member("purpose", purpose_text(lane.purpose));
  w.member("recordedAt", lane.recorded_at);
  w.member("cleanupUnconfirmed", lane.cleanup_unconfirmed);
  w.end_object();
}

void json_write(base::json::Writer& w, const RefusedReceipt& r) {
  w.begin_object();
  w.member("receiptId", r.receipt_id);
  w.member("laneId", r.lane_id);
  w.member("planId", r.plan_id);
  w.member("kind", r.kind);
  w.member("reasonCode", r.reason_code);
  w.member("safeMessage", r.safe_message);
  w.member("refusedAt", r.refused_at);
  w.end_object();
}

// Lists all lanes of the identity and keeps those of the handle, in the store's order. No match
// gives an empty list, not a failure.
Result<std::vector<OpenLane>> open_lanes(commands::BrokerRuntimeState& state, std::string_view repository_handle_id) {
  if (!valid_identifier(repository_handle_id)) return base::unexpected(failure(kRequestInvalid));
  auto identity = identity_of(state);
  if (!identity) return base::unexpected(std::move(identity).error());
  auto listed = kavri_lane_store::list(*state.custodian, identity->account_ref, identity->device_ref);
  if (!listed) return base::unexpected(failure(listed.error().code()));
  std::vector<OpenLane> lanes;
  for (auto& record : *listed) {
    if (record.repository_handle_id != repository_handle_id) continue;
    lanes.push_back(OpenLane{std::move(record.session_id), record.purpose, std::move(record.recorded_at),
                             record.settle_incomplete});
  }
  return lanes;
}

Result<std::vector<RefusedReceipt>> refused_receipts(commands::BrokerRuntimeState& state,
                                                     std::string_view repository_handle_id) {
  if (!valid_identifier(repository_handle_id)) return base::unexpected(failure(kRequestInvalid));
  auto identity = identity_of(state);
  if (!identity) return base::unexpected(std::move(identity).error());
  auto stored = local_execution::load_refused(*state.custodian, identity->account_ref, identity->device_ref);
  if (!stored) return base::unexpected(failure(stored.error().code()));
  std::vector<RefusedReceipt> receipts;
  for (auto& refused : *stored) {
    // A reference into the local list, so the moves below take the strings out of the loaded copy
    // without touching what is stored. The handle is compared before anything is moved.
    auto& receipt = refused.envelope.receipt;
    if (receipt.binding.repositoryHandleId != repository_handle_id) continue;
    receipts.push_back(RefusedReceipt{std::move(receipt.receiptId), std::move(receipt.laneId),
                                      std::move(receipt.binding.planId),
                                      std::string(local_execution::kind_text(receipt.kind)),
                                      std::move(refused.reasonCode), std::move(refused.safeMessage),
                                      std::move(refused.refusedAt)});
  }
  return receipts;
}

// Unlike the queries, this passes the identifier on unchecked.
Result<void> clear_refused_receipt(commands::BrokerRuntimeState& state, std::string_view receipt_id) {
  auto identity = identity_of(state);
  if (!identity) return base::unexpected(std::move(identity).error());
  auto cleared = local_execution::clear_refused(*state.custodian, identity->account_ref, identity->device_ref,
                                                receipt_id);
  if (!cleared) return base::unexpected(failure(cleared.error().code()));
  return {};
}

}  // namespace broker::kavri_lane
