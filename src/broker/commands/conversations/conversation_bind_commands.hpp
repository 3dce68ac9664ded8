#pragma once
// Recording that the user accepted a plan revision from a planning
// conversation: the local sessions end, older plans are classified once, the
// binding is stored, and afterwards every grant is revoked and the shell
// session points at the accepted plan workspace.

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "broker/conversations/conversation_store_bindings.hpp"
#include "broker/core/failure.hpp"
#include "broker/core/runtime_state.hpp"
#include "platform/shell.hpp"

namespace broker::commands {

inline constexpr std::string_view kProductConversationDeviceChanged = "product_conversation_device_changed";
inline constexpr std::string_view kAcceptanceBindRevokeReason = "product_conversation_acceptance_bind";

boost::asio::awaitable<base::Expected<conversation_store::ProductConversationAcceptanceBinding, BrokerCommandFailure>>
product_conversation_bind_acceptance_command(std::reference_wrapper<platform::shell::Shell> app,
                                             conversation_store::ProductConversationAcceptanceBindRequest request);

}  // namespace broker::commands

namespace broker::commands::service {

// Under the set-up context's account and device: a local placement must
// name this device and the repository handle must be mapped, and the request
// must be well formed, before anything is closed or written. Then the local
// sessions close, the legacy classification runs, and the binding is
// stored; only a stored (or already current) binding revokes the grants and
// rebinds the shell session to its plan workspace.
base::Expected<conversation_store::ProductConversationAcceptanceBinding, BrokerCommandFailure>
product_conversation_bind_acceptance(BrokerStateMutex& mutex,
                                     const conversation_store::ProductConversationAcceptanceBindRequest& request);

}  // namespace broker::commands::service
