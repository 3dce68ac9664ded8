#pragma once
// The acceptance bindings of the conversation store: listing the current
// bindings of an account and device. Kept apart from conversation_store.hpp,
// which the custodian itself includes.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "broker/conversation_store.hpp"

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

}  // namespace broker::conversation_store
