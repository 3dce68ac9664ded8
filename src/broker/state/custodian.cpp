/*
 * Keeps small payloads as hashed, revisioned JSON records in an encrypted vault, grouped by
 * namespace with a manifest of keys beside them. Reads and writes go through open_session, which
 * opens the vault on first use and shares one session; put and remove change entries in that
 * session and then save a single snapshot. When either fails, the session is dropped, so the next
 * call opens the vault again rather than building on half-made changes. Summaries of checked
 * records live only as long as their session. The last functions build the installation identity
 * and agent process mark on these calls.
 */
#include "broker/state/custodian.hpp"

#include <algorithm>
#include <limits>
#include <system_error>
#include <utility>

#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "base/ids.hpp"
#include "base/json.hpp"
#include "base/json_writer.hpp"
#include "base/secret.hpp"
#include "base/time.hpp"
#include "diagnostics/log.hpp"

namespace broker::custodian {

using storage::vault_state::NativeStateError;
using storage::vault_state::NativeStateSession;

namespace {

using base::unexpected;

std::string record_entry_name(std::string_view namespace_name, std::string_view key) {
  std::string out = "record:";
  out.append(namespace_name).append(":").append(key);
  return out;
}

std::string manifest_entry_name(std::string_view namespace_name) { return "manifest:" + std::string(namespace_name); }

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::vector<std::uint8_t> to_bytes(std::string text) {
  std::vector<std::uint8_t> out(text.begin(), text.end());
  base::wipe(text);
  return out;
}

// The length of the well-formed UTF-8 sequence at `i`, 0 when there is none
// (overlong forms, surrogates and values above U+10FFFF are not well-formed).
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) return 1;
  std::size_t extra = 0;
  std::uint32_t cp = 0;
  // The leading byte gives the number of continuation bytes and the first bits of the code point.
  // For E2 82 AC, extra is 2 and cp runs 0x2, 0x82, 0x20AC, so the result is 3.
  if ((c & 0xE0) == 0xC0) {
    extra = 1;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    extra = 2;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    extra = 3;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + extra >= text.size()) return 0;
  for (std::size_t k = 1; k <= extra; ++k) {
    const auto cc = static_cast<unsigned char>(text[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // The smallest code point that needs each length is checked here: C0 80 decodes to 0, which fits
  // one byte, so it is refused as overlong.
  if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return extra + 1;
}

// A key is written into the record's JSON text, which must carry it
// unchanged: only well-formed UTF-8 can be.
bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = utf8_sequence_length(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Bytes that are not UTF-8 become U+FFFD, as names are reported.
std::string lossy_utf8(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = utf8_sequence_length(text, i);
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      // Only one byte is skipped, so the bytes after it are examined afresh: E2 82 41 gives two
      // U+FFFD and then the letter A, which is not lost to the broken sequence.
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

// The custodian's vault at its limits: every namespace holds the most keys,
// each with a record of the largest payload (base64) and the longest key
// (each byte escaped as \u00XX at worst), plus each namespace's manifest.
// The fixed parts of a record (member names, contract, namespace, hash,
// time, revision) and of a snapshot entry (its name and framing) fit well
// within 512 bytes each. The vault reads no larger snapshot than its bound,
// so that bound must hold this.
constexpr std::uint64_t kLargestRecordJson = 512 + 6 * kMaxKeyBytes + 4 * ((kMaxPayloadBytes + 2) / 3);
constexpr std::uint64_t kLargestManifestJson = 512 + kMaxKeysPerNamespace * (6 * kMaxKeyBytes + 3);
constexpr std::uint64_t kEntryFraming = 512 + kMaxKeyBytes;
constexpr std::uint64_t kLargestVault =
    4096 + kNamespaces.size() *
               (kLargestManifestJson + kEntryFraming + kMaxKeysPerNamespace * (kLargestRecordJson + kEntryFraming));
// Raising a key, payload or count limit, or adding a namespace, can break this at compile time.
// Otherwise a vault that put accepted could grow into one that can no longer be opened.
static_assert(kLargestVault <= storage::vault_state::kMaxSnapshotBytes,
              "the vault's read bound must hold a full custodian vault");
static_assert(storage::vault_state::kMaxSnapshotBytes <= 2 * kLargestVault,
              "the vault's read bound is derived from the custodian's limits");

}  // namespace

// ---- errors -------------------------------------------------------------------

std::string_view CustodyError::code() const noexcept {
  switch (value_) {
    case Unavailable:
      return "fail_closed:encrypted_local_store_unavailable";
    case KeyUnavailable:
      return "custody_key_unavailable";
    case SnapshotCorrupt:
      return "custody_snapshot_corrupt";
    case RecordNotFound:
      return "custody_record_not_found";
    case RecordCorrupt:
      return "custody_record_corrupt";
    case InvalidRecord:
      return "custody_invalid_record";
    case RevisionConflict:
      return "custody_revision_conflict";
    case NamespaceUnknown:
      return "custody_namespace_unknown";
  }
  return "fail_closed:encrypted_local_store_unavailable";
}

// Several causes share one answer, and the split matters to
// ensure_installation_identity_or_start_fresh: KeyUnavailable and SnapshotCorrupt let it set the
// vault aside and begin anew, while Unavailable makes it stop. A cause moved between these groups
// changes whether a user's vault is replaced.
CustodyError custody_error_from(NativeStateError error) noexcept {
  switch (error) {
    case NativeStateError::PlatformSecretUnavailable:
      return CustodyError::Unavailable;
    case NativeStateError::RootSecretMissing:
      return CustodyError::KeyUnavailable;
    case NativeStateError::RootSecretMalformed:
      return CustodyError::KeyUnavailable;
    case NativeStateError::VaultUnreadable:
      return CustodyError::SnapshotCorrupt;
    case NativeStateError::PersistenceFailed:
      return CustodyError::Unavailable;
    case NativeStateError::UnsupportedSchema:
      return CustodyError::Unavailable;
  }
  return CustodyError::Unavailable;
}

// ---- documents ------------------------------------------------------------------

constexpr auto json_record(base::json::Tag<EncryptedStoreRecord>) {
  return base::json::record<EncryptedStoreRecord>("EncryptedStoreRecord")
      .field("contractVersion", &EncryptedStoreRecord::contract_version)
      .field("namespace", &EncryptedStoreRecord::namespace_)
      .field("key", &EncryptedStoreRecord::key)
      .field("ciphertextBase64", &EncryptedStoreRecord::ciphertext_base64)
      .field("contentHash", &EncryptedStoreRecord::content_hash)
      .field("updatedAt", &EncryptedStoreRecord::updated_at)
      .field("revision", &EncryptedStoreRecord::revision)
      .no_array_form();
}

constexpr auto json_record(base::json::Tag<NamespaceManifest>) {
  return base::json::record<NamespaceManifest>("NamespaceManifest")
      .field("keys", &NamespaceManifest::keys)
      .no_array_form();
}

constexpr auto json_record(base::json::Tag<InstallationIdentityRecord>) {
  return base::json::record<InstallationIdentityRecord>("InstallationIdentityRecord")
      .field("installationId", &InstallationIdentityRecord::installation_id)
      .no_array_form();
}

constexpr auto json_record(base::json::Tag<AgentProcessMarkRecord>) {
  return base::json::record<AgentProcessMarkRecord>("AgentProcessMarkRecord")
      .field("mark", &AgentProcessMarkRecord::mark)
      .no_array_form();
}

// Nothing is checked here; put validates the record before storing it. The hash covers the payload
// itself, not its base64 text, because validate_record and get decode first and then compare. The
// revision is the caller's choice and has to exceed a stored one.
EncryptedStoreRecord EncryptedStoreRecord::for_payload(std::string_view namespace_name, std::string_view key,
                                                       std::string_view payload, std::uint64_t revision) {
  return EncryptedStoreRecord{
      .contract_version = std::string(kStoreContract),
      .namespace_ = std::string(namespace_name),
      .key = std::string(key),
      .ciphertext_base64 = encode_standard_base64(payload),
      .content_hash = content_hash_for(payload),
      .updated_at = rfc3339::format_rfc3339_from_epoch_millis(base::now_epoch_millis()),
      .revision = revision,
  };
}

StoredRecordSummary StoredRecordSummary::of(const EncryptedStoreRecord& record) {
  // Called on records whose base64 decoded (a text of whole groups of four):
  // only the bits of the last character that carry no payload (2 with one
  // "=", 4 with two) can differ between texts of one payload, and the strict
  // decoder refuses the last group when they are set.
  const std::string_view text = record.ciphertext_base64;
  // Four characters suffice, since base64 groups decode on their own. QQ== and QR== both give the
  // letter A when tail bits are ignored, but the strict decoder refuses QR==, so only the first
  // counts as canonical. An empty text is not canonical.
  const bool canonical = text.size() >= 4 && base::base64_decode(text.substr(text.size() - 4)).has_value();
  return StoredRecordSummary{record.content_hash, record.updated_at, record.revision, canonical};
}

std::string EncryptedStoreRecord::to_json() const { return base::json::to_json(*this); }

std::optional<EncryptedStoreRecord> EncryptedStoreRecord::from_json(std::string_view text) {
  auto read = base::json::read_text<EncryptedStoreRecord>(text);
  if (!read) return std::nullopt;
  return std::move(read).value();
}

std::string NamespaceManifest::to_json() const { return base::json::to_json(*this); }

std::optional<NamespaceManifest> NamespaceManifest::from_json(std::string_view text) {
  auto read = base::json::read_text<NamespaceManifest>(text);
  if (!read) return std::nullopt;
  return std::move(read).value();
}

std::string InstallationIdentityRecord::to_json() const { return base::json::to_json(*this); }

std::optional<InstallationIdentityRecord> InstallationIdentityRecord::from_json(std::string_view text) {
  auto read = base::json::read_text<InstallationIdentityRecord>(text);
  if (!read) return std::nullopt;
  return std::move(read).value();
}

// ---- payload encoding -------------------------------------------------------------

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  // The unused low bits of the last character are ignored: a record whose
  // writer left them set still reads.
  auto out = base::base64_decode_any_tail_bits(text);
  // An empty payload counts as undecodable, so put refuses it with InvalidRecord and get reports
  // RecordCorrupt. Callers need no emptiness check of their own.
  if (!out || out->empty()) return std::nullopt;
  return out;
}

std::string encode_standard_base64(std::span<const std::uint8_t> bytes) { return base::base64_encode(bytes); }

std::string encode_standard_base64(std::string_view bytes) { return base::base64_encode(bytes); }

std::string content_hash_for(std::span<const std::uint8_t> bytes) { return "sha256:" + base::sha256_hex(bytes); }

std::string content_hash_for(std::string_view bytes) { return "sha256:" + base::sha256_hex(bytes); }

// ---- record rules ------------------------------------------------------------------

base::Expected<void, CustodyError> ensure_namespace(std::string_view namespace_name) {
  for (auto known : kNamespaces) {
    if (known == namespace_name) return {};
  }
  return unexpected(CustodyError::NamespaceUnknown);
}

// Returns the decoded payload, which the caller has to wipe; each refusal after decoding wipes it
// here. The order decides the answer when several rules are broken: a record with a wrong hash and
// a malformed time is RecordCorrupt, not InvalidRecord.
base::Expected<std::vector<std::uint8_t>, CustodyError> validate_record(const EncryptedStoreRecord& record) {
  if (record.contract_version != kStoreContract) return unexpected(CustodyError::InvalidRecord);
  if (!ensure_namespace(record.namespace_)) return unexpected(CustodyError::NamespaceUnknown);
  if (record.key.empty() || record.key.size() > kMaxKeyBytes || !is_valid_utf8(record.key)) {
    return unexpected(CustodyError::InvalidRecord);
  }
  auto payload = decode_base64(record.ciphertext_base64);
  if (!payload) return unexpected(CustodyError::InvalidRecord);
  if (payload->size() > kMaxPayloadBytes) {
    base::wipe(*payload);
    return unexpected(CustodyError::InvalidRecord);
  }
  if (content_hash_for(*payload) != record.content_hash) {
    base::wipe(*payload);
    return unexpected(CustodyError::RecordCorrupt);
  }
  if (!rfc3339::parse_rfc3339_to_epoch_millis(record.updated_at)) {
    base::wipe(*payload);
    return unexpected(CustodyError::InvalidRecord);
  }
  return std::move(*payload);
}

// ---- custodian --------------------------------------------------------------------

EncryptedStateCustodian::EncryptedStateCustodian(std::string owner_label, std::filesystem::path state_dir,
                                                 std::unique_ptr<storage::vault_state::RootSecretStore> store)
    : owner_label_(std::move(owner_label)), manager_(std::move(state_dir), std::move(store)) {}

base::Expected<EncryptedStateCustodian::SessionPtr, CustodyError> EncryptedStateCustodian::open_session() {
  // The slot stays locked until the return, so two callers cannot both open the vault: the second
  // waits and gets the first one's session.
  auto slot = session_.lock();
  if (slot.poisoned()) return unexpected(CustodyError::Unavailable);
  if (slot->session) return slot->session;
  if (slot->opening_step) {
    // The step is cleared only after it succeeds. A failure leaves it in place and the vault
    // unopened, so the next call tries the step again.
    if (auto done = slot->opening_step(); !done) return unexpected(done.error());
    slot->opening_step = nullptr;
  }
  // Plain open, never open_or_set_aside: an unreadable vault is reported,
  // and only the installation identity start-up decides to start over.
  auto opened = manager_.open(owner_label_, kNamespacePurpose);
  if (!opened) return unexpected(custody_error_from(opened.error()));
  slot->session = std::make_shared<NativeStateSession>(std::move(*opened));
  slot->summaries.clear();
  return slot->session;
}

base::Expected<NamespaceManifest, CustodyError> EncryptedStateCustodian::read_manifest(
    NativeStateSession& session, std::string_view namespace_name) {
  auto entry = session.store_get(manifest_entry_name(namespace_name));
  if (!entry) return unexpected(custody_error_from(entry.error()));
  if (!entry->has_value()) return NamespaceManifest{};
  auto manifest = NamespaceManifest::from_json(as_text(**entry));
  if (!manifest) return unexpected(CustodyError::RecordCorrupt);
  return std::move(*manifest);
}

// Reads one record and proves it intact before returning it: the JSON must parse, the base64
// decode and the hash match. RecordNotFound is kept apart from RecordCorrupt because next_revision
// and the ensure functions treat a missing record as a first use. The payload is still in the
// result as base64, for the caller to decode and clear.
base::Expected<EncryptedStoreRecord, CustodyError> EncryptedStateCustodian::get(std::string_view namespace_name,
                                                                                std::string_view key) {
  if (auto known = ensure_namespace(namespace_name); !known) return unexpected(known.error());
  auto session = open_session();
  if (!session) return unexpected(session.error());

  auto entry = (*session)->store_get(record_entry_name(namespace_name, key));
  if (!entry) return unexpected(custody_error_from(entry.error()));
  if (!entry->has_value()) return unexpected(CustodyError::RecordNotFound);
  auto record = EncryptedStoreRecord::from_json(as_text(**entry));
  base::wipe(**entry);
  if (!record) return unexpected(CustodyError::RecordCorrupt);

  auto payload = decode_base64(record->ciphertext_base64);
  if (!payload) return unexpected(CustodyError::RecordCorrupt);
  const bool intact = content_hash_for(*payload) == record->content_hash;
  base::wipe(*payload);
  if (!intact) return unexpected(CustodyError::RecordCorrupt);
  note_summary(*session, record_entry_name(namespace_name, key), StoredRecordSummary::of(*record));
  return std::move(*record);
}

// Reads the whole record through get, so a damaged one is an error here, not a fresh start. With
// first 0, a missing record gives 0 and a stored revision 4 gives 5.
base::Expected<std::uint64_t, CustodyError> EncryptedStateCustodian::next_revision(std::string_view namespace_name,
                                                                                   std::string_view key,
                                                                                   std::uint64_t first,
                                                                                   CustodyError exhausted) {
  auto stored = get(namespace_name, key);
  if (!stored) {
    if (stored.error() == CustodyError::RecordNotFound) return first;
    return unexpected(stored.error());
  }
  // Only the revision is wanted: the payload does not linger.
  base::wipe(stored->ciphertext_base64);
  // At the largest value, adding 1 would wrap to 0, and put_steps would refuse that as lower than
  // the stored revision. The caller names the error to get instead.
  if (stored->revision == std::numeric_limits<std::uint64_t>::max()) return unexpected(exhausted);
  return stored->revision + 1;
}

// Answers from memory and never opens the vault. None means not known in this session, which
// covers a record that exists but was not yet read or written; it is no proof of absence.
std::optional<StoredRecordSummary> EncryptedStateCustodian::known_summary(std::string_view namespace_name,
                                                                          std::string_view key) {
  auto slot = session_.lock();
  if (slot.poisoned() || !slot->session) return std::nullopt;
  auto found = slot->summaries.find(record_entry_name(namespace_name, key));
  if (found == slot->summaries.end()) return std::nullopt;
  return found->second;
}

void EncryptedStateCustodian::note_summary(const SessionPtr& session, const std::string& entry_name,
                                           std::optional<StoredRecordSummary> summary) {
  auto slot = session_.lock();
  // Another thread may have discarded the session since the caller got it. Comparing the pointers
  // keeps a summary of the old session out of the map of a newer one.
  if (slot.poisoned() || slot->session != session) return;
  if (summary) {
    slot->summaries.insert_or_assign(entry_name, std::move(*summary));
  } else {
    slot->summaries.erase(entry_name);
  }
}

base::Expected<void, CustodyError> EncryptedStateCustodian::put(const EncryptedStoreRecord& record) {
  auto result = put_steps(record);
  // put_steps may fail after the manifest, or the record too, was changed in the open session but
  // not saved. Dropping the session keeps a later save from writing those changes.
  if (!result) discard_session();
  return result;
}

base::Expected<void, CustodyError> EncryptedStateCustodian::put_steps(const EncryptedStoreRecord& record) {
  {
    auto payload = validate_record(record);
    if (!payload) return unexpected(payload.error());
    base::wipe(*payload);
  }
  auto session = open_session();
  if (!session) return unexpected(session.error());
  NativeStateSession& vault = **session;

  std::string entry_name = record_entry_name(record.namespace_, record.key);
  auto stored = vault.store_get(entry_name);
  if (!stored) return unexpected(custody_error_from(stored.error()));
  if (stored->has_value()) {
    // Only the revision matters here; the stored hash is not checked, so a
    // damaged record can be replaced by a newer one.
    auto previous = EncryptedStoreRecord::from_json(as_text(**stored));
    base::wipe(**stored);
    if (!previous) return unexpected(CustodyError::RecordCorrupt);
    // The new revision must be strictly higher, though not the next one: over a stored 3, a 3 is
    // refused, while 4 or 9 is accepted. A writer working from an outdated read thus gets
    // RevisionConflict instead of overwriting.
    if (previous->revision >= record.revision) return unexpected(CustodyError::RevisionConflict);
  }

  auto manifest = read_manifest(vault, record.namespace_);
  if (!manifest) return unexpected(manifest.error());
  // Only a new key touches the manifest. The limit is checked before anything is written, and a
  // full namespace still accepts new revisions of the keys it has.
  if (std::find(manifest->keys.begin(), manifest->keys.end(), record.key) == manifest->keys.end()) {
    if (manifest->keys.size() >= kMaxKeysPerNamespace) {
      return unexpected(CustodyError::InvalidRecord);
    }
    manifest->keys.push_back(record.key);
    auto written = vault.store_insert(manifest_entry_name(record.namespace_), to_bytes(manifest->to_json()));
    if (!written) return unexpected(custody_error_from(written.error()));
  }

  auto written = vault.store_insert(entry_name, to_bytes(record.to_json()));
  if (!written) return unexpected(custody_error_from(written.error()));
  // Inserts alter the open session; this one save writes manifest and record out together, so that
  // list_keys and get agree once the vault is reopened.
  if (!vault.save_snapshot()) return unexpected(CustodyError::Unavailable);
  note_summary(*session, entry_name, StoredRecordSummary::of(record));
  return {};
}

base::Expected<void, CustodyError> EncryptedStateCustodian::remove(std::string_view namespace_name,
                                                                   std::string_view key) {
  // A deleted conversation must not leave settled replies behind, whatever
  // happens to the delete itself.
  if (namespace_name == "account" && key.starts_with("product-conversation:")) {
    reset_response_index();
  }
  auto result = remove_steps(namespace_name, key);
  if (!result) discard_session();
  return result;
}

base::Expected<void, CustodyError> EncryptedStateCustodian::remove_steps(std::string_view namespace_name,
                                                                         std::string_view key) {
  if (auto known = ensure_namespace(namespace_name); !known) return unexpected(known.error());
  auto session = open_session();
  if (!session) return unexpected(session.error());
  NativeStateSession& vault = **session;

  const std::string entry_name = record_entry_name(namespace_name, key);
  // Forgotten before the delete is tried, so a failure further down cannot leave a summary for a
  // record that may be gone.
  note_summary(*session, entry_name, std::nullopt);
  auto removed = vault.store_delete(entry_name);
  if (!removed) return unexpected(custody_error_from(removed.error()));
  // Nothing was stored under the name, so there is nothing to save: removing a missing record
  // succeeds, and so does repeating a removal.
  if (!removed->has_value()) return {};
  base::wipe(**removed);

  auto manifest = read_manifest(vault, namespace_name);
  if (!manifest) return unexpected(manifest.error());
  const auto before = manifest->keys.size();
  std::erase(manifest->keys, key);
  if (manifest->keys.size() != before) {
    auto written = vault.store_insert(manifest_entry_name(namespace_name), to_bytes(manifest->to_json()));
    if (!written) return unexpected(custody_error_from(written.error()));
  }
  if (!vault.save_snapshot()) return unexpected(CustodyError::Unavailable);
  return {};
}

// The manifest is the source, in the order keys were added, so it is sorted first and cut
// afterwards: keys c, a, b with limit 2 give a, b and truncated. A limit of 0 gives no keys, and
// truncated then tells whether there are any.
base::Expected<StoreKeyListing, CustodyError> EncryptedStateCustodian::list_keys(std::string_view namespace_name,
                                                                                 std::size_t limit) {
  if (auto known = ensure_namespace(namespace_name); !known) return unexpected(known.error());
  auto session = open_session();
  if (!session) return unexpected(session.error());
  auto manifest = read_manifest(**session, namespace_name);
  if (!manifest) return unexpected(manifest.error());

  std::vector<std::string> keys = std::move(manifest->keys);
  std::stable_sort(keys.begin(), keys.end());
  const std::size_t kept = std::min(limit, kMaxKeysPerNamespace);
  const bool truncated = keys.size() > kept;
  if (truncated) keys.resize(kept);
  return StoreKeyListing{std::string(namespace_name), std::move(keys), truncated};
}

void EncryptedStateCustodian::reset_response_index() {
  auto index = response_index_.lock();
  if (!index.poisoned()) *index = conversation_store::ConversationResponseIndex{};
}

// Drops this object's hold on the session; a call still running with its own pointer keeps the old
// one alive until it ends. The index lock is released before the session lock is taken, so the two
// are never held at once here.
void EncryptedStateCustodian::discard_session() {
  reset_response_index();
  auto slot = session_.lock();
  if (!slot.poisoned()) {
    slot->session.reset();
    slot->summaries.clear();
  }
}

// Only stores the step; open_session runs it before the next opening, not while a session is
// already open. A second call replaces a step that has not run yet.
void EncryptedStateCustodian::run_before_opening(OpeningStep step) {
  auto slot = session_.lock();
  if (!slot.poisoned()) slot->opening_step = std::move(step);
}

base::Expected<std::vector<std::string>, CustodyError> EncryptedStateCustodian::erase_device() {
  // The cached session must go first: otherwise later calls would keep working on a vault whose
  // key has been erased.
  discard_session();
  std::error_code ec;
  std::filesystem::directory_iterator it(manager_.state_dir(), ec);
  if (ec) return unexpected(CustodyError::Unavailable);

  std::vector<std::string> erased;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return unexpected(CustodyError::Unavailable);
    // The entry's own type: a link to a folder is not a folder.
    const auto status = it->symlink_status(ec);
    if (ec) return unexpected(CustodyError::Unavailable);
    if (!std::filesystem::is_directory(status)) continue;
    const std::string name = it->path().filename().string();
    // The folder is removed by its real name; a name that is not UTF-8 can
    // have no keyring item and is reported with U+FFFD in place.
    if (auto done = manager_.erase_namespace_key(name); !done) {
      return unexpected(custody_error_from(done.error()));
    }
    erased.push_back(lossy_utf8(name));
  }
  // A failed increment turns the iterator into the end iterator, so the loop simply stops. This
  // check keeps such a partial list from passing as complete.
  if (ec) return unexpected(CustodyError::Unavailable);
  std::sort(erased.begin(), erased.end());
  return erased;
}

// ---- installation identity ---------------------------------------------------------

base::Expected<std::string, CustodyError> ensure_installation_identity(EncryptedStateCustodian& custodian) {
  // A stored identity is returned or reported as corrupt, but not replaced here. Only
  // RecordNotFound leads on to creating one, so an unreadable vault cannot quietly give the
  // installation a new identifier.
  auto found = custodian.get(kInstallationNamespace, kInstallationKey);
  if (found) {
    auto payload = decode_base64(found->ciphertext_base64);
    if (!payload) return unexpected(CustodyError::RecordCorrupt);
    auto document = InstallationIdentityRecord::from_json(as_text(*payload));
    if (!document || document->installation_id.empty()) {
      return unexpected(CustodyError::RecordCorrupt);
    }
    return std::move(document->installation_id);
  }
  if (found.error() != CustodyError::RecordNotFound) return unexpected(found.error());

  auto identifier = base::ids::random_hex(16);
  if (!identifier) return unexpected(CustodyError::Unavailable);
  const std::string payload = InstallationIdentityRecord{*identifier}.to_json();
  // Revision 0 is right only for a first record. If one was stored since the get above, put_steps
  // finds a revision of at least 0 and answers RevisionConflict, so the earlier identity stays.
  auto record = EncryptedStoreRecord::for_payload(kInstallationNamespace, kInstallationKey, payload, 0);
  if (auto stored = custodian.put(record); !stored) return unexpected(stored.error());
  return std::move(*identifier);
}

namespace {

// Exactly 32 lowercase hexadecimal digits, the text of 16 bytes; uppercase digits do not pass, and
// ensure_agent_process_mark then makes a new mark.
bool readable_mark(std::string_view mark) {
  return mark.size() == 32 &&
         std::all_of(mark.begin(), mark.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Stores `payload` under the key of namespace "device" over whatever is
// there: at the stored revision plus one, or at 0 when there is none. A
// stored record that cannot be read (or whose revision cannot grow) is
// removed first.
base::Expected<void, CustodyError> replace_device_record(EncryptedStateCustodian& custodian, std::string_view key,
                                                         std::string_view payload) {
  // A revision that cannot grow is no better than a corrupt record.
  auto revision = custodian.next_revision(kInstallationNamespace, key, 0, CustodyError::RecordCorrupt);
  if (!revision) {
    if (revision.error() != CustodyError::RecordCorrupt) return unexpected(revision.error());
    // The removal is needed for put to succeed: put_steps refuses to write over JSON it cannot
    // parse, and no revision exceeds a stored one at the maximum. With the record gone, value_or
    // below starts at 0.
    if (auto removed = custodian.remove(kInstallationNamespace, key); !removed) return removed;
  }
  return custodian.put(
      EncryptedStoreRecord::for_payload(kInstallationNamespace, key, payload, revision.value_or(std::uint64_t{0})));
}

}  // namespace

// Unlike the identity, a mark that cannot be used is replaced: a damaged record, an undecodable
// payload and a text that fails readable_mark all lead to a new one. Other errors are returned,
// since they say nothing about the stored mark.
base::Expected<std::string, CustodyError> ensure_agent_process_mark(EncryptedStateCustodian& custodian) {
  auto found = custodian.get(kInstallationNamespace, kAgentProcessMarkKey);
  if (found) {
    if (auto payload = decode_base64(found->ciphertext_base64)) {
      auto document = base::json::read_text<AgentProcessMarkRecord>(as_text(*payload));
      if (document && readable_mark(document->mark)) return std::move(document->mark);
    }
  } else if (found.error() != CustodyError::RecordNotFound && found.error() != CustodyError::RecordCorrupt) {
    return unexpected(found.error());
  }
  // A usable mark has already been returned, so a found record here is a bad one. The error is
  // read only when found holds no value.
  const bool replacing = found || found.error() == CustodyError::RecordCorrupt;

  auto mark = base::ids::random_hex(16);
  if (!mark) return unexpected(CustodyError::Unavailable);
  if (replacing) diagnostics::write_line(kAgentMarkReplacedLine);
  const std::string payload = base::json::to_json(AgentProcessMarkRecord{*mark});
  if (auto stored = replace_device_record(custodian, kAgentProcessMarkKey, payload); !stored) {
    return unexpected(stored.error());
  }
  return std::move(*mark);
}

// Two records, two saves: each replace_device_record call ends in its own put. When the second
// fails, the error is returned with the new identity already stored.
base::Expected<void, CustodyError> store_installation(EncryptedStateCustodian& bootstrap,
                                                      std::string_view installation_id, std::string_view agent_mark) {
  const std::string identity = InstallationIdentityRecord{std::string(installation_id)}.to_json();
  if (auto stored = replace_device_record(bootstrap, kInstallationKey, identity); !stored) return stored;
  const std::string mark = base::json::to_json(AgentProcessMarkRecord{std::string(agent_mark)});
  return replace_device_record(bootstrap, kAgentProcessMarkKey, mark);
}

base::Expected<InstallationIdentity, CustodyError> ensure_installation_identity_or_start_fresh(
    EncryptedStateCustodian& custodian) {
  auto first = ensure_installation_identity(custodian);
  if (first) return InstallationIdentity{std::move(*first), false};
  // Only a missing or malformed root secret and an unreadable vault count as lost. Unavailable may
  // be temporary, and a single corrupt record leaves the rest of the vault readable, so these are
  // returned and the vault stays where it is.
  if (first.error() != CustodyError::KeyUnavailable && first.error() != CustodyError::SnapshotCorrupt) {
    return unexpected(first.error());
  }
  custodian.discard_session();
  auto moved = custodian.vault_manager().set_aside_unreadable(custodian.owner_label(), kNamespacePurpose);
  if (!moved) return unexpected(custody_error_from(moved.error()));
  auto second = ensure_installation_identity(custodian);
  if (!second) return unexpected(second.error());
  // The flag tells the caller that the old vault was set aside and this identifier belongs to a
  // fresh start. There is one retry; a second failure is returned as it is.
  return InstallationIdentity{std::move(*second), true};
}

}  // namespace broker::custodian
