/*
 * Reads, checks and stores one notification document for each pair of account and device in an
 * encrypted state custodian. A save validates the new document, recomputes its record ids, loads
 * the stored document, compares revisions, applies the change rules and only then puts the new
 * bytes. A load goes the other way, from base64 through JSON to a validated document. The
 * custodian holds all the lasting state, and the functions here keep nothing between calls. Record
 * ids and the storage key are hashes of JSON arrays, so the order and spelling of the hashed parts
 * are part of the stored format.
 */
#include "notifications/custody.hpp"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "base/utf8.hpp"

namespace notifications::custody {

using broker::custodian::CustodyError;

namespace {

// Indexed by the numeric value of Category, so the order here must match the enum. The names are
// also JSON keys in stored preferences and part of the hashed text in derived_record_id, so
// renaming one changes the ids of its records.
constexpr std::array<std::string_view, kCategoryCount> kCategoryNames = {
    "reply_stopped",  "permission_needed", "input_needed",       "review_ready",
    "work_completed", "goal_completed",    "actionable_failure",
};

// Decodes one UTF-8 sequence at `at`; 0 when the bytes there are not a
// well-formed sequence (overlong forms and surrogates included).
std::size_t decode_utf8(std::string_view s, std::size_t at, char32_t& out) {
  // The unsigned cast matters where char is signed: a byte such as 0xC3 would otherwise become
  // negative and fail the comparisons below. The caller must pass an `at` below the size, because
  // the first byte is read without a bounds check.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(at);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  // `min` is the smallest code point that needs this length. The bytes C0 80 decode to 0, which is
  // below 0x80, so they are rejected as overlong.
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    // Reached by a stray continuation byte (0x80 to 0xBF) and by lead bytes from 0xF8 up.
    return 0;
  }
  // A sequence cut off by the end of the text is malformed, and this check keeps the loop below
  // inside the view.
  if (at + len > s.size()) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char b = byte(at + i);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits. For C3 A9, cp starts as 0x03 and becomes (0x03 << 6) |
    // 0x29 = 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  // The upper limit also catches lead bytes F5 to F7, which pass the mask test above but only
  // encode values past 0x10FFFF.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

// The two ranges are the C0 controls and DEL together with the C1 controls.
bool white_space_or_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || base::is_white_space(c); }

// Splits the seven categories among the source kinds without overlap: one for a turn, two for a
// request and four for a receipt. A new category must be added to a branch here, or validate
// rejects each record that uses it.
bool kind_allows(const Source& source, Category category) {
  if (std::holds_alternative<TurnSource>(source.value)) return category == Category::reply_stopped;
  if (std::holds_alternative<RequestSource>(source.value)) {
    return category == Category::permission_needed || category == Category::input_needed;
  }
  return category == Category::review_ready || category == Category::work_completed ||
         category == Category::goal_completed || category == Category::actionable_failure;
}

// An absent messageRef is accepted, but a present one must be a valid identifier, so an empty
// string fails.
bool source_identifiers_valid(const Source& source) {
  if (const auto* turn = std::get_if<TurnSource>(&source.value)) {
    return valid_identifier(turn->turnId) && (!turn->messageRef || valid_identifier(*turn->messageRef));
  }
  if (const auto* request = std::get_if<RequestSource>(&source.value)) {
    return valid_identifier(request->requestId);
  }
  const auto& receipt = std::get<ReceiptSource>(source.value);
  return valid_identifier(receipt.receiptId) && valid_identifier(receipt.revisionId);
}

base::Expected<void, CustodyError> invalid() { return base::unexpected(CustodyError(CustodyError::InvalidRecord)); }

// The change rules between a stored document and its replacement.
bool change_allowed(const Metadata& stored, const Metadata& next) {
  // Once set, the flag stays set in every later document.
  if (stored.dedupeExhausted && !next.dedupeExhausted) return false;

  // The sets and the map below hold views and pointers into `stored` and `next`, so both documents
  // must stay alive and unchanged until this function returns.
  const std::unordered_set<std::string_view> next_seen(next.seen.begin(), next.seen.end());
  // The seen list may grow or be reordered but not lose an id. With a and b stored, {b, a, c}
  // passes and {a, c} fails.
  for (const auto& id : stored.seen) {
    if (!next_seen.contains(id)) return false;
  }

  std::unordered_map<std::string_view, const Record*> stored_records;
  stored_records.reserve(stored.records.size());
  for (const auto& record : stored.records) stored_records.emplace(record.id, &record);
  const std::unordered_set<std::string_view> stored_seen(stored.seen.begin(), stored.seen.end());

  for (const auto& record : next.records) {
    const auto it = stored_records.find(record.id);
    if (it != stored_records.end()) {
      const Record& before = *it->second;
      // Resolution goes one way, and delivery may stay at its rank or rise: pending to reserved
      // passes, reserved to pending fails.
      if (before.resolved && !record.resolved) return false;
      if (delivery_rank(record.delivery) < delivery_rank(before.delivery)) return false;
    } else if (stored_seen.contains(record.id) && delivery_rank(record.delivery) < 2) {
      // A notification already seen must not be offered for delivery again.
      return false;
    }
  }
  // An id that is neither among the stored records nor in the stored seen list is accepted with
  // any delivery value.
  return true;
}

std::string hex_ref(std::string_view bytes) { return "sha256:" + base::sha256_hex(bytes); }

}  // namespace

std::string_view category_name(Category category) { return kCategoryNames[static_cast<std::size_t>(category)]; }

// Orders delivery values by progress for change_allowed. All values other than pending and
// reserved share rank 2, so a change between two of them isn't treated as a step back.
int delivery_rank(Delivery delivery) {
  switch (delivery) {
    case Delivery::pending:
      return 0;
    case Delivery::reserved:
      return 1;
    default:
      return 2;
  }
}

// Counts the categories that have a flag at all. One set to false counts too, so validate can
// demand an explicit choice for every category.
std::size_t Categories::size() const {
  std::size_t n = 0;
  for (const auto& flag : flags) n += flag.has_value() ? 1 : 0;
  return n;
}

base::Expected<Categories, std::string> json_read(base::json::Tag<Categories>, const nlohmann::json& j) {
  if (!j.is_object()) return base::unexpected(base::json::invalid_type(j, "a map"));
  Categories out;
  for (const auto& [key, value] : j.get_ref<const nlohmann::json::object_t&>()) {
    // The key is wrapped as a JSON string so that Category's own reader decides which names exist,
    // and an unknown key fails the whole read. Categories missing from the object stay unset here
    // and are rejected later by validate.
    auto category = base::json::read<Category>(nlohmann::json(key));
    if (!category) return base::unexpected(std::move(category).error());
    auto flag = base::json::read<bool>(value);
    if (!flag) return base::unexpected(std::move(flag).error());
    out.flags[static_cast<std::size_t>(*category)] = *flag;
  }
  return out;
}

// Writes in enum order and leaves out unset categories, so the same flags give the same text.
void json_write(base::json::Writer& w, const Categories& categories) {
  w.begin_object();
  for (std::size_t i = 0; i < kCategoryCount; ++i) {
    if (categories.flags[i]) w.member(kCategoryNames[i], *categories.flags[i]);
  }
  w.end_object();
}

std::string_view Source::kind() const {
  if (std::holds_alternative<TurnSource>(value)) return "turn";
  if (std::holds_alternative<RequestSource>(value)) return "request";
  return "receipt";
}

// The "kind" member selects the alternative, and the remaining keys must belong to that kind.
// Unknown keys are looked for before required ones, so an object with both faults reports the
// unknown key.
base::Expected<Source, std::string> json_read(base::json::Tag<Source>, const nlohmann::json& j) {
  static constexpr std::array<std::string_view, 3> kKinds = {"turn", "request", "receipt"};
  if (!j.is_object()) return base::unexpected(base::json::invalid_type(j, "internally tagged enum Source"));
  const auto& object = j.get_ref<const nlohmann::json::object_t&>();
  const auto kind = object.find("kind");
  if (kind == object.end()) return base::unexpected(base::json::missing_field("kind"));
  if (!kind->second.is_string()) return base::unexpected(base::json::invalid_type(kind->second, "a string"));
  const auto& name = kind->second.get_ref<const std::string&>();

  // The kind's own keys, read strictly; "kind" itself is skipped.
  nlohmann::json rest = nlohmann::json::object();
  for (const auto& [key, value] : object) {
    if (key != "kind") rest[key] = value;
  }
  // Reads a required string from `rest`. On failure it returns false with the message in `err`,
  // and `out` is left as it was.
  auto read_text = [&](std::string_view key, std::string& out, std::string& err) {
    const auto it = rest.find(key);
    if (it == rest.end()) {
      err = base::json::missing_field(key);
      return false;
    }
    auto text = base::json::read<std::string>(*it);
    if (!text) {
      err = std::move(text).error();
      return false;
    }
    out = std::move(*text);
    return true;
  };
  auto unknown = [&](std::span<const std::string_view> allowed) -> std::optional<std::string> {
    for (const auto& [key, value] : rest.items()) {
      bool known = false;
      for (auto a : allowed) known = known || a == key;
      if (!known) return base::json::unknown_field(key, allowed);
    }
    return std::nullopt;
  };

  std::string err;
  if (name == "turn") {
    static constexpr std::array<std::string_view, 2> kKeys = {"turnId", "messageRef"};
    if (auto e = unknown(kKeys)) return base::unexpected(std::move(*e));
    TurnSource turn;
    if (!read_text("turnId", turn.turnId, err)) return base::unexpected(std::move(err));
    // The only optional key: when it is absent, messageRef stays empty and the read still
    // succeeds.
    if (const auto it = rest.find("messageRef"); it != rest.end()) {
      auto ref = base::json::read<std::optional<std::string>>(*it);
      if (!ref) return base::unexpected(std::move(ref).error());
      turn.messageRef = std::move(*ref);
    }
    return Source{std::move(turn)};
  }
  if (name == "request") {
    static constexpr std::array<std::string_view, 1> kKeys = {"requestId"};
    if (auto e = unknown(kKeys)) return base::unexpected(std::move(*e));
    RequestSource request;
    if (!read_text("requestId", request.requestId, err)) return base::unexpected(std::move(err));
    return Source{std::move(request)};
  }
  if (name == "receipt") {
    static constexpr std::array<std::string_view, 2> kKeys = {"receiptId", "revisionId"};
    if (auto e = unknown(kKeys)) return base::unexpected(std::move(*e));
    ReceiptSource receipt;
    if (!read_text("receiptId", receipt.receiptId, err)) return base::unexpected(std::move(err));
    if (!read_text("revisionId", receipt.revisionId, err)) return base::unexpected(std::move(err));
    return Source{std::move(receipt)};
  }
  return base::unexpected(base::json::unknown_variant(name, kKinds));
}

void json_write(base::json::Writer& w, const Source& source) {
  w.begin_object();
  w.member("kind", source.kind());
  if (const auto* turn = std::get_if<TurnSource>(&source.value)) {
    w.member("turnId", turn->turnId);
    w.member("messageRef", turn->messageRef);
  } else if (const auto* request = std::get_if<RequestSource>(&source.value)) {
    w.member("requestId", request->requestId);
  } else {
    const auto& receipt = std::get<ReceiptSource>(source.value);
    w.member("receiptId", receipt.receiptId);
    w.member("revisionId", receipt.revisionId);
  }
  w.end_object();
}

// The limit counts bytes, not characters, so a two-byte letter uses up two. Text that is empty, is
// malformed UTF-8 or contains white space or a control character is refused.
bool valid_identifier(std::string_view text) {
  if (text.empty() || text.size() > kMaxIdentifierBytes) return false;
  std::size_t at = 0;
  while (at < text.size()) {
    char32_t c = 0;
    const std::size_t len = decode_utf8(text, at, c);
    if (len == 0 || white_space_or_control(c)) return false;
    // A successful decode returns at least 1, so the loop always advances.
    at += len;
  }
  return true;
}

bool valid_record_id(std::string_view text) { return base::is_sha256_ref(text); }

// Hashing a JSON array keeps the boundary between the two parts: ["a","bc"] and ["ab","c"] give
// different keys, where plain joining would give "abc" for both. Swapping the arguments gives
// another key as well.
base::Expected<std::string, CustodyError> metadata_key(std::string_view account_ref, std::string_view device_ref) {
  if (!valid_identifier(account_ref) || !valid_identifier(device_ref)) {
    return base::unexpected(CustodyError(CustodyError::InvalidRecord));
  }
  base::json::Writer w;
  w.begin_array();
  w.value(account_ref);
  w.value(device_ref);
  w.end_array();
  return std::string(kKeyPrefix) + base::sha256_hex(w.text());
}

// Hashes nine array elements: seven common ones and two for the source, with null filling the
// second when the kind has one identifier. Delivery and resolved are left out, so the id stays the
// same as a record progresses. The messageRef is left out too, so two records that differ only in
// it share an id, and validate refuses them in one document.
std::string derived_record_id(std::string_view account_ref, std::string_view device_ref, const Record& record) {
  base::json::Writer w;
  w.begin_array();
  w.value(account_ref);
  w.value(device_ref);
  w.value(record.scope.repositoryHandleId);
  w.value(record.scope.sessionId);
  w.value(record.scope.sessionIncarnation);
  w.value(category_name(record.category));
  w.value(record.source.kind());
  if (const auto* turn = std::get_if<TurnSource>(&record.source.value)) {
    w.value(turn->turnId);
    w.null();
  } else if (const auto* request = std::get_if<RequestSource>(&record.source.value)) {
    w.value(request->requestId);
    w.null();
  } else {
    const auto& receipt = std::get<ReceiptSource>(record.source.value);
    w.value(receipt.receiptId);
    w.value(receipt.revisionId);
  }
  w.end_array();
  return hex_ref(w.text());
}

// Checks what a document can show by itself. Whether an id matches its record's content depends on
// the account and device, so save checks that separately.
base::Expected<void, CustodyError> validate(const Metadata& metadata) {
  if (metadata.contractVersion != kContractVersion) return invalid();
  // The limits on revision and overflow are exclusive, while those on the number of records and
  // seen ids are inclusive.
  if (metadata.revision >= kMaxRevision) return invalid();
  if (metadata.records.size() > kMaxRecords) return invalid();
  if (metadata.seen.size() > kMaxSeen) return invalid();
  if (metadata.overflow >= kMaxOverflow) return invalid();
  if (metadata.preferences.categories.size() != kCategoryCount) return invalid();
  for (const auto& record : metadata.records) {
    if (!valid_record_id(record.id)) return invalid();
    if (!valid_identifier(record.scope.repositoryHandleId) || !valid_identifier(record.scope.sessionId) ||
        !valid_identifier(record.scope.sessionIncarnation)) {
      return invalid();
    }
    if (!kind_allows(record.source, record.category)) return invalid();
    if (!source_identifiers_valid(record.source)) return invalid();
  }
  for (const auto& id : metadata.seen) {
    if (!valid_record_id(id)) return invalid();
  }
  std::unordered_set<std::string_view> seen;
  seen.reserve(metadata.seen.size());
  for (const auto& id : metadata.seen) {
    // insert reports false for an id already present, so a repeated entry invalidates the
    // document. An id may still appear both in the seen list and among the records.
    if (!seen.insert(id).second) return invalid();
  }
  std::unordered_set<std::string_view> ids;
  ids.reserve(metadata.records.size());
  for (const auto& record : metadata.records) {
    if (!ids.insert(record.id).second) return invalid();
  }
  return {};
}

std::string to_json(const Metadata& metadata) { return base::json::to_json(metadata); }

base::Expected<Metadata, std::string> from_json(std::string_view text) { return base::json::read_text<Metadata>(text); }

// A missing record is a success with an empty optional, which lets save treat it as revision 0.
// Undecodable base64 or JSON gives RecordCorrupt, while a readable document that breaks a rule
// gives validate's InvalidRecord.
base::Expected<std::optional<Metadata>, CustodyError> load(broker::custodian::EncryptedStateCustodian& custodian,
                                                           std::string_view account_ref, std::string_view device_ref) {
  auto key = metadata_key(account_ref, device_ref);
  if (!key) return base::unexpected(key.error());
  auto record = custodian.get(kNamespace, *key);
  if (!record) {
    if (record.error() == CustodyError::RecordNotFound) return std::optional<Metadata>();
    return base::unexpected(record.error());
  }
  // Standard alphabet, canonical padding and no stray bits.
  const auto bytes = base::base64_decode(record->ciphertext_base64);
  if (!bytes) return base::unexpected(CustodyError(CustodyError::RecordCorrupt));
  // The view points into `bytes`, which lives until the function returns. The decoded bytes are
  // parsed directly as the JSON text.
  auto metadata = from_json(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!metadata) return base::unexpected(CustodyError(CustodyError::RecordCorrupt));
  if (auto valid = validate(*metadata); !valid) return base::unexpected(valid.error());
  // The revision is kept both in the store's record and inside the document, and the two must
  // agree.
  if (record->revision != metadata->revision) return base::unexpected(CustodyError(CustodyError::RecordCorrupt));
  return std::optional<Metadata>(std::move(*metadata));
}

// Returns true when the document was put, false when the revisions don't fit, and an error when
// the document is invalid or the custodian fails. A false result means nothing was written, so the
// caller can load again and retry.
base::Expected<bool, CustodyError> save(broker::custodian::EncryptedStateCustodian& custodian,
                                        std::string_view account_ref, std::string_view device_ref,
                                        const SaveRequest& request, std::string_view updated_at) {
  const Metadata& next = request.metadata;
  if (auto valid = validate(next); !valid) return base::unexpected(valid.error());
  for (const auto& record : next.records) {
    // Ties each record to this account and device: an id derived for another pair, or from other
    // content, doesn't match.
    if (derived_record_id(account_ref, device_ref, record) != record.id)
      return base::unexpected(CustodyError(CustodyError::InvalidRecord));
  }
  auto stored = load(custodian, account_ref, device_ref);
  // A stored document that can't be loaded stops the save, so it isn't overwritten.
  if (!stored) return base::unexpected(stored.error());
  const std::uint64_t stored_revision = *stored ? (*stored)->revision : 0;
  // With revision 4 stored, the request must expect 4 and bring 5 or more; gaps are allowed. A
  // first save must expect 0 and bring at least 1. This comes before the change rules, so a writer
  // with an outdated view gets false and not InvalidRecord.
  if (stored_revision != request.expectedRevision || next.revision <= stored_revision) return false;
  if (*stored && !change_allowed(**stored, next)) return base::unexpected(CustodyError(CustodyError::InvalidRecord));

  const std::string bytes = to_json(next);
  // The limit applies to the JSON text before base64 makes it about a third longer.
  if (bytes.size() > kMaxDocumentBytes) return base::unexpected(CustodyError(CustodyError::InvalidRecord));
  auto key = metadata_key(account_ref, device_ref);
  if (!key) return base::unexpected(key.error());

  broker::custodian::EncryptedStoreRecord record;
  record.contract_version = std::string(broker::custodian::kStoreContract);
  record.namespace_ = std::string(kNamespace);
  record.key = std::move(*key);
  record.ciphertext_base64 = broker::custodian::encode_standard_base64(bytes);
  // The hash is taken over the JSON bytes, not over their base64 form.
  record.content_hash = broker::custodian::content_hash_for(bytes);
  record.updated_at = std::string(updated_at);
  // Must be the document's own revision, because load compares the two.
  record.revision = next.revision;
  if (auto put = custodian.put(record); !put) return base::unexpected(put.error());
  return true;
}

// True when every requested record has a stored one with the same id, scope, source and category.
// Delivery and resolved are not compared, so a record that has only progressed still counts as
// known.
bool sources_known(const std::optional<Metadata>& stored, const Metadata& requested) {
  // An empty request is known even when nothing is stored, so this test must come before the one
  // on `stored`.
  if (requested.records.empty()) return true;
  if (!stored || stored->records.empty()) return false;
  for (const auto& record : requested.records) {
    bool found = false;
    for (const auto& before : stored->records) {
      if (before.id == record.id && before.scope == record.scope && before.source == record.source &&
          before.category == record.category) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

}  // namespace notifications::custody
