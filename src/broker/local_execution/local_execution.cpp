/*
 * Keeps the local record of execution lanes and exchanges admissions and receipts with the control
 * plane. A lane is a started receipt with sequence 0 and a closing receipt with sequence 1 that
 * names it as predecessor under the same binding. Per account and device the custodian holds a
 * pending queue, a refused list and one active lane, plus a retained lifecycle per workspace.
 * Submitted receipts leave the queue through apply_submit_outcome, either dropped or moved to the
 * refused list. After a stop, reconcile_crashed_lane compares active lane, queue and lifecycle and
 * closes the lane, in an order that tolerates being repeated.
 */
#include "broker/local_execution/local_execution.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "auth/control_plane.hpp"
#include "auth/runtime/session.hpp"
#include "base/hash.hpp"
#include "base/ids.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"

namespace broker::local_execution {

namespace {

using custodian::CustodyError;
using custodian::EncryptedStoreRecord;
using Receipt = ZorvaLocalExecutionReceiptV1;
using Binding = ZorvaLocalExecutionBindingV1;
using E = LocalExecutionError;

constexpr std::string_view kStoreContract = "zorva-local.store.v1";
constexpr std::string_view kPendingPrefix = "receipt-pending:v1:";
constexpr std::string_view kRefusedPrefix = "receipt-refused:v1:";
constexpr std::string_view kActiveLanePrefix = "receipt-active-lane:v1:";
constexpr std::string_view kLifecyclePrefix = "receipt-workspace-lifecycle:v1:";
// Nothing here reads or writes documents under these prefixes; retire_legacy_device_keys just
// deletes them.
constexpr std::array<std::string_view, 2> kLegacyPrefixes = {"receipt-signing-seed:v1:", "receipt-goal-native:v1:"};

// ASCII only, with no space, slash or zero byte. owner_key depends on the zero byte being
// excluded, because it uses that byte as a separator.
bool identifier_byte(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == ':' || c == '_';
}

bool minted(std::string_view prefix, std::string_view text) noexcept { return base::ids::is_valid_id(prefix, text); }

// Reads of stored documents go through the custodian's error mapping.
LocalExecutionError from_custody(CustodyError error) noexcept {
  // KeyUnavailable alone keeps its meaning; the other custodian errors, RecordNotFound included,
  // become CustodyUnavailable. A caller for whom absence is normal must test for it before
  // mapping, as get_record does.
  return error == CustodyError::KeyUnavailable ? E::KeyUnavailable : E::CustodyUnavailable;
}

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The stored record of `key`, none when there is none.
Result<std::optional<EncryptedStoreRecord>> get_record(Custodian& custodian, std::string_view key) {
  auto got = custodian.get(kAccountNamespace, key);
  if (got) return std::optional<EncryptedStoreRecord>(std::move(got).value());
  if (got.error() == CustodyError::RecordNotFound) return std::optional<EncryptedStoreRecord>();
  return base::unexpected(from_custody(got.error()));
}

// The decoded document of a stored record read as T.
template <class T>
Result<T> decode_document(const EncryptedStoreRecord& record) {
  auto bytes = custodian::decode_base64(record.ciphertext_base64);
  // Undecodable base64 and JSON that doesn't fit T are reported like a failing store, so callers
  // can't tell a damaged document from an unreachable one.
  if (!bytes) return base::unexpected(E::CustodyUnavailable);
  auto read = base::json::read_text<T>(as_text(*bytes));
  if (!read) return base::unexpected(E::CustodyUnavailable);
  return std::move(read).value();
}

// The account-namespace record that stores `json` under `key` at the next
// revision.
Result<EncryptedStoreRecord> record_for_json(Custodian& custodian, std::string_view key, std::string_view json,
                                             std::string updated_at) {
  auto revision = custodian.next_revision(kAccountNamespace, key, 1);
  if (!revision) return base::unexpected(from_custody(revision.error()));
  EncryptedStoreRecord record;
  record.contract_version = std::string(kStoreContract);
  record.namespace_ = std::string(kAccountNamespace);
  record.key = std::string(key);
  // Text and hash are both derived from the same json and have to change together. decode_document
  // reverses the encoding. Nothing is stored until the caller puts the record.
  record.ciphertext_base64 = custodian::encode_standard_base64(json);
  record.content_hash = custodian::content_hash_for(json);
  record.updated_at = std::move(updated_at);
  record.revision = *revision;
  return record;
}

Result<void> put_document(Custodian& custodian, std::string_view key, std::string_view json, std::string updated_at) {
  auto record = record_for_json(custodian, key, json, std::move(updated_at));
  if (!record) return base::unexpected(record.error());
  auto put = custodian.put(*record);
  if (!put) return base::unexpected(from_custody(put.error()));
  return {};
}

Result<void> remove_key(Custodian& custodian, std::string_view key) {
  auto removed = custodian.remove(kAccountNamespace, key);
  if (!removed) return base::unexpected(from_custody(removed.error()));
  return {};
}

// Builds the storage key of a document owned by one account and device: the readable prefix, then
// the hash of domain, account, a zero byte and device. The zero byte keeps ("ab", "c") apart from
// ("a", "bc"), and identifiers can't contain it. The domain text gives the pending, refused and
// active-lane documents of one owner different digests, not just different prefixes.
Result<std::string> owner_key(std::string_view prefix, std::string_view domain, std::string_view account_ref,
                              std::string_view device_ref) {
  if (!is_identifier_text(account_ref) || !is_identifier_text(device_ref)) {
    return base::unexpected(E::BindingInvalid);
  }
  base::Sha256 hash;
  // The explicit length 1 matters: a view built from the plain literal would stop at the zero byte
  // and be empty, which removes the separator from the hash.
  hash.update(domain).update(account_ref).update(std::string_view("\0", 1)).update(device_ref);
  return std::string(prefix) + hash.finish_hex();
}

// Wraps each receipt as {"receipt": ...}, the shape load_pending_at reads back as LaneReportV1.
// Changing one side alone makes stored queues unreadable.
std::string write_pending(const std::vector<Receipt>& list) {
  base::json::Writer w;
  w.begin_array();
  for (const auto& receipt : list) {
    w.begin_object();
    w.member("receipt", receipt);
    w.end_object();
  }
  w.end_array();
  return std::move(w).take();
}

}  // namespace

// ---------------------------------------------------------------------------
// Errors and forms.

std::string_view LocalExecutionError::code() const noexcept {
  switch (value_) {
    case BindingInvalid:
      return "local_execution_binding_invalid";
    case ReceiptInvalid:
      return "local_execution_receipt_invalid";
    case KeyUnavailable:
      return "local_execution_key_unavailable";
    case CustodyUnavailable:
      return "local_execution_custody_unavailable";
    case ContextUnestablished:
      return "local_execution_context_unestablished";
    case AdmissionUnavailable:
      return "local_execution_admission_unavailable";
    case AdmissionMismatch:
      return "local_execution_admission_mismatch";
    case DeviceBindingRefused:
      return "local_execution_device_binding_refused";
    case LaneExists:
      return "local_execution_lane_exists";
    case LaneMissing:
      return "local_execution_lane_missing";
    case ReplayRejected:
      return "local_execution_replay_rejected";
    case EvidenceInvalid:
      return "local_execution_evidence_invalid";
    case RandomnessUnavailable:
      return "local_execution_randomness_unavailable";
  }
  return "local_execution_custody_unavailable";
}

// Accepts 1 to 128 bytes from the set above: "plan-1" passes, while an empty text, "a/b" and 129
// letters fail. Keys and bindings both rest on this check.
bool is_identifier_text(std::string_view text) noexcept {
  return !text.empty() && text.size() <= 128 && std::all_of(text.begin(), text.end(), identifier_byte);
}

bool is_digest_text(std::string_view text) noexcept { return base::is_sha256_ref(text); }

bool valid_receipt_id(std::string_view text) noexcept { return minted(kReceiptPrefix, text); }

std::string_view kind_text(LocalExecutionKind kind) noexcept {
  switch (kind) {
    case LocalExecutionKind::started:
      return "started";
    case LocalExecutionKind::completed:
      return "completed";
    case LocalExecutionKind::failed:
      return "failed";
    case LocalExecutionKind::cancelled:
      return "cancelled";
  }
  return "started";
}

// Accepts the kind as a plain string or as an object with one null member, so "failed" and
// {"failed": null} read the same. An unknown name is answered with the list of accepted texts.
base::Expected<LocalExecutionKind, std::string> json_read(base::json::Tag<LocalExecutionKind>,
                                                          const nlohmann::json& j) {
  constexpr auto& spec = base::json::detail::enum_spec<LocalExecutionKind>;
  const auto by_name = [&](const std::string& name) -> base::Expected<LocalExecutionKind, std::string> {
    for (std::size_t i = 0; i < spec.texts.size(); ++i) {
      if (spec.texts[i] == name) return spec.values[i];
    }
    return base::unexpected(base::json::unknown_variant(name, spec.texts));
  };
  if (j.is_string()) return by_name(j.get_ref<const std::string&>());
  if (j.is_object()) {
    const auto& members = j.get_ref<const nlohmann::json::object_t&>();
    // An empty object names no variant and two members would be ambiguous, so both are refused
    // before a name is looked at.
    if (members.size() != 1) {
      return base::unexpected(std::string("invalid value: map, expected map with a single key"));
    }
    const auto& [name, value] = *members.begin();
    if (!value.is_null()) {
      return base::unexpected(base::json::invalid_type(value, "unit variant"));
    }
    return by_name(name);
  }
  return base::unexpected(base::json::invalid_type(j, "enum LocalExecutionKind"));
}

// Compares as a double, so 1 and 1.0 both pass, while 2 and the string "1" are refused. The result
// is the integer 1 whichever spelling came in.
base::Expected<std::uint32_t, std::string> deserialize_dto_version(const nlohmann::json& j) {
  if (!j.is_number()) return base::unexpected(base::json::invalid_type(j, "a DTO version number"));
  if (j.get<double>() != 1.0) return base::unexpected(std::string("invalid local execution DTO version"));
  return std::uint32_t{1};
}

base::Expected<ZorvaLocalExecutionBindingV1, std::string> json_read(base::json::Tag<ZorvaLocalExecutionBindingV1>,
                                                                    const nlohmann::json& j) {
  // The version is checked by its own rule, then read as the plain 1.
  nlohmann::json copy = j;
  nlohmann::json* version = nullptr;
  if (copy.is_object()) {
    // A missing version isn't judged here; the pointer stays null and read_record gets the
    // document as it came.
    if (auto it = copy.find("dtoVersion"); it != copy.end()) version = &*it;
  } else if (copy.is_array() && !copy.empty() && copy.size() == 11) {
    // In the array form the version is the first of eleven values. An array of another length is
    // left untouched for read_record to deal with.
    version = &copy[0];
  }
  if (version != nullptr) {
    auto v = deserialize_dto_version(*version);
    if (!v) return base::unexpected(std::move(v).error());
    *version = 1;
  }
  Binding out;
  std::string err;
  if (!base::json::detail::read_record(copy, out, err)) return base::unexpected(std::move(err));
  return out;
}

std::string write_binding(const Binding& binding) { return base::json::to_json(binding); }
std::string write_receipt(const Receipt& receipt) { return base::json::to_json(receipt); }

// Goes through the text of write_receipt so that the reported body has the same members as the
// stored document. The parse throws on malformed text, so it relies on the writer's output being
// valid JSON.
nlohmann::json receipt_object(const Receipt& receipt) {
  // A generic object keeps its members in ascending key order.
  return nlohmann::json::parse(write_receipt(receipt));
}

base::Expected<Binding, std::string> read_binding(std::string_view text) {
  return base::json::read_text<Binding>(text);
}
base::Expected<Receipt, std::string> read_receipt(std::string_view text) {
  return base::json::read_text<Receipt>(text);
}

// Checks form only: version 1, nine identifiers and one digest. Whether the binding belongs to the
// current account and device is compared separately by those who use it. The first bad field ends
// the check and the error doesn't say which it was.
Result<void> ZorvaLocalExecutionBindingV1::validate() const {
  if (dtoVersion != 1) return base::unexpected(E::BindingInvalid);
  for (const std::string* field :
       {&accountId, &deviceId, &planId, &acceptedRevisionId, &planWorkspaceId, &repositoryConnectionId,
        &repositoryHandleId, &directConversationId, &localRuntimeReleaseId}) {
    if (!is_identifier_text(*field)) return base::unexpected(E::BindingInvalid);
  }
  if (!is_digest_text(draftFingerprint)) return base::unexpected(E::BindingInvalid);
  return {};
}

// Enforces the two legal shapes of a receipt, whatever its source. Loads from the store, queueing
// and submission all run it, so a rule tightened here also makes older stored documents
// unreadable.
Result<void> ZorvaLocalExecutionReceiptV1::validate() const {
  const auto bad = [] { return base::unexpected(E::ReceiptInvalid); };
  if (dtoVersion != 1) return bad();
  if (!minted(kReceiptPrefix, receiptId) || !minted(kLanePrefix, laneId)) return bad();
  // A bad binding inside a receipt is reported as ReceiptInvalid; the binding's own error is
  // dropped.
  if (!binding.validate()) return bad();
  if (occurredAt < 0 || !is_digest_text(evidenceDigest)) return bad();
  if (kind == LocalExecutionKind::started) {
    // A started receipt opens the lane: it has nothing before it and can't have cleaned up yet.
    if (sequence != 0 || predecessorReceiptId || cleanupComplete) return bad();
  } else {
    // A closing receipt is the second and last of its lane. Its predecessor must be a well-formed
    // receipt id other than its own, which rules out a receipt that closes itself.
    if (sequence != 1 || !predecessorReceiptId || !valid_receipt_id(*predecessorReceiptId) ||
        *predecessorReceiptId == receiptId) {
      return bad();
    }
  }
  return {};
}

// Turns a turn's outcome text into the kind of the closing receipt. "started" is refused along
// with unknown words, since it doesn't end a lane. The turn id is limited to 1 to 256 bytes but,
// unlike an identifier, may hold other characters.
Result<LocalExecutionKind> validate_execution_evidence(std::string_view turn_id, std::string_view outcome,
                                                       std::string_view evidence_digest) {
  if (turn_id.empty() || turn_id.size() > 256 || !is_digest_text(evidence_digest)) {
    return base::unexpected(E::EvidenceInvalid);
  }
  if (outcome == "completed") return LocalExecutionKind::completed;
  if (outcome == "failed") return LocalExecutionKind::failed;
  if (outcome == "cancelled") return LocalExecutionKind::cancelled;
  return base::unexpected(E::EvidenceInvalid);
}

// Proves that the second receipt closes the first: same lane, equal binding, and a predecessor
// that names the first. It doesn't test that the first is itself a started receipt, so callers
// have to establish that, as load_active_lane and read_retained_workspace_lifecycle do.
Result<void> validate_lane_pair(const Receipt& started, const Receipt& closing) {
  if (auto v = started.validate(); !v) return v;
  if (auto v = closing.validate(); !v) return v;
  if (started.laneId != closing.laneId || !(started.binding == closing.binding) || !closing.predecessorReceiptId ||
      *closing.predecessorReceiptId != started.receiptId) {
    return base::unexpected(E::ReceiptInvalid);
  }
  return {};
}

Result<std::string> mint_hex_id(std::string_view prefix) {
  auto id = base::ids::random_id(prefix);
  if (!id) return base::unexpected(E::RandomnessUnavailable);
  return std::move(*id);
}

// ---------------------------------------------------------------------------
// Exchanges.

namespace {

// Gives both wire forms one shape: array values are filed under their member names, so the parsers
// below look members up by name alone.
struct TaggedAnswer {
  std::string status;
  // The members of the variant, by name (object form) or position (array form).
  nlohmann::json members = nlohmann::json::object();
};

// Reads {"status": ..., members...} or [status, values...] where `names` gives
// the members of each status in order. `optional` names may be missing in the
// object form. None when unreadable.
std::optional<TaggedAnswer> read_tagged(
    const base::SecretBytes& answer,
    const std::vector<std::pair<std::string_view, std::vector<std::string_view>>>& variants,
    std::string_view optional_member = {}) {
  auto parsed = base::json::parse(answer.view());
  if (!parsed) return std::nullopt;
  const nlohmann::json& j = *parsed;
  TaggedAnswer out;
  const std::vector<std::string_view>* names = nullptr;
  // On a match this also sets out.status and points names into the caller's variant table, so
  // names may be used only after it has returned true.
  const auto find_variant = [&](const nlohmann::json& status) -> bool {
    if (!status.is_string()) return false;
    for (const auto& [tag, members] : variants) {
      if (status.get_ref<const std::string&>() == tag) {
        out.status = std::string(tag);
        names = &members;
        return true;
      }
    }
    return false;
  };
  if (j.is_object()) {
    auto it = j.find("status");
    if (it == j.end() || !find_variant(*it)) return std::nullopt;
    const bool read_members = !names->empty();
    for (const auto& [key, value] : j.items()) {
      if (key == "status") continue;
      if (!read_members) continue;  // a variant without members reads nothing else
      // An unexpected member refuses the whole answer, so a new field on the wire needs an entry
      // in the caller's table first.
      if (std::find(names->begin(), names->end(), key) == names->end()) return std::nullopt;
      out.members[key] = value;
    }
    for (const auto name : *names) {
      // One named member may be missing; its reader has to check for it. The others are certain to
      // exist once this function succeeds, though their types are still unchecked.
      if (!out.members.contains(std::string(name)) && name != optional_member) return std::nullopt;
    }
    return out;
  }
  if (j.is_array()) {
    if (j.empty() || !find_variant(j[0])) return std::nullopt;
    // Position is the sole link between value and name here, so the length must match exactly: an
    // accepted answer has three elements, the status and two ids. The optional member can't be
    // left out in this form, but it may be null.
    if (j.size() != names->size() + 1) return std::nullopt;
    for (std::size_t i = 0; i < names->size(); ++i) out.members[std::string((*names)[i])] = j[i + 1];
    return out;
  }
  return std::nullopt;
}

// Absent and wrongly typed members both give none. The text is copied out, so it doesn't depend on
// the answer's lifetime.
std::optional<std::string> string_member(const TaggedAnswer& answer, std::string_view name) {
  auto it = answer.members.find(std::string(name));
  if (it == answer.members.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// Common path of the three exchanges: checks the credential, builds an authenticated JSON request,
// sends it and hands back the raw answer. Interpreting that answer is left to the matching parse
// function. The client and credential are held by reference across the suspension, so the caller
// must keep them alive until the result is delivered.
boost::asio::awaitable<Result<base::SecretBytes>> post_client(platform::http::Client& client,
                                                              const auth::runtime::ControlPlaneCredential& credential,
                                                              const nlohmann::json& body, std::string_view route) {
  // A blank token or malformed company id ends the exchange before a request exists, with the same
  // error as a refused credential.
  if (base::is_blank(credential.access_token) || !auth::control_plane::valid_company_id(credential.company_id)) {
    co_return base::unexpected(E::ContextUnestablished);
  }
  platform::http::Request request(platform::http::Method::Post,
                                  auth::control_plane::join_url(credential.control_plane_url, route));
  request.bearer(credential.access_token);
  request.header("x-tamsel-company-id", credential.company_id);
  request.header("content-type", "application/json");
  base::json::Writer writer;
  writer.value(body);
  request.body(base::SecretBytes::from_string(writer.text()));
  platform::http::Request traced = auth::control_plane::with_traceparent(std::move(request));
  auto sent = co_await auth::control_plane::send_bounded(client, std::move(traced), kAnswerBound);
  if (!sent) {
    // An unauthorized answer means that the session has to be established again, so it keeps its
    // own error. The other transport and status failures become AdmissionUnavailable.
    if (sent.error().kind == auth::control_plane::ControlPlaneFailure::Kind::Unauthorized) {
      co_return base::unexpected(E::ContextUnestablished);
    }
    co_return base::unexpected(E::AdmissionUnavailable);
  }
  co_return std::move(sent).value();
}

// Yields a binding only from a "ready" answer that passes validation. An unreadable answer or a
// binding of the wrong shape gives AdmissionUnavailable, while a readable binding that breaks a
// field rule gives BindingInvalid.
Result<Binding> parse_admission_response(const base::SecretBytes& answer) {
  auto read = read_tagged(answer, {{"ready", {"binding"}}, {"rejected", {"reasonCode", "safeMessage"}}});
  if (!read) return base::unexpected(E::AdmissionUnavailable);
  // A refusal is read but not passed on.
  if (read->status == "rejected") return base::unexpected(E::AdmissionUnavailable);
  // Indexing is fine here because read_tagged has already required the member for "ready".
  auto binding = base::json::read<Binding>(read->members["binding"]);
  if (!binding) return base::unexpected(E::AdmissionUnavailable);
  if (auto v = binding->validate(); !v) return base::unexpected(v.error());
  return std::move(binding).value();
}

// A rejection by the control plane is a successful parse: it comes back as a SubmitOutcome
// carrying code and message, so the caller can file the receipt as refused. Errors are kept for
// answers that can't be relied on, after which the receipt should stay queued.
Result<SubmitOutcome> parse_submit_outcome(const base::SecretBytes& answer, std::string_view receipt_id,
                                           std::string_view lane_id) {
  auto read = read_tagged(answer, {{"accepted", {"receiptId", "laneId"}}, {"rejected", {"reasonCode", "safeMessage"}}});
  if (!read) return base::unexpected(E::AdmissionUnavailable);
  if (read->status == "rejected") {
    auto code = string_member(*read, "reasonCode");
    auto message = string_member(*read, "safeMessage");
    if (!code || !message) return base::unexpected(E::AdmissionUnavailable);
    return SubmitOutcome::reject(std::move(*code), std::move(*message));
  }
  auto echoed_receipt = string_member(*read, "receiptId");
  auto echoed_lane = string_member(*read, "laneId");
  if (!echoed_receipt || !echoed_lane) return base::unexpected(E::AdmissionUnavailable);
  // An acceptance counts only if it echoes both ids that were sent. Otherwise an answer about
  // another receipt could remove this one from the queue.
  if (*echoed_receipt != receipt_id || *echoed_lane != lane_id) {
    return base::unexpected(E::ReceiptInvalid);
  }
  return SubmitOutcome::accept();
}

// Reads the resolved checkout and ties it to the question asked. A wrong type is
// AdmissionUnavailable; a well-formed answer about another project, device or handle is
// AdmissionMismatch.
Result<VerifiedProjectRepositoryBinding> parse_project_repository_binding_response(
    const base::SecretBytes& answer, std::string_view project_id, std::string_view device_id,
    std::string_view repository_handle_id) {
  auto read =
      read_tagged(answer,
                  {{"ready", {"projectId", "deviceId", "repositoryHandleId", "connectionId", "githubRepositoryId"}},
                   {"unavailable", {}}},
                  "githubRepositoryId");
  if (!read || read->status == "unavailable") return base::unexpected(E::AdmissionUnavailable);
  VerifiedProjectRepositoryBinding out;
  auto project = string_member(*read, "projectId");
  auto device = string_member(*read, "deviceId");
  auto handle = string_member(*read, "repositoryHandleId");
  auto connection = string_member(*read, "connectionId");
  if (!project || !device || !handle || !connection) return base::unexpected(E::AdmissionUnavailable);
  // Absent and null both mean that no repository id is known, which is accepted. A value that is
  // present has to fit an unsigned 64-bit integer.
  if (auto it = read->members.find("githubRepositoryId"); it != read->members.end() && !it->is_null()) {
    auto id = base::json::read<std::uint64_t>(*it);
    if (!id) return base::unexpected(E::AdmissionUnavailable);
    out.githubRepositoryId = *id;
  }
  // This is 2^53 - 1. Beyond it a double can't hold every integer exactly: 9007199254740993 would
  // turn into 9007199254740992. Accepted ids run from 1 to this value.
  constexpr std::uint64_t kLargestSafeInteger = 9007199254740991ULL;
  if (*project != project_id || *device != device_id || *handle != repository_handle_id || connection->empty() ||
      (out.githubRepositoryId && (*out.githubRepositoryId == 0 || *out.githubRepositoryId > kLargestSafeInteger))) {
    return base::unexpected(E::AdmissionMismatch);
  }
  out.projectId = std::move(*project);
  out.deviceId = std::move(*device);
  out.repositoryHandleId = std::move(*handle);
  out.connectionId = std::move(*connection);
  return out;
}

// The plan id is taken by value so that it survives the suspension. The returned binding is
// checked for form only: neither its plan nor its account is compared with the request here.
boost::asio::awaitable<Result<Binding>> fetch_admission_via_http(
    platform::http::Client& client, const auth::runtime::ControlPlaneCredential& credential, std::string plan_id) {
  if (!is_identifier_text(plan_id)) co_return base::unexpected(E::BindingInvalid);
  const nlohmann::json body = {{"planId", plan_id}};
  auto answer = co_await post_client(client, credential, body, kAdmissionRoute);
  if (!answer) co_return base::unexpected(answer.error());
  auto result = parse_admission_response(*answer);
  // The parsed result owns its values, so the raw answer can be cleared before the coroutine
  // returns. Clearing it before the parse would leave nothing to read.
  answer->clear();
  co_return result;
}

boost::asio::awaitable<Result<SubmitOutcome>> submit_envelope_outcome_via_http(
    platform::http::Client& client, const auth::runtime::ControlPlaneCredential& credential, LaneReportV1 envelope) {
  // An invalid receipt is stopped before it reaches the network, with the validation error instead
  // of a remote refusal.
  if (auto v = envelope.receipt.validate(); !v) co_return base::unexpected(v.error());
  nlohmann::json body = nlohmann::json::object();
  body["receipt"] = receipt_object(envelope.receipt);
  auto answer = co_await post_client(client, credential, body, kReportRoute);
  if (!answer) co_return base::unexpected(answer.error());
  auto result = parse_submit_outcome(*answer, envelope.receipt.receiptId, envelope.receipt.laneId);
  answer->clear();
  co_return result;
}

boost::asio::awaitable<Result<VerifiedProjectRepositoryBinding>> fetch_project_repository_binding_via_http(
    platform::http::Client& client, const auth::runtime::ControlPlaneCredential& credential, std::string project_id,
    std::string device_id, std::string repository_handle_id) {
  // Only emptiness is checked on these ids. The same three texts go into the request and into the
  // parser, which demands them back unchanged.
  if (project_id.empty() || device_id.empty() || repository_handle_id.empty()) {
    co_return base::unexpected(E::BindingInvalid);
  }
  const nlohmann::json body = {
      {"deviceId", device_id}, {"projectId", project_id}, {"repositoryHandleId", repository_handle_id}};
  auto answer = co_await post_client(client, credential, body, kCheckoutResolveRoute);
  if (!answer) co_return base::unexpected(answer.error());
  auto result = parse_project_repository_binding_response(*answer, project_id, device_id, repository_handle_id);
  answer->clear();
  co_return result;
}

// ---------------------------------------------------------------------------
// Store.

Result<std::string> pending_store_key(std::string_view account_ref, std::string_view device_ref) {
  return owner_key(kPendingPrefix, "pending:", account_ref, device_ref);
}
Result<std::string> refused_store_key(std::string_view account_ref, std::string_view device_ref) {
  return owner_key(kRefusedPrefix, "refused:", account_ref, device_ref);
}
Result<std::string> active_lane_store_key(std::string_view account_ref, std::string_view device_ref) {
  return owner_key(kActiveLanePrefix, "active-lane:", account_ref, device_ref);
}

Result<EncryptedStoreRecord> record_for_pending(Custodian& custodian, std::string_view key,
                                                const std::vector<Receipt>& list) {
  return record_for_json(custodian, key, write_pending(list), rfc3339::now_text());
}

namespace {

// An absent document is an empty queue. A document with more than kMaxPending entries or with one
// invalid receipt fails as a whole, so a later write can't silently drop entries that couldn't be
// read.
Result<std::vector<Receipt>> load_pending_at(Custodian& custodian, std::string_view key) {
  auto stored = get_record(custodian, key);
  if (!stored) return base::unexpected(stored.error());
  if (!*stored) return std::vector<Receipt>();
  auto list = decode_document<std::vector<LaneReportV1>>(**stored);
  if (!list) return base::unexpected(list.error());
  if (list->size() > kMaxPending) return base::unexpected(E::CustodyUnavailable);
  std::vector<Receipt> out;
  out.reserve(list->size());
  for (auto& report : *list) {
    if (auto v = report.receipt.validate(); !v) return base::unexpected(v.error());
    out.push_back(std::move(report.receipt));
  }
  return out;
}

// Follows the same rules as the pending queue but keeps the whole entries, since reason, message
// and time belong to them. Only the receipt inside each entry is validated.
Result<std::vector<RefusedReceiptV1>> load_refused_at(Custodian& custodian, std::string_view key) {
  auto stored = get_record(custodian, key);
  if (!stored) return base::unexpected(stored.error());
  if (!*stored) return std::vector<RefusedReceiptV1>();
  auto list = decode_document<std::vector<RefusedReceiptV1>>(**stored);
  if (!list) return base::unexpected(list.error());
  if (list->size() > kMaxRefused) return base::unexpected(E::CustodyUnavailable);
  for (const auto& entry : *list) {
    if (auto v = entry.envelope.receipt.validate(); !v) return base::unexpected(v.error());
  }
  return std::move(list).value();
}

// An empty queue is stored as no document at all, which load_pending_at reads as an empty list.
// Callers pass the complete new list, because the write replaces the old document.
Result<void> store_pending_at(Custodian& custodian, std::string_view key, const std::vector<Receipt>& list) {
  if (list.empty()) return remove_key(custodian, key);
  auto record = record_for_pending(custodian, key, list);
  if (!record) return base::unexpected(record.error());
  auto put = custodian.put(*record);
  if (!put) return base::unexpected(from_custody(put.error()));
  return {};
}

}  // namespace

Result<std::vector<Receipt>> load_pending(Custodian& custodian, std::string_view account_ref,
                                          std::string_view device_ref) {
  auto key = pending_store_key(account_ref, device_ref);
  if (!key) return base::unexpected(key.error());
  return load_pending_at(custodian, *key);
}

// Appends one receipt with a read, change and write of the whole queue, so order in the document
// is order of arrival. Everything is checked before the write, and a failure leaves the stored
// queue as it was.
Result<void> persist_pending(Custodian& custodian, std::string_view account_ref, std::string_view device_ref,
                             const Receipt& receipt) {
  if (auto v = receipt.validate(); !v) return v;
  auto key = pending_store_key(account_ref, device_ref);
  if (!key) return base::unexpected(key.error());
  auto list = load_pending_at(custodian, *key);
  if (!list) return base::unexpected(list.error());
  for (const auto& queued : *list) {
    // The receipt id alone decides, so a second receipt under a queued id is refused even when its
    // content is equal. Callers that may repeat a step look in the queue first, as
    // reconcile_crashed_lane does.
    if (queued.receiptId == receipt.receiptId) return base::unexpected(E::ReplayRejected);
  }
  // A full queue refuses the newcomer. Unlike the refused list it never drops the oldest entry,
  // because a queued receipt hasn't been answered yet.
  if (list->size() >= kMaxPending) return base::unexpected(E::CustodyUnavailable);
  list->push_back(receipt);
  return store_pending_at(custodian, *key, *list);
}

Result<void> remove_pending(Custodian& custodian, std::string_view account_ref, std::string_view device_ref,
                            std::string_view receipt_id) {
  if (!valid_receipt_id(receipt_id)) return base::unexpected(E::ReceiptInvalid);
  auto key = pending_store_key(account_ref, device_ref);
  if (!key) return base::unexpected(key.error());
  auto list = load_pending_at(custodian, *key);
  if (!list) return base::unexpected(list.error());
  const auto before = list->size();
  std::erase_if(*list, [&](const Receipt& r) { return r.receiptId == receipt_id; });
  // An id that isn't queued is a success without a write, so a removal can be repeated after an
  // interruption without raising the revision.
  if (list->size() == before) return {};
  return store_pending_at(custodian, *key, *list);
}

Result<std::vector<RefusedReceiptV1>> load_refused(Custodian& custodian, std::string_view account_ref,
                                                   std::string_view device_ref) {
  auto key = refused_store_key(account_ref, device_ref);
  if (!key) return base::unexpected(key.error());
  return load_refused_at(custodian, *key);
}

// Expects the finished key and the complete list; size and contents are the caller's duty. An
// empty list removes the document.
Result<void> store_refused(Custodian& custodian, std::string_view key, const std::vector<RefusedReceiptV1>& list) {
  if (list.empty()) return remove_key(custodian, key);
  return put_document(custodian, key, base::json::to_json(list), rfc3339::now_text());
}

Result<void> clear_refused(Custodian& custodian, std::string_view account_ref, std::string_view device_ref,
                           std::string_view receipt_id) {
  if (!valid_receipt_id(receipt_id)) return base::unexpected(E::ReceiptInvalid);
  auto key = refused_store_key(account_ref, device_ref);
  if (!key) return base::unexpected(key.error());
  auto list = load_refused_at(custodian, *key);
  if (!list) return base::unexpected(list.error());
  const auto before = list->size();
  std::erase_if(*list, [&](const RefusedReceiptV1& r) { return r.envelope.receipt.receiptId == receipt_id; });
  // Clearing an entry that is already gone succeeds without touching the store.
  if (list->size() == before) return {};
  return store_refused(custodian, *key, *list);
}

// Returns the started receipt of the lane that hasn't been closed, or an empty optional when the
// slot is free. It tells nothing about whether the lane is still running; that is what
// reconcile_crashed_lane settles.
Result<std::optional<Receipt>> load_active_lane(Custodian& custodian, std::string_view account_ref,
                                                std::string_view device_ref) {
  auto key = active_lane_store_key(account_ref, device_ref);
  if (!key) return base::unexpected(key.error());
  auto stored = get_record(custodian, *key);
  if (!stored) return base::unexpected(stored.error());
  if (!*stored) return std::optional<Receipt>();
  auto receipt = decode_document<Receipt>(**stored);
  if (!receipt) return base::unexpected(receipt.error());
  if (auto v = receipt->validate(); !v) return base::unexpected(v.error());
  // The slot may hold an opening receipt only. A closing one there means that the document is
  // damaged, not that the lane has ended.
  if (receipt->terminal()) return base::unexpected(E::CustodyUnavailable);
  return std::optional<Receipt>(std::move(receipt).value());
}

// Claims the single lane slot of an account and device. The slot is read first, so a damaged
// document blocks the claim instead of being overwritten.
Result<void> persist_active_lane(Custodian& custodian, std::string_view account_ref, std::string_view device_ref,
                                 const Receipt& started) {
  auto key = active_lane_store_key(account_ref, device_ref);
  if (!key) return base::unexpected(key.error());
  auto active = load_active_lane(custodian, account_ref, device_ref);
  if (!active) return base::unexpected(active.error());
  if (*active) {
    // Repeating the claim with the same receipt and lane id succeeds without a write, and the
    // stored receipt stays as it was. A different lane has to wait until clear_active_lane has
    // run.
    if ((*active)->receiptId == started.receiptId && (*active)->laneId == started.laneId) return {};
    return base::unexpected(E::LaneExists);
  }
  if (started.terminal()) return base::unexpected(E::ReceiptInvalid);
  if (auto v = started.validate(); !v) return v;
  return put_document(custodian, *key, write_receipt(started), rfc3339::now_text());
}

// Empties the slot without looking at what it holds. Call it after the closing receipt has been
// retained, because the slot is what leads reconcile_crashed_lane to an unfinished lane.
Result<void> clear_active_lane(Custodian& custodian, std::string_view account_ref, std::string_view device_ref) {
  auto key = active_lane_store_key(account_ref, device_ref);
  if (!key) return base::unexpected(key.error());
  return remove_key(custodian, *key);
}

// Settles a lane left active by a stop. It first makes sure that the lifecycle holds this lane's
// start. If a closing receipt already exists in the queue or the lifecycle, it finishes that
// closing and returns none. Otherwise it queues and retains a new cancelled receipt, frees the
// slot and returns that receipt. With no active lane it changes nothing.
Result<std::optional<Receipt>> reconcile_crashed_lane(Custodian& custodian, std::string_view account_ref,
                                                      std::string_view device_ref) {
  using None = std::optional<Receipt>;
  auto active = load_active_lane(custodian, account_ref, device_ref);
  if (!active) return base::unexpected(active.error());
  if (!*active) return None();
  const Receipt& started = **active;
  auto pending = load_pending(custodian, account_ref, device_ref);
  if (!pending) return base::unexpected(pending.error());
  auto lifecycle = read_retained_workspace_lifecycle(
      custodian, account_ref, device_ref, started.binding.repositoryHandleId, started.binding.planWorkspaceId);
  if (!lifecycle) return base::unexpected(lifecycle.error());
  // A stop between recording the lane and retaining it leaves the workspace
  // with no record, or with the ended record of an earlier lane, which the
  // new lane replaces; any other record names a lane this one cannot be.
  const bool earlier_lane_ended = *lifecycle && (*lifecycle)->isTerminal && (*lifecycle)->laneId != started.laneId;
  if (!*lifecycle || earlier_lane_ended) {
    if (auto r = retain_workspace_lifecycle_receipt(custodian, account_ref, device_ref, started.binding, started,
                                                    rfc3339::now_text());
        !r) {
      return base::unexpected(r.error());
    }
    // The copy read above is out of date after the write. Left in place, an earlier lane's ended
    // record would pass the terminal test below and its receipt would be taken for this lane's
    // closing.
    lifecycle->reset();
  } else if (!((*lifecycle)->started.receipt == started)) {
    // The entire start receipt has to match, not just the lane id, so two differing accounts of
    // one start are never merged.
    return base::unexpected(E::ReplayRejected);
  }

  const Receipt* queued_terminal = nullptr;
  // The predecessor is compared as well as the lane, so a closing receipt counts only if it
  // answers this very start.
  for (const auto& entry : *pending) {
    if (entry.terminal() && entry.laneId == started.laneId && entry.predecessorReceiptId == started.receiptId) {
      queued_terminal = &entry;
      break;
    }
  }
  if (queued_terminal != nullptr || (*lifecycle && (*lifecycle)->isTerminal)) {
    // The queued receipt takes precedence, as the queue is written before the lifecycle. If the
    // lifecycle already holds an equal receipt, retaining it again changes nothing; if it holds a
    // different closing, the call fails and the slot stays occupied.
    const Receipt closing = queued_terminal != nullptr ? *queued_terminal : (*lifecycle)->latest.receipt;
    if (auto r = retain_workspace_lifecycle_receipt(custodian, account_ref, device_ref, started.binding, closing,
                                                    rfc3339::now_text());
        !r) {
      return base::unexpected(r.error());
    }
    if (auto r = clear_active_lane(custodian, account_ref, device_ref); !r) {
      return base::unexpected(r.error());
    }
    return None();
  }

  const bool started_queued =
      std::any_of(pending->begin(), pending->end(), [&](const Receipt& r) { return r.receiptId == started.receiptId; });
  // The start has to stand in the queue ahead of the closing receipt made below, which refers to
  // it. The check avoids the ReplayRejected that persist_pending gives for a queued id.
  if (!started_queued) {
    if (auto r = persist_pending(custodian, account_ref, device_ref, started); !r) {
      return base::unexpected(r.error());
    }
  }
  auto id = mint_hex_id(kReceiptPrefix);
  if (!id) return base::unexpected(id.error());
  Receipt terminal;
  terminal.dtoVersion = 1;
  terminal.receiptId = std::move(*id);
  terminal.laneId = started.laneId;
  terminal.binding = started.binding;
  // How the lane really ended isn't known after a stop, so it is closed as cancelled, with the
  // empty evidence digest and cleanup marked as not done.
  terminal.kind = LocalExecutionKind::cancelled;
  terminal.sequence = 1;
  terminal.occurredAt = base::now_epoch_millis();
  terminal.predecessorReceiptId = started.receiptId;
  terminal.evidenceDigest = std::string(kEmptyEvidenceDigest);
  terminal.cleanupComplete = false;
  if (auto v = terminal.validate(); !v) return base::unexpected(v.error());
  if (auto v = validate_lane_pair(started, terminal); !v) return base::unexpected(v.error());
  // Queue, then lifecycle, then slot. A stop after the first write is picked up through the queued
  // closing receipt, and one after the second through the ended lifecycle, so the next run reuses
  // this receipt and doesn't mint another. Freeing the slot earlier would leave nothing to start
  // that run from.
  if (auto r = persist_pending(custodian, account_ref, device_ref, terminal); !r) {
    return base::unexpected(r.error());
  }
  if (auto r = retain_workspace_lifecycle_receipt(custodian, account_ref, device_ref, started.binding, terminal,
                                                  rfc3339::now_text());
      !r) {
    return base::unexpected(r.error());
  }
  if (auto r = clear_active_lane(custodian, account_ref, device_ref); !r) {
    return base::unexpected(r.error());
  }
  return None(std::move(terminal));
}

// Deletes the documents stored under the legacy prefixes and returns how many. A failure stops the
// sweep and loses the count, but deletions already made stand, so a later call continues with the
// rest.
Result<std::size_t> retire_legacy_device_keys(Custodian& custodian) {
  auto listing = custodian.list_keys(kAccountNamespace, custodian::kMaxKeysPerNamespace);
  if (!listing) return base::unexpected(from_custody(listing.error()));
  std::size_t deleted = 0;
  for (const auto& key : listing->keys) {
    const bool legacy = std::any_of(kLegacyPrefixes.begin(), kLegacyPrefixes.end(),
                                    [&](std::string_view p) { return key.starts_with(p); });
    if (!legacy) continue;
    if (auto r = remove_key(custodian, key); !r) return base::unexpected(r.error());
    ++deleted;
  }
  return deleted;
}

// ---------------------------------------------------------------------------
// Retained workspace lifecycle.

Result<std::string> workspace_lifecycle_store_key(std::string_view account_ref, std::string_view device_ref,
                                                  std::string_view repository_handle_id,
                                                  std::string_view plan_workspace_id) {
  // All four parts identify the workspace, and each is framed separately so that neighbouring
  // parts can't run together. A part that isn't an identifier ends the loop with an error, and the
  // partial hash is discarded.
  base::Sha256 hash;
  for (const auto part : {account_ref, device_ref, repository_handle_id, plan_workspace_id}) {
    if (!is_identifier_text(part)) return base::unexpected(E::BindingInvalid);
    hash.update_framed(part);
  }
  return std::string(kLifecyclePrefix) + hash.finish_hex();
}

// Returns the retained record only if its summary fields agree with the receipts inside it. The
// record repeats ids and flags that the receipts also carry, so the checks below stop one copy
// from contradicting the other. An absent record is an empty optional, not an error.
Result<std::optional<RetainedWorkspaceLifecycleV1>> read_retained_workspace_lifecycle(
    Custodian& custodian, std::string_view account_ref, std::string_view device_ref,
    std::string_view repository_handle_id, std::string_view plan_workspace_id) {
  using Lifecycle = RetainedWorkspaceLifecycleV1;
  auto key = workspace_lifecycle_store_key(account_ref, device_ref, repository_handle_id, plan_workspace_id);
  if (!key) return base::unexpected(key.error());
  auto stored = get_record(custodian, *key);
  if (!stored) return base::unexpected(stored.error());
  if (!*stored) return std::optional<Lifecycle>();
  auto record = decode_document<Lifecycle>(**stored);
  if (!record) return base::unexpected(record.error());
  const Receipt& started = record->started.receipt;
  const Receipt& latest = record->latest.receipt;
  // Both receipts have to belong to the owner asked for. This is checked on the bindings
  // themselves, before the record's own owner fields are considered.
  for (const Receipt* r : {&started, &latest}) {
    if (auto v = r->validate(); !v) return base::unexpected(v.error());
    if (r->binding.accountId != account_ref || r->binding.deviceId != device_ref) {
      return base::unexpected(E::AdmissionMismatch);
    }
  }
  // Workspace, revision and lane are compared with the latest receipt, the start id with the
  // started one. The started receipt's remaining fields are tied in below, through the pair check
  // or through equality.
  const bool consistent =
      record->contractVersion == kLifecycleContract && record->accountRef == account_ref &&
      record->deviceRef == device_ref && record->repositoryHandleId == repository_handle_id &&
      record->planWorkspaceId == plan_workspace_id && latest.binding.repositoryHandleId == repository_handle_id &&
      latest.binding.planWorkspaceId == plan_workspace_id &&
      record->acceptedRevisionId == latest.binding.acceptedRevisionId && record->laneId == latest.laneId &&
      record->startReceiptId == started.receiptId && record->isTerminal == latest.terminal();
  if (!consistent) return base::unexpected(E::ReceiptInvalid);
  // A closed lane needs a true start, a closing receipt that answers it, and the same cleanup flag
  // in record and receipt.
  if (latest.terminal()) {
    if (record->cleanupComplete != latest.cleanupComplete || started.terminal() ||
        !validate_lane_pair(started, latest)) {
      return base::unexpected(E::ReceiptInvalid);
    }
  } else if (record->cleanupComplete || started.terminal() || !(started == latest)) {
    return base::unexpected(E::ReceiptInvalid);
  }
  return std::optional<Lifecycle>(std::move(record).value());
}

// Advances the one lifecycle record of a workspace. With no record only a start is accepted. An
// open record accepts the closing receipt of its own lane, and an ended record accepts the start
// of a different lane, which replaces it. Repeating the latest receipt succeeds without a write;
// the other transitions are ReplayRejected or fail the pair check. For example, start A, close A,
// start B passes, while start A, start B is refused.
Result<void> retain_workspace_lifecycle_receipt(Custodian& custodian, std::string_view account_ref,
                                                std::string_view device_ref, const Binding& binding,
                                                const Receipt& receipt, std::string_view retained_at) {
  if (auto v = receipt.validate(); !v) return v;
  // The receipt has to carry exactly the binding passed in, since that binding selects the
  // workspace whose record is rewritten.
  if (receipt.binding.accountId != account_ref || receipt.binding.deviceId != device_ref ||
      !(receipt.binding == binding)) {
    return base::unexpected(E::AdmissionMismatch);
  }
  std::string start_id;
  if (receipt.terminal()) {
    if (!receipt.predecessorReceiptId) return base::unexpected(E::ReceiptInvalid);
    start_id = *receipt.predecessorReceiptId;
  } else {
    start_id = receipt.receiptId;
  }
  auto current = read_retained_workspace_lifecycle(custodian, account_ref, device_ref, binding.repositoryHandleId,
                                                   binding.planWorkspaceId);
  if (!current) return base::unexpected(current.error());

  // Which receipt becomes `started` of the written record.
  const Receipt* started = nullptr;
  if (!*current) {
    if (receipt.terminal()) return base::unexpected(E::ReplayRejected);
    started = &receipt;
  } else {
    const auto& record = **current;
    // Must come before the replay checks, which would otherwise refuse a step repeated after an
    // interruption. retained_at keeps its earlier value in that case.
    if (record.latest.receipt == receipt) return {};
    if (receipt.terminal()) {
      if (record.isTerminal) return base::unexpected(E::ReplayRejected);
      // The stored start is the reference here, so a closing receipt from another lane can't end
      // this record.
      if (auto v = validate_lane_pair(record.started.receipt, receipt); !v) return v;
      started = &record.started.receipt;
    } else if (record.isTerminal && record.laneId != receipt.laneId) {
      // Both conditions are needed: an open lane can't be displaced, and a lane that has ended
      // can't be started again under its old id.
      started = &receipt;
    } else {
      return base::unexpected(E::ReplayRejected);
    }
  }

  RetainedWorkspaceLifecycleV1 next;
  next.contractVersion = std::string(kLifecycleContract);
  next.accountRef = std::string(account_ref);
  next.deviceRef = std::string(device_ref);
  next.repositoryHandleId = binding.repositoryHandleId;
  next.planWorkspaceId = binding.planWorkspaceId;
  next.acceptedRevisionId = binding.acceptedRevisionId;
  next.laneId = receipt.laneId;
  next.startReceiptId = std::move(start_id);
  next.isTerminal = receipt.terminal();
  // A start writes false here, which the reader demands of an open record.
  next.cleanupComplete = receipt.terminal() && receipt.cleanupComplete;
  next.started = LaneReportV1{*started};
  next.latest = LaneReportV1{receipt};
  next.retainedAt = std::string(retained_at);

  auto key =
      workspace_lifecycle_store_key(account_ref, device_ref, binding.repositoryHandleId, binding.planWorkspaceId);
  if (!key) return base::unexpected(E::BindingInvalid);
  // The whole record is replaced in one put, so a reader doesn't meet a new lane id beside an old
  // receipt. The custodian's update time is the same retainedAt text as in the document.
  return put_document(custodian, *key, base::json::to_json(next), next.retainedAt);
}

// ---------------------------------------------------------------------------
// Lane receipts and pass outcomes.

Result<Receipt> build_started_receipt(const Binding& binding, std::string lane_id, std::string receipt_id,
                                      std::int64_t occurred_at, std::string evidence_digest) {
  // Fills in the fixed values of an opening receipt and leaves the predecessor unset. Ids, time
  // and digest come from the caller and are judged by validate, so a negative time or a malformed
  // id gives an error, not a receipt.
  Receipt receipt;
  receipt.dtoVersion = 1;
  receipt.receiptId = std::move(receipt_id);
  receipt.laneId = std::move(lane_id);
  receipt.binding = binding;
  receipt.kind = LocalExecutionKind::started;
  receipt.sequence = 0;
  receipt.occurredAt = occurred_at;
  receipt.evidenceDigest = std::move(evidence_digest);
  receipt.cleanupComplete = false;
  if (auto v = receipt.validate(); !v) return base::unexpected(v.error());
  return receipt;
}

// Cuts after n UTF-8 characters instead of n bytes, so a stored text doesn't end inside a
// character. The lead byte gives the width: for "aé€" and n = 2 the steps are 1 and 2 bytes, and
// the result is the three bytes of "aé". A shorter text is returned whole. The bytes aren't
// validated; a stray continuation byte counts as one character.
std::string first_characters(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < text.size() && count < n) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t width = 1;
    if (lead >= 0xF0) {
      width = 4;
    } else if (lead >= 0xE0) {
      width = 3;
    } else if (lead >= 0xC0) {
      width = 2;
    }
    // A sequence cut short at the end of the text would otherwise move past it; the clamp ends the
    // loop there.
    i = std::min(text.size(), i + width);
    ++count;
  }
  return std::string(text.substr(0, i));
}

// Takes an answered receipt out of the queue. An accepted one is just removed; a refused one is
// first copied to the refused list with its shortened reason and message. Transport errors don't
// belong here, since a receipt without an answer has to stay queued.
Result<void> apply_submit_outcome(Custodian& custodian, std::string_view account_ref, std::string_view device_ref,
                                  std::string_view receipt_id, const SubmitOutcome& outcome) {
  if (outcome.accepted) return remove_pending(custodian, account_ref, device_ref, receipt_id);
  if (!valid_receipt_id(receipt_id)) return base::unexpected(E::ReceiptInvalid);
  auto pending = load_pending(custodian, account_ref, device_ref);
  if (!pending) return base::unexpected(pending.error());
  auto it = std::find_if(pending->begin(), pending->end(), [&](const Receipt& r) { return r.receiptId == receipt_id; });
  // The receipt was handled earlier or never queued. There is nothing left to copy into the
  // refused list, so this is a success without a write.
  if (it == pending->end()) return {};
  auto key = refused_store_key(account_ref, device_ref);
  if (!key) return base::unexpected(key.error());
  auto refused = load_refused_at(custodian, *key);
  if (!refused) return base::unexpected(refused.error());
  const bool known = std::any_of(refused->begin(), refused->end(),
                                 [&](const RefusedReceiptV1& r) { return r.envelope.receipt.receiptId == receipt_id; });
  if (!known) {
    // New entries go to the back, so the front is the oldest. A full refused list gives that one
    // up instead of blocking the queue.
    if (refused->size() >= kMaxRefused) refused->erase(refused->begin());
    refused->push_back(RefusedReceiptV1{LaneReportV1{*it}, first_characters(outcome.reasonCode, kReasonCodeChars),
                                        first_characters(outcome.safeMessage, kSafeMessageChars), rfc3339::now_text()});
    // Stored before the removal below. A stop in between leaves the receipt in both lists; the
    // next call finds it known, adds no second entry and only removes it from the queue. The
    // reverse order could lose the refusal.
    if (auto r = store_refused(custodian, *key, *refused); !r) return r;
  }
  return remove_pending(custodian, account_ref, device_ref, receipt_id);
}

// ---------------------------------------------------------------------------
// Retained admissions.

Result<void> RetainedAdmissions::retain(const ZorvaLocalExecutionBindingV1& binding) {
  if (auto valid = binding.validate(); !valid) return base::unexpected(E::BindingInvalid);
  auto held = by_plan_.find(binding.planId);
  if (held != by_plan_.end()) {
    // A newer admission for the same plan replaces the held one, even when the table is full,
    // because the count doesn't grow.
    held->second = binding;
    return {};
  }
  // A new plan is refused at the limit; held admissions aren't evicted to make room.
  if (by_plan_.size() >= kMaxRetainedAdmissions) return base::unexpected(E::CustodyUnavailable);
  by_plan_.emplace(binding.planId, binding);
  return {};
}

Result<ZorvaLocalExecutionBindingV1> RetainedAdmissions::get_by_plan(std::string_view plan_id,
                                                                     std::string_view account_id,
                                                                     std::string_view device_id) const {
  // A malformed plan id gives the same answer as an unknown one.
  if (!is_identifier_text(plan_id)) return base::unexpected(E::AdmissionUnavailable);
  const auto held = by_plan_.find(plan_id);
  if (held == by_plan_.end()) return base::unexpected(E::AdmissionUnavailable);
  // A plan held for another account or device is a mismatch rather than an absence, so the caller
  // can tell that the admission exists but isn't its own.
  if (held->second.accountId != account_id || held->second.deviceId != device_id) {
    return base::unexpected(E::AdmissionMismatch);
  }
  return held->second;
}

// Finds the single admission for a repository handle by scanning the plans. The table is left
// unchanged, so the same call gives the same binding again. No match is a success with an empty
// optional; malformed arguments are AdmissionMismatch.
Result<std::optional<ZorvaLocalExecutionBindingV1>> RetainedAdmissions::consume_for_repository_handle(
    std::string_view account_id, std::string_view device_id, std::string_view repository_handle_id) const {
  if (!is_identifier_text(account_id) || !is_identifier_text(device_id) || !is_identifier_text(repository_handle_id)) {
    return base::unexpected(E::AdmissionMismatch);
  }
  std::optional<ZorvaLocalExecutionBindingV1> found;
  for (const auto& [plan, binding] : by_plan_) {
    if (binding.accountId != account_id || binding.deviceId != device_id ||
        binding.repositoryHandleId != repository_handle_id) {
      continue;
    }
    // Two plans for one handle leave no ground for choosing, so the call fails instead of
    // returning whichever comes first. The scan therefore has to go on after the first match.
    if (found) return base::unexpected(E::AdmissionMismatch);
    found = binding;
  }
  return found;
}

}  // namespace broker::local_execution
