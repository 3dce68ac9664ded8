#pragma once
// Local execution: the execution binding and receipt records, the three
// control-plane exchanges, the encrypted receipt outbox with its refused list
// and active-lane record, the retained workspace lifecycle, and the outcome
// step of an outbox pass.
//
// Every store operation is synchronous and expects the caller to hold the
// broker state mutex (with the custodian's in-use mark) for its whole run;
// the exchanges are asynchronous and are never called under that mutex.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error_code.hpp"
#include "base/expected.hpp"
#include "base/json.hpp"
#include "base/json_writer.hpp"
#include "base/secret.hpp"
#include "broker/state/custodian.hpp"
#include "platform/http.hpp"

namespace auth::runtime {
struct ControlPlaneCredential;
}  // namespace auth::runtime

namespace broker::local_execution {

// ---------------------------------------------------------------------------
// Errors.

struct LocalExecutionErrorCodes {
  enum Value : std::uint8_t {
    BindingInvalid,
    ReceiptInvalid,
    KeyUnavailable,
    CustodyUnavailable,
    ContextUnestablished,
    AdmissionUnavailable,
    AdmissionMismatch,
    DeviceBindingRefused,
    LaneExists,
    LaneMissing,
    ReplayRejected,
    EvidenceInvalid,
    RandomnessUnavailable,
  };
};
class LocalExecutionError : public base::ErrorCode<LocalExecutionError, LocalExecutionErrorCodes> {
 public:
  using ErrorCode::ErrorCode;
  constexpr LocalExecutionError() noexcept : ErrorCode(CustodyUnavailable) {}

  // "local_execution_binding_invalid", ...
  std::string_view code() const noexcept;
};

template <class T>
using Result = base::Expected<T, LocalExecutionError>;

// ---------------------------------------------------------------------------
// Records.

inline constexpr std::string_view kReceiptPrefix = "lrx_";
inline constexpr std::string_view kLanePrefix = "lln_";
// The SHA-256 of no bytes: the evidence of a lane that has none.
inline constexpr std::string_view kEmptyEvidenceDigest =
    "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

enum class LocalExecutionKind : std::uint8_t { started, completed, failed, cancelled };
constexpr auto json_enum(base::json::Tag<LocalExecutionKind>) {
  return base::json::enumeration<LocalExecutionKind>("LocalExecutionKind")
      .value(LocalExecutionKind::started, "started")
      .value(LocalExecutionKind::completed, "completed")
      .value(LocalExecutionKind::failed, "failed")
      .value(LocalExecutionKind::cancelled, "cancelled");
}
// One of the four texts, or an object with exactly one member named by one of
// them whose value is null.
base::Expected<LocalExecutionKind, std::string> json_read(base::json::Tag<LocalExecutionKind>, const nlohmann::json& j);
std::string_view kind_text(LocalExecutionKind kind) noexcept;

// 1 to 128 bytes of ASCII letters, digits, "-", ".", ":", "_".
bool is_identifier_text(std::string_view text) noexcept;
// "sha256:" and 64 lowercase hexadecimal digits.
bool is_digest_text(std::string_view text) noexcept;
// "lrx_" and 32 lowercase hexadecimal digits.
bool valid_receipt_id(std::string_view text) noexcept;

struct ZorvaLocalExecutionBindingV1 {
  std::uint32_t dtoVersion = 1;
  std::string accountId;
  std::string deviceId;
  std::string planId;
  std::string acceptedRevisionId;
  std::string planWorkspaceId;
  std::string repositoryConnectionId;
  std::string repositoryHandleId;
  std::string directConversationId;
  std::string localRuntimeReleaseId;
  std::string draftFingerprint;

  Result<void> validate() const;
  bool operator==(const ZorvaLocalExecutionBindingV1&) const = default;
};
constexpr auto json_record(base::json::Tag<ZorvaLocalExecutionBindingV1>) {
  using B = ZorvaLocalExecutionBindingV1;
  return base::json::record<B>("ZorvaLocalExecutionBindingV1")
      .field("dtoVersion", &B::dtoVersion)
      .field("accountId", &B::accountId)
      .field("deviceId", &B::deviceId)
      .field("planId", &B::planId)
      .field("acceptedRevisionId", &B::acceptedRevisionId)
      .field("planWorkspaceId", &B::planWorkspaceId)
      .field("repositoryConnectionId", &B::repositoryConnectionId)
      .field("repositoryHandleId", &B::repositoryHandleId)
      .field("directConversationId", &B::directConversationId)
      .field("localRuntimeReleaseId", &B::localRuntimeReleaseId)
      .field("draftFingerprint", &B::draftFingerprint);
}
// The binding reader: the declared record, except that `dtoVersion` is any
// JSON number whose double value is exactly 1 (1, 1.0, 1e0).
base::Expected<ZorvaLocalExecutionBindingV1, std::string> json_read(base::json::Tag<ZorvaLocalExecutionBindingV1>,
                                                                    const nlohmann::json& j);
// Version 1 for a number equal to 1.0, else the reader's failure.
base::Expected<std::uint32_t, std::string> deserialize_dto_version(const nlohmann::json& j);

struct ZorvaLocalExecutionReceiptV1 {
  std::uint32_t dtoVersion = 1;
  std::string receiptId;
  std::string laneId;
  ZorvaLocalExecutionBindingV1 binding;
  LocalExecutionKind kind = LocalExecutionKind::started;
  std::uint32_t sequence = 0;
  std::int64_t occurredAt = 0;
  std::optional<std::string> predecessorReceiptId;
  std::string evidenceDigest;
  bool cleanupComplete = false;

  Result<void> validate() const;
  bool terminal() const noexcept { return kind != LocalExecutionKind::started; }
  bool operator==(const ZorvaLocalExecutionReceiptV1&) const = default;
};
constexpr auto json_record(base::json::Tag<ZorvaLocalExecutionReceiptV1>) {
  using R = ZorvaLocalExecutionReceiptV1;
  return base::json::record<R>("ZorvaLocalExecutionReceiptV1")
      .field("dtoVersion", &R::dtoVersion)
      .field("receiptId", &R::receiptId)
      .field("laneId", &R::laneId)
      .field("binding", &R::binding)
      .field("kind", &R::kind)
      .field("sequence", &R::sequence)
      .field("occurredAt", &R::occurredAt)
      .field("predecessorReceiptId", &R::predecessorReceiptId)
      .field("evidenceDigest", &R::evidenceDigest)
      .field("cleanupComplete", &R::cleanupComplete);
}

// Storage form (declaration order) and wire form (a generic object, keys in
// ascending byte order at every level).
std::string write_binding(const ZorvaLocalExecutionBindingV1& binding);
std::string write_receipt(const ZorvaLocalExecutionReceiptV1& receipt);
nlohmann::json receipt_object(const ZorvaLocalExecutionReceiptV1& receipt);
base::Expected<ZorvaLocalExecutionBindingV1, std::string> read_binding(std::string_view text);
base::Expected<ZorvaLocalExecutionReceiptV1, std::string> read_receipt(std::string_view text);

// The terminal kind named by the outcome ("completed", "failed",
// "cancelled"), after checking the turn identifier (1 to 256 bytes) and the
// digest; else EvidenceInvalid.
Result<LocalExecutionKind> validate_execution_evidence(std::string_view turn_id, std::string_view outcome,
                                                       std::string_view evidence_digest);
// Both valid, same lane, equal bindings, the second naming the first.
Result<void> validate_lane_pair(const ZorvaLocalExecutionReceiptV1& started,
                                const ZorvaLocalExecutionReceiptV1& closing);
// prefix + 32 lowercase hexadecimal digits of fresh randomness.
Result<std::string> mint_hex_id(std::string_view prefix);

// {receipt}; unknown members are skipped.
struct LaneReportV1 {
  ZorvaLocalExecutionReceiptV1 receipt;
  bool operator==(const LaneReportV1&) const = default;
};
constexpr auto json_record(base::json::Tag<LaneReportV1>) {
  return base::json::record<LaneReportV1>("LaneReportV1")
      .field("receipt", &LaneReportV1::receipt)
      .ignore_unknown_fields();
}

struct RefusedReceiptV1 {
  LaneReportV1 envelope;
  std::string reasonCode;
  std::string safeMessage;
  std::string refusedAt;
  bool operator==(const RefusedReceiptV1&) const = default;
};
constexpr auto json_record(base::json::Tag<RefusedReceiptV1>) {
  return base::json::record<RefusedReceiptV1>("RefusedReceiptV1")
      .field("envelope", &RefusedReceiptV1::envelope)
      .field("reasonCode", &RefusedReceiptV1::reasonCode)
      .field("safeMessage", &RefusedReceiptV1::safeMessage)
      .field("refusedAt", &RefusedReceiptV1::refusedAt)
      .ignore_unknown_fields();
}

// The lane in progress, held in memory while it runs.
struct ActiveLane {
  std::string laneId;
  std::string planId;
  std::string startedReceiptId;
  ZorvaLocalExecutionBindingV1 binding;
  ZorvaLocalExecutionReceiptV1 startedReceipt;
  std::optional<std::string> note;
  // The agent session whose lane started it.
  std::string sessionId;
};

// The admissions of this run, by plan: what the lanes of a repository handle
// are carried out under. Memory only, at most kMaxRetainedAdmissions plans;
// a later admission of a plan replaces its binding and nothing is ever
// removed. Guarded by the broker state mutex (it takes no lock itself).
class RetainedAdmissions {
 public:
  static constexpr std::size_t kMaxRetainedAdmissions = 8;

  // Validates, then keeps the binding under its plan; a new plan while
  // kMaxRetainedAdmissions are held is "local_execution_custody_unavailable".
  Result<void> retain(const ZorvaLocalExecutionBindingV1& binding);
  // The binding of the plan: "local_execution_admission_unavailable" for a
  // malformed plan id or no binding, "local_execution_admission_mismatch"
  // when it names another account or device.
  Result<ZorvaLocalExecutionBindingV1> get_by_plan(std::string_view plan_id, std::string_view account_id,
                                                   std::string_view device_id) const;
  // The one binding of the account, device and repository handle, none when
  // there is none; "local_execution_admission_mismatch" for a malformed
  // identifier or two matching bindings. The map is left unchanged.
  Result<std::optional<ZorvaLocalExecutionBindingV1>> consume_for_repository_handle(
      std::string_view account_id, std::string_view device_id, std::string_view repository_handle_id) const;

  std::size_t size() const noexcept { return by_plan_.size(); }
  void clear() noexcept { by_plan_.clear(); }

 private:
  std::map<std::string, ZorvaLocalExecutionBindingV1, std::less<>> by_plan_;
};

// ---------------------------------------------------------------------------
// Control-plane exchanges.

inline constexpr std::string_view kAdmissionRoute = "/client/execution/admission";
inline constexpr std::string_view kReportRoute = "/client/execution/report";
inline constexpr std::string_view kCheckoutResolveRoute = "/client/checkouts/resolve";
inline constexpr std::size_t kAnswerBound = 65536;

struct SubmitOutcome {
  bool accepted = false;
  std::string reasonCode;   // rejected only
  std::string safeMessage;  // rejected only
  static SubmitOutcome accept() { return SubmitOutcome{true, {}, {}}; }
  static SubmitOutcome reject(std::string code, std::string message) {
    return SubmitOutcome{false, std::move(code), std::move(message)};
  }
  bool operator==(const SubmitOutcome&) const = default;
};

struct VerifiedProjectRepositoryBinding {
  std::string projectId;
  std::string deviceId;
  std::string repositoryHandleId;
  std::string connectionId;
  std::optional<std::uint64_t> githubRepositoryId;
};

// Sends `body` (members in ascending key order) to `route` of the
// credential's control plane and returns the answer body of a 2xx answer.
boost::asio::awaitable<Result<base::SecretBytes>> post_client(platform::http::Client& client,
                                                              const auth::runtime::ControlPlaneCredential& credential,
                                                              const nlohmann::json& body, std::string_view route);

Result<ZorvaLocalExecutionBindingV1> parse_admission_response(const base::SecretBytes& answer);
Result<SubmitOutcome> parse_submit_outcome(const base::SecretBytes& answer, std::string_view receipt_id,
                                           std::string_view lane_id);
Result<VerifiedProjectRepositoryBinding> parse_project_repository_binding_response(
    const base::SecretBytes& answer, std::string_view project_id, std::string_view device_id,
    std::string_view repository_handle_id);

boost::asio::awaitable<Result<ZorvaLocalExecutionBindingV1>> fetch_admission_via_http(
    platform::http::Client& client, const auth::runtime::ControlPlaneCredential& credential, std::string plan_id);
boost::asio::awaitable<Result<SubmitOutcome>> submit_envelope_outcome_via_http(
    platform::http::Client& client, const auth::runtime::ControlPlaneCredential& credential, LaneReportV1 envelope);
boost::asio::awaitable<Result<VerifiedProjectRepositoryBinding>> fetch_project_repository_binding_via_http(
    platform::http::Client& client, const auth::runtime::ControlPlaneCredential& credential, std::string project_id,
    std::string device_id, std::string repository_handle_id);

// ---------------------------------------------------------------------------
// Outbox, refused list and active lane (namespace "account").

inline constexpr std::string_view kAccountNamespace = "account";
inline constexpr std::size_t kMaxPending = 16;
inline constexpr std::size_t kMaxRefused = 64;
inline constexpr std::size_t kReasonCodeChars = 96;
inline constexpr std::size_t kSafeMessageChars = 400;

using Custodian = custodian::EncryptedStateCustodian;

Result<std::string> pending_store_key(std::string_view account_ref, std::string_view device_ref);
Result<std::string> refused_store_key(std::string_view account_ref, std::string_view device_ref);
Result<std::string> active_lane_store_key(std::string_view account_ref, std::string_view device_ref);

Result<custodian::EncryptedStoreRecord> record_for_pending(Custodian& custodian, std::string_view key,
                                                           const std::vector<ZorvaLocalExecutionReceiptV1>& list);

Result<std::vector<ZorvaLocalExecutionReceiptV1>> load_pending(Custodian& custodian, std::string_view account_ref,
                                                               std::string_view device_ref);
Result<void> persist_pending(Custodian& custodian, std::string_view account_ref, std::string_view device_ref,
                             const ZorvaLocalExecutionReceiptV1& receipt);
Result<void> remove_pending(Custodian& custodian, std::string_view account_ref, std::string_view device_ref,
                            std::string_view receipt_id);
Result<std::vector<RefusedReceiptV1>> load_refused(Custodian& custodian, std::string_view account_ref,
                                                   std::string_view device_ref);
Result<void> store_refused(Custodian& custodian, std::string_view key, const std::vector<RefusedReceiptV1>& list);
Result<void> clear_refused(Custodian& custodian, std::string_view account_ref, std::string_view device_ref,
                           std::string_view receipt_id);
Result<std::optional<ZorvaLocalExecutionReceiptV1>> load_active_lane(Custodian& custodian, std::string_view account_ref,
                                                                     std::string_view device_ref);
Result<void> persist_active_lane(Custodian& custodian, std::string_view account_ref, std::string_view device_ref,
                                 const ZorvaLocalExecutionReceiptV1& started);
Result<void> clear_active_lane(Custodian& custodian, std::string_view account_ref, std::string_view device_ref);
// Closes a lane that a crash left recorded as active: none when there was
// nothing to close or its terminal receipt already existed, else the
// "cancelled" receipt made for it. No stored active lane remains on success.
Result<std::optional<ZorvaLocalExecutionReceiptV1>> reconcile_crashed_lane(Custodian& custodian,
                                                                           std::string_view account_ref,
                                                                           std::string_view device_ref);
// Deletes every "receipt-signing-seed:v1:" and "receipt-goal-native:v1:" key.
Result<std::size_t> retire_legacy_device_keys(Custodian& custodian);

// ---------------------------------------------------------------------------
// Retained workspace lifecycle.

inline constexpr std::string_view kLifecycleContract = "zorva-local-execution-workspace-lifecycle.v1";

struct RetainedWorkspaceLifecycleV1 {
  std::string contractVersion;
  std::string accountRef;
  std::string deviceRef;
  std::string repositoryHandleId;
  std::string planWorkspaceId;
  std::string acceptedRevisionId;
  std::string laneId;
  std::string startReceiptId;
  bool isTerminal = false;
  bool cleanupComplete = false;
  LaneReportV1 started;
  LaneReportV1 latest;
  std::string retainedAt;
  bool operator==(const RetainedWorkspaceLifecycleV1&) const = default;
};
constexpr auto json_record(base::json::Tag<RetainedWorkspaceLifecycleV1>) {
  using L = RetainedWorkspaceLifecycleV1;
  return base::json::record<L>("RetainedWorkspaceLifecycleV1")
      .field("contractVersion", &L::contractVersion)
      .field("accountRef", &L::accountRef)
      .field("deviceRef", &L::deviceRef)
      .field("repositoryHandleId", &L::repositoryHandleId)
      .field("planWorkspaceId", &L::planWorkspaceId)
      .field("acceptedRevisionId", &L::acceptedRevisionId)
      .field("laneId", &L::laneId)
      .field("startReceiptId", &L::startReceiptId)
      .field("isTerminal", &L::isTerminal)
      .field("cleanupComplete", &L::cleanupComplete)
      .field("started", &L::started)
      .field("latest", &L::latest)
      .field("retainedAt", &L::retainedAt);
}

Result<std::string> workspace_lifecycle_store_key(std::string_view account_ref, std::string_view device_ref,
                                                  std::string_view repository_handle_id,
                                                  std::string_view plan_workspace_id);
Result<std::optional<RetainedWorkspaceLifecycleV1>> read_retained_workspace_lifecycle(
    Custodian& custodian, std::string_view account_ref, std::string_view device_ref,
    std::string_view repository_handle_id, std::string_view plan_workspace_id);
Result<void> retain_workspace_lifecycle_receipt(Custodian& custodian, std::string_view account_ref,
                                                std::string_view device_ref,
                                                const ZorvaLocalExecutionBindingV1& binding,
                                                const ZorvaLocalExecutionReceiptV1& receipt,
                                                std::string_view retained_at);

// ---------------------------------------------------------------------------
// Lane receipts and pass outcomes.

Result<ZorvaLocalExecutionReceiptV1> build_started_receipt(const ZorvaLocalExecutionBindingV1& binding,
                                                           std::string lane_id, std::string receipt_id,
                                                           std::int64_t occurred_at, std::string evidence_digest);
// The first `n` Unicode characters of well-formed UTF-8 text (never half a
// character).
std::string first_characters(std::string_view text, std::size_t n);
// Accepted: the receipt leaves the outbox. Rejected: it moves to the refused
// list (once; the oldest of 64 makes room).
Result<void> apply_submit_outcome(Custodian& custodian, std::string_view account_ref, std::string_view device_ref,
                                  std::string_view receipt_id, const SubmitOutcome& outcome);

}  // namespace broker::local_execution
