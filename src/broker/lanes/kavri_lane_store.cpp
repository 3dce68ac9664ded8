/*
 * Stores one agent session's lane as a compact JSON document in the encrypted custodian and reads
 * it back strictly. A write goes from new_record to save, which derives the key, asks the
 * custodian for the next revision and puts the JSON. A read goes from the custodian's record
 * through base64 decoding and parse_record to the struct. load fetches one lane by its hashed key,
 * while list has to scan the namespace and filter on decoded fields, because an account can't be
 * found from a hash. Nothing is cached here, so each call sees the custodian's current state.
 */
#include "broker/lanes/kavri_lane_store.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/json_writer.hpp"
#include "base/time.hpp"
#include "broker/local_execution/local_execution.hpp"

namespace broker::kavri_lane_store {

using custodian::CustodyError;

namespace {

std::string_view purpose_text(session_types::HostSessionPurpose purpose) {
  switch (purpose) {
    case session_types::HostSessionPurpose::product_planning:
      return "product_planning";
    case session_types::HostSessionPurpose::workspace_execution:
      return "workspace_execution";
    case session_types::HostSessionPurpose::defect_resolution:
      return "defect_resolution";
  }
  return "product_planning";
}

// Closed set of member names: parse_record refuses a document holding a name outside it. A member
// added to to_json must be added here too, or freshly saved records can no longer be read.
constexpr std::array<std::string_view, 12> kKeys = {
    "contract", "accountRef", "deviceRef",   "sessionId",     "repositoryHandleId", "purpose",
    "cwd",      "provider",   "ownWorktree", "receiptLaneId", "recordedAt",         "settleIncomplete"};

bool read_text(const nlohmann::json& object, std::string_view key, std::string& out) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Absent or null: empty.
bool read_optional_text(const nlohmann::json& object, std::string_view key, std::optional<std::string>& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    out.reset();
    return true;
  }
  // A value of another type is an error rather than an absence, so a number here rejects the whole
  // record.
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::optional<KavriLaneRecordV1> parse_record(std::string_view text) {
  // The strict parser refuses repeated keys at any depth.
  auto parsed = base::json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& j = *parsed;
  for (const auto& [key, value] : j.items()) {
    if (std::find(kKeys.begin(), kKeys.end(), key) == kKeys.end()) return std::nullopt;
  }
  KavriLaneRecordV1 r;
  std::string purpose;
  if (!read_text(j, "contract", r.contract) || !read_text(j, "accountRef", r.account_ref) ||
      !read_text(j, "deviceRef", r.device_ref) || !read_text(j, "sessionId", r.session_id) ||
      !read_text(j, "repositoryHandleId", r.repository_handle_id) || !read_text(j, "purpose", purpose) ||
      !read_text(j, "cwd", r.cwd) || !read_text(j, "provider", r.provider) ||
      !read_text(j, "recordedAt", r.recorded_at) || !read_optional_text(j, "ownWorktree", r.own_worktree) ||
      !read_optional_text(j, "receiptLaneId", r.receipt_lane_id)) {
    return std::nullopt;
  }
  auto read_purpose = session_types::purpose_from_json(nlohmann::json(purpose));
  if (!read_purpose) return std::nullopt;
  r.purpose = *read_purpose;
  // May be absent, and then the struct's default of false stands. Unlike the optional texts, an
  // explicit null is refused.
  if (const auto it = j.find("settleIncomplete"); it != j.end()) {
    if (!it->is_boolean()) return std::nullopt;
    r.settle_incomplete = it->get<bool>();
  }
  if (r.contract != kContract) return std::nullopt;
  return r;
}

// Compares the stamps as text, so the order by age relies on all of them sharing one layout and
// offset. The session identifier breaks ties to keep the order stable between listings.
bool listed_before(const KavriLaneRecordV1& a, const KavriLaneRecordV1& b) {
  if (a.recorded_at != b.recorded_at) return a.recorded_at < b.recorded_at;
  return a.session_id < b.session_id;
}

}  // namespace

// Stamps recorded_at once, at creation. save writes the record as given, so a lane that is loaded,
// changed and saved again keeps its place in the listing. own_worktree stays empty and
// settle_incomplete stays false until a caller sets them.
KavriLaneRecordV1 new_record(const std::string& account_ref, const std::string& device_ref,
                             const std::string& session_id, const std::string& repository_handle_id,
                             session_types::HostSessionPurpose purpose, const std::string& cwd,
                             const std::string& provider, std::optional<std::string> receipt_lane_id) {
  KavriLaneRecordV1 r;
  r.contract = std::string(kContract);
  r.account_ref = account_ref;
  r.device_ref = device_ref;
  r.session_id = session_id;
  r.repository_handle_id = repository_handle_id;
  r.purpose = purpose;
  r.cwd = cwd;
  r.provider = provider;
  r.receipt_lane_id = std::move(receipt_lane_id);
  r.recorded_at = rfc3339::format_rfc3339_from_epoch_millis(base::now_epoch_millis());
  return r;
}

std::string lane_key(std::string_view account_ref, std::string_view device_ref, std::string_view session_id) {
  std::string framed;
  // The three extra bytes are the terminators: one-letter parts "a", "b" and "c" are hashed as six
  // bytes.
  framed.reserve(account_ref.size() + device_ref.size() + session_id.size() + 3);
  for (const std::string_view part : {account_ref, device_ref, session_id}) {
    framed.append(part);
    framed.push_back('\0');
  }
  return std::string(kKeyPrefix) + base::sha256_hex(framed);
}

std::string to_json(const KavriLaneRecordV1& r) {
  base::json::Writer w;
  w.begin_object();
  w.member("contract", r.contract);
  w.member("accountRef", r.account_ref);
  w.member("deviceRef", r.device_ref);
  w.member("sessionId", r.session_id);
  w.member("repositoryHandleId", r.repository_handle_id);
  w.member("purpose", purpose_text(r.purpose));
  w.member("cwd", r.cwd);
  w.member("provider", r.provider);
  w.member("ownWorktree", r.own_worktree);
  w.member("receiptLaneId", r.receipt_lane_id);
  w.member("recordedAt", r.recorded_at);
  w.member("settleIncomplete", r.settle_incomplete);
  w.end_object();
  return std::move(w).take();
}

// Bad base64 and a document that parse_record refuses give the same RecordCorrupt. The parsed
// record owns its strings, so it outlives the decoded bytes it was read from.
base::Expected<KavriLaneRecordV1, CustodyError> read(const custodian::EncryptedStoreRecord& stored) {
  const auto bytes = custodian::decode_base64(stored.ciphertext_base64);
  if (!bytes) return base::unexpected(CustodyError(CustodyError::RecordCorrupt));
  auto record = parse_record(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!record) return base::unexpected(CustodyError(CustodyError::RecordCorrupt));
  return std::move(*record);
}

base::Expected<std::optional<KavriLaneRecordV1>, CustodyError> load(custodian::EncryptedStateCustodian& c,
                                                                    std::string_view account_ref,
                                                                    std::string_view device_ref,
                                                                    std::string_view session_id) {
  auto stored = c.get(kNamespace, lane_key(account_ref, device_ref, session_id));
  if (!stored) {
    // A lane that was never saved is a normal answer, an empty optional; the other custodian
    // errors are passed on.
    if (stored.error() == CustodyError::RecordNotFound) return std::optional<KavriLaneRecordV1>();
    return base::unexpected(stored.error());
  }
  auto record = read(*stored);
  if (!record) return base::unexpected(record.error());
  // The key is only a hash, so the document has to name the same three references itself. A
  // readable record filed under another lane's key is reported as corrupt.
  if (record->account_ref != account_ref || record->device_ref != device_ref || record->session_id != session_id) {
    return base::unexpected(CustodyError(CustodyError::RecordCorrupt));
  }
  return std::optional<KavriLaneRecordV1>(std::move(*record));
}

base::Expected<std::vector<KavriLaneRecordV1>, CustodyError> list(custodian::EncryptedStateCustodian& c,
                                                                  std::string_view account_ref,
                                                                  std::string_view device_ref) {
  // Asks without a practical limit, since a cut-off listing would make save count too few lanes.
  auto keys = c.list_keys(kNamespace, std::numeric_limits<std::size_t>::max());
  if (!keys) return base::unexpected(keys.error());
  std::vector<KavriLaneRecordV1> kept;
  for (const auto& key : keys->keys) {
    if (key.size() <= 13 || !key.starts_with(kKeyPrefix)) continue;
    // A key that was listed but can no longer be fetched also fails the listing, instead of
    // yielding a shorter one.
    auto stored = c.get(kNamespace, key);
    if (!stored) return base::unexpected(stored.error());
    auto record = read(*stored);
    if (!record) return base::unexpected(record.error());
    if (record->account_ref == account_ref && record->device_ref == device_ref) kept.push_back(std::move(*record));
  }
  std::stable_sort(kept.begin(), kept.end(), listed_before);
  return kept;
}

base::Expected<void, CustodyError> save(custodian::EncryptedStateCustodian& c, const KavriLaneRecordV1& record) {
  const std::string key = lane_key(record.account_ref, record.device_ref, record.session_id);
  constexpr std::uint64_t kFirstRevision = 1;
  const auto revision = c.next_revision(kNamespace, key, kFirstRevision, CustodyError(CustodyError::InvalidRecord));
  if (!revision) return base::unexpected(revision.error());
  // Lanes are stored from revision 1 on: the first revision is a new lane.
  if (*revision == kFirstRevision) {
    // Counting happens for a new lane alone: with 127 lanes present the 128th is accepted, with
    // 128 the next is refused. Because list fails on an unreadable lane record, such a record also
    // blocks new lanes, while lanes already stored can still be rewritten.
    auto existing = list(c, record.account_ref, record.device_ref);
    if (!existing) return base::unexpected(existing.error());
    if (existing->size() >= kMaxLanesPerDevice) return base::unexpected(CustodyError(CustodyError::InvalidRecord));
  }
  const std::string payload = to_json(record);
  return c.put(custodian::EncryptedStoreRecord::for_payload(kNamespace, key, payload, *revision));
}

}  // namespace broker::kavri_lane_store
