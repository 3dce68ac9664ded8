/*
 * Keeps one worktree record per plan in the custodian's store, together with the intents of the
 * steps under way, and moves that record through its lifecycle. On the way in a document is turned
 * into JSON, base64 encoded and hashed; on the way out it is decoded, parsed and, for records and
 * intents, validated again. Store keys are derived from the account, device, repository handle and
 * plan, so the same scope leads back to the same entries. A step starts with a pending intent, and
 * its outcome functions store the record before they settle that intent, so an interruption in
 * between stays visible. Functions that take a record by reference without a custodian change it
 * in memory, and the caller has to store it. The legacy classifications at the end use the same
 * encoding under keys of their own.
 */
#include "broker/plan_worktrees/plan_worktree.hpp"
#include "broker/plan_worktrees/plan_worktree_legacy.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/crash_point.hpp"
#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "base/ids.hpp"
#include "base/json_unit_variant.hpp"
#include "base/json_writer.hpp"
#include "base/utf8.hpp"
#include "broker/git/worktree_catalog.hpp"

namespace broker::plan_worktree {

namespace {

using E = PlanWorktreeError;
using custodian::CustodyError;
using custodian::EncryptedStoreRecord;

// Stamped into the contract version of each store record built here. It names the envelope around
// a document; the documents inside carry contract versions of their own.
constexpr std::string_view kStoreContract = "zorva-local.store.v1";

// The ranges are spelled out so that the answer does not depend on the locale. Slash, space and
// bytes outside ASCII fail: "plan:7_a" passes, "plan/7" does not. The colon is allowed although it
// also separates the parts of store keys.
bool identifier_byte(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == ':' || c == '_';
}

// True for an empty text, because all_of holds on an empty range; a caller has to check the length
// itself, as is_git_object_name does.
bool lower_hex(std::string_view text) noexcept {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Counts bytes, not characters, and refuses an empty text, so callers can read the last byte after
// it succeeds.
bool sized(std::string_view text, std::size_t max) noexcept { return !text.empty() && text.size() <= max; }

Result<void> check(bool ok) {
  if (!ok) return base::unexpected(E::Invalid);
  return {};
}

// The view borrows the vector's memory, so the vector has to outlive it. In decode_as the bytes
// live until parsing is done.
std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The JSON form of a document, refused when it would not read back as the
// same document (a text that is not UTF-8 is written lossily): what is
// stored and hashed must be exactly what the caller holds.
template <class T>
Result<std::string> faithful_json(const T& document) {
  std::string json = base::json::to_json(document);
  // The comparison is made on the document and not on the text. A byte that is not UTF-8 is
  // replaced on writing, reads back as a different string and so ends in Invalid before anything
  // reaches the store.
  auto back = base::json::read_text<T>(json);
  if (!back || !(*back == document)) return base::unexpected(E::Invalid);
  return json;
}

// Builds the envelope without touching the store. Hash and base64 text come from the same JSON
// bytes, and the hash covers the plain JSON, not its base64 form. The caller supplies the revision
// and has to validate the document first, since only its round trip through JSON is checked here.
template <class T>
Result<EncryptedStoreRecord> store_record_of(std::string_view key, std::uint64_t revision, std::string_view updated_at,
                                             const T& document) {
  auto json = faithful_json(document);
  if (!json) return base::unexpected(json.error());
  EncryptedStoreRecord stored;
  stored.contract_version = std::string(kStoreContract);
  stored.namespace_ = std::string(kWorkspaceNamespace);
  stored.key = std::string(key);
  stored.ciphertext_base64 = custodian::encode_standard_base64(*json);
  stored.content_hash = fingerprint(*json);
  stored.updated_at = std::string(updated_at);
  stored.revision = revision;
  return stored;
}

// The stored record under `key`, none when nothing is stored.
Result<std::optional<EncryptedStoreRecord>> get_stored(Custodian& custodian, std::string_view key) {
  // Three outcomes are kept apart: a record, a successful empty answer when the key is not there,
  // and an error for the other custody failures. Callers must not treat the error as "nothing
  // stored", or they could begin a step that is already under way.
  auto got = custodian.get(kWorkspaceNamespace, key);
  if (got) return std::optional<EncryptedStoreRecord>(std::move(got).value());
  if (got.error() == CustodyError::RecordNotFound) return std::optional<EncryptedStoreRecord>();
  return base::unexpected(E::CustodyUnavailable);
}

// Undecodable base64 and JSON that does not parse as T both become RecordCorrupt. The field rules
// are not checked at this point; the loaders call validate on the result, and a new caller has to
// do the same.
template <class T>
Result<T> decode_as(std::string_view ciphertext_base64) {
  auto bytes = custodian::decode_base64(ciphertext_base64);
  if (!bytes) return base::unexpected(E::RecordCorrupt);
  auto read = base::json::read_text<T>(as_text(*bytes));
  if (!read) return base::unexpected(E::RecordCorrupt);
  return std::move(read).value();
}

// Writes a validated document under `key` with the next revision.
template <class T>
Result<void> write_at(Custodian& custodian, std::string_view key, std::string_view updated_at, const T& document) {
  // The revision is fetched first because it is part of the envelope. A document that fails its
  // JSON round trip returns its own error before put is called, so what was stored under the key
  // stays as it was.
  const auto revision = custodian.next_revision(kWorkspaceNamespace, key, 0);
  if (!revision) return base::unexpected(E::CustodyUnavailable);
  auto record = store_record_of(key, *revision, updated_at, document);
  if (!record) return base::unexpected(record.error());
  if (!custodian.put(*record)) return base::unexpected(E::CustodyUnavailable);
  return {};
}

// A write of a record, an intent or a predecessor copy: the documents whose
// order makes the write-ahead discipline (a test may stop the process right
// after any of them).
template <class T>
Result<void> write_flow_document(Custodian& custodian, std::string_view key, std::string_view updated_at,
                                 const T& document) {
  auto written = write_at(custodian, key, updated_at, document);
  // Reached only after the write succeeded, so a process stopped here leaves the new document in
  // the store and the following step undone. That is the state which settle_interrupted_steps and
  // the pending intents have to cope with.
  if (written) base::crash_point::reach(base::crash_point::kPlanWorktreeStoreWrite);
  return written;
}

}  // namespace

// ---------------------------------------------------------------------------
// Errors and enumerations.

std::string_view PlanWorktreeError::code() const noexcept {
  switch (value_) {
    case Invalid:
      return "plan_worktree_invalid";
    case NotBound:
      return "plan_worktree_not_bound";
    case RecordCorrupt:
      return "plan_worktree_record_corrupt";
    case Conflict:
      return "plan_worktree_conflict";
    case IntentPending:
      return "plan_worktree_intent_pending";
    case LegacyUnclassified:
      return "plan_worktree_legacy_unclassified";
    case NotReady:
      return "plan_worktree_not_ready";
    case LiveSettlementRequired:
      return "plan_worktree_live_settlement_required";
    case CaptureUnavailable:
      return "plan_worktree_capture_unavailable";
    case RandomnessUnavailable:
      return "plan_worktree_randomness_unavailable";
    case CustodyUnavailable:
      return "plan_worktree_custody_unavailable";
  }
  // Reached only by a value outside the listed cases, which the switch has no default for.
  return "plan_worktree_custody_unavailable";
}

base::Expected<PlanWorktreeLifecycle, std::string> json_read(base::json::Tag<PlanWorktreeLifecycle>,
                                                             const nlohmann::json& j) {
  return base::json::read_unit_variant<PlanWorktreeLifecycle>(j);
}
base::Expected<PlanWorktreeIntentKind, std::string> json_read(base::json::Tag<PlanWorktreeIntentKind>,
                                                              const nlohmann::json& j) {
  return base::json::read_unit_variant<PlanWorktreeIntentKind>(j);
}
base::Expected<PlanWorktreeIntentState, std::string> json_read(base::json::Tag<PlanWorktreeIntentState>,
                                                               const nlohmann::json& j) {
  return base::json::read_unit_variant<PlanWorktreeIntentState>(j);
}

base::Expected<PlanWorktreeRecordV1, std::string> json_read(base::json::Tag<PlanWorktreeRecordV1>,
                                                            const nlohmann::json& j) {
  // A stored record without this list is read as having an empty one. Only absence is filled in: a
  // list that is present but malformed goes to the reader as it is, and so does a value that is
  // not an object, so that the reader reports the error.
  constexpr std::string_view kRetained = "retainedAcceptedSources";
  PlanWorktreeRecordV1 out;
  std::string err;
  bool read = false;
  if (j.is_object() && !j.contains(kRetained)) {
    // The input is const and belongs to the caller, so the empty list is added to a copy.
    nlohmann::json with_list = j;
    with_list[std::string(kRetained)] = nlohmann::json::array();
    read = base::json::detail::read_record(with_list, out, err);
  } else {
    read = base::json::detail::read_record(j, out, err);
  }
  if (!read) return base::unexpected(std::move(err));
  return out;
}

namespace {
// Looks the value up in the enum's table, where values and texts share an index. The texts also
// end up in intent keys, so changing one would make intents stored under the old text unreachable.
// A value missing from the table gives an empty name.
template <class E>
std::string_view enum_name(E value) noexcept {
  constexpr auto& spec = base::json::detail::enum_spec<E>;
  for (std::size_t i = 0; i < spec.values.size(); ++i) {
    if (spec.values[i] == value) return spec.texts[i];
  }
  return {};
}
}  // namespace

std::string_view lifecycle_name(PlanWorktreeLifecycle value) noexcept { return enum_name(value); }
std::string_view intent_kind_name(PlanWorktreeIntentKind value) noexcept { return enum_name(value); }
std::string_view intent_state_name(PlanWorktreeIntentState value) noexcept { return enum_name(value); }

// ---------------------------------------------------------------------------
// Value forms and validation.

bool is_identifier_text(std::string_view text) noexcept {
  // One to 128 bytes from the set that identifier_byte accepts; the length is tested first, which
  // also keeps an empty text from passing all_of.
  return sized(text, 128) && std::all_of(text.begin(), text.end(), identifier_byte);
}

// Tests the length, 1 to 40 bytes, and the final Z; the text is not parsed as a date. The length
// test has to come first because back() on an empty view is undefined.
bool is_time_text(std::string_view text) noexcept { return sized(text, 40) && text.back() == 'Z'; }

bool is_plan_worktree_id(std::string_view text) noexcept { return base::ids::is_valid_id(kPlanWorktreeIdPrefix, text); }

// A full object name of 40 lowercase hex digits; abbreviated names and uppercase digits are
// refused, so two equal names are also equal as text.
bool is_git_object_name(std::string_view text) noexcept { return text.size() == 40 && lower_hex(text); }

bool valid_sha256(std::string_view text) noexcept { return base::is_sha256_ref(text); }

// Shortens a reason so that it passes PlanWorktreeIntentV1::validate, which refuses an empty
// reason as well as one over the limit. An empty result therefore becomes "no reason" and not an
// empty string.
std::optional<std::string> intent_reason(std::string_view reason) {
  const auto cut = base::utf8_prefix(reason, kMaxIntentReasonBytes);
  if (cut.empty()) return std::nullopt;
  return std::string(cut);
}

Result<void> AcceptedSourceRefV1::validate() const {
  // The captured input fields go together: with a digest, the digest has to be well formed and the
  // counts may be anything; without one, both counts have to be zero. A source with no digest and
  // a file count of 3 is Invalid.
  const bool ok = contractVersion == kAcceptedSourceContract && is_identifier_text(acceptedRevisionId) &&
                  is_identifier_text(planWorkspaceId) && is_identifier_text(snapshotReference) &&
                  is_git_object_name(baselineCommit) && is_git_object_name(baselineTree) &&
                  (!predecessorAcceptedRevisionId || is_identifier_text(*predecessorAcceptedRevisionId)) &&
                  is_time_text(acceptedAt) &&
                  (capturedInputDigest ? valid_sha256(*capturedInputDigest)
                                       : capturedInputFileCount == 0 && capturedInputByteCount == 0);
  return check(ok);
}

Result<void> SourcePublicationV1::validate() const {
  // The two repository ids are bounded at 256 bytes but not held to the identifier alphabet. No
  // store key is built from them here.
  return check(contractVersion == kPublicationContract && sized(repositorySnapshotId, 256) &&
               sized(repositoryWorldModelId, 256) && is_time_text(publishedAt));
}

// Cheap checks of the record's own fields come first, then the nested documents, then the rule
// that ties them together for a ready record. The first failure ends the check, and all of them
// answer Invalid.
Result<void> PlanWorktreeRecordV1::validate() const {
  if (contractVersion != kRecordContract || !is_plan_worktree_id(planWorktreeId)) return check(false);
  for (const auto& part : {&accountRef, &deviceRef, &repositoryHandleId, &planId}) {
    if (!is_identifier_text(*part)) return check(false);
  }
  if (!sized(label, 128) || !is_time_text(createdAt) || !is_time_text(updatedAt)) return check(false);
  if (auto ok = acceptedSource.validate(); !ok) return ok;
  for (const auto& retained : retainedAcceptedSources) {
    if (auto ok = retained.validate(); !ok) return ok;
  }
  if (sourcePublication) {
    if (auto ok = sourcePublication->validate(); !ok) return ok;
  }
  // Ready promises that the folder can be opened and that its content is the accepted source, so
  // both paths and a publication of exactly that snapshot are required. With an accepted snapshot
  // "snap-2" and a publication of "snap-1" the record is Invalid. In the other lifecycles these
  // parts may be missing, and a publication that is present is checked only on its own.
  if (lifecycle == PlanWorktreeLifecycle::ready) {
    return check(sourcePublication && physical.worktreePath && physical.repositoryRoot &&
                 sourcePublication->repositorySnapshotId == acceptedSource.snapshotReference);
  }
  return {};
}

// A reason is optional in every state, but one that is present must have 1 to
// kMaxIntentReasonBytes bytes. The kind is not compared with a key here, since the document does
// not know its key; load_intent does that.
Result<void> PlanWorktreeIntentV1::validate() const {
  return check(contractVersion == kIntentContract && is_plan_worktree_id(planWorktreeId) && is_time_text(createdAt) &&
               is_time_text(updatedAt) && (!reason || sized(*reason, kMaxIntentReasonBytes)));
}

// ---------------------------------------------------------------------------
// Writers and readers.

std::string write_document(const PlanWorktreeRecordV1& record) { return base::json::to_json(record); }
std::string write_document(const PlanWorktreeIntentV1& intent) { return base::json::to_json(intent); }
std::string write_document(const AcceptedSourceRefV1& source) { return base::json::to_json(source); }
std::string write_document(const SourcePublicationV1& publication) { return base::json::to_json(publication); }
std::string write_document(const PlanWorktreePhysicalV1& physical) { return base::json::to_json(physical); }

// Parses only, and hands back the parser's own message. Whoever uses the result as a record still
// has to call validate.
base::Expected<PlanWorktreeRecordV1, std::string> read_record_document(std::string_view json) {
  return base::json::read_text<PlanWorktreeRecordV1>(json);
}
base::Expected<PlanWorktreeIntentV1, std::string> read_intent_document(std::string_view json) {
  return base::json::read_text<PlanWorktreeIntentV1>(json);
}

// ---------------------------------------------------------------------------
// Keys and framing.

std::string scoped_identity(std::string_view account_ref, std::string_view device_ref,
                            std::string_view repository_handle_id, std::string_view plan_id) {
  // Each part is framed before it is hashed, so the boundaries count: "ab" followed by "c" gives
  // another identity than "a" followed by "bc". The order of the parts belongs to the stored keys,
  // and changing it would orphan existing entries.
  base::Sha256 hash;
  hash.update_framed(account_ref).update_framed(device_ref).update_framed(repository_handle_id).update_framed(plan_id);
  return hash.finish_hex();
}

std::string scoped_identity(const PlanWorktreeScope& scope) {
  return scoped_identity(scope.accountRef, scope.deviceRef, scope.repositoryHandleId, scope.planId);
}

// The worktree id is not part of the key, so a plan has one current record, and a record with a
// new worktree id replaces the former one. Use store_predecessor_record beforehand where the
// former one has to be kept.
std::string record_key(const PlanWorktreeScope& scope) {
  return std::string(kRecordKeyPrefix) + scoped_identity(scope);
}

// One slot per scope and kind: beginning a step again overwrites the settled intent of the same
// kind, while intents of different kinds stand side by side.
std::string intent_key(const PlanWorktreeScope& scope, PlanWorktreeIntentKind kind) {
  return std::string(kIntentKeyPrefix) + scoped_identity(scope) + ":" + std::string(intent_kind_name(kind));
}

// The worktree id at the end lets several former worktrees of the same plan keep their copies.
std::string predecessor_key(const PlanWorktreeScope& scope, std::string_view plan_worktree_id) {
  return std::string(kPredecessorKeyPrefix) + scoped_identity(scope) + ":" + std::string(plan_worktree_id);
}

std::string fingerprint(std::string_view bytes) { return custodian::content_hash_for(bytes); }

Result<EncryptedStoreRecord> record_for_payload(std::string_view key, std::uint64_t revision,
                                                std::string_view updated_at, const PlanWorktreeRecordV1& record) {
  return store_record_of(key, revision, updated_at, record);
}

Result<EncryptedStoreRecord> record_for_payload(std::string_view key, std::uint64_t revision,
                                                std::string_view updated_at, const PlanWorktreeIntentV1& intent) {
  return store_record_of(key, revision, updated_at, intent);
}

// Gives the parsed record without validating it or comparing it with its key; load_record and
// list_records add both checks.
Result<PlanWorktreeRecordV1> decode_payload(std::string_view ciphertext_base64) {
  return decode_as<PlanWorktreeRecordV1>(ciphertext_base64);
}

// ---------------------------------------------------------------------------
// Store operations.

Result<std::optional<PlanWorktreeRecordV1>> load_record(Custodian& custodian, const PlanWorktreeScope& scope) {
  using R = std::optional<PlanWorktreeRecordV1>;
  // Kept in a variable because the same text is needed twice: for the lookup, and afterwards to
  // prove that the record found belongs to this scope.
  const std::string key = record_key(scope);
  auto stored = get_stored(custodian, key);
  if (!stored) return base::unexpected(stored.error());
  // Nothing stored is a success with an empty optional; callers turn it into NotBound where they
  // need a record.
  if (!*stored) return R{};
  auto record = decode_payload((*stored)->ciphertext_base64);
  if (!record) return base::unexpected(record.error());
  if (auto valid = record->validate(); !valid) return base::unexpected(valid.error());
  // A record copied under another plan's key is not the record of this
  // plan: its worktree must never be handed out for this one.
  if (record_key(PlanWorktreeScope::of(*record)) != key) return base::unexpected(E::RecordCorrupt);
  return R(std::move(record).value());
}

// The key is computed from the record itself and not passed in, so a record cannot be filed under
// another plan's key through this function. Validation comes first, and an invalid record leaves
// the store unchanged.
Result<void> store_record(Custodian& custodian, const PlanWorktreeRecordV1& record) {
  if (auto valid = record.validate(); !valid) return valid;
  return write_flow_document(custodian, record_key(PlanWorktreeScope::of(record)), record.updatedAt, record);
}

// Runs the caching version with an empty cache that is thrown away, so each record is read from
// the custodian.
Result<std::vector<PlanWorktreeRecordV1>> list_records(Custodian& custodian, std::string_view account_ref,
                                                       std::string_view device_ref, std::size_t limit) {
  ListedRecords none;
  return list_records(custodian, account_ref, device_ref, limit, none);
}

// Walks the listed keys and the cache `seen` side by side, both in ascending order, and reads from
// the custodian only what the cache cannot vouch for. An early error return leaves `seen` partly
// updated, which the next call tolerates: it compares each cached entry with the custodian's
// summary again before using it.
Result<std::vector<PlanWorktreeRecordV1>> list_records(Custodian& custodian, std::string_view account_ref,
                                                       std::string_view device_ref, std::size_t limit,
                                                       ListedRecords& seen) {
  if (limit == 0) return base::unexpected(E::Invalid);
  // A larger limit is lowered silently to kMaxListedRecords, whereas zero is an error.
  const std::size_t effective = std::min(limit, kMaxListedRecords);
  // All keys of the namespace are requested, because it also holds intents, predecessor copies and
  // records of other accounts. A bound on the listing could cut off matching records unnoticed;
  // the limit is applied to the matches further down.
  auto listing = custodian.list_keys(kWorkspaceNamespace, std::numeric_limits<std::size_t>::max());
  if (!listing) return base::unexpected(E::CustodyUnavailable);
  // Keys are listed in ascending order, as `seen` keeps them: what it holds
  // between two listed keys is no longer stored.
  auto& entries = seen.entries_;
  // Erases cached entries below the listed key and returns the first one at or above it. With a,
  // b, d cached and a, c, d listed, the step for c erases b and stops at d; c is then inserted in
  // front of d.
  const auto drop_until = [&](auto it, std::string_view key) {
    while (it != entries.end() && it->first < key) it = entries.erase(it);
    return it;
  };
  auto next = entries.begin();
  std::vector<PlanWorktreeRecordV1> records;
  for (const auto& key : listing->keys) {
    if (!key.starts_with(kRecordKeyPrefix)) continue;
    next = drop_until(next, key);
    // Tells whether the cache already holds this key. If not, `next` points at the place where the
    // new entry belongs, which makes it the right hint for the insertion.
    const bool have = next != entries.end() && next->first == key;
    // A summary the custodian holds is what a read would tell now; equal
    // canonical texts are equal payloads, so the record decoded from it then
    // is the one a read would decode.
    const auto known = have ? custodian.known_summary(kWorkspaceNamespace, key) : std::nullopt;
    // The cached record is used only if the custodian has a summary, the stored text is canonical
    // and the hashes agree. In any other case the record is read and checked in full, and `next`
    // ends up on the fresh entry.
    if (!known || !known->canonical_base64 || known->content_hash != next->second.content_hash) {
      auto got = custodian.get(kWorkspaceNamespace, key);
      if (!got) {
        // The key was listed a moment ago, so a missing record means that it went away between the
        // two calls. This ends the listing with NotBound instead of leaving the record out.
        return base::unexpected(got.error() == CustodyError::RecordNotFound ? E::NotBound : E::CustodyUnavailable);
      }
      auto record = decode_payload(got->ciphertext_base64);
      if (!record) return base::unexpected(record.error());
      if (auto valid = record->validate(); !valid) return base::unexpected(valid.error());
      // The same test as in load_record: a record found under a key that its own scope does not
      // produce is refused before it can enter the cache.
      if (record_key(PlanWorktreeScope::of(*record)) != key) return base::unexpected(E::RecordCorrupt);
      // A text with stray low bits is read again every time: its hash does
      // not pin its text.
      const bool canonical = custodian::StoredRecordSummary::of(*got).canonical_base64;
      // An empty hash marks an entry that the comparison above is not meant to match, which forces
      // the fresh read next time. The hash is moved out of `got` only after the summary has been
      // taken from it.
      ListedRecords::Entry entry{canonical ? std::move(got->content_hash) : std::string(), std::move(record).value()};
      if (have) {
        next->second = std::move(entry);
      } else {
        next = entries.emplace_hint(next, key, std::move(entry));
      }
    }
    // Stepping the iterator forward leaves this reference valid, since the entry itself is neither
    // moved nor erased.
    const PlanWorktreeRecordV1& record = next->second.record;
    ++next;
    // The filter comes after the caching, so one `seen` can serve calls for different accounts and
    // devices.
    if (record.accountRef != account_ref || record.deviceRef != device_ref) continue;
    // Too many matches are an error and not a shortened list: with a limit of 2, the third match
    // returns Invalid, while exactly two matches succeed. A caller therefore never mistakes a
    // partial list for the whole one.
    if (records.size() == effective) return base::unexpected(E::Invalid);
    records.push_back(record);
  }
  // Whatever the cache holds after the last listed record key is no longer stored. If no record
  // key was listed, `next` still stands at the beginning and the whole cache is emptied.
  entries.erase(next, entries.end());
  return records;
}

Result<std::optional<PlanWorktreeIntentV1>> load_intent(Custodian& custodian, const PlanWorktreeScope& scope,
                                                        PlanWorktreeIntentKind kind) {
  using R = std::optional<PlanWorktreeIntentV1>;
  auto stored = get_stored(custodian, intent_key(scope, kind));
  if (!stored) return base::unexpected(stored.error());
  if (!*stored) return R{};
  auto intent = decode_as<PlanWorktreeIntentV1>((*stored)->ciphertext_base64);
  if (!intent) return base::unexpected(intent.error());
  if (auto valid = intent->validate(); !valid) return base::unexpected(valid.error());
  // The kind is stored in the document as well as in the key, and a mismatch means the entry was
  // filed in the wrong place. The worktree id is not compared here, because an intent may stem
  // from an earlier worktree of the plan; resume_or_begin_removal_intent looks at it.
  if (intent->kind != kind) return base::unexpected(E::RecordCorrupt);
  return R(std::move(intent).value());
}

// Writes the pending intent that announces a step, so call it before the step has any effect. It
// refuses while an intent of the same kind is pending and overwrites a settled one; other kinds
// are not looked at, which is what pending_intent is for.
Result<PlanWorktreeIntentV1> begin_intent(Custodian& custodian, const PlanWorktreeScope& scope,
                                          std::string_view plan_worktree_id, PlanWorktreeIntentKind kind,
                                          std::string_view now) {
  if (!is_plan_worktree_id(plan_worktree_id)) return base::unexpected(E::Invalid);
  auto stored = load_intent(custodian, scope, kind);
  if (!stored) return base::unexpected(stored.error());
  if (*stored && (*stored)->state == PlanWorktreeIntentState::pending) {
    return base::unexpected(E::IntentPending);
  }
  // A fresh document is used instead of the stored one, so neither the reason nor the creation
  // time of an earlier run carries over.
  PlanWorktreeIntentV1 intent;
  intent.planWorktreeId = std::string(plan_worktree_id);
  intent.kind = kind;
  intent.state = PlanWorktreeIntentState::pending;
  intent.createdAt = std::string(now);
  intent.updatedAt = std::string(now);
  // The worktree id was tested above; what this adds is the check of `now`, before it is stored as
  // both times.
  if (auto valid = intent.validate(); !valid) return base::unexpected(valid.error());
  if (auto written = write_flow_document(custodian, intent_key(scope, kind), now, intent); !written) {
    return base::unexpected(written.error());
  }
  return intent;
}

// Rewrites the stored intent with a new state, keeping its worktree id, kind and creation time.
// The former state is not examined, so callers that must leave settled intents alone check for
// pending first, as fail_steps does.
Result<PlanWorktreeIntentV1> settle_intent(Custodian& custodian, const PlanWorktreeScope& scope,
                                           PlanWorktreeIntentKind kind, PlanWorktreeIntentState state,
                                           std::optional<std::string_view> reason, std::string_view now) {
  auto stored = load_intent(custodian, scope, kind);
  if (!stored) return base::unexpected(stored.error());
  // Settling needs an intent that was begun; with none stored the call is Invalid and writes
  // nothing.
  if (!*stored) return base::unexpected(E::Invalid);
  PlanWorktreeIntentV1 intent = std::move(**stored);
  intent.state = state;
  // Passing no reason clears an earlier one. A reason that is empty or too long fails the
  // validation below, so text of unknown length should go through intent_reason first.
  intent.reason = reason ? std::optional<std::string>(std::string(*reason)) : std::nullopt;
  intent.updatedAt = std::string(now);
  if (auto valid = intent.validate(); !valid) return base::unexpected(valid.error());
  if (auto written = write_flow_document(custodian, intent_key(scope, kind), now, intent); !written) {
    return base::unexpected(written.error());
  }
  return intent;
}

// Looks through every kind in kIntentKinds for the one step that is under way. `leave_out` lets a
// caller ignore the kind it is handling itself. If create_physical and archive are both pending
// the answer is Conflict; with archive left out it is the create_physical intent.
Result<std::optional<PlanWorktreeIntentV1>> pending_intent(Custodian& custodian, const PlanWorktreeRecordV1& record,
                                                           std::optional<PlanWorktreeIntentKind> leave_out) {
  std::optional<PlanWorktreeIntentV1> found;
  const auto scope = PlanWorktreeScope::of(record);
  for (const auto kind : kIntentKinds) {
    if (leave_out == kind) continue;
    auto intent = load_intent(custodian, scope, kind);
    if (!intent) return base::unexpected(intent.error());
    if (!*intent || (*intent)->state != PlanWorktreeIntentState::pending) continue;
    if (found) return base::unexpected(E::Conflict);
    found = std::move(*intent);
  }
  return found;
}

// Can be repeated: an identical copy counts as success without a second write, and a different one
// under the same worktree id is a Conflict and stays untouched. A copy once written is thus not
// changed by this function.
Result<void> store_predecessor_record(Custodian& custodian, const PlanWorktreeRecordV1& record) {
  if (auto valid = record.validate(); !valid) return valid;
  const std::string key = predecessor_key(PlanWorktreeScope::of(record), record.planWorktreeId);
  auto stored = get_stored(custodian, key);
  if (!stored) return base::unexpected(stored.error());
  if (*stored) {
    auto copy = decode_payload((*stored)->ciphertext_base64);
    if (!copy) return base::unexpected(copy.error());
    // Compares the parsed records and not the stored text, so a copy with different JSON spacing,
    // or without an empty retained list, still counts as equal.
    if (!(*copy == record)) return base::unexpected(E::Conflict);
    return {};
  }
  return write_flow_document(custodian, key, record.updatedAt, record);
}

Result<std::string> mint_plan_worktree_id() {
  auto id = base::ids::random_id(kPlanWorktreeIdPrefix);
  if (!id) return base::unexpected(E::RandomnessUnavailable);
  return std::move(*id);
}

// Returns the removal intent to work under. A pending one for this worktree is taken up again with
// its original times, which lets an interrupted removal go on where begin_intent alone would
// answer IntentPending.
Result<PlanWorktreeIntentV1> resume_or_begin_removal_intent(Custodian& custodian, const PlanWorktreeRecordV1& record,
                                                            std::string_view now) {
  if (auto valid = record.validate(); !valid) return base::unexpected(valid.error());
  const auto scope = PlanWorktreeScope::of(record);
  auto stored = load_intent(custodian, scope, PlanWorktreeIntentKind::remove_physical);
  if (!stored) return base::unexpected(stored.error());
  if (*stored && (*stored)->state == PlanWorktreeIntentState::pending) {
    // A settled removal of an earlier plan worktree is replaced like any
    // settled intent; only one still under way belongs to someone else.
    if ((*stored)->planWorktreeId != record.planWorktreeId) return base::unexpected(E::Conflict);
    return std::move(**stored);
  }
  return begin_intent(custodian, scope, record.planWorktreeId, PlanWorktreeIntentKind::remove_physical, now);
}

// Changes the record in memory only; finish_publication stores it afterwards. The publication has
// to be of the snapshot that the accepted source names, otherwise the result is Invalid.
Result<void> mark_ready(PlanWorktreeRecordV1& record, const SourcePublicationV1& publication, std::string_view now) {
  if (!publication.validate() || publication.repositorySnapshotId != record.acceptedSource.snapshotReference) {
    return base::unexpected(E::Invalid);
  }
  // Marking again with an equal publication is allowed and renews the update time, while a
  // different one is a Conflict. To publish another snapshot, apply_refresh_accepted_source has to
  // clear the old publication first.
  if (record.sourcePublication && !(*record.sourcePublication == publication)) {
    return base::unexpected(E::Conflict);
  }
  // The changes are made on a copy, so the caller's record stays as it was if validation fails,
  // for example because no worktree path has been recorded yet.
  PlanWorktreeRecordV1 ready = record;
  ready.sourcePublication = publication;
  ready.lifecycle = PlanWorktreeLifecycle::ready;
  ready.updatedAt = std::string(now);
  if (auto valid = ready.validate(); !valid) return valid;
  record = std::move(ready);
  return {};
}

// Moves the record to a newly accepted source, in memory only. The worktree's physical part stays,
// and the record has to be published again before it can be ready.
Result<void> apply_refresh_accepted_source(PlanWorktreeRecordV1& record, const AcceptedSourceRefV1& source,
                                           std::string_view now) {
  if (auto valid = record.validate(); !valid) return valid;
  if (auto valid = source.validate(); !valid) return valid;
  // Revision and workspace id together identify a source. The same source again is a no-op that
  // does not even touch the update time; the same ids with other content are a Conflict, since a
  // revision must not change its meaning.
  if (source.acceptedRevisionId == record.acceptedSource.acceptedRevisionId &&
      source.planWorkspaceId == record.acceptedSource.planWorkspaceId) {
    if (source == record.acceptedSource) return {};
    return base::unexpected(E::Conflict);
  }
  PlanWorktreeRecordV1 refreshed = record;
  // The former source is appended, so the list runs from oldest to newest. Going from r1 to r2 and
  // then r3 leaves r1, r2 in the list and r3 as the accepted source.
  refreshed.retainedAcceptedSources.push_back(record.acceptedSource);
  refreshed.acceptedSource = source;
  // The old publication names the former snapshot and would break the rule for ready records, so
  // it is dropped and the lifecycle goes back to creating in the same change.
  refreshed.sourcePublication.reset();
  refreshed.lifecycle = PlanWorktreeLifecycle::creating;
  refreshed.updatedAt = std::string(now);
  if (auto valid = refreshed.validate(); !valid) return valid;
  record = std::move(refreshed);
  return {};
}

// ---------------------------------------------------------------------------
// Outcome steps.

namespace {

// The record the step works on: present and still on the admitted revision.
base::Expected<PlanWorktreeRecordV1, std::string> admitted_record(Custodian& custodian, const PlanWorktreeScope& scope,
                                                                  const AdmittedRevision& admitted) {
  // Loads the record anew for each outcome, because it may have changed while the step ran. If
  // another revision has been accepted meanwhile, the answer is Conflict, and the result of the
  // old step is not written into the newer record.
  auto loaded = load_record(custodian, scope);
  if (!loaded) return base::unexpected(loaded.error().reason());
  if (!*loaded) return base::unexpected(PlanWorktreeError(E::NotBound).reason());
  if ((*loaded)->acceptedSource.acceptedRevisionId != admitted.acceptedRevisionId ||
      (*loaded)->acceptedSource.planWorkspaceId != admitted.planWorkspaceId) {
    return base::unexpected(PlanWorktreeError(E::Conflict).reason());
  }
  return std::move(**loaded);
}

// Turns a store result into the text form that the outcome steps return; a value in the result is
// dropped.
template <class T>
base::Expected<void, std::string> as_reason(const Result<T>& result) {
  if (!result) return base::unexpected(result.error().reason());
  return {};
}

// A file path may contain bytes that are not UTF-8, and faithful_json would then refuse the whole
// record. Leaving the path out keeps the record storable, but without both paths it cannot become
// ready.
std::optional<std::string> utf8_or_none(const std::string& text) {
  if (!base::valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

PlanWorktreePhysicalV1 physical_from(const worktree_catalog::PlanWorktreePhysical& created) {
  PlanWorktreePhysicalV1 physical;
  physical.worktreePath = utf8_or_none(created.worktree_path);
  physical.branch = created.branch;
  physical.baseRef = created.base_ref;
  physical.catalogWorkspaceId = created.catalog_workspace_id;
  physical.repositoryRoot = utf8_or_none(created.repository_root);
  return physical;
}

// Records a created worktree and hands over from the create step to the materialize step. The
// record is written first, so a stop after that write leaves create_physical pending with the
// physical part already stored. Settling needs the create_physical intent to exist; without it the
// call ends in an error after the record was stored.
base::Expected<void, std::string> record_physical(Custodian& custodian, const PlanWorktreeScope& scope,
                                                  const AdmittedRevision& admitted,
                                                  const PlanWorktreePhysicalV1& physical, std::string_view now) {
  auto record = admitted_record(custodian, scope, admitted);
  if (!record) return base::unexpected(std::move(record).error());
  record->physical = physical;
  record->updatedAt = std::string(now);
  if (auto stored = as_reason(store_record(custodian, *record)); !stored) return stored;
  if (auto settled = as_reason(settle_intent(custodian, scope, PlanWorktreeIntentKind::create_physical,
                                             PlanWorktreeIntentState::applied, std::nullopt, now));
      !settled) {
    return settled;
  }
  // The next step is announced only once the previous one is settled, so pending_intent does not
  // find both pending at once.
  return as_reason(
      begin_intent(custodian, scope, record->planWorktreeId, PlanWorktreeIntentKind::materialize_accepted_source, now));
}

// Ends the materialize step: it checks the inputs, marks the record ready, stores it and settles
// the intent. A stop before the last write leaves a ready record with a pending intent, which
// build_status shows by withholding integrate and archive.
base::Expected<void, std::string> finish_publication(Custodian& custodian, const PlanWorktreeScope& scope,
                                                     const AdmittedRevision& admitted,
                                                     std::string_view repository_snapshot_id,
                                                     std::string_view repository_world_model_id,
                                                     const std::optional<CapturedInputs>& captured,
                                                     std::string_view now) {
  auto record = admitted_record(custodian, scope, admitted);
  if (!record) return base::unexpected(std::move(record).error());
  const auto& source = record->acceptedSource;
  // The captured inputs have to be the very ones that the accepted source recorded. If the source
  // recorded 3 files and 2 were captured, or none at all, the step ends here and nothing is
  // written.
  const bool matches =
      captured
          ? source.capturedInputDigest == captured->digest && source.capturedInputFileCount == captured->fileCount &&
                source.capturedInputByteCount == captured->byteCount
          : !source.capturedInputDigest && source.capturedInputFileCount == 0 && source.capturedInputByteCount == 0;
  if (!matches) return base::unexpected(std::string(kAcceptedSourceUnavailable));
  SourcePublicationV1 publication;
  publication.repositorySnapshotId = std::string(repository_snapshot_id);
  publication.repositoryWorldModelId = std::string(repository_world_model_id);
  publication.publishedAt = std::string(now);
  // Works on the loaded copy. If it fails, the stored record keeps its lifecycle and the intent
  // stays pending.
  if (auto ready = as_reason(mark_ready(*record, publication, now)); !ready) return ready;
  if (auto stored = as_reason(store_record(custodian, *record)); !stored) return stored;
  return as_reason(settle_intent(custodian, scope, PlanWorktreeIntentKind::materialize_accepted_source,
                                 PlanWorktreeIntentState::applied, std::nullopt, now));
}

// Marks the record and the pending creation steps as failed. This is best effort: once the record
// has been loaded, failed writes are ignored and the remaining intents are still tried. Success
// therefore does not prove that anything was written, and a plan without a record counts as
// success.
Result<void> fail_steps(Custodian& custodian, const PlanWorktreeScope& scope, std::string_view reason,
                        std::string_view now) {
  auto loaded = load_record(custodian, scope);
  if (!loaded) return base::unexpected(loaded.error());
  if (!*loaded) return {};
  auto& record = **loaded;
  // A ready record keeps its lifecycle, since its worktree is already usable; only intents still
  // pending are settled then.
  if (record.lifecycle != PlanWorktreeLifecycle::ready) {
    record.lifecycle = PlanWorktreeLifecycle::failed;
    record.updatedAt = std::string(now);
    (void)store_record(custodian, record);
  }
  const auto kept = intent_reason(reason);
  // The view points into `kept`, which has to stay alive until the loop is done.
  const auto kept_view = kept ? std::optional<std::string_view>(*kept) : std::nullopt;
  // Only the two steps that build a worktree are settled here. Pending integrate, archive and
  // removal intents are left for their own handling.
  for (const auto kind :
       {PlanWorktreeIntentKind::create_physical, PlanWorktreeIntentKind::materialize_accepted_source}) {
    auto intent = load_intent(custodian, scope, kind);
    // An intent that cannot be loaded is passed over like one that is absent or settled, so a
    // damaged first intent does not keep the second from being settled.
    if (!intent || !*intent || (*intent)->state != PlanWorktreeIntentState::pending) continue;
    (void)settle_intent(custodian, scope, kind, PlanWorktreeIntentState::failed, kept_view, now);
  }
  return {};
}

// ---------------------------------------------------------------------------
// Status, preflight and actions.

std::optional<std::string_view> settlement_reason(PlanWorktreeSettlement settlement) noexcept {
  switch (settlement) {
    case PlanWorktreeSettlement::settled:
      return std::nullopt;
    case PlanWorktreeSettlement::live_settlement_required:
      return "plan_worktree_live_settlement_required";
    case PlanWorktreeSettlement::settlement_unknown:
      break;
  }
  // An unknown settlement and a value outside the enum both end here, so doubt withholds an action
  // instead of offering it.
  return "plan_worktree_settlement_unknown";
}

namespace {

PlanWorktreeActionV1 offered() { return PlanWorktreeActionV1{true, std::nullopt}; }
PlanWorktreeActionV1 withheld(std::string_view reason) { return PlanWorktreeActionV1{false, std::string(reason)}; }

// Unlike the overload with one argument, this one fixes the length too, so an empty text fails
// unless the length asked for is zero.
bool lower_hex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Writes the highest byte first whatever the machine's byte order, so the digest is the same on
// every platform: 258 is hashed as the bytes 0, 0, 1, 2.
void put_u32(base::Sha256& hash, std::uint32_t v) {
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                                 static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  hash.update(std::span<const std::uint8_t>(bytes, 4));
}

void put_byte(base::Sha256& hash, std::uint8_t v) { hash.update(std::span<const std::uint8_t>(&v, 1)); }

}  // namespace

// Derives what a client may do from the record, a pending intent and the settlement, without
// reading the store. The caller has to supply current values, for instance the result of
// pending_intent.
PlanWorktreeStatusV1 build_status(const PlanWorktreeRecordV1& record,
                                  const std::optional<PlanWorktreeIntentV1>& pending,
                                  PlanWorktreeSettlement settlement) {
  // The path is tested as well, because this function does not validate the record and offering to
  // open a folder needs one.
  const bool ready = record.lifecycle == PlanWorktreeLifecycle::ready && record.physical.worktreePath.has_value();
  const auto blocker = settlement_reason(settlement);
  PlanWorktreeStatusV1 status;
  status.planId = record.planId;
  status.planWorktreeId = record.planWorktreeId;
  status.label = record.label;
  status.branch = record.physical.branch;
  status.baseRef = record.physical.baseRef;
  status.state = record.lifecycle;
  status.actions.openFolder = ready ? offered() : withheld("plan_worktree_not_ready");
  // The first matching reason wins: not ready, then a pending step, then the settlement. Integrate
  // is withheld in each branch; when nothing else stands in the way, the reason tells the client
  // to run a preflight first.
  if (!ready) {
    status.actions.integrate = withheld("plan_worktree_not_ready");
  } else if (pending) {
    status.actions.integrate = withheld("plan_worktree_intent_pending");
  } else if (blocker) {
    status.actions.integrate = withheld(*blocker);
  } else {
    status.actions.integrate = withheld("plan_worktree_preflight_required");
  }
  // Archiving does not depend on the record being ready, so a worktree whose creation failed can
  // still be put away once no step is pending.
  if (pending) {
    status.actions.archive = withheld("plan_worktree_intent_pending");
  } else {
    status.actions.archive = blocker ? withheld(*blocker) : offered();
  }
  // Removal is not offered in any case; without a settlement blocker, the reason says that an
  // explicit intent is needed. A pending step does not change this answer.
  status.actions.remove = withheld(blocker ? *blocker : "plan_worktree_removal_requires_explicit_intent");
  return status;
}

PlanWorktreeActionResultV1 action_result(PlanWorktreeActionStatus status, std::optional<std::string_view> reason,
                                         std::optional<PlanWorktreeStatusV1> worktree) {
  PlanWorktreeActionResultV1 result;
  result.status = status;
  if (reason) result.reason = std::string(*reason);
  result.worktree = std::move(worktree);
  return result;
}

// Condenses what a preflight saw into one hash, so a later check can tell whether the worktree,
// target or counts have changed since. The order and width of the fields are part of the result;
// changing either makes earlier digests stop matching. Malformed ids or commit names give no
// digest at all.
std::optional<std::string> preflight_digest(std::string_view plan_worktree_id, PlanWorktreePreflightAction action,
                                            std::string_view source_commit,
                                            std::optional<std::string_view> target_branch,
                                            std::optional<std::string_view> target_head,
                                            const std::optional<PlanWorktreeChangeCountsV1>& counts,
                                            std::uint32_t ahead, std::uint32_t behind, bool conflict) {
  if (!is_plan_worktree_id(plan_worktree_id) || !lower_hex(source_commit, 40)) return std::nullopt;
  if (target_head && !lower_hex(*target_head, 40)) return std::nullopt;
  static constexpr std::string_view kDomain = "zorva-plan-worktree.preflight.v1";
  // The domain text is hashed without a frame, so its fixed length is what separates it from the
  // first field. The assertion makes an edit of the text that changes its length stand out.
  static_assert(kDomain.size() == 32);
  base::Sha256 hash;
  hash.update(kDomain);
  hash.update_framed(plan_worktree_id);
  hash.update_framed(action == PlanWorktreePreflightAction::integrate ? "integrate" : "remove");
  hash.update_framed(source_commit);
  // A missing branch or head is hashed like an empty one, so the digest does not tell these two
  // apart.
  hash.update_framed(target_branch.value_or(std::string_view()));
  hash.update_framed(target_head.value_or(std::string_view()));
  put_u32(hash, ahead);
  put_u32(hash, behind);
  put_byte(hash, conflict ? 1 : 0);
  // The leading byte keeps "not counted" apart from "nothing changed": missing counts add a single
  // 0, while four zero counts add a 1 followed by sixteen zero bytes.
  if (!counts) {
    put_byte(hash, 0);
  } else {
    put_byte(hash, 1);
    put_u32(hash, counts->modified);
    put_u32(hash, counts->added);
    put_u32(hash, counts->deleted);
    put_u32(hash, counts->untracked);
  }
  return "sha256:" + hash.finish_hex();
}

// Archives in memory, from any lifecycle. An archived record is returned unchanged with its old
// update time, which settle_interrupted_steps relies on to see that no write is needed. A failed
// validation leaves the caller's record as it was.
Result<void> apply_archive(PlanWorktreeRecordV1& record, std::string_view now) {
  if (record.lifecycle == PlanWorktreeLifecycle::archived) return {};
  PlanWorktreeRecordV1 archived = record;
  archived.lifecycle = PlanWorktreeLifecycle::archived;
  archived.updatedAt = std::string(now);
  if (auto valid = archived.validate(); !valid) return valid;
  record = std::move(archived);
  return {};
}

// Clears up after a process that stopped in the middle of integrating or archiving. An interrupted
// merge is closed as failed, while an interrupted archive is carried through to the end. The
// caller's `record` is replaced only after the matching store write succeeded, so it stays in step
// with the store, and the call can be repeated after an error.
Result<void> settle_interrupted_steps(Custodian& custodian, PlanWorktreeRecordV1& record, std::string_view now) {
  // The scope views texts of its own copy: `record` is replaced below.
  const PlanWorktreeRecordV1 identity = record;
  const auto scope = PlanWorktreeScope::of(identity);
  auto integrate = load_intent(custodian, scope, PlanWorktreeIntentKind::integrate);
  if (!integrate) return base::unexpected(integrate.error());
  const bool integrate_pending = *integrate && (*integrate)->state == PlanWorktreeIntentState::pending;
  // Either sign is enough, because the process may have stopped between the two writes. A ready
  // record with a pending intent only needs the intent settled; an integrating record without one
  // only needs its lifecycle set back.
  if (integrate_pending || record.lifecycle == PlanWorktreeLifecycle::integrating) {
    // Every merge outcome ends with the record "ready"; a merge that did land
    // shows as nothing left to merge on the next try.
    if (record.lifecycle == PlanWorktreeLifecycle::integrating) {
      PlanWorktreeRecordV1 ready = record;
      ready.lifecycle = PlanWorktreeLifecycle::ready;
      ready.updatedAt = std::string(now);
      // The record goes first: if this write succeeds and the next one does not, the intent is
      // still pending and the next call finishes the work.
      if (auto stored = store_record(custodian, ready); !stored) return stored;
      record = std::move(ready);
    }
    if (integrate_pending) {
      auto settled = settle_intent(custodian, scope, PlanWorktreeIntentKind::integrate, PlanWorktreeIntentState::failed,
                                   kIntegrationInterrupted, now);
      if (!settled) return base::unexpected(settled.error());
    }
  }
  // Runs after the merge part, so it starts from the corrected record. If both intents were
  // pending, the record first becomes ready and is then archived.
  auto archive = load_intent(custodian, scope, PlanWorktreeIntentKind::archive);
  if (!archive) return base::unexpected(archive.error());
  if (*archive && (*archive)->state == PlanWorktreeIntentState::pending) {
    PlanWorktreeRecordV1 archived = record;
    if (auto applied = apply_archive(archived, now); !applied) return applied;
    // The two are equal when the record was archived before the stop; then only the intent is left
    // to settle, and the record is not written again.
    if (!(archived == record)) {
      if (auto stored = store_record(custodian, archived); !stored) return stored;
      record = std::move(archived);
    }
    auto settled = settle_intent(custodian, scope, PlanWorktreeIntentKind::archive, PlanWorktreeIntentState::applied,
                                 std::nullopt, now);
    if (!settled) return base::unexpected(settled.error());
  }
  return {};
}

}  // namespace broker::plan_worktree

// ---------------------------------------------------------------------------
// Legacy classification.

namespace broker::plan_worktree {

base::Expected<LegacyPlanWorktreeKind, std::string> json_read(base::json::Tag<LegacyPlanWorktreeKind>,
                                                              const nlohmann::json& j) {
  return base::json::read_unit_variant<LegacyPlanWorktreeKind>(j);
}

// Checks the form of the fields that go into the key as well as the time, so a classification that
// passes has a well-formed key. The kind needs no check here, since the JSON reader maps it to the
// enum.
Result<void> LegacyPlanWorktreeClassificationV1::validate() const {
  return check(contractVersion == kLegacyContract && is_identifier_text(accountRef) && is_identifier_text(deviceRef) &&
               is_identifier_text(repositoryHandleId) && is_identifier_text(acceptedRevisionId) &&
               is_identifier_text(planWorkspaceId) && is_time_text(classifiedAt));
}

std::string legacy_classification_key(std::string_view account_ref, std::string_view device_ref,
                                      std::string_view repository_handle_id, std::string_view plan_workspace_id,
                                      std::string_view accepted_revision_id) {
  // The plan workspace id takes the place that the plan id has in other keys. The revision follows
  // in plain text, so each accepted revision of a workspace has its own entry.
  return std::string(kLegacyKeyPrefix) +
         scoped_identity(account_ref, device_ref, repository_handle_id, plan_workspace_id) + ":" +
         std::string(accepted_revision_id);
}

// Account and device are written out and not hashed, so there is one marker per pair of them,
// whatever the repository or plan.
std::string legacy_marker_key(std::string_view account_ref, std::string_view device_ref) {
  return std::string(kLegacyMarkerKeyPrefix) + std::string(account_ref) + ":" + std::string(device_ref);
}

Result<bool> legacy_migration_complete(Custodian& custodian, std::string_view account_ref,
                                       std::string_view device_ref) {
  auto stored = get_stored(custodian, legacy_marker_key(account_ref, device_ref));
  if (!stored) return base::unexpected(stored.error());
  // The marker's presence is the whole answer; its content is neither decoded nor checked, and the
  // count in it plays no part.
  return stored->has_value();
}

// Writes through write_at, without the crash point of the flow documents. A second classification
// for the same key replaces the first, so repeating a run is harmless as long as it reaches the
// same verdicts.
Result<void> store_legacy_classification(Custodian& custodian,
                                         const LegacyPlanWorktreeClassificationV1& classification) {
  if (auto valid = classification.validate(); !valid) return valid;
  const auto& c = classification;
  return write_at(custodian,
                  legacy_classification_key(c.accountRef, c.deviceRef, c.repositoryHandleId, c.planWorkspaceId,
                                            c.acceptedRevisionId),
                  c.classifiedAt, c);
}

// An empty optional means that this revision has not been classified yet. Undecodable content is
// RecordCorrupt, while a document that decodes but breaks the field rules is Invalid.
Result<std::optional<LegacyPlanWorktreeClassificationV1>> load_legacy_classification(
    Custodian& custodian, std::string_view account_ref, std::string_view device_ref,
    std::string_view repository_handle_id, std::string_view plan_workspace_id, std::string_view accepted_revision_id) {
  using R = std::optional<LegacyPlanWorktreeClassificationV1>;
  auto stored = get_stored(custodian, legacy_classification_key(account_ref, device_ref, repository_handle_id,
                                                                plan_workspace_id, accepted_revision_id));
  if (!stored) return base::unexpected(stored.error());
  if (!*stored) return R{};
  auto classification = decode_as<LegacyPlanWorktreeClassificationV1>((*stored)->ciphertext_base64);
  if (!classification) return base::unexpected(classification.error());
  if (auto valid = classification->validate(); !valid) return base::unexpected(valid.error());
  return R(std::move(classification).value());
}

// Call this after the classifications have been stored, as the marker alone makes
// legacy_migration_complete answer true. The order is up to the caller: the count is stored as
// given and not compared with the entries.
Result<void> mark_legacy_migration_complete(Custodian& custodian, std::string_view account_ref,
                                            std::string_view device_ref, std::uint32_t classified_count,
                                            std::string_view completed_at) {
  Marker marker;
  marker.accountRef = std::string(account_ref);
  marker.deviceRef = std::string(device_ref);
  marker.classifiedCount = classified_count;
  marker.completedAt = std::string(completed_at);
  return write_at(custodian, legacy_marker_key(account_ref, device_ref), completed_at, marker);
}

}  // namespace broker::plan_worktree
