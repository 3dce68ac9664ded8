#pragma once
// What the sidecar host may compute for an accepted plan, and how its
// answers are admitted.
//
// Before any host run the native side proves, from stored data only, what
// the user accepted (accepted_plan_evidence): the stored conversation
// record, the stored acceptance binding and the conversation state the page
// saved inside the record must agree until exactly one draft attachment is
// the accepted one. The host is then run once in a one-shot mode with a
// request bound to that acceptance, and its single reply line is admitted
// only after strict checks of its contract, identifiers and digests.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "broker/conversations/conversation_store.hpp"
#include "broker/executables/one_shot_host.hpp"

namespace broker::system_map {

class LocalSystemMapError {
 public:
  enum class Kind : std::uint8_t {
    evidence_invalid,
    authority_mismatch,
    host_unavailable,
    protocol_invalid,
    unavailable,
  };
  constexpr LocalSystemMapError() noexcept = default;
  constexpr LocalSystemMapError(Kind kind) noexcept : kind_(kind) {}  // NOLINT: a reason is its kind
  constexpr Kind kind() const noexcept { return kind_; }
  std::string_view text() const noexcept;
  std::string reason() const { return std::string(text()); }
  bool operator==(const LocalSystemMapError&) const = default;

 private:
  Kind kind_ = Kind::protocol_invalid;
};

template <class T>
using Result = base::Expected<T, LocalSystemMapError>;

// The proven content of one acceptance.
struct AcceptedLocalSystemMapEvidence {
  std::string draft_fingerprint;
  std::string planning_evidence_fingerprint;
  std::optional<std::string> world_storage_root;
  nlohmann::json draft;
  nlohmann::json planning_evidence;
};

// The conversation state document the page writes, as far as it is read.
struct StoredContinuity {
  std::string deviceConversationRef;
  std::uint64_t sourceCursor = 0;
};
constexpr auto json_record(base::json::Tag<StoredContinuity>) {
  return base::json::record<StoredContinuity>("StoredContinuity")
      .field("deviceConversationRef", &StoredContinuity::deviceConversationRef)
      .field("sourceCursor", &StoredContinuity::sourceCursor);
}

struct StoredAcceptanceBinding {
  std::string acceptedRevisionId;
  std::string planWorkspaceId;
  std::string directConversationId;
  StoredContinuity continuity;
  nlohmann::json planningEvidence;
  std::string acceptanceEvidenceFingerprint;
  conversation_store::ProductConversationAcceptancePlacement placement;
  std::uint64_t acceptedAt = 0;
};
constexpr auto json_record(base::json::Tag<StoredAcceptanceBinding>) {
  return base::json::record<StoredAcceptanceBinding>("StoredAcceptanceBinding")
      .field("acceptedRevisionId", &StoredAcceptanceBinding::acceptedRevisionId)
      .field("planWorkspaceId", &StoredAcceptanceBinding::planWorkspaceId)
      .field("directConversationId", &StoredAcceptanceBinding::directConversationId)
      .field("continuity", &StoredAcceptanceBinding::continuity)
      .field("planningEvidence", &StoredAcceptanceBinding::planningEvidence)
      .field("acceptanceEvidenceFingerprint", &StoredAcceptanceBinding::acceptanceEvidenceFingerprint)
      .field("placement", &StoredAcceptanceBinding::placement)
      .field("acceptedAt", &StoredAcceptanceBinding::acceptedAt);
}

struct StoredDraftAttachment {
  std::string attachmentId;
  std::uint64_t sourceCursor = 0;
  nlohmann::json draft;
  std::string draftFingerprint;
  nlohmann::json planningEvidence;
  std::uint64_t createdAt = 0;
};
constexpr auto json_record(base::json::Tag<StoredDraftAttachment>) {
  return base::json::record<StoredDraftAttachment>("StoredDraftAttachment")
      .field("attachmentId", &StoredDraftAttachment::attachmentId)
      .field("sourceCursor", &StoredDraftAttachment::sourceCursor)
      .field("draft", &StoredDraftAttachment::draft)
      .field("draftFingerprint", &StoredDraftAttachment::draftFingerprint)
      .field("planningEvidence", &StoredDraftAttachment::planningEvidence)
      .field("createdAt", &StoredDraftAttachment::createdAt);
}

struct StoredConversationState {
  std::string contractVersion;
  std::string conversationRef;
  std::string repositoryHandleId;
  std::uint64_t cursor = 0;
  std::uint64_t revision = 0;
  std::vector<nlohmann::json> settledTurns;
  std::vector<StoredDraftAttachment> draftAttachments;
  std::optional<StoredAcceptanceBinding> acceptanceBinding;
  std::uint64_t updatedAt = 0;
  std::optional<std::string> modelRouteId;
};
constexpr auto json_record(base::json::Tag<StoredConversationState>) {
  return base::json::record<StoredConversationState>("StoredConversationState")
      .field("contractVersion", &StoredConversationState::contractVersion)
      .field("conversationRef", &StoredConversationState::conversationRef)
      .field("repositoryHandleId", &StoredConversationState::repositoryHandleId)
      .field("cursor", &StoredConversationState::cursor)
      .field("revision", &StoredConversationState::revision)
      .field("settledTurns", &StoredConversationState::settledTurns)
      .field("draftAttachments", &StoredConversationState::draftAttachments)
      .field("acceptanceBinding", &StoredConversationState::acceptanceBinding)
      .field("updatedAt", &StoredConversationState::updatedAt)
      .field("modelRouteId", &StoredConversationState::modelRouteId);
}

inline constexpr std::size_t kMaxStateBytes = 16'777'216;
inline constexpr std::size_t kMaxSettledTurns = 10'000;

// Equality of JSON values: objects member by member whatever their order,
// arrays element by element, and numbers only within their kind (an integer
// never equals a fraction, so 1 and 1.0 differ).
bool same_json_value(const nlohmann::json& a, const nlohmann::json& b);

// Planning evidence based on knowledge rather than a repository snapshot:
// `schemaVersion` the integer 3 and `basis` exactly "knowledge".
bool knowledge_based(const nlohmann::json& planning_evidence);

Result<AcceptedLocalSystemMapEvidence> accepted_plan_evidence(
    const conversation_store::ProductConversationPersistRequest& record,
    const conversation_store::ProductConversationAcceptanceBinding& binding);

// "host-local-control"/"planning-world"/<SHA-256 of the path's bytes> in the
// vault folder.
std::filesystem::path planning_world_folder(const std::filesystem::path& vault_folder,
                                            const std::filesystem::path& canonical_repository);

// Looks (never following a link, never writing) for the planning world
// entry the evidence needs and records the folder when it is there.
Result<void> bind_planning_world_store(const std::filesystem::path& vault_folder,
                                       const std::filesystem::path& canonical_repository,
                                       AcceptedLocalSystemMapEvidence& evidence);

// ---------------------------------------------------------------------------
// Host runs

struct LocalSystemMapAuthority {
  std::string accountId;
  std::string repositoryHandleId;
  std::string planWorkspaceId;
  std::string acceptedRevisionId;
  std::string acceptedAt;
  bool operator==(const LocalSystemMapAuthority&) const = default;
};

// "local-map-" and 32 hex digits over the first four texts of the authority.
std::string request_id(const LocalSystemMapAuthority& authority);

// The request line (compact JSON, fixed member order). `destination` is set
// for the materialize run only.
std::string host_request_line(std::string_view contract, const std::filesystem::path& repository,
                              const LocalSystemMapAuthority& authority, const AcceptedLocalSystemMapEvidence& evidence,
                              const std::optional<std::filesystem::path>& destination = std::nullopt);

inline constexpr std::size_t kMaxRequestBytes = 524'288;
inline constexpr std::size_t kMaxReplyBytes = 2'097'152;

// One exchange with a one-shot host: the request line in, the reply line
// out. Reason 3 for a request over the bound (nothing started) or a reply
// line over the bound, reason 2 when the host cannot be started, fed or
// heard within `deadline`. The host gets our environment; it is killed and
// reaped before this returns.
Result<std::string> host_exchange(const std::filesystem::path& host, std::string_view flag, const std::string& request,
                                  std::chrono::milliseconds deadline = one_shot_host::kReplyDeadline);

// The system map host's reply line.
using HostResponse = one_shot_host::HostResponse;

// What is checked of a projection: its selection (other members ignored).
struct ProjectionSelection {
  std::string accountId;
  std::optional<std::string> companyId;
  std::string repositoryId;
  std::string workspaceBindingId;
  std::optional<nlohmann::json> execution;
  std::string repositoryWorldModelId;
};
constexpr auto json_record(base::json::Tag<ProjectionSelection>) {
  return base::json::record<ProjectionSelection>("ProjectionSelection")
      .field("accountId", &ProjectionSelection::accountId)
      .field("companyId", &ProjectionSelection::companyId)
      .field("repositoryId", &ProjectionSelection::repositoryId)
      .field("workspaceBindingId", &ProjectionSelection::workspaceBindingId)
      .field("execution", &ProjectionSelection::execution)
      .field("repositoryWorldModelId", &ProjectionSelection::repositoryWorldModelId)
      .no_array_form()
      .ignore_unknown_fields();
}
struct ProjectionEnvelope {
  ProjectionSelection selection;
};
constexpr auto json_record(base::json::Tag<ProjectionEnvelope>) {
  return base::json::record<ProjectionEnvelope>("ProjectionEnvelope")
      .field("selection", &ProjectionEnvelope::selection)
      .no_array_form()
      .ignore_unknown_fields();
}

inline constexpr std::string_view kSystemMapHostContract = "zorva-local-system-map-host.v1";
inline constexpr std::string_view kSystemMapFlag = "--local-system-map";

// One system map run: the host's projection text, admitted only when it is
// bound to the authority and the accepted planning world and does not name
// the checkout's path (in its raw text or in any decoded string or name).
Result<std::string> run_local_system_map_host(const std::filesystem::path& host,
                                              const std::filesystem::path& repository,
                                              const LocalSystemMapAuthority& authority,
                                              const AcceptedLocalSystemMapEvidence& evidence,
                                              std::chrono::milliseconds deadline = one_shot_host::kReplyDeadline);

struct PlanSourceSnapshotV1 {
  std::uint32_t schemaVersion = 0;
  std::string repositorySnapshotId;
  std::string repositoryIdentityHash;
  std::string baselineCommitHash;
  std::string baselineTreeHash;
  std::optional<std::string> worktreeDeltaHash;
  std::optional<std::string> submoduleStateHash;
  std::string captureReleaseId;
  bool operator==(const PlanSourceSnapshotV1&) const = default;
};
constexpr auto json_record(base::json::Tag<PlanSourceSnapshotV1>) {
  return base::json::record<PlanSourceSnapshotV1>("PlanSourceSnapshotV1")
      .field("schemaVersion", &PlanSourceSnapshotV1::schemaVersion)
      .field("repositorySnapshotId", &PlanSourceSnapshotV1::repositorySnapshotId)
      .field("repositoryIdentityHash", &PlanSourceSnapshotV1::repositoryIdentityHash)
      .field("baselineCommitHash", &PlanSourceSnapshotV1::baselineCommitHash)
      .field("baselineTreeHash", &PlanSourceSnapshotV1::baselineTreeHash)
      .field("worktreeDeltaHash", &PlanSourceSnapshotV1::worktreeDeltaHash)
      .field("submoduleStateHash", &PlanSourceSnapshotV1::submoduleStateHash)
      .field("captureReleaseId", &PlanSourceSnapshotV1::captureReleaseId);
}

struct CapturedPlanInputsV1 {
  std::string digest;
  std::uint32_t fileCount = 0;
  std::uint64_t byteCount = 0;
  bool operator==(const CapturedPlanInputsV1&) const = default;
};
constexpr auto json_record(base::json::Tag<CapturedPlanInputsV1>) {
  return base::json::record<CapturedPlanInputsV1>("CapturedPlanInputsV1")
      .field("digest", &CapturedPlanInputsV1::digest)
      .field("fileCount", &CapturedPlanInputsV1::fileCount)
      .field("byteCount", &CapturedPlanInputsV1::byteCount);
}

struct PlanSourceHostResponse {
  std::string contractVersion;
  std::string requestId;
  std::string status;
  std::optional<PlanSourceSnapshotV1> snapshot;
  std::optional<CapturedPlanInputsV1> capturedInputs;
  std::optional<std::string> reason;
};
constexpr auto json_record(base::json::Tag<PlanSourceHostResponse>) {
  return base::json::record<PlanSourceHostResponse>("PlanSourceHostResponse")
      .field("contractVersion", &PlanSourceHostResponse::contractVersion)
      .field("requestId", &PlanSourceHostResponse::requestId)
      .field("status", &PlanSourceHostResponse::status)
      .field("snapshot", &PlanSourceHostResponse::snapshot)
      .field("capturedInputs", &PlanSourceHostResponse::capturedInputs)
      .field("reason", &PlanSourceHostResponse::reason);
}

struct VerifiedPlanSourceV1 {
  PlanSourceSnapshotV1 snapshot;
  std::optional<CapturedPlanInputsV1> captured_inputs;
  bool operator==(const VerifiedPlanSourceV1&) const = default;
};

inline constexpr std::uint32_t kMaxCapturedFiles = 4096;
inline constexpr std::uint64_t kMaxCapturedBytes = 67'108'864;

bool valid_vcs_oid(std::string_view text);
bool valid_tagged_sha256(std::string_view text, std::string_view prefix);

Result<PlanSourceSnapshotV1> validate_plan_source_snapshot(const nlohmann::json& planning_evidence,
                                                           const PlanSourceSnapshotV1& snapshot);
Result<VerifiedPlanSourceV1> verified_plan_source(const PlanSourceSnapshotV1& snapshot,
                                                  const std::optional<CapturedPlanInputsV1>& inputs);

// None: the host declared that no plan source is available.
Result<std::optional<VerifiedPlanSourceV1>> run_local_plan_source_host(
    const std::filesystem::path& host, const std::filesystem::path& repository,
    const LocalSystemMapAuthority& authority, const AcceptedLocalSystemMapEvidence& evidence,
    std::chrono::milliseconds deadline = one_shot_host::kReplyDeadline);

struct PlanSourceMaterializeOutcome {
  struct Unavailable {
    bool operator==(const Unavailable&) const = default;
  };
  struct CapturedInputsRequired {
    bool operator==(const CapturedInputsRequired&) const = default;
  };
  std::variant<VerifiedPlanSourceV1, Unavailable, CapturedInputsRequired> v;
  bool operator==(const PlanSourceMaterializeOutcome&) const = default;
};

Result<PlanSourceMaterializeOutcome> run_local_plan_source_materialize_host(
    const std::filesystem::path& host, const std::filesystem::path& repository,
    const std::filesystem::path& destination, const LocalSystemMapAuthority& authority,
    const AcceptedLocalSystemMapEvidence& evidence, std::chrono::milliseconds deadline = one_shot_host::kReplyDeadline);

}  // namespace broker::system_map
