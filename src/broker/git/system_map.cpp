/*
 * Turns the accepted plan in a stored conversation record into evidence and runs one-shot hosts on
 * it. The evidence is first proven against the acceptance binding; binding the planning world
 * store may then add a folder to it, which changes the request sent, so that step belongs before a
 * run. The three host runs share one request format and one exchange: they return a map
 * projection, the plan's source snapshot, or the outcome of materialising that source at a
 * destination. A reply is tied to its request by contract and request id, and what a ready reply
 * brings is compared with the evidence before it is handed on. Failures are reduced to fixed
 * kinds, so a host's own reason text does not reach the caller.
 */
#include "broker/git/system_map.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "platform/process.hpp"

namespace broker::system_map {
namespace {

namespace fs = std::filesystem;
namespace cs = conversation_store;
using Kind = LocalSystemMapError::Kind;

base::Unexpected<LocalSystemMapError> fail(Kind kind) { return base::unexpected(LocalSystemMapError(kind)); }

constexpr std::string_view kStateContract = "zorva-product-conversation.v1";
constexpr std::string_view kPlanSourceContract = "zorva-local-plan-source-host.v1";
constexpr std::string_view kMaterializeContract = "zorva-local-plan-source-materialize-host.v1";
// These two reasons are compared exactly with the reply of a plan source host; any other reason
// becomes protocol_invalid.
constexpr std::string_view kSourceUnavailable = "local_plan_source_unavailable";
constexpr std::string_view kNeedsCapturedInputs = "local_plan_source_requires_captured_inputs";

// True for an empty text, so callers must check the length themselves.
bool lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool any_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
}

// A snapshot id as the planning world names its files: the prefix and 64
// hex digits of either case.
bool world_snapshot_id(std::string_view id) {
  constexpr std::string_view prefix = "repo_sha256_";
  // The prefix has 12 characters, so an id has exactly 76. Allowing only hex digits after it keeps
  // slashes and dots out, which matters because bind_planning_world_store builds a file name from
  // the id.
  return id.size() == prefix.size() + 64 && id.starts_with(prefix) && any_hex(id.substr(prefix.size()));
}

using base::json::member;

// The evidence's world.repositorySnapshotId when it is text.
const std::string* evidence_snapshot_id(const nlohmann::json& planning_evidence) {
  // The returned pointer refers into `planning_evidence` and holds only while that value is alive
  // and unchanged. Null stands for an absent member as well as for one that is not text.
  const auto* world = member(planning_evidence, "world");
  const auto* id = world ? member(*world, "repositorySnapshotId") : nullptr;
  return id && id->is_string() ? &id->get_ref<const std::string&>() : nullptr;
}

// Gives text that can go into JSON. A valid path comes back unchanged; otherwise each byte that
// starts no valid sequence is replaced, so the bytes 61 FF 62 become "a", the replacement
// character and "b".
std::string lossy(const fs::path& p) {
  const std::string& raw = p.native();
  if (base::valid_utf8(raw)) return raw;
  std::string out;
  std::size_t i = 0;
  while (i < raw.size()) {
    // Longest valid sequence starting here, else one replacement per byte.
    std::size_t taken = 0;
    // The loop does not stop at the first hit, so the longest valid window wins. A window may hold
    // several characters: "abcd" is taken in one step.
    for (std::size_t n = 1; n <= 4 && i + n <= raw.size(); ++n) {
      if (base::valid_utf8(std::string_view(raw).substr(i, n))) taken = n;
    }
    if (taken == 0) {
      // Only this one byte is replaced and skipped, so a valid character right behind it survives
      // and the loop always advances.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(raw, i, taken);
      i += taken;
    }
  }
  return out;
}

std::string json_text(std::string_view s) {
  // With the replace handler dump does not throw on invalid UTF-8; the false argument leaves
  // non-ASCII characters unescaped.
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Members come out sorted by name, because nlohmann::json keeps objects in an ordered map; the
// order of the text they were read from is lost.
std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// `failed` is kept apart from `missing` because bind_planning_world_store accepts a missing entry
// as a normal case but refuses one it could not inspect.
enum class Entry { missing, folder, file, other, failed };

Entry inspect(const fs::path& p) {
  struct stat st {};
  // lstat does not follow a link at the end of the path, so a symbolic link becomes `other` and
  // cannot pass for its target. Only ENOENT counts as missing; a permission error, for example, is
  // a failure.
  if (::lstat(p.c_str(), &st) != 0) return errno == ENOENT ? Entry::missing : Entry::failed;
  if (S_ISDIR(st.st_mode)) return Entry::folder;
  if (S_ISREG(st.st_mode)) return Entry::file;
  return Entry::other;
}

}  // namespace

std::string_view LocalSystemMapError::text() const noexcept {
  switch (kind_) {
    case Kind::evidence_invalid:
      return "local_system_map_evidence_invalid";
    case Kind::authority_mismatch:
      return "local_system_map_authority_mismatch";
    case Kind::host_unavailable:
      return "local_system_map_host_unavailable";
    case Kind::protocol_invalid:
      return "local_system_map_protocol_invalid";
    case Kind::unavailable:
      return "local_system_map_unavailable";
  }
  // Reached only for a value outside the enumerators, so that the function still returns a text.
  return "local_system_map_protocol_invalid";
}

// Stricter than the library's ==, which calls 1 and 1.0 equal: here an integer equals only an
// integer, at every depth, whether it is stored signed or unsigned. Member order in objects does
// not matter; element order in arrays does.
bool same_json_value(const nlohmann::json& a, const nlohmann::json& b) {
  using T = nlohmann::json::value_t;
  const auto integer = [](const nlohmann::json& j) {
    return j.type() == T::number_integer || j.type() == T::number_unsigned;
  };
  if (integer(a) || integer(b)) {
    if (!integer(a) || !integer(b)) return false;
    const bool a_negative = a.type() == T::number_integer && a.get<std::int64_t>() < 0;
    const bool b_negative = b.type() == T::number_integer && b.get<std::int64_t>() < 0;
    // Signs are compared before values because a negative number read as unsigned wraps: -1 would
    // become 18446744073709551615 and equal that number.
    if (a_negative != b_negative) return false;
    if (a_negative) return a.get<std::int64_t>() == b.get<std::int64_t>();
    return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case T::object: {
      const auto& x = a.get_ref<const nlohmann::json::object_t&>();
      const auto& y = b.get_ref<const nlohmann::json::object_t&>();
      // Keys are unique, so with equal sizes it is enough to find each member of `a` in `b`; no
      // second pass is needed.
      if (x.size() != y.size()) return false;
      for (const auto& [k, v] : x) {
        const auto it = y.find(k);
        if (it == y.end() || !same_json_value(v, it->second)) return false;
      }
      return true;
    }
    case T::array: {
      const auto& x = a.get_ref<const nlohmann::json::array_t&>();
      const auto& y = b.get_ref<const nlohmann::json::array_t&>();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!same_json_value(x[i], y[i])) return false;
      }
      return true;
    }
    default:
      // Types are equal and integers were settled above, so the library's comparison can no longer
      // mix number types here.
      return a == b;
  }
}

// Both conditions are needed. The answer decides which entry bind_planning_world_store looks for,
// and whether validate_plan_source_snapshot wants the accepted snapshot id or a different one.
bool knowledge_based(const nlohmann::json& planning_evidence) {
  const auto* version = member(planning_evidence, "schemaVersion");
  const auto* basis = member(planning_evidence, "basis");
  // The number 3 counts in either integer storage; 3.0 and the text "3" do not.
  const bool three = version && ((version->is_number_unsigned() && version->get<std::uint64_t>() == 3) ||
                                 (version->is_number_integer() && version->get<std::int64_t>() == 3));
  return three && basis && basis->is_string() && basis->get_ref<const std::string&>() == "knowledge";
}

Result<AcceptedLocalSystemMapEvidence> accepted_plan_evidence(const cs::ProductConversationPersistRequest& record,
                                                              const cs::ProductConversationAcceptanceBinding& binding) {
  // The record may be ahead of the binding, at cursor 9 for an acceptance at 7, but not behind it.
  // The fingerprints must be equal even when the cursor has moved on.
  if (record.conversation_ref != binding.conversation_ref ||
      record.repository_handle_id != binding.repository_handle_id || record.source_cursor < binding.source_cursor ||
      record.draft_fingerprint != binding.draft_fingerprint ||
      record.planning_evidence_fingerprint != binding.planning_evidence_fingerprint) {
    return fail(Kind::authority_mismatch);
  }
  // The bound is checked on the text first: the decoded size is known from it.
  if (record.state_ciphertext_base64.size() / 4 * 3 > kMaxStateBytes + 2) return fail(Kind::evidence_invalid);
  auto decoded = base::base64_decode(record.state_ciphertext_base64);
  if (!decoded) return fail(Kind::evidence_invalid);
  // The estimate above counts padding as data and so allows two bytes of slack; the exact size is
  // known only after decoding.
  if (decoded->size() > kMaxStateBytes) return fail(Kind::evidence_invalid);
  const std::string_view text(reinterpret_cast<const char*>(decoded->data()), decoded->size());
  auto state = base::json::read_text<StoredConversationState>(text);
  if (!state) return fail(Kind::evidence_invalid);
  if (!state->acceptanceBinding) return fail(Kind::evidence_invalid);

  // The state must agree with the record that carried it, so here the cursors must be equal,
  // unlike the looser test against the binding. A revision or update time of zero is refused.
  if (state->contractVersion != kStateContract || state->conversationRef != record.conversation_ref ||
      state->repositoryHandleId != record.repository_handle_id || state->cursor != record.source_cursor ||
      state->revision == 0 || state->settledTurns.size() > kMaxSettledTurns || state->updatedAt == 0) {
    return fail(Kind::authority_mismatch);
  }
  const auto& accepted = *state->acceptanceBinding;
  // The acceptance inside the state must repeat the binding field by field. Its source cursor is
  // compared with the binding's and not with the record's, which may be later.
  if (accepted.acceptedRevisionId != binding.accepted_revision_id ||
      accepted.planWorkspaceId != binding.plan_workspace_id ||
      accepted.directConversationId != binding.direct_conversation_id ||
      accepted.continuity.deviceConversationRef != binding.conversation_ref ||
      accepted.continuity.sourceCursor != binding.source_cursor ||
      accepted.acceptanceEvidenceFingerprint != binding.acceptance_evidence_fingerprint ||
      !(accepted.placement == binding.placement) || accepted.acceptedAt == 0) {
    return fail(Kind::authority_mismatch);
  }
  const StoredDraftAttachment* chosen = nullptr;
  for (const auto& attachment : state->draftAttachments) {
    // Cursor and fingerprint must both match: for an acceptance at cursor 7, an attachment at 9 is
    // passed over even if its draft fingerprint is the same.
    if (attachment.sourceCursor != binding.source_cursor || attachment.draftFingerprint != record.draft_fingerprint) {
      continue;
    }
    if (chosen) return fail(Kind::evidence_invalid);  // two candidates: none is proven
    chosen = &attachment;
  }
  // The evidence attached to the draft must equal the evidence stored with the acceptance, by
  // value and not by text, so spacing and member order cannot cause a mismatch.
  if (!chosen || chosen->attachmentId.empty() || chosen->createdAt == 0 ||
      !same_json_value(chosen->planningEvidence, accepted.planningEvidence)) {
    return fail(Kind::evidence_invalid);
  }
  // The world storage root starts out empty; bind_planning_world_store sets it when the planning
  // world holds the expected entry.
  return AcceptedLocalSystemMapEvidence{record.draft_fingerprint, record.planning_evidence_fingerprint, std::nullopt,
                                        chosen->draft, chosen->planningEvidence};
}

fs::path planning_world_folder(const fs::path& vault_folder, const fs::path& canonical_repository) {
  // The last component is a hash of the path's bytes, so another spelling of the same folder leads
  // elsewhere. Pass the canonical path.
  return vault_folder / "host-local-control" / "planning-world" / base::sha256_hex(canonical_repository.native());
}

Result<void> bind_planning_world_store(const fs::path& vault_folder, const fs::path& canonical_repository,
                                       AcceptedLocalSystemMapEvidence& evidence) {
  const fs::path world = planning_world_folder(vault_folder, canonical_repository);
  fs::path entry;
  Entry wanted = Entry::folder;
  if (knowledge_based(evidence.planning_evidence)) {
    entry = world / "knowledge-bindings";
  } else {
    const auto* id = evidence_snapshot_id(evidence.planning_evidence);
    // The form is checked before the id becomes part of a path.
    if (!id || !world_snapshot_id(*id)) return fail(Kind::evidence_invalid);
    entry = world / "snapshots" / (*id + ".json");
    wanted = Entry::file;
  }
  const Entry found = inspect(entry);
  // Success with nothing bound: the evidence stays as it was, and the host request then leaves
  // worldStorageRoot out. Callers cannot read success as proof that a store exists.
  if (found == Entry::missing) return {};
  // An entry of the wrong type, or one that could not be inspected, is an error and is not treated
  // as missing.
  if (found != wanted) return fail(Kind::evidence_invalid);
  // The world folder is recorded, not the entry inspected below it.
  evidence.world_storage_root = lossy(world);
  return {};
}

// ---------------------------------------------------------------------------

std::string request_id(const LocalSystemMapAuthority& authority) {
  std::string framed;
  // Only these four texts make up the id. It does not change with the draft, the evidence,
  // acceptedAt or the contract, so replies need their contract checked as well.
  for (const std::string* text : {&authority.accountId, &authority.repositoryHandleId, &authority.planWorkspaceId,
                                  &authority.acceptedRevisionId}) {
    const std::uint64_t n = text->size();
    // Writes the length as eight bytes, highest first: "ab" gives seven zero bytes, then 02, then
    // the two letters. A character moved from one text to the next therefore changes the hash.
    for (int shift = 56; shift >= 0; shift -= 8) framed.push_back(static_cast<char>((n >> shift) & 0xFF));
    framed += *text;
  }
  return "local-map-" + base::sha256_hex(framed).substr(0, 32);
}

std::string host_request_line(std::string_view contract, const fs::path& repository,
                              const LocalSystemMapAuthority& authority, const AcceptedLocalSystemMapEvidence& evidence,
                              const std::optional<fs::path>& destination) {
  // The line is put together by hand, which fixes the member order; the two optional members are
  // left out when absent, not written as null.
  std::string line = "{\"contractVersion\":" + json_text(contract);
  // `value_json` is inserted as it stands, so it must be finished JSON; names are not escaped and
  // must be plain literals.
  const auto add = [&line](std::string_view name, const std::string& value_json) {
    line += ",\"";
    line += name;
    line += "\":";
    line += value_json;
  };
  add("requestId", json_text(request_id(authority)));
  add("repositoryPath", json_text(lossy(repository)));
  if (evidence.world_storage_root) add("worldStorageRoot", json_text(*evidence.world_storage_root));
  if (destination) add("destinationRepositoryPath", json_text(lossy(*destination)));
  add("accountId", json_text(authority.accountId));
  add("repositoryHandleId", json_text(authority.repositoryHandleId));
  add("planWorkspaceId", json_text(authority.planWorkspaceId));
  add("acceptedRevisionId", json_text(authority.acceptedRevisionId));
  add("acceptedAt", json_text(authority.acceptedAt));
  add("draft", compact(evidence.draft));
  add("draftFingerprint", json_text(evidence.draft_fingerprint));
  add("planningEvidence", compact(evidence.planning_evidence));
  add("planningEvidenceFingerprint", json_text(evidence.planning_evidence_fingerprint));
  line += "}";
  return line;
}

Result<std::string> host_exchange(const fs::path& host, std::string_view flag, const std::string& request,
                                  std::chrono::milliseconds deadline) {
  // Checked before the exchange, so an oversized request starts no host.
  if (request.size() > kMaxRequestBytes) return fail(Kind::protocol_invalid);
  auto line = one_shot_host::exchange(host.native(), flag, platform::process::current_environment(), request,
                                      kMaxReplyBytes, deadline);
  if (!line) {
    // Too large a reply counts as a broken protocol, any other failed exchange as an unavailable
    // host.
    return fail(line.error() == one_shot_host::OneShotReadError::TooLarge ? Kind::protocol_invalid
                                                                          : Kind::host_unavailable);
  }
  return std::move(*line);
}

Result<std::string> run_local_system_map_host(const fs::path& host, const fs::path& repository,
                                              const LocalSystemMapAuthority& authority,
                                              const AcceptedLocalSystemMapEvidence& evidence,
                                              std::chrono::milliseconds deadline) {
  const std::string request = host_request_line(kSystemMapHostContract, repository, authority, evidence);
  auto line = host_exchange(host, kSystemMapFlag, request, deadline);
  if (!line) return base::unexpected(line.error());
  auto reply = base::json::read_text<HostResponse>(*line);
  if (!reply) return fail(Kind::protocol_invalid);
  if (reply->contractVersion != kSystemMapHostContract || reply->requestId != request_id(authority)) {
    return fail(Kind::protocol_invalid);
  }
  // Only this exact reason is taken as a plain "unavailable"; with another one the reply falls
  // through to the next test and becomes protocol_invalid.
  if (reply->status == "unavailable" && !reply->projectionJson && reply->reason == "local_system_map_unavailable") {
    return fail(Kind::unavailable);
  }
  if (reply->status != "ready" || reply->reason || !reply->projectionJson) return fail(Kind::protocol_invalid);

  const std::string& projection = *reply->projectionJson;
  auto parsed = base::json::parse(projection);
  if (!parsed) return fail(Kind::protocol_invalid);
  // The parsed value is kept beside the typed envelope because the path search below needs every
  // decoded string, not just the selection.
  auto envelope = base::json::read<ProjectionEnvelope>(*parsed);
  if (!envelope) return fail(Kind::protocol_invalid);
  const ProjectionSelection& selection = envelope->selection;
  const std::string path = lossy(repository);
  // The workspace binding must be the plan's workspace, not the repository handle. companyId must
  // hold no value, while execution may be absent or null. The path is searched in the raw text and
  // in the decoded value, since escapes can hide it from the first search.
  if (selection.accountId != authority.accountId || selection.companyId ||
      selection.repositoryId != authority.repositoryHandleId ||
      selection.workspaceBindingId != authority.planWorkspaceId ||
      (selection.execution && !selection.execution->is_null()) || projection.find(path) != std::string::npos ||
      one_shot_host::mentions(*parsed, path)) {
    return fail(Kind::authority_mismatch);
  }
  const auto* world = member(evidence.planning_evidence, "world");
  const auto* model = world ? member(*world, "repositoryWorldModelId") : nullptr;
  // Without a model id in the evidence there is nothing to compare the reply with, so this is
  // reported as bad evidence and not as a mismatch.
  if (!model || !model->is_string()) return fail(Kind::evidence_invalid);
  if (selection.repositoryWorldModelId != model->get_ref<const std::string&>()) {
    return fail(Kind::authority_mismatch);
  }
  return std::string(projection);
}

// ---------------------------------------------------------------------------

bool valid_vcs_oid(std::string_view text) { return (text.size() == 40 || text.size() == 64) && lower_hex(text); }

// With the prefix "sha256_" a valid text has 7 + 64 = 71 characters. Capital hex digits are
// refused, unlike in world_snapshot_id.
bool valid_tagged_sha256(std::string_view text, std::string_view prefix) {
  return text.size() == prefix.size() + 64 && text.starts_with(prefix) && lower_hex(text.substr(prefix.size()));
}

Result<PlanSourceSnapshotV1> validate_plan_source_snapshot(const nlohmann::json& planning_evidence,
                                                           const PlanSourceSnapshotV1& snapshot) {
  const auto* accepted_id = evidence_snapshot_id(planning_evidence);
  if (!accepted_id) return fail(Kind::evidence_invalid);
  const bool same = snapshot.repositorySnapshotId == *accepted_id;
  // Ordinary evidence requires the accepted snapshot id itself. Knowledge-based evidence turns the
  // test round: a snapshot that repeats the accepted id is refused.
  if (knowledge_based(planning_evidence) ? same : !same) return fail(Kind::authority_mismatch);
  // The two optional hashes may be absent, but when present they must be as well formed as the
  // required ones.
  const bool valid = snapshot.schemaVersion == 1 &&
                     valid_tagged_sha256(snapshot.repositorySnapshotId, "repo_sha256_") &&
                     valid_tagged_sha256(snapshot.repositoryIdentityHash, "sha256_") &&
                     valid_vcs_oid(snapshot.baselineCommitHash) && valid_vcs_oid(snapshot.baselineTreeHash) &&
                     (!snapshot.worktreeDeltaHash || valid_tagged_sha256(*snapshot.worktreeDeltaHash, "sha256_")) &&
                     (!snapshot.submoduleStateHash || valid_tagged_sha256(*snapshot.submoduleStateHash, "sha256_")) &&
                     valid_tagged_sha256(snapshot.captureReleaseId, "worldrel_sha256_");
  if (!valid) return fail(Kind::authority_mismatch);
  return snapshot;
}

Result<VerifiedPlanSourceV1> verified_plan_source(const PlanSourceSnapshotV1& snapshot,
                                                  const std::optional<CapturedPlanInputsV1>& inputs) {
  // Having no captured inputs is a valid result; the digest and the bounds below apply only when
  // the host reports some.
  if (!inputs) return VerifiedPlanSourceV1{snapshot, std::nullopt};
  if (!snapshot.worktreeDeltaHash) return fail(Kind::authority_mismatch);
  std::string digest = *snapshot.worktreeDeltaHash;
  if (!digest.starts_with("sha256_")) return fail(Kind::authority_mismatch);
  // The snapshot tags the hash with an underscore and the inputs with a colon, so "sha256_"
  // becomes "sha256:" before comparing. Index 6 is the character right after "sha256", which the
  // prefix test has just confirmed.
  digest[6] = ':';
  // At least one file is required, but bytes have only an upper bound, so captured files may all
  // be empty.
  if (digest != inputs->digest || inputs->fileCount < 1 || inputs->fileCount > kMaxCapturedFiles ||
      inputs->byteCount > kMaxCapturedBytes) {
    return fail(Kind::authority_mismatch);
  }
  return VerifiedPlanSourceV1{snapshot, inputs};
}

namespace {

Result<PlanSourceHostResponse> plan_source_exchange(const fs::path& host, std::string_view flag,
                                                    std::string_view contract, const std::string& request,
                                                    const LocalSystemMapAuthority& authority,
                                                    std::chrono::milliseconds deadline) {
  auto line = host_exchange(host, flag, request, deadline);
  if (!line) return base::unexpected(line.error());
  auto reply = base::json::read_text<PlanSourceHostResponse>(*line);
  if (!reply) return fail(Kind::protocol_invalid);
  // Contract and id are settled here for both plan source hosts; the status is left to the
  // callers, which accept different reasons.
  if (reply->contractVersion != contract || reply->requestId != request_id(authority)) {
    return fail(Kind::protocol_invalid);
  }
  return std::move(*reply);
}

Result<VerifiedPlanSourceV1> ready_source(const PlanSourceHostResponse& reply,
                                          const AcceptedLocalSystemMapEvidence& evidence) {
  if (reply.reason || !reply.snapshot) return fail(Kind::protocol_invalid);
  // The snapshot is matched with the evidence first, because its delta hash then serves to judge
  // the captured inputs.
  auto snapshot = validate_plan_source_snapshot(evidence.planning_evidence, *reply.snapshot);
  if (!snapshot) return base::unexpected(snapshot.error());
  return verified_plan_source(*snapshot, reply.capturedInputs);
}

}  // namespace

Result<std::optional<VerifiedPlanSourceV1>> run_local_plan_source_host(const fs::path& host, const fs::path& repository,
                                                                       const LocalSystemMapAuthority& authority,
                                                                       const AcceptedLocalSystemMapEvidence& evidence,
                                                                       std::chrono::milliseconds deadline) {
  const auto request = host_request_line(kPlanSourceContract, repository, authority, evidence);
  auto reply = plan_source_exchange(host, "--local-plan-source", kPlanSourceContract, request, authority, deadline);
  if (!reply) return base::unexpected(reply.error());
  if (reply->status == "ready") {
    auto verified = ready_source(*reply, evidence);
    if (!verified) return base::unexpected(verified.error());
    return std::optional<VerifiedPlanSourceV1>(std::move(*verified));
  }
  if (reply->status == "unavailable" && !reply->snapshot && !reply->capturedInputs &&
      reply->reason == kSourceUnavailable) {
    // An empty optional is a successful answer: the host ran and has no source for this plan.
    // Errors stay in the failure branch.
    return std::optional<VerifiedPlanSourceV1>();
  }
  return fail(Kind::protocol_invalid);
}

Result<PlanSourceMaterializeOutcome> run_local_plan_source_materialize_host(
    const fs::path& host, const fs::path& repository, const fs::path& destination,
    const LocalSystemMapAuthority& authority, const AcceptedLocalSystemMapEvidence& evidence,
    std::chrono::milliseconds deadline) {
  // The request id equals that of run_local_plan_source_host for the same authority; the contract
  // is what tells the two replies apart.
  const auto request = host_request_line(kMaterializeContract, repository, authority, evidence, destination);
  auto reply =
      plan_source_exchange(host, "--local-plan-source-materialize", kMaterializeContract, request, authority, deadline);
  if (!reply) return base::unexpected(reply.error());
  if (reply->status == "ready") {
    auto verified = ready_source(*reply, evidence);
    if (!verified) return base::unexpected(verified.error());
    return PlanSourceMaterializeOutcome{std::move(*verified)};
  }
  if (reply->status == "unavailable" && !reply->snapshot) {
    if (reply->reason == kSourceUnavailable)
      return PlanSourceMaterializeOutcome{PlanSourceMaterializeOutcome::Unavailable{}};
    // Kept as an outcome of its own and not an error, so the caller can tell it from a source that
    // is simply unavailable.
    if (reply->reason == kNeedsCapturedInputs) {
      return PlanSourceMaterializeOutcome{PlanSourceMaterializeOutcome::CapturedInputsRequired{}};
    }
  }
  // An "unavailable" reply with an unlisted or missing reason falls out of the block above and
  // ends here, as does any unknown status.
  return fail(Kind::protocol_invalid);
}

}  // namespace broker::system_map
