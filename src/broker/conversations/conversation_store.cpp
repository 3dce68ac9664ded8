/*
 * Keeps conversation states, acceptance bindings and conversation catalogs as JSON records in one
 * custodian namespace, under keys hashed from account, device and object. Persisting or loading a
 * state also builds an index of its assistant replies, extending the cached one when the new turn
 * list starts with the same bytes. Binding an acceptance loads the state, checks the request
 * against it, then writes an archive record before the current one. Stored data is validated again
 * when read, and an index entry is committed after the record it describes was stored or read.
 */
#include "broker/conversations/conversation_store.hpp"
#include "broker/conversations/conversation_store_bindings.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <limits>

#include "base/hash.hpp"
#include "base/ids.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "broker/state/custodian.hpp"

namespace broker::conversation_store {
namespace {

// Holds the tag as well as the texts, because the array form is read by position: the kind fills
// the first field and the ids follow in this order. Reordering the fields of the record below
// would change which element lands in which id.
struct LocalFields {
  std::string kind;
  std::string deviceId;
  std::string repositoryHandleId;
  std::string localRuntimeReleaseId;
};
constexpr auto json_record(base::json::Tag<LocalFields>) {
  return base::json::record<LocalFields>("Local")
      .field("kind", &LocalFields::kind)
      .field("deviceId", &LocalFields::deviceId)
      .field("repositoryHandleId", &LocalFields::repositoryHandleId)
      .field("localRuntimeReleaseId", &LocalFields::localRuntimeReleaseId);
}

// Same layout rule as LocalFields: the kind stands first so that the positions of the array form
// line up with the fields.
struct CloudFields {
  std::string kind;
  std::string managedWorkspaceBindingId;
  std::string resourceProfileReleaseId;
};
constexpr auto json_record(base::json::Tag<CloudFields>) {
  return base::json::record<CloudFields>("ManagedCloud")
      .field("kind", &CloudFields::kind)
      .field("managedWorkspaceBindingId", &CloudFields::managedWorkspaceBindingId)
      .field("resourceProfileReleaseId", &CloudFields::resourceProfileReleaseId);
}

}  // namespace

// Accepts a placement as an array or as an object and picks the alternative by its kind before
// reading the rest, so errors about the ids come from the reader of the chosen kind. For example
// ["local", "d1", "r1", "v1"] and the object with kind "local" and the same three texts give the
// same Local value.
base::Expected<ProductConversationAcceptancePlacement, std::string> json_read(
    base::json::Tag<ProductConversationAcceptancePlacement>, const nlohmann::json& value) {
  using Placement = ProductConversationAcceptancePlacement;
  static constexpr std::array<std::string_view, 2> kinds = {"local", "managed_cloud"};
  if (value.is_array()) {
    // The kind first, then that kind's texts in order.
    if (value.empty()) return base::unexpected(base::json::invalid_length(0, "the kind and its fields"));
    // Comparing a JSON value that is not text with "local" is simply false, so a wrongly typed
    // kind falls through both comparisons and gets its type error below.
    if (value[0] == "local") {
      auto fields = base::json::read<LocalFields>(value);
      if (!fields) return base::unexpected(fields.error());
      return Placement{Placement::Local{std::move(fields->deviceId), std::move(fields->repositoryHandleId),
                                        std::move(fields->localRuntimeReleaseId)}};
    }
    if (value[0] == "managed_cloud") {
      auto fields = base::json::read<CloudFields>(value);
      if (!fields) return base::unexpected(fields.error());
      return Placement{Placement::ManagedCloud{std::move(fields->managedWorkspaceBindingId),
                                               std::move(fields->resourceProfileReleaseId)}};
    }
    // The type test has to come before the variant error, since get<std::string>() throws on a
    // value that is not a string.
    if (!value[0].is_string()) return base::unexpected(base::json::invalid_type(value[0], "a string"));
    return base::unexpected(base::json::unknown_variant(value[0].get<std::string>(), kinds));
  }
  if (!value.is_object()) return base::unexpected(base::json::invalid_type(value, "internally tagged enum"));
  // In the object form the kind may stand anywhere among the members; it is looked up by name, not
  // expected first.
  const auto kind = value.find("kind");
  if (kind == value.end()) return base::unexpected(base::json::missing_field("kind"));
  if (*kind == "local") {
    auto fields = base::json::read<LocalFields>(value);
    if (!fields) return base::unexpected(fields.error());
    return Placement{Placement::Local{std::move(fields->deviceId), std::move(fields->repositoryHandleId),
                                      std::move(fields->localRuntimeReleaseId)}};
  }
  if (*kind == "managed_cloud") {
    auto fields = base::json::read<CloudFields>(value);
    if (!fields) return base::unexpected(fields.error());
    return Placement{Placement::ManagedCloud{std::move(fields->managedWorkspaceBindingId),
                                             std::move(fields->resourceProfileReleaseId)}};
  }
  // As in the array form, a kind that is not text must leave here before its text is taken for the
  // error message.
  if (!kind->is_string()) return base::unexpected(base::json::invalid_type(*kind, "a string"));
  return base::unexpected(base::json::unknown_variant(kind->get<std::string>(), kinds));
}

}  // namespace broker::conversation_store

// ---------------------------------------------------------------------------
// Keys, identifiers and stored records.

namespace broker::conversation_store {
namespace {

using Kind = ProductConversationStoreError::Kind;

base::Unexpected<ProductConversationStoreError> fail(Kind kind) {
  return base::unexpected(ProductConversationStoreError(kind));
}

// The content hash passed in is that of the stored record, not the state content hash inside the
// request. persist compares it with the custodian's hash to decide whether these facts still
// describe what is stored.
StoredRequestFacts facts_of(const ProductConversationPersistRequest& request, std::string content_hash) {
  return StoredRequestFacts{std::move(content_hash), request.conversation_ref, request.repository_handle_id,
                            request.source_cursor};
}

// A stored request may be followed by `request` when both name the same
// conversation and repository and the cursor does not go back.
bool continues(const StoredRequestFacts& previous, const ProductConversationPersistRequest& request) {
  // An equal cursor is accepted: after a stored cursor of 7, a request with 7 or 9 continues it
  // and one with 6 does not. The rise of the revision is checked separately in persist.
  return previous.conversation_ref == request.conversation_ref &&
         previous.repository_handle_id == request.repository_handle_id &&
         previous.source_cursor <= request.source_cursor;
}

// The number and order of the parts are part of the result. Changing either gives different record
// keys, and records already stored under the old keys would no longer be found.
std::string framed_hash(std::initializer_list<std::string_view> parts) {
  base::Sha256 hash;
  for (const auto part : parts) hash.update_framed(part);
  return hash.finish_hex();
}

}  // namespace

// The custody error is packed into one byte here and unpacked by custody(). The kind has to be
// custody as well, since text() consults the byte for that kind alone.
ProductConversationStoreError::ProductConversationStoreError(custodian::CustodyError custody) noexcept
    : kind_(Kind::custody), custody_(static_cast<std::uint8_t>(custodian::CustodyError::Value(custody))) {}

custodian::CustodyError ProductConversationStoreError::custody() const noexcept {
  return custodian::CustodyError(static_cast<custodian::CustodyError::Value>(custody_));
}

std::string_view ProductConversationStoreError::text() const noexcept {
  switch (kind_) {
    case Kind::custody:
      return custody().code();
    case Kind::invalid:
      return "product_conversation_invalid";
    case Kind::changed:
      return "product_conversation_changed";
    case Kind::acceptance_conflict:
      return "product_conversation_acceptance_conflict";
  }
  // Reached only if kind_ holds a value outside its enumerators; the caller then still gets a
  // valid code.
  return "product_conversation_invalid";
}

// The limit counts bytes, not characters: 64 two-byte characters make 128 bytes and fit, 65 do
// not. Accepted texts go into key hashes and, for revision ids, into a key as plain text, so the
// same rule is applied before keys are built and again to stored data.
StoreResult<void> validate_identifier(std::string_view text) {
  if (text.empty() || text.size() > 128 || !base::valid_utf8(text)) return fail(Kind::invalid);
  // Nothing is trimmed for the caller. A text that would shrink, such as " a" going from 2 bytes
  // to 1, is refused, so two spellings of one id cannot lead to two records.
  if (base::trim_white_space(text).size() != text.size()) return fail(Kind::invalid);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Plain char may be signed, in which case bytes from 0x80 up would be negative and the test
    // against 0x20 would refuse all text outside ASCII.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return fail(Kind::invalid);
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // Only the upper limit needs a test, because the text is known to be valid UTF-8 and the
      // byte after C2 is therefore at least 80. C2 85 is refused here, while C2 A0 inside a text
      // passes.
      return fail(Kind::invalid);
    }
  }
  return {};
}

// States, current bindings and archived bindings share this hash for one conversation; the key
// prefix is what tells the record kinds apart.
std::string scoped_identity(std::string_view account_ref, std::string_view device_ref, std::string_view object_ref) {
  return framed_hash({account_ref, device_ref, object_ref});
}

// No conversation takes part in this key, so an account and device have one catalog per plan
// workspace and repository, holding all conversations of that pair.
std::string catalog_key(std::string_view account_ref, std::string_view device_ref, std::string_view plan_workspace_ref,
                        std::string_view repository_handle_id) {
  return std::string(kCatalogPrefix) + framed_hash({account_ref, device_ref, plan_workspace_ref, repository_handle_id});
}

std::string state_key(std::string_view account_ref, std::string_view device_ref, std::string_view conversation_ref) {
  return std::string(kStatePrefix) + scoped_identity(account_ref, device_ref, conversation_ref);
}

std::string binding_key(std::string_view account_ref, std::string_view device_ref, std::string_view conversation_ref) {
  return std::string(kBindingPrefix) + scoped_identity(account_ref, device_ref, conversation_ref);
}

// The accepted revision follows the hash as plain text, which gives each accepted revision of a
// conversation a record of its own beside the single current binding.
std::string binding_archive_key(std::string_view account_ref, std::string_view device_ref,
                                std::string_view conversation_ref, std::string_view accepted_revision_id) {
  return std::string(kBindingArchivePrefix) + scoped_identity(account_ref, device_ref, conversation_ref) + ":" +
         std::string(accepted_revision_id);
}

// Records built by record_for_json carry this same hash of their JSON text, and planning evidence
// is compared through it in draft_still_present.
std::string fingerprint(std::string_view bytes) { return custodian::content_hash_for(bytes); }

bool fingerprint_form(std::string_view text) { return base::is_sha256_ref(text); }

// Checks form only. Whether the carried document really hashes to state_content_hash is settled in
// prepare_projection, which calls this first and then decodes the document. Revisions and cursors
// start at 1, so a zero is refused.
StoreResult<void> validate_persist_request(const ProductConversationPersistRequest& request) {
  if (request.contract_version != kStateContract || request.revision == 0 || request.source_cursor == 0 ||
      !validate_identifier(request.conversation_ref) || !validate_identifier(request.repository_handle_id) ||
      !fingerprint_form(request.state_content_hash) || !fingerprint_form(request.draft_fingerprint) ||
      !fingerprint_form(request.planning_evidence_fingerprint)) {
    return fail(Kind::invalid);
  }
  return {};
}

// Applied to a new request and to each binding read back, so a record that breaks a rule fails the
// read and does not reach a caller. The contract is checked first, then ids, then fingerprints,
// then the rules of the placement.
StoreResult<void> validate_binding(const ProductConversationAcceptanceBinding& b) {
  if (b.contract_version != kBindingContract || b.source_cursor == 0) return fail(Kind::invalid);
  for (const std::string* id : {&b.conversation_ref, &b.accepted_revision_id, &b.plan_workspace_id,
                                &b.direct_conversation_id, &b.repository_handle_id}) {
    if (!validate_identifier(*id)) return fail(Kind::invalid);
  }
  for (const std::string* fp : {&b.conversation_state_content_hash, &b.draft_fingerprint,
                                &b.planning_evidence_fingerprint, &b.acceptance_evidence_fingerprint}) {
    if (!fingerprint_form(*fp)) return fail(Kind::invalid);
  }
  using Placement = ProductConversationAcceptancePlacement;
  if (const auto* cloud = std::get_if<Placement::ManagedCloud>(&b.placement.v)) {
    if (!validate_identifier(cloud->managed_workspace_binding_id) ||
        !validate_identifier(cloud->resource_profile_release_id)) {
      return fail(Kind::invalid);
    }
    return {};
  }
  // The cloud case has returned above, so this holds the other alternative. A local placement
  // names the repository a second time and must agree with the binding, and the one release id
  // accepted is kLocalRuntimeReleaseId. The device id is checked for form only.
  const auto& local = std::get<Placement::Local>(b.placement.v);
  if (!validate_identifier(local.device_id) || !validate_identifier(local.repository_handle_id) ||
      local.repository_handle_id != b.repository_handle_id ||
      local.local_runtime_release_id != kLocalRuntimeReleaseId) {
    return fail(Kind::invalid);
  }
  return {};
}

// A missing record is a success holding an empty optional, so callers test twice: first the
// result, then the optional. Other custody errors and undecodable or invalid bindings are
// failures. The revision comes from the record, not the binding, because the next write of that
// key has to go one above it.
StoreResult<std::optional<StoredBinding>> read_stored_binding(custodian::EncryptedStateCustodian& custodian,
                                                              std::string_view key) {
  auto record = custodian.get(kStoreNamespace, key);
  if (!record) {
    if (record.error() == custodian::CustodyError::RecordNotFound) return std::optional<StoredBinding>();
    return base::unexpected(ProductConversationStoreError(record.error()));
  }
  auto binding = decode_payload<ProductConversationAcceptanceBinding>(record->ciphertext_base64);
  if (!binding) return base::unexpected(binding.error());
  if (auto valid = validate_binding(*binding); !valid) return base::unexpected(valid.error());
  return std::optional<StoredBinding>(StoredBinding{std::move(*binding), record->revision});
}

// More than a read: it also rebuilds or refreshes the reply index for the conversation and commits
// it. A missing state comes back as the custody error RecordNotFound, not as an empty value.
StoreResult<ProductConversationPersistRequest> load(custodian::EncryptedStateCustodian& custodian,
                                                    std::string_view account_ref, std::string_view device_ref,
                                                    std::string_view conversation_ref) {
  // The ids are checked before a key is made of them, so a malformed id gives an invalid error and
  // not a misleading missing record.
  for (const auto id : {account_ref, device_ref, conversation_ref}) {
    if (auto valid = validate_identifier(id); !valid) return base::unexpected(valid.error());
  }
  auto record = custodian.get(kStoreNamespace, state_key(account_ref, device_ref, conversation_ref));
  if (!record) return base::unexpected(ProductConversationStoreError(record.error()));
  auto request = decode_payload<ProductConversationPersistRequest>(record->ciphertext_base64);
  if (!request) return base::unexpected(request.error());
  // The request's own rules and the document it carries (canonical base64
  // whose bytes hash to the recorded state content hash) are checked while
  // its settled replies are projected.
  auto projection = prepare_projection(custodian, account_ref, device_ref, *request, true);
  if (!projection) return base::unexpected(projection.error());
  // The key is a hash of the conversation asked for, while the commit below files the projection
  // under the conversation named in the request. The two must agree first, or the index entry
  // would land under another conversation.
  if (request->conversation_ref != conversation_ref) return fail(Kind::changed);
  // Remembers which stored record this projection belongs to, which lets a later persist check
  // continuity without reading and decoding the record again.
  projection->stored_request = facts_of(*request, record->content_hash);
  // The request is passed by reference and only the projection is moved, so the request is still
  // whole for the return.
  commit_projection(custodian, account_ref, device_ref, *request, std::move(*projection));
  return std::move(*request);
}

// Unlike read_stored_binding, a missing binding is an error here, reported as RecordNotFound. A
// record whose binding names another conversation than the key was built for is reported as
// changed.
StoreResult<ProductConversationAcceptanceBinding> load_acceptance(custodian::EncryptedStateCustodian& custodian,
                                                                  std::string_view account_ref,
                                                                  std::string_view device_ref,
                                                                  std::string_view conversation_ref) {
  for (const auto id : {account_ref, device_ref, conversation_ref}) {
    if (auto valid = validate_identifier(id); !valid) return base::unexpected(valid.error());
  }
  auto stored = read_stored_binding(custodian, binding_key(account_ref, device_ref, conversation_ref));
  if (!stored) return base::unexpected(stored.error());
  if (!*stored) return base::unexpected(ProductConversationStoreError(custodian::CustodyError::RecordNotFound));
  if ((*stored)->binding.conversation_ref != conversation_ref) return fail(Kind::changed);
  return std::move((*stored)->binding);
}

}  // namespace broker::conversation_store

// ---------------------------------------------------------------------------
// Listing the acceptance bindings of one account and device.

namespace broker::conversation_store {

// The result keeps the order of the custodian's key listing, as nothing here sorts. Records are
// read one by one after the listing, so this is not a snapshot taken at a single moment.
StoreResult<std::vector<ProductConversationAcceptanceBinding>> enumerate_acceptance_bindings(
    custodian::EncryptedStateCustodian& custodian, std::string_view account_ref, std::string_view device_ref,
    std::size_t maximum) {
  using Error = ProductConversationStoreError;
  for (const auto id : {account_ref, device_ref}) {
    if (auto valid = validate_identifier(id); !valid) return base::unexpected(valid.error());
  }
  // The custodian's own bound applies; a listing it cut short could hide a
  // binding, so it is refused rather than read as complete.
  auto listing = custodian.list_keys(kStoreNamespace, std::numeric_limits<std::size_t>::max());
  if (!listing) return base::unexpected(Error(listing.error()));
  if (listing->truncated) return base::unexpected(Error(Error::Kind::invalid));
  // These views point into listing->keys, so the listing must stay alive and unchanged until the
  // loop below has finished.
  std::vector<std::string_view> selected;
  for (const auto& key : listing->keys) {
    if (key.starts_with(kBindingPrefix)) selected.push_back(key);
  }
  // Counted before any record is read and before ownership is known: with a maximum of 2 and three
  // binding keys the call fails, even if just one of them belongs to this account and device.
  if (selected.size() > maximum) return base::unexpected(Error(Error::Kind::invalid));
  std::vector<ProductConversationAcceptanceBinding> bindings;
  for (const auto key : selected) {
    auto stored = read_stored_binding(custodian, key);
    if (!stored) return base::unexpected(stored.error());
    // The key was listed but its record is gone by the time it is read. That is treated as a
    // binding that no longer exists, not as a failure.
    if (!*stored) continue;
    // Keys are hashes, so only recomputing the key tells whose binding it is.
    if (binding_key(account_ref, device_ref, (*stored)->binding.conversation_ref) != key) continue;
    bindings.push_back(std::move((*stored)->binding));
  }
  return bindings;
}

}  // namespace broker::conversation_store

// ---------------------------------------------------------------------------
// Writing acceptance bindings.

namespace broker::conversation_store {
namespace {

using Kind = ProductConversationStoreError::Kind;

base::Unexpected<ProductConversationStoreError> refuse(Kind kind) {
  return base::unexpected(ProductConversationStoreError(kind));
}

// A finite double as JavaScript's Number-to-text writes it: the shortest
// digits that read back as the same value, plain up to 21 integer digits
// and down to 6 leading fraction zeros, exponent form ("1e+21", "1.5e-7")
// beyond.
std::string javascript_number(double value) {
  // Zero leaves early because the digit and exponent steps below assume a nonzero leading digit;
  // it also drops the sign of negative zero.
  if (value == 0) return "0";  // -0 too
  char buffer[64];
  // Without a precision argument to_chars writes the shortest digits that read back to the same
  // double. That takes far fewer than 64 characters, so the error code is not examined.
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(written.ptr - buffer));
  std::string out;
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  // Scientific form has an "e" for finite values. Infinity and NaN have no such layout, so the
  // caller has to filter them out first, as write_canonical does.
  const auto e = text.find('e');
  std::string digits;
  for (const char c : text.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  auto exponent_text = text.substr(e + 1);
  // from_chars accepts a leading minus but no plus, so "+03" would otherwise fail to parse and
  // leave the exponent at 0.
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  const int k = static_cast<int>(digits.size());
  // For 1500 the text is "1.5e+03": the digits are "15", k is 2, the exponent is 3 and n is 4,
  // which reads as 0.15 * 10^4.
  const int n = exponent + 1;  // the value is 0.digits * 10^n
  // The digits end at or before the decimal point, so zeros fill the gap: 1500 has k 2 and n 4 and
  // becomes "15" plus two zeros.
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    // The point falls inside the digits: 12.5 has digits "125" and n 2, giving "12", the point and
    // "5".
    out += digits.substr(0, static_cast<std::size_t>(n));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    // Small values get -n zeros after the point: 0.00015 has digits "15" and n -3, giving "0."
    // then "000" then "15".
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    // Exponent form for the rest. 1.5e-7 has n -6, just outside the branch above, and is written
    // with exponent n - 1, which is -7. 1e21 has n 22 and becomes "1e+21", with no point because
    // it has a single digit.
    out.push_back(digits.front());
    if (k > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out.push_back(n - 1 >= 0 ? '+' : '-');
    out += std::to_string(n - 1 >= 0 ? n - 1 : 1 - n);
  }
  return out;
}

// Writes the value recursively in one fixed form, so that equal content gives equal bytes to hash.
// On false the writer is left with a half-written text that must be thrown away, as canonical_json
// does.
bool write_canonical(base::json::Writer& w, const nlohmann::json& value) {
  using nlohmann::json;
  switch (value.type()) {
    case json::value_t::number_float: {
      const double number = value.get<double>();
      if (!std::isfinite(number)) return false;
      // Goes in as raw text so that the number form made here is kept. A float 1.0 becomes "1",
      // the same text as the integer 1.
      w.raw(javascript_number(number));
      return true;
    }
    case json::value_t::string:
      // Checked before writing, because the canonical text is defined here for valid UTF-8 only;
      // member names get the same check below.
      if (!base::valid_utf8(value.get_ref<const std::string&>())) return false;
      w.value(value.get_ref<const std::string&>());
      return true;
    case json::value_t::array:
      w.begin_array();
      for (const auto& element : value.get_ref<const json::array_t&>()) {
        if (!write_canonical(w, element)) return false;
      }
      w.end_array();
      return true;
    case json::value_t::object:
      // nlohmann keeps members in a std::map: ascending byte order.
      w.begin_object();
      for (const auto& [key, element] : value.get_ref<const json::object_t&>()) {
        if (!base::valid_utf8(key)) return false;
        w.key(key);
        if (!write_canonical(w, element)) return false;
      }
      w.end_object();
      return true;
    case json::value_t::binary:
    case json::value_t::discarded:
      return false;
    default:
      w.value(value);  // null, booleans and integers as written
      return true;
  }
}

// The stored number type decides, not the value: -1 and 7.0 are both refused, although 7.0 equals
// a whole number. On false the output is left as it was.
bool read_count(const nlohmann::json& value, std::uint64_t& out) {
  if (!value.is_number_unsigned()) return false;
  out = value.get<std::uint64_t>();
  return true;
}

// The members of a view: from an object by name (other members ignored), or
// from an array holding exactly these values in order.
bool view_members(const nlohmann::json& value, std::initializer_list<std::string_view> names,
                  std::vector<const nlohmann::json*>& out) {
  // The output is filled in the order of the names, so callers use fixed positions. After a false
  // result it may hold some of the members and must not be used.
  out.clear();
  if (value.is_array()) {
    if (value.size() != names.size()) return false;
    // These are pointers into the given value, not copies, so the value has to outlive them.
    for (const auto& element : value) out.push_back(&element);
    return true;
  }
  if (!value.is_object()) return false;
  for (const auto name : names) {
    const auto it = value.find(std::string(name));
    if (it == value.end()) return false;
    out.push_back(&*it);
  }
  return true;
}

// The evidence is borrowed from the parsed document, which must stay alive and unmodified as long
// as the draft is used. The other two members are copies.
struct SourceDraft {
  std::uint64_t source_cursor = 0;
  std::string draft_fingerprint;
  const nlohmann::json* planning_evidence = nullptr;
};

struct SourceState {
  std::uint64_t cursor = 0;
  std::vector<SourceDraft> drafts;
};

// One malformed draft fails the whole state, even when a different draft is the one wanted. The
// result points into the given document through the evidence of its drafts.
std::optional<SourceState> read_source_state(const nlohmann::json& document) {
  std::vector<const nlohmann::json*> members;
  if (!view_members(document, {"cursor", "draftAttachments"}, members)) return std::nullopt;
  SourceState state;
  if (!read_count(*members[0], state.cursor) || !members[1]->is_array()) return std::nullopt;
  for (const auto& element : *members[1]) {
    std::vector<const nlohmann::json*> draft;
    if (!view_members(element, {"sourceCursor", "draftFingerprint", "planningEvidence"}, draft)) {
      return std::nullopt;
    }
    SourceDraft view;
    if (!read_count(*draft[0], view.source_cursor) || !draft[1]->is_string()) return std::nullopt;
    view.draft_fingerprint = draft[1]->get<std::string>();
    view.planning_evidence = draft[2];
    state.drafts.push_back(view);
  }
  return state;
}

// The conversation moved past the accepted draft: the draft must still be in
// the state, once, with the evidence the request fingerprinted.
StoreResult<void> draft_still_present(const ProductConversationPersistRequest& stored,
                                      const ProductConversationAcceptanceBindRequest& request) {
  // Reads the draft list out of the stored document itself, since the outer fields of the stored
  // request describe the state as a whole and not an earlier draft. Undecodable content gives
  // invalid; a draft that is missing, repeated or altered gives changed.
  const auto bytes = base::base64_decode(stored.state_ciphertext_base64);
  if (!bytes) return refuse(Kind::invalid);
  auto document = base::json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!document) return refuse(Kind::invalid);
  const auto state = read_source_state(*document);
  if (!state) return refuse(Kind::invalid);
  const SourceDraft* selected = nullptr;
  std::size_t matches = 0;
  for (const auto& draft : state->drafts) {
    if (draft.source_cursor == request.source_cursor && draft.draft_fingerprint == request.draft_fingerprint) {
      // Points into state->drafts, which is not modified after this, so the pointer stays good
      // until the evidence is hashed.
      selected = &draft;
      ++matches;
    }
  }
  // None means the draft is gone. Two or more with the same cursor and fingerprint leave it open
  // which evidence was accepted, so that is refused as well. Past this line selected is not null.
  if (matches != 1) return refuse(Kind::changed);
  // The cursor inside the document has to agree with the one recorded beside it, otherwise the
  // draft list does not belong to the stored cursor.
  if (state->cursor != stored.source_cursor) return refuse(Kind::changed);
  // Hashed in canonical form, so member order and number spelling do not matter: {"b":1.0,"a":2}
  // and {"a":2,"b":1} give the same fingerprint.
  const auto evidence = canonical_json(*selected->planning_evidence);
  if (!evidence) return refuse(Kind::invalid);
  if (fingerprint(*evidence) != request.planning_evidence_fingerprint) return refuse(Kind::changed);
  return {};
}

// A binding's store record: its JSON, updated at its acceptance time.
StoreResult<void> put_binding(custodian::EncryptedStateCustodian& custodian, const std::string& key,
                              const ProductConversationAcceptanceBinding& binding, std::uint64_t revision) {
  // Taking the update time from the binding and not from a clock makes a repeated write of the
  // same binding at the same revision produce an identical record.
  const auto record = record_for_json(key, revision, binding.accepted_at, write_binding(binding));
  if (auto put = custodian.put(record); !put) return base::unexpected(ProductConversationStoreError(put.error()));
  return {};
}

}  // namespace

// Writes the object form only. Kind values and member names must stay the same as those json_read
// and its two field records expect, or bindings already written could not be read back.
void json_write(base::json::Writer& w, const ProductConversationAcceptancePlacement& placement) {
  using Placement = ProductConversationAcceptancePlacement;
  w.begin_object();
  if (const auto* local = std::get_if<Placement::Local>(&placement.v)) {
    w.member("kind", "local");
    w.member("deviceId", local->device_id);
    w.member("repositoryHandleId", local->repository_handle_id);
    w.member("localRuntimeReleaseId", local->local_runtime_release_id);
  } else {
    const auto& cloud = std::get<Placement::ManagedCloud>(placement.v);
    w.member("kind", "managed_cloud");
    w.member("managedWorkspaceBindingId", cloud.managed_workspace_binding_id);
    w.member("resourceProfileReleaseId", cloud.resource_profile_release_id);
  }
  w.end_object();
}

// Cuts the request down to the binding type and sets the contract afresh. The result is what gets
// compared, stored and returned, so both sides of an equality test in bind_acceptance have the
// same shape.
ProductConversationAcceptanceBinding binding_from_request(const ProductConversationAcceptanceBindRequest& r) {
  ProductConversationAcceptanceBinding binding = r;
  binding.contract_version = std::string(kBindingContract);
  return binding;
}

StoreResult<void> validate_binding_request(const ProductConversationAcceptanceBindRequest& request) {
  // The request must carry the contract itself; the binding made from it
  // would otherwise hide a wrong one.
  if (request.contract_version != kBindingContract) return refuse(Kind::invalid);
  // The expected previous revision is optional, and its absence is meaningful: it claims that no
  // binding exists yet. If present it must at least be a well-formed id.
  if (request.expected_previous_accepted_revision_id &&
      !validate_identifier(*request.expected_previous_accepted_revision_id)) {
    return refuse(Kind::invalid);
  }
  return validate_binding(binding_from_request(request));
}

std::string write_binding(const ProductConversationAcceptanceBinding& binding) { return base::json::to_json(binding); }

// All or nothing: text that is not UTF-8, a number that is not finite or a binary value anywhere
// in the tree gives no text, so a partial form is not hashed by mistake.
std::optional<std::string> canonical_json(const nlohmann::json& value) {
  base::json::Writer w;
  if (!write_canonical(w, value)) return std::nullopt;
  return std::move(w).take();
}

// Decides whether next may replace current. The request must name the revision it replaces, and
// both the revision and the plan workspace must be new while repository and conversation stay.
// With "r1" current, a request that expects "r1" and brings "r2" in a new workspace passes; one
// that expects "r0" fails.
bool successor_cas_holds(const ProductConversationAcceptanceBindRequest& request,
                         const ProductConversationAcceptanceBinding& next,
                         const ProductConversationAcceptanceBinding& current) {
  return request.expected_previous_accepted_revision_id &&
         *request.expected_previous_accepted_revision_id == current.accepted_revision_id &&
         next.accepted_revision_id != current.accepted_revision_id &&
         next.plan_workspace_id != current.plan_workspace_id &&
         next.repository_handle_id == current.repository_handle_id && next.conversation_ref == current.conversation_ref;
}

// Makes sure the binding about to be replaced has its archive record. An identical archive counts
// as done, so a repeated attempt passes through, while a different one under the same revision is
// a conflict and is not overwritten.
StoreResult<void> preserve_current_binding(custodian::EncryptedStateCustodian& custodian, std::string_view account_ref,
                                           std::string_view device_ref,
                                           const ProductConversationAcceptanceBinding& current) {
  const std::string key =
      binding_archive_key(account_ref, device_ref, current.conversation_ref, current.accepted_revision_id);
  auto archived = read_stored_binding(custodian, key);
  if (!archived) return base::unexpected(archived.error());
  if (!*archived) return put_binding(custodian, key, current, 1);
  if ((*archived)->binding == current) return {};
  return refuse(Kind::acceptance_conflict);
}

// Checks everything first, then writes the archive record and last the current one. A failure
// between the writes leaves a state that the same request can finish when repeated, because
// records that already match are accepted as they are. Repeating a request that succeeded returns
// the same binding.
StoreResult<ProductConversationAcceptanceBinding> bind_acceptance(
    custodian::EncryptedStateCustodian& custodian, std::string_view account_ref, std::string_view device_ref,
    const ProductConversationAcceptanceBindRequest& request) {
  for (const auto id : {account_ref, device_ref}) {
    if (auto valid = validate_identifier(id); !valid) return base::unexpected(valid.error());
  }
  if (auto valid = validate_binding_request(request); !valid) return base::unexpected(valid.error());

  // Loading also verifies that the stored document matches its recorded hash, so the comparisons
  // below rest on checked fields.
  auto stored = load(custodian, account_ref, device_ref, request.conversation_ref);
  if (!stored) return base::unexpected(stored.error());
  // The stored state may be ahead of the request but not behind it. The hash and fingerprints must
  // equal the stored outer fields even when the stored cursor is ahead.
  if (stored->source_cursor < request.source_cursor ||
      request.conversation_state_content_hash != stored->state_content_hash ||
      request.draft_fingerprint != stored->draft_fingerprint ||
      request.planning_evidence_fingerprint != stored->planning_evidence_fingerprint ||
      request.repository_handle_id != stored->repository_handle_id) {
    return refuse(Kind::changed);
  }
  // With equal cursors the comparison above is enough. If the stored cursor is 9 and the request
  // names 7, the draft accepted at 7 must still be found inside the document.
  if (stored->source_cursor > request.source_cursor) {
    if (auto present = draft_still_present(*stored, request); !present) return base::unexpected(present.error());
  }

  const ProductConversationAcceptanceBinding next = binding_from_request(request);
  const std::string current_key = binding_key(account_ref, device_ref, next.conversation_ref);
  const std::string archive_key =
      binding_archive_key(account_ref, device_ref, next.conversation_ref, next.accepted_revision_id);
  // Both records are read before the first write, so a conflict or an unreadable record ends the
  // call with nothing changed.
  auto archived = read_stored_binding(custodian, archive_key);
  if (!archived) return base::unexpected(archived.error());
  auto current = read_stored_binding(custodian, current_key);
  if (!current) return base::unexpected(current.error());

  // The archive of this revision holds another binding: this revision was
  // accepted differently before.
  if (*archived && (*archived)->binding != next) return refuse(Kind::acceptance_conflict);
  if (!*current) {
    // An archive equal to next with no current binding is what remains when the second write
    // failed, so only the current record still has to be written. Without an archive this is the
    // first acceptance, and a request that expects a predecessor is refused.
    if (!*archived) {
      if (request.expected_previous_accepted_revision_id) return refuse(Kind::acceptance_conflict);
      if (auto put = put_binding(custodian, archive_key, next, 1); !put) return base::unexpected(put.error());
    }
    if (auto put = put_binding(custodian, current_key, next, 1); !put) return base::unexpected(put.error());
    return next;
  }
  // Refers into current, which therefore has to stay untouched until the last write has used the
  // revision.
  const StoredBinding& present = **current;
  // Must precede the successor test: a repeated request brings the revision that is already
  // current and would fail the rule that the revision must be new.
  if (present.binding == next) return next;
  if (!successor_cas_holds(request, next, present.binding)) return refuse(Kind::acceptance_conflict);
  // Adding one to the largest revision would wrap to 0, so this ends as a revision conflict before
  // any write.
  if (present.revision == std::numeric_limits<std::uint64_t>::max()) {
    return base::unexpected(ProductConversationStoreError(custodian::CustodyError::RevisionConflict));
  }
  // The replaced binding is secured before its record is overwritten below; in the other order a
  // failure could lose it.
  if (auto kept = preserve_current_binding(custodian, account_ref, device_ref, present.binding); !kept) {
    return base::unexpected(kept.error());
  }
  if (!*archived) {
    if (auto put = put_binding(custodian, archive_key, next, 1); !put) return base::unexpected(put.error());
  }
  // Continues the revision of the record that was read: a current record at revision 4 is replaced
  // at 5. Archive records are written at revision 1.
  if (auto put = put_binding(custodian, current_key, next, present.revision + 1); !put) {
    return base::unexpected(put.error());
  }
  return next;
}

}  // namespace broker::conversation_store

// ---------------------------------------------------------------------------
// Writers.

namespace broker::conversation_store {

// The hash is taken over the plain JSON text, not its base64 form, and both come from the same
// text, so they cannot disagree. The members are set by position and must follow the order of the
// record type.
custodian::EncryptedStoreRecord record_for_json(std::string key, std::uint64_t revision, std::string updated_at,
                                                std::string_view json_text) {
  return custodian::EncryptedStoreRecord{std::string(custodian::kStoreContract),
                                         std::string(kStoreNamespace),
                                         std::move(key),
                                         custodian::encode_standard_base64(json_text),
                                         fingerprint(json_text),
                                         std::move(updated_at),
                                         revision};
}

template <class T>
StoreResult<custodian::EncryptedStoreRecord> record_for_payload(std::string key, std::uint64_t revision,
                                                                std::string updated_at, const T& payload) {
  return record_for_json(std::move(key), revision, std::move(updated_at), base::json::to_json(payload));
}

// The template body is in this source file, so other files can link against it only for the types
// instantiated here. A new payload type used elsewhere needs its own line.
template StoreResult<custodian::EncryptedStoreRecord> record_for_payload<ProductConversationPersistRequest>(
    std::string, std::uint64_t, std::string, const ProductConversationPersistRequest&);
template StoreResult<custodian::EncryptedStoreRecord> record_for_payload<ProductConversationCatalog>(
    std::string, std::uint64_t, std::string, const ProductConversationCatalog&);

}  // namespace broker::conversation_store

// ---------------------------------------------------------------------------
// Settled-reply index.

namespace broker::conversation_store {
namespace {

// Sets how much is hashed per step. The digests and positions found do not depend on it.
constexpr std::size_t kLayoutChunk = 4096;
constexpr std::string_view kSettledTurnsKey = "settledTurns";
// The longest escaped form of "settledTurns" ("\uXXXX" per character).
constexpr std::size_t kMaxKeyCapture = 6 * kSettledTurnsKey.size();

// Returns null both for an absent key and for a value of another type. The pointer leads into the
// object and is good only as long as that object is.
const std::string* text_member(const nlohmann::json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// The header the projection must match: the four keys required, others
// ignored.
bool header_matches(std::string_view header_text, const ProductConversationPersistRequest& request) {
  // The text given is the document with the content of the turn array cut out, so this full parse
  // stays small however long the history is.
  auto parsed = base::json::parse(header_text);
  if (!parsed || !parsed->is_object()) return false;
  const auto* contract = text_member(*parsed, "contractVersion");
  const auto* conversation = text_member(*parsed, "conversationRef");
  const auto* repository = text_member(*parsed, "repositoryHandleId");
  const auto revision = parsed->find("revision");
  if (!contract || !conversation || !repository || revision == parsed->end() || !revision->is_number_unsigned()) {
    return false;
  }
  return *contract == kStateContract && *conversation == request.conversation_ref &&
         *repository == request.repository_handle_id && revision->get<std::uint64_t>() == request.revision;
}

// One settled turn: keys it does not name are ignored; hostTurnId may be
// absent or null.
struct ResponseTurn {
  std::string turn_id;
  std::string role;
  std::string body;
  std::optional<std::string> host_turn_id;
  std::string content_hash;
};

// Missing or wrongly typed required texts give nothing, which the caller turns into a rejection of
// the whole projection and not just of this turn.
std::optional<ResponseTurn> read_turn(std::string_view text) {
  auto parsed = base::json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto* turn_id = text_member(*parsed, "turnId");
  const auto* role = text_member(*parsed, "role");
  const auto* body = text_member(*parsed, "body");
  const auto* content_hash = text_member(*parsed, "contentHash");
  if (!turn_id || !role || !body || !content_hash) return std::nullopt;
  std::optional<std::string> host;
  if (const auto it = parsed->find("hostTurnId"); it != parsed->end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    host = it->get<std::string>();
  }
  return ResponseTurn{*turn_id, *role, *body, std::move(host), *content_hash};
}

// A turn that is skipped on purpose also counts as next. Rejected means the whole projection has
// to be dropped.
enum class TurnOutcome { next, rejected };

// Reads one turn into the entry.
TurnOutcome take_turn(ResponseEntry& entry, std::string_view value_text) {
  // The turn id is checked for every role, so a user turn with a malformed id rejects the
  // projection too, although its text would not be indexed.
  auto turn = read_turn(value_text);
  if (!turn || !validate_identifier(turn->turn_id)) return TurnOutcome::rejected;
  // Turns of other roles and blank replies are passed over before their hash or size is looked at.
  if (turn->role != "assistant" || base::trim_white_space(turn->body).empty()) return TurnOutcome::next;
  // The host's id is preferred as the lookup reference. An empty host id does not fall back to the
  // turn id; it fails the check on the next line.
  std::string reference = turn->host_turn_id ? *turn->host_turn_id : turn->turn_id;
  if (!validate_identifier(reference) || turn->body.size() > kMaxIndexedBodyBytes) return TurnOutcome::rejected;
  // Must run on the full body, before it is moved or shortened for the excerpt.
  if (base::sha256_hex(turn->body) != turn->content_hash) return TurnOutcome::rejected;
  std::string excerpt;
  if (turn->body.size() <= kMaxExcerptBytes) {
    excerpt = std::move(turn->body);
  } else {
    // Longer replies are cut at a character boundary, and the ellipsis is added after the cut, so
    // the stored text may exceed kMaxExcerptBytes by its length.
    excerpt.assign(base::utf8_prefix(turn->body, kMaxExcerptBytes));
    excerpt.append("\u2026");
  }
  // The text sits behind a shared pointer to a constant string, so copying an entry out of the
  // index copies pointers and not the reply texts.
  entry.insert(std::move(reference),
               ResponseItem{std::move(turn->turn_id), std::make_shared<const std::string>(std::move(excerpt))});
  return TurnOutcome::next;
}

// Keeps the revision, document hash and stored request facts. That way prepare_projection
// recognises the same document next time, and persist need not parse its turns again.
void reject(ResponseEntry& entry) {
  entry.selected.clear();
  entry.items.clear();
  entry.complete = false;
}

}  // namespace

// Finds the content of the top-level settledTurns array in one pass without building a JSON tree,
// and hashes the document, that content and its first prefix bytes along the way. The prefix
// digest tells the caller whether an older, shorter array is still the beginning of this one.
ResponseLayout response_layout(std::string_view document, std::uint64_t prefix) {
  ResponseLayout layout;
  base::Sha256 whole;
  base::Sha256 array;
  std::optional<base::Sha256> prefix_state;

  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  bool duplicate = false;
  std::optional<std::size_t> start;
  std::optional<std::size_t> end;
  // The depth-1 string being read: its raw bytes while short enough to be
  // the key, and whether it overflowed.
  std::size_t string_depth = 0;
  std::string captured;
  bool capture_overflow = false;
  // After the key settledTurns at depth 1: 1 = waiting for ":", 2 = for "[".
  int expecting = 0;
  std::size_t fed = 0;  // array content bytes fed so far

  auto feed_array = [&](std::size_t from, std::size_t to) {
    // Feeds document[from, to) of the array content, copying the state at
    // the prefix length on the way.
    while (from < to) {
      // Copies the running hash once exactly prefix bytes are in. With a prefix of 0 this happens
      // before the first byte, giving the digest of empty input.
      if (!prefix_state && fed >= prefix) prefix_state = array;
      std::size_t stop = to;
      // Splits the range at the prefix. With prefix 100, 90 bytes fed and 30 more to come, 10 are
      // fed first, the state is copied on the next round, then the other 20 follow.
      if (!prefix_state && fed + (stop - from) > prefix) stop = from + static_cast<std::size_t>(prefix - fed);
      array.update(document.substr(from, stop - from));
      fed += stop - from;
      from = stop;
    }
  };

  // Each chunk is scanned first and then hashed, so the array bounds found in it are known when
  // its share of the content is fed. Scanner state carries over, which lets strings and brackets
  // span chunks.
  for (std::size_t chunk = 0; chunk < document.size(); chunk += kLayoutChunk) {
    const std::size_t chunk_end = std::min(document.size(), chunk + kLayoutChunk);
    for (std::size_t i = chunk; i < chunk_end; ++i) {
      const char c = document[i];
      if (in_string) {
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          in_string = false;
          // Only strings directly inside the outer object can be the key. A value with the same
          // text also gets here, but no colon follows it, so it leads nowhere.
          if (string_depth == 1 && !capture_overflow) {
            bool is_key = captured == kSettledTurnsKey;
            if (!is_key && captured.find('\\') != std::string::npos) {
              auto decoded = base::json::parse("\"" + captured + "\"");
              is_key = decoded && decoded->is_string() && decoded->get_ref<const std::string&>() == kSettledTurnsKey;
            }
            expecting = is_key ? 1 : 0;
          }
          continue;
        }
        if (string_depth == 1 && !capture_overflow) {
          // The key has 12 characters, so at most 72 raw bytes are kept. A 73rd byte proves the
          // string is something else, and long strings are not collected.
          if (captured.size() < kMaxKeyCapture) {
            captured.push_back(c);
          } else {
            capture_overflow = true;
          }
        }
        continue;
      }
      if (base::json::is_white_space(c)) continue;
      // The expectation lasts for one character that is not white space. After the key a colon
      // must come next and then the bracket; in "settledTurns": null the n clears it and no array
      // is recorded.
      const int was_expecting = expecting;
      expecting = 0;
      if (c == '"') {
        in_string = true;
        string_depth = depth;
        captured.clear();
        capture_overflow = false;
      } else if (c == ':') {
        if (was_expecting == 1) expecting = 2;
      } else if (c == '{' || c == '[') {
        if (c == '[' && was_expecting == 2 && depth == 1) {
          if (start) {
            // A second array under the same key makes the position ambiguous, so the layout is
            // reported as not found.
            duplicate = true;
          } else {
            // The content begins after the bracket, and end is the place of the closing bracket,
            // so an empty array has start equal to end.
            start = i + 1;
          }
        }
        ++depth;
      } else if (c == '}' || c == ']') {
        // The array's own bracket raised the depth from 1 to 2, so the first "]" met at depth 2
        // after start closes it. Nested arrays close at a greater depth.
        if (c == ']' && depth == 2 && start && !end) end = i;
        // Depth is unsigned; a stray closing bracket at depth 0 would otherwise wrap it to a huge
        // number.
        if (depth > 0) --depth;
      }
    }
    whole.update(document.substr(chunk, chunk_end - chunk));
    if (start) {
      // This chunk's share of the array content (each chunk is seen once).
      const std::size_t from = std::max(chunk, *start);
      // If the array ended in an earlier chunk, end lies before from and nothing more is fed.
      const std::size_t to = end ? std::min(chunk_end, *end) : chunk_end;
      if (from < to) feed_array(from, to);
    }
  }

  layout.document_hash = base::sha256_ref(whole.finish());
  // Covers an array that is no longer than the prefix. With 80 bytes of content and a prefix of
  // 100 the digest is that of all 80, so the caller must compare lengths before relying on it. The
  // copy is taken before the array hash is finished.
  if (!prefix_state) prefix_state = array;
  layout.prefix_digest = prefix_state->finish();
  layout.array_digest = array.finish();
  // Unbalanced brackets, an open string, a repeated array or a missing one leave the positions
  // unset. The document hash is valid in any case.
  layout.found = start && end && !duplicate && !in_string && depth == 0;
  if (layout.found) {
    layout.start = *start;
    layout.end = *end;
  }
  return layout;
}

// Builds the index entry for a request without storing it; the caller commits it once the record
// is known to be in place. Errors are kept for a bad request or a document that does not match its
// hash. A document that cannot be projected still succeeds, with an entry that is not marked
// complete, so indexing trouble does not block saving.
StoreResult<ResponseEntry> prepare_projection(custodian::EncryptedStateCustodian& custodian,
                                              std::string_view account_ref, std::string_view device_ref,
                                              const ProductConversationPersistRequest& request, bool is_load) {
  if (auto valid = validate_persist_request(request); !valid) return base::unexpected(valid.error());
  const auto decoded = base::base64_decode(request.state_ciphertext_base64);
  if (!decoded) return fail(Kind::invalid);
  // A view into the decoded bytes, which have to stay alive while the layout and turns are read.
  const std::string_view document(reinterpret_cast<const char*>(decoded->data()), decoded->size());

  std::optional<ResponseEntry> cached;
  {
    // The entry is copied out and the lock released at the end of this block, so hashing and
    // parsing do not hold up other users of the index. A poisoned index counts as having no entry.
    auto index = custodian.response_index().lock();
    if (!index.poisoned()) {
      if (const auto* found = index->find(
              ConversationKey{std::string(account_ref), std::string(device_ref), request.conversation_ref})) {
        cached = *found;
      }
    }
  }

  // The bytes consumed last time serve as the prefix length, so one scan yields the digest to
  // compare with the cached one.
  const ResponseLayout layout = response_layout(document, cached ? cached->consumed_bytes : 0);
  if (layout.document_hash != request.state_content_hash) return fail(Kind::invalid);
  // The same document at the same revision reuses the cached entry. A load does not settle for an
  // incomplete entry that a persist left behind: it tries a rebuild, and the loaded flag stops
  // further loads from repeating it.
  if (cached && cached->revision == request.revision && cached->document_hash == layout.document_hash &&
      (!is_load || cached->complete || cached->loaded)) {
    return std::move(*cached);
  }

  ResponseEntry entry;
  entry.repository_handle_id = request.repository_handle_id;
  entry.revision = request.revision;
  entry.document_hash = layout.document_hash;
  entry.loaded = is_load;
  // Carried over even when the index itself is rebuilt, because persist reads these facts from the
  // new entry to judge continuity with the stored record.
  if (cached) entry.stored_request = cached->stored_request;
  // Returns before complete is set, so this entry cannot serve as the base for an extension later.
  if (!layout.found) return entry;

  std::string header;
  // Joins what stands before and after the array content: {"revision":3,"settledTurns":[X]}
  // becomes {"revision":3,"settledTurns":[]}, which is still valid JSON.
  header.reserve(document.size() - (layout.end - layout.start));
  header.append(document.substr(0, layout.start));
  header.append(document.substr(layout.end));
  if (!header_matches(header, request)) return entry;

  const std::size_t length = layout.end - layout.start;
  std::size_t pos = layout.start;
  // The old content is a byte-for-byte beginning of the new one only if it is no longer than the
  // new and its digest equals the prefix digest. Then the indexed replies stay valid and only the
  // added turns need reading.
  if (cached && cached->complete && cached->repository_handle_id == request.repository_handle_id &&
      cached->consumed_bytes <= length && cached->turns_digest == layout.prefix_digest) {
    entry.selected = std::move(cached->selected);
    entry.items = std::move(cached->items);
    entry.historical = std::move(cached->historical);
    entry.historical_index = std::move(cached->historical_index);
    // Resumes after the old content. If that was A,B and the new content is A,B,C, the rest starts
    // with the comma, which is stepped over so that the loop begins at C. After an empty old array
    // there is no comma to skip.
    pos = base::json::skip_white_space(document, layout.start + static_cast<std::size_t>(cached->consumed_bytes),
                                       layout.end);
    if (pos < layout.end && document[pos] == ',') ++pos;
  } else if (cached && !is_load) {
    // Rewritten history: the next load rebuilds the projection.
    return entry;
  }

  // Counts the turns of this pass only, so with an extension the limit applies to the added turns
  // and not to the whole history.
  std::size_t turns = 0;
  while (true) {
    pos = base::json::skip_white_space(document, pos, layout.end);
    if (pos >= layout.end) break;
    const auto value = base::json::value_end(document, pos, layout.end);
    if (!value || ++turns > kMaxTurnsPerPass ||
        take_turn(entry, document.substr(pos, *value - pos)) == TurnOutcome::rejected) {
      // One unusable turn drops all replies, including those taken over from the cache, so that
      // the index does not offer a history with gaps.
      reject(entry);
      return entry;
    }
    pos = base::json::skip_white_space(document, *value, layout.end);
    if (pos >= layout.end) break;
    if (document[pos] != ',') {
      reject(entry);
      return entry;
    }
    ++pos;
  }
  // Set only after the whole array was read. The length and digest are what the next pass compares
  // against to decide whether it can extend this entry.
  entry.consumed_bytes = length;
  entry.turns_digest = layout.array_digest;
  entry.complete = true;
  return entry;
}

// A poisoned index is left alone without an error: the record is what counts, and a projection can
// be built again from it.
void commit_projection(custodian::EncryptedStateCustodian& custodian, std::string_view account_ref,
                       std::string_view device_ref, const ProductConversationPersistRequest& request,
                       ResponseEntry entry) {
  auto index = custodian.response_index().lock();
  if (index.poisoned()) return;
  index->commit(ConversationKey{std::string(account_ref), std::string(device_ref), request.conversation_ref},
                std::move(entry));
}

}  // namespace broker::conversation_store

// ---------------------------------------------------------------------------
// Conversation state persist.

namespace broker::conversation_store {

// Stores a new state if it follows the stored one, and does nothing but refresh the index when the
// identical record is already there. The index is committed after the put succeeded, so a failed
// write leaves the earlier entry in place.
StoreResult<void> persist(custodian::EncryptedStateCustodian& custodian, std::string_view account_ref,
                          std::string_view device_ref, const ProductConversationPersistRequest& request) {
  for (const auto id : {account_ref, device_ref}) {
    if (auto valid = validate_identifier(id); !valid) return base::unexpected(valid.error());
  }
  // Also validates the request, conversation id included, and so has to come before the key is
  // built from that id.
  auto projection = prepare_projection(custodian, account_ref, device_ref, request, false);
  if (!projection) return base::unexpected(projection.error());
  auto record = record_for_payload(state_key(account_ref, device_ref, request.conversation_ref), request.revision,
                                   request.updated_at, request);
  if (!record) return base::unexpected(record.error());
  // The projection committed with the record now stored; called directly
  // for the identical request again, which has nothing to write.
  auto committed = [&]() -> StoreResult<void> {
    // The projection is moved out here, so this may run once per call; each path below returns
    // right after it.
    projection->stored_request = facts_of(request, record->content_hash);
    commit_projection(custodian, account_ref, device_ref, request, std::move(*projection));
    return {};
  };
  auto write = [&]() -> StoreResult<void> {
    if (auto put = custodian.put(*record); !put) return base::unexpected(ProductConversationStoreError(put.error()));
    return committed();
  };

  // The record stored now, as far as the custodian knows it without a read:
  // when its hash is that of the record this conversation was last committed
  // with, its fields are known and need no second read and decode. Anything
  // else (a record put behind the store's back, a restart, an evicted
  // projection) takes the full read below.
  if (const auto known = custodian.known_summary(kStoreNamespace, record->key)) {
    // Tested before the revision rule, which would refuse an identical repeat because its revision
    // is not higher. The flag, hash, time and revision must all agree before the write is skipped.
    if (known->revision == record->revision && known->canonical_base64 && known->content_hash == record->content_hash &&
        known->updated_at == record->updated_at) {
      return committed();
    }
    // Revisions must rise but may skip: with 5 stored, 6 or 8 can follow, while other content at 5
    // is refused as changed.
    if (known->revision >= request.revision) return fail(Kind::changed);
    const auto& facts = projection->stored_request;
    // The remembered facts count only if they were taken from the very record the custodian now
    // knows, which the equal content hash shows.
    if (known->canonical_base64 && facts && facts->content_hash == known->content_hash) {
      if (!continues(*facts, request)) return fail(Kind::changed);
      return write();
    }
  }

  auto stored = custodian.get(kStoreNamespace, record->key);
  if (!stored) {
    // A missing record means this is the first state of the conversation, so there is nothing to
    // continue and the write follows. Other errors end the call.
    if (stored.error() != custodian::CustodyError::RecordNotFound) {
      return base::unexpected(ProductConversationStoreError(stored.error()));
    }
  } else {
    // The same three steps as with the summary, now on the full record: an identical one needs no
    // write, the revision must rise, and the decoded request must be continued.
    if (*stored == *record) return committed();
    if (stored->revision >= request.revision) return fail(Kind::changed);
    auto previous = decode_payload<ProductConversationPersistRequest>(stored->ciphertext_base64);
    if (!previous) return base::unexpected(previous.error());
    if (!continues(facts_of(*previous, stored->content_hash), request)) return fail(Kind::changed);
  }
  return write();
}

}  // namespace broker::conversation_store

// ---------------------------------------------------------------------------
// Conversation catalog.

namespace broker::conversation_store {

// Applied to a catalog read from the store and again before a changed one is written. The revision
// is not checked here.
StoreResult<void> validate_catalog(const ProductConversationCatalog& catalog) {
  if (catalog.contractVersion != kCatalogContract || catalog.conversations.size() > kMaxCatalogConversations ||
      !validate_identifier(catalog.planWorkspaceRef) || !validate_identifier(catalog.repositoryHandleId)) {
    return fail(Kind::invalid);
  }
  for (std::size_t i = 0; i < catalog.conversations.size(); ++i) {
    const auto& entry = catalog.conversations[i];
    // Titles follow from the position and cannot be chosen: the entry at index 0 must be "Chat 2"
    // and the one at index 3 "Chat 5". Removing or reordering entries would make the catalog
    // invalid unless they are retitled.
    if (!validate_identifier(entry.conversationRef) || entry.title != "Chat " + std::to_string(i + 2) ||
        entry.createdAt < 1) {
      return fail(Kind::invalid);
    }
    // Compares each entry with those before it, so a repeated conversation is refused. The size
    // limit checked above keeps this pairwise search bounded.
    for (std::size_t j = 0; j < i; ++j) {
      if (catalog.conversations[j].conversationRef == entry.conversationRef) return fail(Kind::invalid);
    }
  }
  return {};
}

// A catalog that was not stored yet is returned as an empty one at revision 0 and is not written
// by this call, so callers need no special case for the first conversation.
StoreResult<ProductConversationCatalog> load_catalog(custodian::EncryptedStateCustodian& custodian,
                                                     std::string_view account_ref, std::string_view device_ref,
                                                     const ProductConversationCatalogRequest& request) {
  for (const std::string_view id : {std::string_view(request.planWorkspaceRef),
                                    std::string_view(request.repositoryHandleId), account_ref, device_ref}) {
    if (auto valid = validate_identifier(id); !valid) return base::unexpected(valid.error());
  }
  auto record = custodian.get(
      kStoreNamespace, catalog_key(account_ref, device_ref, request.planWorkspaceRef, request.repositoryHandleId));
  if (!record) {
    if (record.error() == custodian::CustodyError::RecordNotFound) {
      return ProductConversationCatalog{
          std::string(kCatalogContract), request.planWorkspaceRef, request.repositoryHandleId, 0, {}};
    }
    return base::unexpected(ProductConversationStoreError(record.error()));
  }
  auto catalog = decode_payload<ProductConversationCatalog>(record->ciphertext_base64);
  if (!catalog) return base::unexpected(catalog.error());
  if (auto valid = validate_catalog(*catalog); !valid) return base::unexpected(valid.error());
  // The stored catalog has to name the workspace and repository its key was built from; otherwise
  // it is reported as changed and not handed out.
  if (catalog->planWorkspaceRef != request.planWorkspaceRef ||
      catalog->repositoryHandleId != request.repositoryHandleId) {
    return fail(Kind::changed);
  }
  return std::move(*catalog);
}

// Loads the catalog, appends one entry and writes the whole catalog back under the same key. The
// changed catalog is returned only after the put succeeded.
StoreResult<ProductConversationCatalog> create_catalog_conversation(custodian::EncryptedStateCustodian& custodian,
                                                                    std::string_view account_ref,
                                                                    std::string_view device_ref,
                                                                    const ProductConversationCatalogRequest& request,
                                                                    std::int64_t now_millis) {
  auto catalog = load_catalog(custodian, account_ref, device_ref, request);
  if (!catalog) return base::unexpected(catalog.error());
  // A full catalog is refused before an id is drawn. Failure to draw an id is also reported as
  // invalid.
  if (catalog->conversations.size() >= kMaxCatalogConversations) return fail(Kind::invalid);
  auto reference = base::ids::random_id("plan-chat-");
  if (!reference) return fail(Kind::invalid);
  // Taken before the entry is added, so the title matches the index the entry gets: with 3
  // conversations present the new one has index 3 and is called "Chat 5".
  const std::size_t count = catalog->conversations.size();
  catalog->conversations.push_back(
      ProductConversationCatalogEntry{std::move(*reference), "Chat " + std::to_string(count + 2), now_millis});
  // An empty catalog starts at 0, so its first stored record has revision 1.
  catalog->revision += 1;
  // Checks the new entry by the rules used on reading, including a time of at least 1 and an id
  // not already listed, so that no record is written that load_catalog would refuse.
  if (auto valid = validate_catalog(*catalog); !valid) return base::unexpected(valid.error());
  auto record =
      record_for_payload(catalog_key(account_ref, device_ref, request.planWorkspaceRef, request.repositoryHandleId),
                         catalog->revision, rfc3339::format_rfc3339_from_epoch_millis(now_millis), *catalog);
  if (!record) return base::unexpected(record.error());
  if (auto put = custodian.put(*record); !put) return base::unexpected(ProductConversationStoreError(put.error()));
  return std::move(*catalog);
}

}  // namespace broker::conversation_store
