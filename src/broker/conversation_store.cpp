/*
 * Validates the stored records of product conversations and their plan acceptances, builds the
 * keys they lie under, and reads them back from the encrypted custodian. Keys are a prefix
 * followed by a hash over account, device and object, so a reader computes the key from
 * identifiers it has checked first. What comes back is decoded, validated again and compared with
 * the conversation asked for, because a key alone does not show whose record it is. Listing works
 * the other way round: it reads each binding and recomputes its key to find the owner. Failures
 * travel as ProductConversationStoreError, which holds either a custody error or a rule of this
 * store.
 */
#include "broker/conversation_store.hpp"
#include "broker/conversation_store_bindings.hpp"

#include <array>
#include <initializer_list>
#include <limits>

#include "auth/core.hpp"
#include "base/hash.hpp"
#include "broker/custodian.hpp"

namespace broker::conversation_store {
namespace {

// The flat JSON shape of a local placement. It includes the kind because the whole tagged value is
// handed to the record reader, whereas the Placement type expresses the kind through its variant.
struct LocalFields {
  std::string kind;
  std::string deviceId;
  std::string repositoryHandleId;
  std::string localRuntimeReleaseId;
};
constexpr auto json_record(base::json::Tag<LocalFields>) {
  // The array form is read by position, so the order of these fields is part of the format and
  // must not be rearranged.
  return base::json::record<LocalFields>("Local")
      .field("kind", &LocalFields::kind)
      .field("deviceId", &LocalFields::deviceId)
      .field("repositoryHandleId", &LocalFields::repositoryHandleId)
      .field("localRuntimeReleaseId", &LocalFields::localRuntimeReleaseId);
}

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

// Accepts a placement as an array or as an object and picks the record reader by kind. For
// example, ["local", "d1", "h1", "r1"] gives a Local with device d1, handle h1 and release r1, the
// same as an object with those values under their field names.
base::Expected<ProductConversationAcceptancePlacement, std::string> json_read(
    base::json::Tag<ProductConversationAcceptancePlacement>, const nlohmann::json& value) {
  using Placement = ProductConversationAcceptancePlacement;
  // Listed in the error for an unknown kind; a kind added to the branches below belongs here too.
  static constexpr std::array<std::string_view, 2> kinds = {"local", "managed_cloud"};
  if (value.is_array()) {
    // The kind first, then that kind's texts in order.
    if (value.empty()) return base::unexpected(base::json::invalid_length(0, "the kind and its fields"));
    // A JSON value that is not a string simply compares unequal here, so the type needs no check
    // before the comparison.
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
    // Reached when no known kind matched. The type is tested before the text is taken out, since
    // get<std::string>() throws on a value that is not a string: [7] gives a type error, ["edge"]
    // an unknown kind.
    if (!value[0].is_string()) return base::unexpected(base::json::invalid_type(value[0], "a string"));
    return base::unexpected(base::json::unknown_variant(value[0].get<std::string>(), kinds));
  }
  // Anything that is neither array nor object, such as a bare "local", is refused here.
  if (!value.is_object()) return base::unexpected(base::json::invalid_type(value, "internally tagged enum"));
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
  // The same order as in the array form: first the type, then the unknown text.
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

// The order of the parts is part of the result. Changing it, or adding a part, gives other keys,
// and records already stored would no longer be found.
std::string framed_hash(std::initializer_list<std::string_view> parts) {
  base::Sha256 hash;
  for (const auto part : parts) hash.update_framed(part);
  return hash.finish_hex();
}

}  // namespace

// The custody error is kept as one byte and turned back by custody(), so its values must fit in a
// std::uint8_t.
ProductConversationStoreError::ProductConversationStoreError(custodian::CustodyError custody) noexcept
    : kind_(Kind::custody), custody_(static_cast<std::uint8_t>(custodian::CustodyError::Value(custody))) {}

// Meaningful for an error of kind custody, which is the one case where text() asks for it.
custodian::CustodyError ProductConversationStoreError::custody() const noexcept {
  return custodian::CustodyError(static_cast<custodian::CustodyError::Value>(custody_));
}

// The switch has no default, so a compiler can warn when a new kind lacks a case; the return after
// it serves a value outside the enumeration.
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
  return "product_conversation_invalid";
}

// Accepts 1 to 128 bytes of valid UTF-8 with no outer white space and no control characters. The
// limit counts bytes, not characters: 64 two-byte characters fit, 65 do not.
StoreResult<void> validate_identifier(std::string_view text) {
  if (text.empty() || text.size() > 128 || !base::valid_utf8(text)) return fail(Kind::invalid);
  if (auth::core::trim_white_space(text).size() != text.size()) return fail(Kind::invalid);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Without the cast, bytes from 0x80 up could be negative where char is signed, and would then
    // pass for control characters below 0x20.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return fail(Kind::invalid);
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // Valid UTF-8 already guarantees that the byte after C2 is at least 80, so only the upper
      // end is tested. U+0085 (C2 85) is refused, while U+00A0 (C2 A0) may stand inside the text.
      return fail(Kind::invalid);
    }
  }
  return {};
}

std::string scoped_identity(std::string_view account_ref, std::string_view device_ref, std::string_view object_ref) {
  return framed_hash({account_ref, device_ref, object_ref});
}

// Hashes four parts at once, not through scoped_identity, so each pair of plan workspace and
// repository handle has its own key under an account and device.
std::string catalog_key(std::string_view account_ref, std::string_view device_ref,
                        std::string_view plan_workspace_ref, std::string_view repository_handle_id) {
  return std::string(kCatalogPrefix) +
         framed_hash({account_ref, device_ref, plan_workspace_ref, repository_handle_id});
}

std::string state_key(std::string_view account_ref, std::string_view device_ref, std::string_view conversation_ref) {
  return std::string(kStatePrefix) + scoped_identity(account_ref, device_ref, conversation_ref);
}

std::string binding_key(std::string_view account_ref, std::string_view device_ref,
                        std::string_view conversation_ref) {
  return std::string(kBindingPrefix) + scoped_identity(account_ref, device_ref, conversation_ref);
}

// The revision id follows the hash in readable form, so the archived bindings of one conversation
// share everything up to the last colon and differ only in the revision.
std::string binding_archive_key(std::string_view account_ref, std::string_view device_ref,
                                std::string_view conversation_ref, std::string_view accepted_revision_id) {
  return std::string(kBindingArchivePrefix) + scoped_identity(account_ref, device_ref, conversation_ref) + ":" +
         std::string(accepted_revision_id);
}

std::string fingerprint(std::string_view bytes) { return "sha256:" + base::sha256_hex(bytes); }

// Checks the form alone; whether a fingerprint matches any content is for the caller to compare.
bool fingerprint_form(std::string_view text) { return base::is_sha256_ref(text); }

// Looks only at the fields and does not decode the document; load() does that after this check.
// Revision and source cursor must be at least 1.
StoreResult<void> validate_persist_request(const ProductConversationPersistRequest& request) {
  if (request.contract_version != kStateContract || request.revision == 0 || request.source_cursor == 0 ||
      !validate_identifier(request.conversation_ref) || !validate_identifier(request.repository_handle_id) ||
      !fingerprint_form(request.state_content_hash) || !fingerprint_form(request.draft_fingerprint) ||
      !fingerprint_form(request.planning_evidence_fingerprint)) {
    return fail(Kind::invalid);
  }
  return {};
}

// Checks the common fields first and then the placement, where each kind has rules of its own.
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
  // Local is the alternative that remains after the return above; a third kind of placement would
  // make std::get throw here.
  const auto& local = std::get<Placement::Local>(b.placement.v);
  // The repository handle stands both in the binding and in the local placement, and the two must
  // agree. The runtime release has to be exactly the one this build names, so a binding with
  // another release is refused on reading as well.
  if (!validate_identifier(local.device_id) || !validate_identifier(local.repository_handle_id) ||
      local.repository_handle_id != b.repository_handle_id || local.local_runtime_release_id != kLocalRuntimeReleaseId) {
    return fail(Kind::invalid);
  }
  return {};
}

// Keeps three outcomes apart: an empty optional when there is no record, an error when it cannot
// be read or breaks a rule, and otherwise the binding with its custodian revision. It does not
// check that the binding belongs to the key; the callers do that in their own ways.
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

StoreResult<ProductConversationPersistRequest> load(custodian::EncryptedStateCustodian& custodian,
                                                    std::string_view account_ref, std::string_view device_ref,
                                                    std::string_view conversation_ref) {
  // Checked before the key is built, so a malformed identifier never reaches the custodian.
  for (const auto id : {account_ref, device_ref, conversation_ref}) {
    if (auto valid = validate_identifier(id); !valid) return base::unexpected(valid.error());
  }
  auto record = custodian.get(kStoreNamespace, state_key(account_ref, device_ref, conversation_ref));
  // A missing record is an error here, passed on as the custodian's own, unlike in
  // read_stored_binding().
  if (!record) return base::unexpected(ProductConversationStoreError(record.error()));
  auto request = decode_payload<ProductConversationPersistRequest>(record->ciphertext_base64);
  if (!request) return base::unexpected(request.error());
  // The request's own rules and the document it carries: canonical base64
  // whose bytes hash to the recorded state content hash.
  if (auto valid = validate_persist_request(*request); !valid) return base::unexpected(valid.error());
  const auto document = base::base64_decode(request->state_ciphertext_base64);
  if (!document) return fail(Kind::invalid);
  // A view into the decoded bytes, valid only while the document lives. The recorded hash covers
  // these bytes, not their base64 text.
  const std::string_view bytes(reinterpret_cast<const char*>(document->data()), document->size());
  if (fingerprint(bytes) != request->state_content_hash) return fail(Kind::invalid);
  // The record is sound in itself but names another conversation than its key was computed for,
  // hence "changed" and not "invalid".
  if (request->conversation_ref != conversation_ref) return fail(Kind::changed);
  return std::move(*request);
}

StoreResult<ProductConversationAcceptanceBinding> load_acceptance(custodian::EncryptedStateCustodian& custodian,
                                                                  std::string_view account_ref,
                                                                  std::string_view device_ref,
                                                                  std::string_view conversation_ref) {
  for (const auto id : {account_ref, device_ref, conversation_ref}) {
    if (auto valid = validate_identifier(id); !valid) return base::unexpected(valid.error());
  }
  auto stored = read_stored_binding(custodian, binding_key(account_ref, device_ref, conversation_ref));
  if (!stored) return base::unexpected(stored.error());
  // The outer result was checked above; this tests the optional inside it. Absence becomes the
  // custody error RecordNotFound, so a caller sees the same error for a missing acceptance as
  // load() gives for a missing conversation.
  if (!*stored) return base::unexpected(ProductConversationStoreError(custodian::CustodyError::RecordNotFound));
  if ((*stored)->binding.conversation_ref != conversation_ref) return fail(Kind::changed);
  return std::move((*stored)->binding);
}

}  // namespace broker::conversation_store

// ---------------------------------------------------------------------------
// Listing the acceptance bindings of one account and device.

namespace broker::conversation_store {

// Returns the bindings of one account and device in the order the custodian lists their keys. One
// that cannot be read or validated fails the whole call, even if it belongs to another account,
// since its owner is known only after reading.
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
  // The views point into the listing, which must stay alive and unchanged until the loop below is
  // done.
  std::vector<std::string_view> selected;
  for (const auto& key : listing->keys) {
    if (key.starts_with(kBindingPrefix)) selected.push_back(key);
  }
  // The limit applies to the binding keys of all accounts and devices, before any are sorted out:
  // with a maximum of 2 and three such keys the call is refused, even if only one is the caller's.
  // Exactly 2 would pass.
  if (selected.size() > maximum) return base::unexpected(Error(Error::Kind::invalid));
  std::vector<ProductConversationAcceptanceBinding> bindings;
  for (const auto key : selected) {
    auto stored = read_stored_binding(custodian, key);
    if (!stored) return base::unexpected(stored.error());
    // A key whose record is gone by the time it is read is skipped, not treated as a failure.
    if (!*stored) continue;
    // Keys are hashes, so only recomputing the key tells whose binding it is.
    if (binding_key(account_ref, device_ref, (*stored)->binding.conversation_ref) != key) continue;
    bindings.push_back(std::move((*stored)->binding));
  }
  // No match at all is a success with an empty vector.
  return bindings;
}

}  // namespace broker::conversation_store

