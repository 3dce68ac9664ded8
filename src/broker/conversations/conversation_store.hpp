#pragma once
// Planning conversations kept in the encrypted state custodian (namespace
// "account"): the stored conversation record per conversation, its current
// acceptance binding, the keys they live under (derived from the account,
// device and conversation, so one pair never sees another's records), and
// the in-memory index of settled assistant replies.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "base/expected.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/json_writer.hpp"
#include "broker/state/response_index.hpp"

namespace broker::custodian {
class EncryptedStateCustodian;
class CustodyError;
struct EncryptedStoreRecord;
}  // namespace broker::custodian

namespace broker::conversation_store {

// Where an accepted plan runs: on this computer, or in a managed cloud
// workspace. Two placements are equal when kind and every text are equal.
struct ProductConversationAcceptancePlacement {
  struct Local {
    std::string device_id;
    std::string repository_handle_id;
    std::string local_runtime_release_id;
    bool operator==(const Local&) const = default;
  };
  struct ManagedCloud {
    std::string managed_workspace_binding_id;
    std::string resource_profile_release_id;
    bool operator==(const ManagedCloud&) const = default;
  };
  std::variant<Local, ManagedCloud> v;
  bool operator==(const ProductConversationAcceptancePlacement&) const = default;
};

// An object tagged by "kind" ("local" or "managed_cloud") followed by that
// kind's texts; unknown, repeated or missing members are refused.
base::Expected<ProductConversationAcceptancePlacement, std::string> json_read(
    base::json::Tag<ProductConversationAcceptancePlacement>, const nlohmann::json& value);

// The stored conversation record: the page's persist request as it was
// stored. Members in stored order.
struct ProductConversationPersistRequest {
  std::string contract_version;
  std::string conversation_ref;
  std::string repository_handle_id;
  std::uint64_t source_cursor = 0;
  std::uint64_t revision = 0;
  std::string state_ciphertext_base64;  // standard base64 of the page's state document
  std::string state_content_hash;
  std::string draft_fingerprint;
  std::string planning_evidence_fingerprint;
  std::string updated_at;
  bool operator==(const ProductConversationPersistRequest&) const = default;
};
constexpr auto json_record(base::json::Tag<ProductConversationPersistRequest>) {
  using R = ProductConversationPersistRequest;
  return base::json::record<R>("ProductConversationPersistRequest")
      .field("contractVersion", &R::contract_version)
      .field("conversationRef", &R::conversation_ref)
      .field("repositoryHandleId", &R::repository_handle_id)
      .field("sourceCursor", &R::source_cursor)
      .field("revision", &R::revision)
      .field("stateCiphertextBase64", &R::state_ciphertext_base64)
      .field("stateContentHash", &R::state_content_hash)
      .field("draftFingerprint", &R::draft_fingerprint)
      .field("planningEvidenceFingerprint", &R::planning_evidence_fingerprint)
      .field("updatedAt", &R::updated_at);
}

// The stored acceptance binding: which plan revision was accepted from which
// point of a conversation, and where it runs. Members in stored order.
struct ProductConversationAcceptanceBinding {
  std::string contract_version;
  std::string conversation_ref;
  std::uint64_t source_cursor = 0;
  std::string conversation_state_content_hash;
  std::string draft_fingerprint;
  std::string planning_evidence_fingerprint;
  std::string acceptance_evidence_fingerprint;
  std::string accepted_revision_id;
  std::string plan_workspace_id;
  std::string direct_conversation_id;
  std::string repository_handle_id;
  ProductConversationAcceptancePlacement placement;
  std::string accepted_at;
  bool operator==(const ProductConversationAcceptanceBinding&) const = default;
};
// The binding's members, in stored order, declared on `spec`: the binding's
// own record, or a record that extends the binding (the bind request).
template <class R>
constexpr auto with_acceptance_binding_fields(base::json::RecordSpec<R> spec) {
  using B = ProductConversationAcceptanceBinding;
  constexpr auto of = []<class M>(M B::*member) -> M R::* { return member; };
  return spec.field("contractVersion", of(&B::contract_version))
      .field("conversationRef", of(&B::conversation_ref))
      .field("sourceCursor", of(&B::source_cursor))
      .field("conversationStateContentHash", of(&B::conversation_state_content_hash))
      .field("draftFingerprint", of(&B::draft_fingerprint))
      .field("planningEvidenceFingerprint", of(&B::planning_evidence_fingerprint))
      .field("acceptanceEvidenceFingerprint", of(&B::acceptance_evidence_fingerprint))
      .field("acceptedRevisionId", of(&B::accepted_revision_id))
      .field("planWorkspaceId", of(&B::plan_workspace_id))
      .field("directConversationId", of(&B::direct_conversation_id))
      .field("repositoryHandleId", of(&B::repository_handle_id))
      .field("placement", of(&B::placement))
      .field("acceptedAt", of(&B::accepted_at));
}
constexpr auto json_record(base::json::Tag<ProductConversationAcceptanceBinding>) {
  return with_acceptance_binding_fields(
      base::json::record<ProductConversationAcceptanceBinding>("ProductConversationAcceptanceBinding"));
}

inline constexpr std::string_view kStateContract = "zorva-product-conversation.v1";
inline constexpr std::string_view kBindingContract = "zorva-product-conversation-binding.v1";
inline constexpr std::string_view kLocalRuntimeReleaseId = "tazlet.local-driver.v1";
inline constexpr std::string_view kStoreNamespace = "account";
inline constexpr std::string_view kStatePrefix = "product-conversation:";
inline constexpr std::string_view kCatalogPrefix = "product-conversation-catalog:";
inline constexpr std::string_view kBindingPrefix = "product-conversation-binding:";
inline constexpr std::string_view kBindingArchivePrefix = "product-conversation-binding-archive:";

// The store's failure: a custody failure passed on unchanged, or one of the
// store's own reasons.
class ProductConversationStoreError {
 public:
  enum class Kind : std::uint8_t { custody, invalid, changed, acceptance_conflict };
  constexpr ProductConversationStoreError() noexcept : kind_(Kind::invalid) {}
  constexpr ProductConversationStoreError(Kind kind) noexcept : kind_(kind) {}  // NOLINT: a reason is its kind
  ProductConversationStoreError(custodian::CustodyError custody) noexcept;      // NOLINT: passed on unchanged
  constexpr Kind kind() const noexcept { return kind_; }
  // The custody failure carried by a `custody` error.
  custodian::CustodyError custody() const noexcept;
  // "product_conversation_invalid", ..., or the custody failure's own text.
  std::string_view text() const noexcept;
  std::string reason() const { return std::string(text()); }
  bool operator==(const ProductConversationStoreError&) const = default;

 private:
  Kind kind_;
  std::uint8_t custody_ = 0;
};

template <class T>
using StoreResult = base::Expected<T, ProductConversationStoreError>;

// 1 to 128 bytes of UTF-8, no leading or trailing Unicode white space, no
// character in U+0000-U+001F or U+007F-U+009F.
StoreResult<void> validate_identifier(std::string_view text);
// 64 lowercase hex digits of SHA-256 over the three texts, each framed by
// its byte length (64-bit big-endian).
std::string scoped_identity(std::string_view account_ref, std::string_view device_ref, std::string_view object_ref);
// "product-conversation-catalog:" and the same hash over four texts.
std::string catalog_key(std::string_view account_ref, std::string_view device_ref, std::string_view plan_workspace_ref,
                        std::string_view repository_handle_id);
std::string state_key(std::string_view account_ref, std::string_view device_ref, std::string_view conversation_ref);
std::string binding_key(std::string_view account_ref, std::string_view device_ref, std::string_view conversation_ref);
std::string binding_archive_key(std::string_view account_ref, std::string_view device_ref,
                                std::string_view conversation_ref, std::string_view accepted_revision_id);
// "sha256:" and 64 lowercase hex digits of SHA-256 of the bytes.
std::string fingerprint(std::string_view bytes);
// Exactly "sha256:" and 64 lowercase hex digits.
bool fingerprint_form(std::string_view text);

// The payload of a stored record: canonical standard base64 of one JSON
// document of type T; anything else is `invalid`.
template <class T>
StoreResult<T> decode_payload(std::string_view ciphertext_base64) {
  const auto bytes = base::base64_decode(ciphertext_base64);
  if (!bytes || bytes->empty())
    return base::unexpected(ProductConversationStoreError(ProductConversationStoreError::Kind::invalid));
  auto value = base::json::read_text<T>(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!value) return base::unexpected(ProductConversationStoreError(ProductConversationStoreError::Kind::invalid));
  return std::move(*value);
}

StoreResult<void> validate_persist_request(const ProductConversationPersistRequest& request);
StoreResult<void> validate_binding(const ProductConversationAcceptanceBinding& binding);

struct StoredBinding {
  ProductConversationAcceptanceBinding binding;
  std::uint64_t revision = 0;
};
// The binding stored under `key`, none when the key holds no record.
StoreResult<std::optional<StoredBinding>> read_stored_binding(custodian::EncryptedStateCustodian& custodian,
                                                              std::string_view key);

// The stored conversation record of one conversation of the account and
// device, its request rules and state document hash verified.
StoreResult<ProductConversationPersistRequest> load(custodian::EncryptedStateCustodian& custodian,
                                                    std::string_view account_ref, std::string_view device_ref,
                                                    std::string_view conversation_ref);
// The current acceptance binding of that conversation ("custody_record_not_found"
// when there is none), validated and naming the same conversation.
StoreResult<ProductConversationAcceptanceBinding> load_acceptance(custodian::EncryptedStateCustodian& custodian,
                                                                  std::string_view account_ref,
                                                                  std::string_view device_ref,
                                                                  std::string_view conversation_ref);

// ---------------------------------------------------------------------------
// Writers: the custodian record around a payload's compact JSON.

// The record every writer of this store builds: store contract, namespace
// "account", standard base64 of `json_text` and its fingerprint.
custodian::EncryptedStoreRecord record_for_json(std::string key, std::uint64_t revision, std::string updated_at,
                                                std::string_view json_text);
// The same around a payload written as compact JSON (members in declared
// order). Texts read from JSON are UTF-8 already, so writing cannot fail.
// Defined for the stored conversation record, the catalog and the binding.
template <class T>
StoreResult<custodian::EncryptedStoreRecord> record_for_payload(std::string key, std::uint64_t revision,
                                                                std::string updated_at, const T& payload);

// ---------------------------------------------------------------------------
// Settled-reply projection of a conversation state document.

// Where a document keeps its top-level settledTurns array, and its digests.
struct ResponseLayout {
  bool found = false;
  std::size_t start = 0;  // just after the array's "["
  std::size_t end = 0;    // at its closing "]"
  std::string document_hash;
  base::Sha256Digest array_digest{};   // of the bytes between start and end
  base::Sha256Digest prefix_digest{};  // of the first `prefix` of them
};
ResponseLayout response_layout(std::string_view document, std::uint64_t prefix);

// The projection of `request`'s document, reusing or extending the cached
// one where it still holds. Invalid (nothing else) for a request that breaks
// its rules, a document that is not base64 or whose hash is not the
// request's stateContentHash. Reads the index, never changes it.
StoreResult<ResponseEntry> prepare_projection(custodian::EncryptedStateCustodian& custodian,
                                              std::string_view account_ref, std::string_view device_ref,
                                              const ProductConversationPersistRequest& request, bool is_load);
// Stores the prepared projection as the conversation's newest.
void commit_projection(custodian::EncryptedStateCustodian& custodian, std::string_view account_ref,
                       std::string_view device_ref, const ProductConversationPersistRequest& request,
                       ResponseEntry entry);

// ---------------------------------------------------------------------------
// Conversation state persist.

// Stores the page's conversation record when it moves forward: a higher
// revision of the same conversation and repository whose cursor does not go
// back; the identical record again is accepted without a write.
StoreResult<void> persist(custodian::EncryptedStateCustodian& custodian, std::string_view account_ref,
                          std::string_view device_ref, const ProductConversationPersistRequest& request);

// ---------------------------------------------------------------------------
// Conversation catalog: the additional conversations of one plan workspace
// and repository, at most eight, titled Chat 2 to Chat 9.

inline constexpr std::string_view kCatalogContract = "zorva-product-conversation-catalog.v1";
inline constexpr std::size_t kMaxCatalogConversations = 8;

struct ProductConversationCatalogRequest {
  std::string planWorkspaceRef;
  std::string repositoryHandleId;
};
constexpr auto json_record(base::json::Tag<ProductConversationCatalogRequest>) {
  using R = ProductConversationCatalogRequest;
  return base::json::record<R>("ProductConversationCatalogRequest")
      .field("planWorkspaceRef", &R::planWorkspaceRef)
      .field("repositoryHandleId", &R::repositoryHandleId);
}

struct ProductConversationCatalogEntry {
  std::string conversationRef;
  std::string title;
  std::int64_t createdAt = 0;
  bool operator==(const ProductConversationCatalogEntry&) const = default;
};
constexpr auto json_record(base::json::Tag<ProductConversationCatalogEntry>) {
  using E = ProductConversationCatalogEntry;
  return base::json::record<E>("ProductConversationCatalogEntry")
      .field("conversationRef", &E::conversationRef)
      .field("title", &E::title)
      .field("createdAt", &E::createdAt);
}

struct ProductConversationCatalog {
  std::string contractVersion;
  std::string planWorkspaceRef;
  std::string repositoryHandleId;
  std::uint64_t revision = 0;
  std::vector<ProductConversationCatalogEntry> conversations;
  bool operator==(const ProductConversationCatalog&) const = default;
};
constexpr auto json_record(base::json::Tag<ProductConversationCatalog>) {
  using C = ProductConversationCatalog;
  return base::json::record<C>("ProductConversationCatalog")
      .field("contractVersion", &C::contractVersion)
      .field("planWorkspaceRef", &C::planWorkspaceRef)
      .field("repositoryHandleId", &C::repositoryHandleId)
      .field("revision", &C::revision)
      .field("conversations", &C::conversations);
}

StoreResult<void> validate_catalog(const ProductConversationCatalog& catalog);
// The stored catalog, or a fresh one (revision 0, no conversations) when
// none was stored.
StoreResult<ProductConversationCatalog> load_catalog(custodian::EncryptedStateCustodian& custodian,
                                                     std::string_view account_ref, std::string_view device_ref,
                                                     const ProductConversationCatalogRequest& request);
// Appends a conversation with a fresh "plan-chat-" reference created at
// `now_millis` and stores the catalog one revision up.
StoreResult<ProductConversationCatalog> create_catalog_conversation(custodian::EncryptedStateCustodian& custodian,
                                                                    std::string_view account_ref,
                                                                    std::string_view device_ref,
                                                                    const ProductConversationCatalogRequest& request,
                                                                    std::int64_t now_millis);

}  // namespace broker::conversation_store
