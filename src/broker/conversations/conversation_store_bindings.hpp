#pragma once
// The acceptance bindings of the conversation store: listing the current
// bindings of an account and device, and binding a newly accepted plan
// revision (a compare-and-swap on the current binding, each replaced binding
// archived first). Kept apart from conversation_store.hpp, which the
// custodian itself includes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/json_writer.hpp"
#include "broker/conversations/conversation_store.hpp"

namespace broker::conversation_store {

// ---------------------------------------------------------------------------
// Listing the acceptance bindings of one account and device.

// The current bindings of the account and device in ascending key order.
// More binding keys in the namespace (of any account or device) than
// `maximum`, or a key listing the custodian cut short, is `invalid`; any
// unreadable binding fails the whole listing.
StoreResult<std::vector<ProductConversationAcceptanceBinding>> enumerate_acceptance_bindings(
    custodian::EncryptedStateCustodian& custodian, std::string_view account_ref, std::string_view device_ref,
    std::size_t maximum);

// ---------------------------------------------------------------------------
// Writing acceptance bindings.

// Placements are written with "kind" first, then that kind's texts.
void json_write(base::json::Writer& w, const ProductConversationAcceptancePlacement& placement);

// What the page sends to bind: a binding's thirteen members, then the
// accepted revision of the binding the caller expects to replace (absent or
// null: it expects none).
struct ProductConversationAcceptanceBindRequest : ProductConversationAcceptanceBinding {
  std::optional<std::string> expected_previous_accepted_revision_id;
  bool operator==(const ProductConversationAcceptanceBindRequest&) const = default;
};
constexpr auto json_record(base::json::Tag<ProductConversationAcceptanceBindRequest>) {
  using R = ProductConversationAcceptanceBindRequest;
  return with_acceptance_binding_fields(base::json::record<R>("ProductConversationAcceptanceBindRequest"))
      .field("expectedPreviousAcceptedRevisionId", &R::expected_previous_accepted_revision_id);
}

// The binding a request makes: every member but the expected revision, under
// the binding contract.
ProductConversationAcceptanceBinding binding_from_request(const ProductConversationAcceptanceBindRequest& request);
// The binding rules, and the identifier rule for the expected revision.
StoreResult<void> validate_binding_request(const ProductConversationAcceptanceBindRequest& request);
// The binding's stored and replied form: compact, members in declared order.
std::string write_binding(const ProductConversationAcceptanceBinding& binding);

// A JSON value written back the way the page fingerprints it: compact,
// object members in ascending byte order of their keys, integers as
// written, other numbers in JavaScript's shortest form (1.0 as 1, 1e21 as
// 1e+21). None when a text is not UTF-8.
std::optional<std::string> canonical_json(const nlohmann::json& value);

// Whether `next` may replace `current`: the caller named the current
// revision, and the new acceptance is a new revision in a new plan workspace
// of the same conversation and repository.
bool successor_cas_holds(const ProductConversationAcceptanceBindRequest& request,
                         const ProductConversationAcceptanceBinding& next,
                         const ProductConversationAcceptanceBinding& current);
// Keeps `current` in its archive record (written once); an archive holding
// another binding is an acceptance conflict.
StoreResult<void> preserve_current_binding(custodian::EncryptedStateCustodian& custodian, std::string_view account_ref,
                                           std::string_view device_ref,
                                           const ProductConversationAcceptanceBinding& current);
// Records the acceptance after checking it against the stored conversation
// state: a compare-and-swap on the current binding, the replaced one
// archived first. Repeating the current binding exactly writes nothing.
StoreResult<ProductConversationAcceptanceBinding> bind_acceptance(
    custodian::EncryptedStateCustodian& custodian, std::string_view account_ref, std::string_view device_ref,
    const ProductConversationAcceptanceBindRequest& request);

}  // namespace broker::conversation_store
