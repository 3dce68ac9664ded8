#pragma once
// The page's planning conversations: the catalog of additional
// conversations of a plan workspace and repository, and each conversation's
// stored state. Broker commands; their service functions run on the
// blocking pool under the broker state lock, with the account and device of
// the repository set-up context.

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "broker/conversations/conversation_store.hpp"
#include "broker/core/failure.hpp"
#include "broker/core/runtime_state.hpp"
#include "platform/shell.hpp"

namespace broker::commands {

inline constexpr std::string_view kCatalogAuthorityMismatch = "product_conversation_catalog_authority_mismatch";

boost::asio::awaitable<base::Expected<conversation_store::ProductConversationCatalog, BrokerCommandFailure>>
product_conversation_catalog_load_command(std::reference_wrapper<platform::shell::Shell> app,
                                          conversation_store::ProductConversationCatalogRequest request);
boost::asio::awaitable<base::Expected<conversation_store::ProductConversationCatalog, BrokerCommandFailure>>
product_conversation_catalog_create_command(std::reference_wrapper<platform::shell::Shell> app,
                                            conversation_store::ProductConversationCatalogRequest request);
boost::asio::awaitable<base::Expected<void, BrokerCommandFailure>> product_conversation_persist_command(
    std::reference_wrapper<platform::shell::Shell> app, conversation_store::ProductConversationPersistRequest request);
boost::asio::awaitable<base::Expected<conversation_store::ProductConversationPersistRequest, BrokerCommandFailure>>
product_conversation_load_command(std::reference_wrapper<platform::shell::Shell> app, std::string conversation_ref);

}  // namespace broker::commands

namespace broker::commands::service {

// The catalog of the request's plan workspace and repository. The shell
// session and the repository set-up context must name the same account and
// device, and the session the request's plan workspace, before anything is
// read; the repository handle must resolve.
base::Expected<conversation_store::ProductConversationCatalog, BrokerCommandFailure> product_conversation_catalog_load(
    BrokerStateMutex& mutex, const conversation_store::ProductConversationCatalogRequest& request);
// The same checks, then one more conversation (Chat 2 ... Chat 9).
base::Expected<conversation_store::ProductConversationCatalog, BrokerCommandFailure>
product_conversation_catalog_create(BrokerStateMutex& mutex,
                                    const conversation_store::ProductConversationCatalogRequest& request);

// Stores the conversation state for the set-up context's account and device
// once the request's repository handle resolves under it.
base::Expected<void, BrokerCommandFailure> product_conversation_persist(
    BrokerStateMutex& mutex, const conversation_store::ProductConversationPersistRequest& request);
// The stored conversation state, its repository handle still resolving.
base::Expected<conversation_store::ProductConversationPersistRequest, BrokerCommandFailure> product_conversation_load(
    BrokerStateMutex& mutex, const std::string& conversation_ref);

}  // namespace broker::commands::service
