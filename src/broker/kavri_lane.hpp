#pragma once
// The lane services that run under the broker state lock: the lane identity
// (the repository set-up context's account and device), one lane record by
// session, and the lane queries of the page (open lanes, refused receipts).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "base/json_writer.hpp"
#include "broker/commands/failure.hpp"
#include "broker/commands/runtime_state.hpp"
#include "broker/kavri_lane_store.hpp"

namespace broker::kavri_lane {

inline constexpr std::string_view kNotAllowed = "local_session_kavri_not_allowed";
inline constexpr std::string_view kRequestInvalid = "local_session_kavri_request_invalid";
inline constexpr std::string_view kIdentityUnavailable = "local_session_kavri_identity_unavailable";

using commands::BrokerCommandFailure;
template <class T>
using Result = base::Expected<T, BrokerCommandFailure>;

struct LaneIdentity {
  std::string account_ref;
  std::string device_ref;
};

// 1 to 128 bytes of ASCII letters, digits, "-", ".", ":" and "_".
bool valid_identifier(std::string_view id);

Result<LaneIdentity> identity_of(const commands::BrokerRuntimeState& state);

// The lane record of the session for the lane identity, or nothing.
Result<std::optional<kavri_lane_store::KavriLaneRecordV1>> lane(commands::BrokerRuntimeState& state,
                                                                 std::string_view session_id);

struct OpenLane {
  std::string session_id;
  session_types::HostSessionPurpose purpose = session_types::HostSessionPurpose::product_planning;
  std::string recorded_at;
  bool cleanup_unconfirmed = false;
};
void json_write(base::json::Writer& w, const OpenLane& lane);

struct RefusedReceipt {
  std::string receipt_id;
  std::string lane_id;
  std::string plan_id;
  std::string kind;
  std::string reason_code;
  std::string safe_message;
  std::string refused_at;
};
void json_write(base::json::Writer& w, const RefusedReceipt& receipt);

// The recorded lanes of one repository handle, oldest first.
Result<std::vector<OpenLane>> open_lanes(commands::BrokerRuntimeState& state, std::string_view repository_handle_id);
// The refused receipts whose binding names the repository handle, as stored.
Result<std::vector<RefusedReceipt>> refused_receipts(commands::BrokerRuntimeState& state,
                                                     std::string_view repository_handle_id);
// Forgets one refused receipt; an identifier naming none writes nothing.
Result<void> clear_refused_receipt(commands::BrokerRuntimeState& state, std::string_view receipt_id);

}  // namespace broker::kavri_lane
