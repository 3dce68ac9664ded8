#pragma once
// Plan worktrees: the durable, write-ahead records of the git worktree in
// which one accepted plan revision is carried out, and their store.
//
// Documents. Every document is written as compact JSON with its members in
// declaration order and every absent optional member written as null; those
// bytes are what the store keeps and hashes, so one writer serves every
// caller. The readers are the shared strict reader: members in any order,
// unknown or repeated members refused, the array form in declaration order
// and an enumeration given as a one-member object whose value is null also
// accepted. Reading does not validate; `validate()` is a pure function of the
// document (no store, clock or file system).
//
// Store. All documents live in the custodian namespace "workspace" under
// keys built from the scoped identity (SHA-256 over the four identity parts,
// each framed by its length). Revisions start at 0. A step with effects
// outside the store first writes a pending intent of its kind and settles it
// "applied" or "failed" afterwards, so an interrupted step stays visible.
// Every store operation expects the caller to hold the broker state mutex
// (with the custodian's in-use mark); nothing here locks on its own.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error_code.hpp"
#include "base/expected.hpp"
#include "base/json.hpp"
#include "broker/state/custodian.hpp"

namespace broker::worktree_catalog {
struct PlanWorktreePhysical;
}

namespace broker::plan_worktree {

// ---------------------------------------------------------------------------
// Errors.

struct PlanWorktreeErrorCodes {
  enum Value : std::uint8_t {
    Invalid,
    NotBound,
    RecordCorrupt,
    Conflict,
    IntentPending,
    LegacyUnclassified,
    NotReady,
    LiveSettlementRequired,
    CaptureUnavailable,
    RandomnessUnavailable,
    CustodyUnavailable,
  };
};
class PlanWorktreeError : public base::ErrorCode<PlanWorktreeError, PlanWorktreeErrorCodes> {
 public:
  using ErrorCode::ErrorCode;
  constexpr PlanWorktreeError() noexcept : ErrorCode(CustodyUnavailable) {}

  // "plan_worktree_invalid", ...
  std::string_view code() const noexcept;
};

template <class T>
using Result = base::Expected<T, PlanWorktreeError>;

// ---------------------------------------------------------------------------
// Enumerations (their numeric values are their declaration order).

enum class PlanWorktreeLifecycle : std::uint8_t { bound, creating, ready, integrating, archived, failed };
constexpr auto json_enum(base::json::Tag<PlanWorktreeLifecycle>) {
  using L = PlanWorktreeLifecycle;
  return base::json::enumeration<L>("PlanWorktreeLifecycle")
      .value(L::bound, "bound")
      .value(L::creating, "creating")
      .value(L::ready, "ready")
      .value(L::integrating, "integrating")
      .value(L::archived, "archived")
      .value(L::failed, "failed");
}
base::Expected<PlanWorktreeLifecycle, std::string> json_read(base::json::Tag<PlanWorktreeLifecycle>,
                                                             const nlohmann::json& j);

// The order here is also the order in which pending intents are looked for.
enum class PlanWorktreeIntentKind : std::uint8_t {
  create_physical,
  materialize_accepted_source,
  refresh_accepted_source,
  integrate,
  archive,
  remove_physical,
};
inline constexpr PlanWorktreeIntentKind kIntentKinds[] = {
    PlanWorktreeIntentKind::create_physical,
    PlanWorktreeIntentKind::materialize_accepted_source,
    PlanWorktreeIntentKind::refresh_accepted_source,
    PlanWorktreeIntentKind::integrate,
    PlanWorktreeIntentKind::archive,
    PlanWorktreeIntentKind::remove_physical,
};
constexpr auto json_enum(base::json::Tag<PlanWorktreeIntentKind>) {
  using K = PlanWorktreeIntentKind;
  return base::json::enumeration<K>("PlanWorktreeIntentKind")
      .value(K::create_physical, "create_physical")
      .value(K::materialize_accepted_source, "materialize_accepted_source")
      .value(K::refresh_accepted_source, "refresh_accepted_source")
      .value(K::integrate, "integrate")
      .value(K::archive, "archive")
      .value(K::remove_physical, "remove_physical");
}
base::Expected<PlanWorktreeIntentKind, std::string> json_read(base::json::Tag<PlanWorktreeIntentKind>,
                                                              const nlohmann::json& j);

enum class PlanWorktreeIntentState : std::uint8_t { pending, applied, failed };
constexpr auto json_enum(base::json::Tag<PlanWorktreeIntentState>) {
  using S = PlanWorktreeIntentState;
  return base::json::enumeration<S>("PlanWorktreeIntentState")
      .value(S::pending, "pending")
      .value(S::applied, "applied")
      .value(S::failed, "failed");
}
base::Expected<PlanWorktreeIntentState, std::string> json_read(base::json::Tag<PlanWorktreeIntentState>,
                                                               const nlohmann::json& j);

// The names as written ("ready", "create_physical", "pending", ...); an intent
// kind's name is also the last part of its store key.
std::string_view lifecycle_name(PlanWorktreeLifecycle value) noexcept;
std::string_view intent_kind_name(PlanWorktreeIntentKind value) noexcept;
std::string_view intent_state_name(PlanWorktreeIntentState value) noexcept;

// ---------------------------------------------------------------------------
// Documents.

inline constexpr std::string_view kRecordContract = "zorva-plan-worktree.v1";
inline constexpr std::string_view kAcceptedSourceContract = "zorva-plan-worktree-accepted-source.v1";
inline constexpr std::string_view kPublicationContract = "zorva-plan-worktree-publication.v1";
inline constexpr std::string_view kIntentContract = "zorva-plan-worktree-intent.v1";
inline constexpr std::string_view kPlanWorktreeIdPrefix = "pwt_";
// The longest failure reason an intent keeps.
inline constexpr std::size_t kMaxIntentReasonBytes = 64;

// The accepted plan revision a worktree carries and the repository state it
// was accepted against.
struct AcceptedSourceRefV1 {
  std::string contractVersion{kAcceptedSourceContract};
  std::string acceptedRevisionId;
  std::string planWorkspaceId;
  std::string snapshotReference;
  std::string baselineCommit;
  std::string baselineTree;
  std::optional<std::string> capturedInputDigest;
  std::uint32_t capturedInputFileCount = 0;
  std::uint64_t capturedInputByteCount = 0;
  std::optional<std::string> predecessorAcceptedRevisionId;
  std::string acceptedAt;

  Result<void> validate() const;
  bool operator==(const AcceptedSourceRefV1&) const = default;
};
constexpr auto json_record(base::json::Tag<AcceptedSourceRefV1>) {
  using A = AcceptedSourceRefV1;
  return base::json::record<A>("AcceptedSourceRefV1")
      .field("contractVersion", &A::contractVersion)
      .field("acceptedRevisionId", &A::acceptedRevisionId)
      .field("planWorkspaceId", &A::planWorkspaceId)
      .field("snapshotReference", &A::snapshotReference)
      .field("baselineCommit", &A::baselineCommit)
      .field("baselineTree", &A::baselineTree)
      .field("capturedInputDigest", &A::capturedInputDigest)
      .field("capturedInputFileCount", &A::capturedInputFileCount)
      .field("capturedInputByteCount", &A::capturedInputByteCount)
      .field("predecessorAcceptedRevisionId", &A::predecessorAcceptedRevisionId)
      .field("acceptedAt", &A::acceptedAt);
}

// The repository snapshot and world model published for a worktree.
struct SourcePublicationV1 {
  std::string contractVersion{kPublicationContract};
  std::string repositorySnapshotId;
  std::string repositoryWorldModelId;
  std::string publishedAt;

  Result<void> validate() const;
  bool operator==(const SourcePublicationV1&) const = default;
};
constexpr auto json_record(base::json::Tag<SourcePublicationV1>) {
  using P = SourcePublicationV1;
  return base::json::record<P>("SourcePublicationV1")
      .field("contractVersion", &P::contractVersion)
      .field("repositorySnapshotId", &P::repositorySnapshotId)
      .field("repositoryWorldModelId", &P::repositoryWorldModelId)
      .field("publishedAt", &P::publishedAt);
}

// Where the worktree is on disk; every member may be absent (a folder path
// that is not UTF-8 is recorded as absent).
struct PlanWorktreePhysicalV1 {
  std::optional<std::string> worktreePath;
  std::optional<std::string> branch;
  std::optional<std::string> baseRef;
  std::optional<std::string> catalogWorkspaceId;
  std::optional<std::string> repositoryRoot;

  bool operator==(const PlanWorktreePhysicalV1&) const = default;
};
constexpr auto json_record(base::json::Tag<PlanWorktreePhysicalV1>) {
  using P = PlanWorktreePhysicalV1;
  return base::json::record<P>("PlanWorktreePhysicalV1")
      .field("worktreePath", &P::worktreePath)
      .field("branch", &P::branch)
      .field("baseRef", &P::baseRef)
      .field("catalogWorkspaceId", &P::catalogWorkspaceId)
      .field("repositoryRoot", &P::repositoryRoot);
}

// One plan worktree: one per account, device, repository handle and plan.
struct PlanWorktreeRecordV1 {
  std::string contractVersion{kRecordContract};
  std::string planWorktreeId;
  std::string accountRef;
  std::string deviceRef;
  std::string repositoryHandleId;
  std::string planId;
  std::string label;
  PlanWorktreeLifecycle lifecycle = PlanWorktreeLifecycle::creating;
  AcceptedSourceRefV1 acceptedSource;
  // Earlier accepted sources, oldest first.
  std::vector<AcceptedSourceRefV1> retainedAcceptedSources;
  PlanWorktreePhysicalV1 physical;
  std::optional<SourcePublicationV1> sourcePublication;
  std::string createdAt;
  std::string updatedAt;

  // Includes the ready rule: a "ready" record has a publication naming the
  // accepted source's snapshot, and a worktree path and repository root.
  Result<void> validate() const;
  bool operator==(const PlanWorktreeRecordV1&) const = default;
};
constexpr auto json_record(base::json::Tag<PlanWorktreeRecordV1>) {
  using R = PlanWorktreeRecordV1;
  return base::json::record<R>("PlanWorktreeRecordV1")
      .field("contractVersion", &R::contractVersion)
      .field("planWorktreeId", &R::planWorktreeId)
      .field("accountRef", &R::accountRef)
      .field("deviceRef", &R::deviceRef)
      .field("repositoryHandleId", &R::repositoryHandleId)
      .field("planId", &R::planId)
      .field("label", &R::label)
      .field("lifecycle", &R::lifecycle)
      .field("acceptedSource", &R::acceptedSource)
      .field("retainedAcceptedSources", &R::retainedAcceptedSources)
      .field("physical", &R::physical)
      .field("sourcePublication", &R::sourcePublication)
      .field("createdAt", &R::createdAt)
      .field("updatedAt", &R::updatedAt);
}

// The declared record, except that a missing `retainedAcceptedSources` reads
// as an empty list (null is still refused).
base::Expected<PlanWorktreeRecordV1, std::string> json_read(base::json::Tag<PlanWorktreeRecordV1>,
                                                            const nlohmann::json& j);

// The write-ahead intent of one step with effects outside the store.
struct PlanWorktreeIntentV1 {
  std::string contractVersion{kIntentContract};
  std::string planWorktreeId;
  PlanWorktreeIntentKind kind = PlanWorktreeIntentKind::create_physical;
  PlanWorktreeIntentState state = PlanWorktreeIntentState::pending;
  std::optional<std::string> reason;
  std::string createdAt;
  std::string updatedAt;

  Result<void> validate() const;
  bool operator==(const PlanWorktreeIntentV1&) const = default;
};
constexpr auto json_record(base::json::Tag<PlanWorktreeIntentV1>) {
  using I = PlanWorktreeIntentV1;
  return base::json::record<I>("PlanWorktreeIntentV1")
      .field("contractVersion", &I::contractVersion)
      .field("planWorktreeId", &I::planWorktreeId)
      .field("kind", &I::kind)
      .field("state", &I::state)
      .field("reason", &I::reason)
      .field("createdAt", &I::createdAt)
      .field("updatedAt", &I::updatedAt);
}

// The one writer of each document: the bytes that are stored and hashed.
std::string write_document(const PlanWorktreeRecordV1& record);
std::string write_document(const PlanWorktreeIntentV1& intent);
std::string write_document(const AcceptedSourceRefV1& source);
std::string write_document(const SourcePublicationV1& publication);
std::string write_document(const PlanWorktreePhysicalV1& physical);

// The readers (the shared strict reader; no validation).
base::Expected<PlanWorktreeRecordV1, std::string> read_record_document(std::string_view json);
base::Expected<PlanWorktreeIntentV1, std::string> read_intent_document(std::string_view json);

// Value forms.
// 1 to 128 bytes of ASCII letters, digits, "-", ".", ":", "_".
bool is_identifier_text(std::string_view text) noexcept;
// 1 to 40 bytes ending in "Z" (not parsed).
bool is_time_text(std::string_view text) noexcept;
// "pwt_" and 32 lowercase hexadecimal digits.
bool is_plan_worktree_id(std::string_view text) noexcept;
// 40 lowercase hexadecimal digits.
bool is_git_object_name(std::string_view text) noexcept;
// "sha256:" and 64 lowercase hexadecimal digits.
bool valid_sha256(std::string_view text) noexcept;

// A failure reason an intent can keep: cut to at most 64 bytes without
// splitting a character; none for the empty text. A failed step therefore
// always settles its intents, whatever reason it met.
std::optional<std::string> intent_reason(std::string_view reason);

// ---------------------------------------------------------------------------
// Keys and store framing.

inline constexpr std::string_view kWorkspaceNamespace = "workspace";
inline constexpr std::string_view kRecordKeyPrefix = "plan-worktree:v1:";
inline constexpr std::string_view kIntentKeyPrefix = "plan-worktree-intent:v1:";
inline constexpr std::string_view kPredecessorKeyPrefix = "plan-worktree-predecessor:v1:";
inline constexpr std::string_view kLegacyKeyPrefix = "plan-worktree-legacy:v1:";
// list_records never returns more than this many records.
inline constexpr std::size_t kMaxListedRecords = 64;

// The four parts that name a record, in key order.
struct PlanWorktreeScope {
  std::string_view accountRef;
  std::string_view deviceRef;
  std::string_view repositoryHandleId;
  std::string_view planId;

  static PlanWorktreeScope of(const PlanWorktreeRecordV1& record) noexcept {
    return {record.accountRef, record.deviceRef, record.repositoryHandleId, record.planId};
  }
};

// SHA-256 (64 lowercase hexadecimal digits) over the four texts, each
// preceded by its length as an 8-byte big-endian number; no domain text.
std::string scoped_identity(std::string_view account_ref, std::string_view device_ref,
                            std::string_view repository_handle_id, std::string_view plan_id);
std::string scoped_identity(const PlanWorktreeScope& scope);

std::string record_key(const PlanWorktreeScope& scope);
std::string intent_key(const PlanWorktreeScope& scope, PlanWorktreeIntentKind kind);
std::string predecessor_key(const PlanWorktreeScope& scope, std::string_view plan_worktree_id);

// "sha256:" and the lowercase hexadecimal SHA-256 of the bytes.
std::string fingerprint(std::string_view bytes);

// The store record of a document: its compact JSON in base64, the JSON's
// fingerprint as content hash, `updated_at` and `revision`.
// "plan_worktree_invalid" when the document has no faithful JSON form.
Result<custodian::EncryptedStoreRecord> record_for_payload(std::string_view key, std::uint64_t revision,
                                                           std::string_view updated_at,
                                                           const PlanWorktreeRecordV1& record);
Result<custodian::EncryptedStoreRecord> record_for_payload(std::string_view key, std::uint64_t revision,
                                                           std::string_view updated_at,
                                                           const PlanWorktreeIntentV1& intent);

// The record in a stored `ciphertextBase64` text (not validated);
// "plan_worktree_record_corrupt" when it is not strict base64 of a record.
Result<PlanWorktreeRecordV1> decode_payload(std::string_view ciphertext_base64);

// ---------------------------------------------------------------------------
// Store operations (caller holds the broker state mutex).

using Custodian = custodian::EncryptedStateCustodian;

// The validated record of the scope, none when nothing is stored. A stored
// record whose own identity does not give back its key is
// "plan_worktree_record_corrupt".
Result<std::optional<PlanWorktreeRecordV1>> load_record(Custodian& custodian, const PlanWorktreeScope& scope);
// Validates, then writes under the record's key (revision 0, then +1).
Result<void> store_record(Custodian& custodian, const PlanWorktreeRecordV1& record);
// The records of one account and device, in key order; a limit of 0, more
// matching records than min(limit, 64), or any unreadable, invalid or
// misplaced record in the namespace fails the whole listing.
Result<std::vector<PlanWorktreeRecordV1>> list_records(Custodian& custodian, std::string_view account_ref,
                                                       std::string_view device_ref, std::size_t limit);

// The records earlier listings read, decoded and found sound, each by its
// key with the content hash of the stored record it came from. Kept beside
// the custodian by its owner and used under the same serialisation.
class ListedRecords {
 public:
  ListedRecords() = default;

 private:
  friend Result<std::vector<PlanWorktreeRecordV1>> list_records(Custodian&, std::string_view, std::string_view,
                                                                std::size_t, ListedRecords&);
  struct Entry {
    std::string content_hash;
    PlanWorktreeRecordV1 record;
  };
  std::map<std::string, Entry, std::less<>> entries_;
};

// The same listing, with the same answer. A record the custodian knows
// without a read to be stored now with the content hash it had when `seen`
// kept it is taken from there rather than read and decoded again; every
// other record is read, and kept in `seen` once found sound. Keys no longer
// listed leave `seen`.
Result<std::vector<PlanWorktreeRecordV1>> list_records(Custodian& custodian, std::string_view account_ref,
                                                       std::string_view device_ref, std::size_t limit,
                                                       ListedRecords& seen);

Result<std::optional<PlanWorktreeIntentV1>> load_intent(Custodian& custodian, const PlanWorktreeScope& scope,
                                                        PlanWorktreeIntentKind kind);
// A new pending intent; "plan_worktree_intent_pending" while one of the same
// kind is pending (a settled one is replaced).
Result<PlanWorktreeIntentV1> begin_intent(Custodian& custodian, const PlanWorktreeScope& scope,
                                          std::string_view plan_worktree_id, PlanWorktreeIntentKind kind,
                                          std::string_view now);
// Sets the state and reason (none removes it) of the stored intent of the
// kind; "plan_worktree_invalid" when none is stored.
Result<PlanWorktreeIntentV1> settle_intent(Custodian& custodian, const PlanWorktreeScope& scope,
                                           PlanWorktreeIntentKind kind, PlanWorktreeIntentState state,
                                           std::optional<std::string_view> reason, std::string_view now);
// The one pending intent of the record (kinds in declaration order, `leave_out`
// skipped), none, or "plan_worktree_conflict" for two.
Result<std::optional<PlanWorktreeIntentV1>> pending_intent(Custodian& custodian, const PlanWorktreeRecordV1& record,
                                                           std::optional<PlanWorktreeIntentKind> leave_out = {});
// Keeps a copy of a superseded record; storing the same copy again writes
// nothing, a different one is "plan_worktree_conflict".
Result<void> store_predecessor_record(Custodian& custodian, const PlanWorktreeRecordV1& record);
// "pwt_" and 32 lowercase hexadecimal digits of 16 random bytes.
Result<std::string> mint_plan_worktree_id();
// The pending "remove_physical" intent of the record: the stored one when it
// is still pending (the removal resumes), else a new one.
Result<PlanWorktreeIntentV1> resume_or_begin_removal_intent(Custodian& custodian, const PlanWorktreeRecordV1& record,
                                                            std::string_view now);
// Records the publication and makes the record "ready" (in memory; the
// caller stores it). Unchanged on failure.
Result<void> mark_ready(PlanWorktreeRecordV1& record, const SourcePublicationV1& publication, std::string_view now);

// Moves the record on to a newer accepted source on the same worktree: the
// current source joins `retainedAcceptedSources`, the publication goes, the
// record is "creating" again. The same revision must come with exactly the
// same source (success without change), else "plan_worktree_conflict".
// Unchanged on any failure.
Result<void> apply_refresh_accepted_source(PlanWorktreeRecordV1& record, const AcceptedSourceRefV1& source,
                                           std::string_view now);

// ---------------------------------------------------------------------------
// Outcome steps of an admission's worktree work. Each loads the record of
// `scope` again (the broker lock was released while the worktree was made)
// and fails with a reason text: a PlanWorktreeError's, or a literal one.

inline constexpr std::string_view kAcceptedSourceUnavailable = "plan_worktree_accepted_source_unavailable";

// The accepted revision the admission works on.
struct AdmittedRevision {
  std::string_view acceptedRevisionId;
  std::string_view planWorkspaceId;
};

// What the sidecar host reports of a captured source it materialised.
struct CapturedInputs {
  std::string digest;
  std::uint64_t byteCount = 0;
  std::uint32_t fileCount = 0;
};

// The physical part of a created worktree; a path that is not UTF-8 is
// absent.
PlanWorktreePhysicalV1 physical_from(const worktree_catalog::PlanWorktreePhysical& created);

// Records where the created worktree is ("creating" stays), settles
// "create_physical" applied and begins "materialize_accepted_source".
// "plan_worktree_not_bound" without a record, "plan_worktree_conflict" when
// another accepted revision replaced it meanwhile.
base::Expected<void, std::string> record_physical(Custodian& custodian, const PlanWorktreeScope& scope,
                                                  const AdmittedRevision& admitted,
                                                  const PlanWorktreePhysicalV1& physical, std::string_view now);

// Publishes the materialised source: the captured inputs must be exactly
// the accepted source's (none for a knowledge source), else
// "plan_worktree_accepted_source_unavailable" with nothing written; then
// the record becomes "ready" and "materialize_accepted_source" is applied.
base::Expected<void, std::string> finish_publication(Custodian& custodian, const PlanWorktreeScope& scope,
                                                     const AdmittedRevision& admitted,
                                                     std::string_view repository_snapshot_id,
                                                     std::string_view repository_world_model_id,
                                                     const std::optional<CapturedInputs>& captured,
                                                     std::string_view now);

// Records a failed step, best effort once the record is read: a record that
// is not "ready" becomes "failed", and pending "create_physical" and
// "materialize_accepted_source" intents are settled "failed" with the reason
// cut to 64 bytes on a character boundary (without a reason when it is
// empty), so they never stay pending. Fails only when the record cannot be
// loaded; no record is success with nothing written.
Result<void> fail_steps(Custodian& custodian, const PlanWorktreeScope& scope, std::string_view reason,
                        std::string_view now);

// ---------------------------------------------------------------------------
// Status, preflight and actions: what the page is shown of a plan worktree
// and the replies of the commands that act on it.

// Whether the plan's last local-execution lane is settled, so that the
// worktree may be archived or removed.
enum class PlanWorktreeSettlement : std::uint8_t { settled, live_settlement_required, settlement_unknown };
// The reason text of an unsettled settlement; none for settled.
std::optional<std::string_view> settlement_reason(PlanWorktreeSettlement settlement) noexcept;

struct PlanWorktreeChangeCountsV1 {
  std::uint32_t modified = 0;
  std::uint32_t added = 0;
  std::uint32_t deleted = 0;
  std::uint32_t untracked = 0;
  bool any() const noexcept { return modified != 0 || added != 0 || deleted != 0 || untracked != 0; }
  bool operator==(const PlanWorktreeChangeCountsV1&) const = default;
};
constexpr auto json_record(base::json::Tag<PlanWorktreeChangeCountsV1>) {
  using C = PlanWorktreeChangeCountsV1;
  return base::json::record<C>("PlanWorktreeChangeCountsV1")
      .field("modified", &C::modified)
      .field("added", &C::added)
      .field("deleted", &C::deleted)
      .field("untracked", &C::untracked);
}

struct PlanWorktreeActionV1 {
  bool available = false;
  std::optional<std::string> reason;  // none exactly when available
  bool operator==(const PlanWorktreeActionV1&) const = default;
};
constexpr auto json_record(base::json::Tag<PlanWorktreeActionV1>) {
  using A = PlanWorktreeActionV1;
  return base::json::record<A>("PlanWorktreeActionV1").field("available", &A::available).field("reason", &A::reason);
}

struct PlanWorktreeActionsV1 {
  PlanWorktreeActionV1 openFolder;
  PlanWorktreeActionV1 integrate;
  PlanWorktreeActionV1 archive;
  PlanWorktreeActionV1 remove;
  bool operator==(const PlanWorktreeActionsV1&) const = default;
};
constexpr auto json_record(base::json::Tag<PlanWorktreeActionsV1>) {
  using A = PlanWorktreeActionsV1;
  return base::json::record<A>("PlanWorktreeActionsV1")
      .field("openFolder", &A::openFolder)
      .field("integrate", &A::integrate)
      .field("archive", &A::archive)
      .field("remove", &A::remove);
}

struct PlanWorktreeStatusV1 {
  std::uint32_t schemaVersion = 1;
  std::string planId;
  std::string planWorktreeId;
  std::string label;
  std::optional<std::string> branch;
  std::optional<std::string> baseRef;
  PlanWorktreeLifecycle state = PlanWorktreeLifecycle::creating;
  std::optional<PlanWorktreeChangeCountsV1> changeCounts;
  PlanWorktreeActionsV1 actions;
  std::optional<std::string> safeMessage;
  bool operator==(const PlanWorktreeStatusV1&) const = default;
};
constexpr auto json_record(base::json::Tag<PlanWorktreeStatusV1>) {
  using S = PlanWorktreeStatusV1;
  return base::json::record<S>("PlanWorktreeStatusV1")
      .field("schemaVersion", &S::schemaVersion)
      .field("planId", &S::planId)
      .field("planWorktreeId", &S::planWorktreeId)
      .field("label", &S::label)
      .field("branch", &S::branch)
      .field("baseRef", &S::baseRef)
      .field("state", &S::state)
      .field("changeCounts", &S::changeCounts)
      .field("actions", &S::actions)
      .field("safeMessage", &S::safeMessage);
}

enum class PlanWorktreeActionStatus : std::uint8_t { applied, refused, unavailable };
constexpr auto json_enum(base::json::Tag<PlanWorktreeActionStatus>) {
  using S = PlanWorktreeActionStatus;
  return base::json::enumeration<S>("PlanWorktreeActionStatus")
      .value(S::applied, "applied")
      .value(S::refused, "refused")
      .value(S::unavailable, "unavailable");
}

struct PlanWorktreeActionResultV1 {
  std::uint32_t schemaVersion = 1;
  PlanWorktreeActionStatus status = PlanWorktreeActionStatus::applied;
  std::optional<std::string> reason;
  std::optional<PlanWorktreeStatusV1> worktree;
  bool operator==(const PlanWorktreeActionResultV1&) const = default;
};
constexpr auto json_record(base::json::Tag<PlanWorktreeActionResultV1>) {
  using R = PlanWorktreeActionResultV1;
  return base::json::record<R>("PlanWorktreeActionResultV1")
      .field("schemaVersion", &R::schemaVersion)
      .field("status", &R::status)
      .field("reason", &R::reason)
      .field("worktree", &R::worktree);
}

enum class PlanWorktreePreflightAction : std::uint8_t { integrate, remove };
constexpr auto json_enum(base::json::Tag<PlanWorktreePreflightAction>) {
  using A = PlanWorktreePreflightAction;
  return base::json::enumeration<A>("PlanWorktreePreflightAction")
      .value(A::integrate, "integrate")
      .value(A::remove, "remove");
}

struct PlanWorktreePreflightV1 {
  std::uint32_t schemaVersion = 1;
  std::string planWorktreeId;
  PlanWorktreePreflightAction action = PlanWorktreePreflightAction::integrate;
  bool available = false;
  std::optional<std::string> reason;
  std::optional<std::string> branch;
  std::optional<std::string> baseRef;
  std::optional<std::string> targetBranch;
  std::optional<std::string> sourceCommit;
  std::optional<std::string> targetHead;
  std::uint32_t ahead = 0;
  std::uint32_t behind = 0;
  std::optional<PlanWorktreeChangeCountsV1> changeCounts;
  std::optional<std::string> preflightDigest;
  bool operator==(const PlanWorktreePreflightV1&) const = default;
};
constexpr auto json_record(base::json::Tag<PlanWorktreePreflightV1>) {
  using P = PlanWorktreePreflightV1;
  return base::json::record<P>("PlanWorktreePreflightV1")
      .field("schemaVersion", &P::schemaVersion)
      .field("planWorktreeId", &P::planWorktreeId)
      .field("action", &P::action)
      .field("available", &P::available)
      .field("reason", &P::reason)
      .field("branch", &P::branch)
      .field("baseRef", &P::baseRef)
      .field("targetBranch", &P::targetBranch)
      .field("sourceCommit", &P::sourceCommit)
      .field("targetHead", &P::targetHead)
      .field("ahead", &P::ahead)
      .field("behind", &P::behind)
      .field("changeCounts", &P::changeCounts)
      .field("preflightDigest", &P::preflightDigest);
}

// The status of a record: lifecycle, branch and base reference as recorded,
// no counts, and the four actions decided from readiness, the pending intent
// and the settlement.
PlanWorktreeStatusV1 build_status(const PlanWorktreeRecordV1& record,
                                  const std::optional<PlanWorktreeIntentV1>& pending,
                                  PlanWorktreeSettlement settlement);

PlanWorktreeActionResultV1 action_result(PlanWorktreeActionStatus status, std::optional<std::string_view> reason,
                                         std::optional<PlanWorktreeStatusV1> worktree);

// The fingerprint of exactly the repository facts an integration or a
// removal rests on: "sha256:" and 64 lowercase hexadecimal digits over a
// fixed domain text, the framed texts, the two counts, the conflict byte and
// the optional change counts. None (nothing hashed) for a malformed plan
// worktree id, source commit or target head. A missing and an empty target
// (or head) hash alike. Pure.
std::optional<std::string> preflight_digest(std::string_view plan_worktree_id, PlanWorktreePreflightAction action,
                                            std::string_view source_commit,
                                            std::optional<std::string_view> target_branch,
                                            std::optional<std::string_view> target_head,
                                            const std::optional<PlanWorktreeChangeCountsV1>& counts,
                                            std::uint32_t ahead, std::uint32_t behind, bool conflict);

// Makes the record "archived" at `now` (an archived record stays as it is)
// and validates it.
Result<void> apply_archive(PlanWorktreeRecordV1& record, std::string_view now);

inline constexpr std::string_view kIntegrationInterrupted = "plan_worktree_integration_interrupted";

// For a plan worktree that no action has claimed (the broker's claims on
// plan worktrees at work outside its lock), a pending "integrate" or
// "archive" intent was left by a crash or a failed store write; the caller
// checks that first. Settles them: "integrate" failed with
// "plan_worktree_integration_interrupted" and the record back to "ready"
// (also a record left "integrating" after its intent was settled);
// "archive" finished (the record archived) and applied. `record` is
// updated to what is stored afterwards. Other kinds are left alone.
Result<void> settle_interrupted_steps(Custodian& custodian, PlanWorktreeRecordV1& record, std::string_view now);

}  // namespace broker::plan_worktree
