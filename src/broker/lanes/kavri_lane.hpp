#pragma once
// The lane services that run under the broker state lock: the lane identity
// (the repository set-up context's account and device), one lane record by
// session, and the lane queries of the page (open lanes, refused receipts).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "base/json_writer.hpp"
#include "broker/core/failure.hpp"
#include "broker/core/runtime_state.hpp"
#include "broker/core/session_types.hpp"
#include "broker/lanes/kavri_lane_store.hpp"
#include "broker/local_execution/local_execution.hpp"
#include "zorva_lane_receipts/observe.hpp"

namespace broker::defect_resolution {
struct DefectResolutionRecordV1;
}  // namespace broker::defect_resolution

namespace broker::kavri_lane {

inline constexpr std::string_view kNotAllowed = "local_session_kavri_not_allowed";
inline constexpr std::string_view kRequestInvalid = "local_session_kavri_request_invalid";
inline constexpr std::string_view kIdentityUnavailable = "local_session_kavri_identity_unavailable";
inline constexpr std::string_view kProviderInvalid = "local_session_kavri_provider_invalid";
inline constexpr std::string_view kControlsInvalid = "local_session_kavri_controls_invalid";
inline constexpr std::string_view kRepositoryUnavailable = "local_session_kavri_repository_unavailable";
inline constexpr std::string_view kWorktreeUnavailable = "local_session_kavri_worktree_unavailable";
inline constexpr std::string_view kCwdUnavailable = "local_session_kavri_cwd_unavailable";
inline constexpr std::string_view kNotNow = "local_session_kavri_not_now";
inline constexpr std::string_view kProjectBindingRefused = "local_session_kavri_project_binding_refused";
inline constexpr std::string_view kResolutionMismatch = "local_session_kavri_resolution_mismatch";
inline constexpr std::string_view kAgentMismatch = "local_session_kavri_agent_mismatch";
inline constexpr std::string_view kDaemonUnreadable = "local_session_kavri_daemon_unreadable";
inline constexpr std::string_view kLaneStillRunning = "local_session_kavri_lane_still_running";
inline constexpr std::string_view kDefectResolutionNotFound = "defect_resolution_not_found";
// The fixed executable identifier of the shipped sidecar host: never an
// agent harness.
inline constexpr std::string_view kSidecarHostExecutable = "lae_c4d7a20000000001";
// How long a pending resolution serves recording.
inline constexpr std::int64_t kPendingLifetimeMs = 600'000;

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

// An owned copy of a static reason, as the failure of a broker-side step.
BrokerCommandFailure refuse(std::string_view reason);

// ---------------------------------------------------------------------------
// Creation.

enum class DefectResolutionMode : std::uint8_t { apply };
constexpr auto json_enum(base::json::Tag<DefectResolutionMode>) {
  return base::json::enumeration<DefectResolutionMode>("DefectResolutionMode")
      .value(DefectResolutionMode::apply, "apply");
}

struct CreateResolveRequest {
  std::string repository_handle_id;
  session_types::HostSessionPurpose purpose = session_types::HostSessionPurpose::product_planning;
  std::optional<std::string> harness_id;
  std::optional<std::string> native_model_id;
  // Absent: empty; null is refused.
  std::vector<session_types::HostNativeCreateControl> native_controls;
  std::optional<std::string> project_ref;
  std::optional<std::string> defect_resolution_ref;
  std::optional<DefectResolutionMode> defect_resolution_mode;
};
base::Expected<CreateResolveRequest, std::string> json_read(base::json::Tag<CreateResolveRequest>,
                                                            const nlohmann::json& j);

// Kept in memory between creation and recording; never stored.
struct PendingResolution {
  // Feature id to JSON true, false or text, keys in byte order.
  std::optional<std::map<std::string, nlohmann::json>> feature_values;
  std::string resolution_id;
  std::string cwd;
  std::string provider;
  std::optional<std::string> model;
  std::optional<std::string> mode_id;
  std::optional<std::string> thinking_option_id;
  std::string account_ref;
  std::string device_ref;
  std::string repository_handle_id;
  // Workspace execution only.
  std::optional<local_execution::ZorvaLocalExecutionBindingV1> binding;
  std::int64_t created_at_ms = 0;
  session_types::HostSessionPurpose purpose = session_types::HostSessionPurpose::product_planning;
};

// The reply of creation: what the page needs to create the agent session.
struct CreateResolution {
  std::string resolution_id;
  std::string cwd;
  std::string provider;
  std::optional<std::string> model;
  std::optional<std::string> mode_id;
  std::optional<std::string> thinking_option_id;
  std::optional<std::map<std::string, nlohmann::json>> feature_values;

  static CreateResolution of(const PendingResolution& pending);
};
void json_write(base::json::Writer& w, const CreateResolution& reply);

struct Controls {
  std::optional<std::string> mode;
  std::optional<std::string> effort;
  std::optional<std::map<std::string, nlohmann::json>> features;
};
// At most 16 controls, each kind's rules kept, else
// "local_session_kavri_controls_invalid".
Result<Controls> controls(const std::vector<session_types::HostNativeCreateControl>& list);

// The path's text (Windows verbatim prefix dropped), or
// "local_session_kavri_cwd_unavailable" when it is not UTF-8 of 1 to 4,096
// bytes.
Result<std::string> path_text(const std::filesystem::path& path);

// Byte-equal texts, or two existing folders whose canonical paths are equal.
bool same_directory(std::string_view a, std::string_view b);

// The fix worktree of a defect resolution record as git confirms it (none
// when it does not verify).
using FixWorktreeCheck =
    std::function<std::optional<std::filesystem::path>(const defect_resolution::DefectResolutionRecordV1&)>;

// Decides the working folder, provider and controls of a new lane. The
// caller holds the broker state mutex. A defect resolution lane's fix
// worktree is confirmed by `check_fix`: a caller that must not run git under
// the mutex passes one that answers from a check made before it.
Result<PendingResolution> resolve_create(commands::BrokerRuntimeState& state, const CreateResolveRequest& request,
                                         std::string resolution_id, std::int64_t now_ms,
                                         const FixWorktreeCheck& check_fix = {});

// ---------------------------------------------------------------------------
// Recording.

// What recording takes of the daemon's facts about the agent.
struct RecordedAgent {
  std::string cwd;
  std::string provider;
  bool archived = false;
};

// Checks the agent and the session against the pending resolution, stores
// the lane record and, for an execution lane, starts its receipt lane and
// fills the active-lane slot. The caller holds the broker state mutex.
Result<void> record_lane(commands::BrokerRuntimeState& state, const PendingResolution& pending,
                         std::string_view session_id, std::string_view repository_handle_id,
                         session_types::HostSessionPurpose purpose, const RecordedAgent& agent, std::int64_t now_ms);

// Starts a receipt lane: reconciles a crashed one, queues the started
// receipt, retains it and stores it as the active lane. When retaining or
// storing the active lane fails, the started receipt is taken out of the
// outbox again (and an active lane this call stored is cleared), so that no
// receipt of a lane that was never recorded is ever reported.
Result<local_execution::ActiveLane> start_receipt_lane(local_execution::Custodian& custodian,
                                                       std::string_view account_ref, std::string_view device_ref,
                                                       const local_execution::ZorvaLocalExecutionBindingV1& binding,
                                                       std::string_view session_id, std::int64_t now_ms);
// Takes the started receipt out of the outbox and clears the stored active
// lane; failures are ignored.
void rollback_receipt_lane(local_execution::Custodian& custodian, const local_execution::ActiveLane& lane);

// ---------------------------------------------------------------------------
// Settling and clearing.

struct SettleReply {
  bool cleanup_complete = false;
  std::optional<std::string> receipt;
};
void json_write(base::json::Writer& w, const SettleReply& reply);
struct ClearReply {
  std::optional<std::string> receipt;
};
void json_write(base::json::Writer& w, const ClearReply& reply);

// The caller holds the broker state mutex.
Result<SettleReply> settle_lane(commands::BrokerRuntimeState& state, std::string_view session_id,
                                const zorva_lane_receipts::observe::LaneVerdict& verdict,
                                const std::optional<std::string>& evidence_digest, bool archived);
Result<ClearReply> clear_lane(commands::BrokerRuntimeState& state, std::string_view session_id, bool running);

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
