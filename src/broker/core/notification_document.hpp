#pragma once
// The notification document of the broker identity, as the resets of the
// broker state and the notification commands reach it.

#include <optional>

#include "base/expected.hpp"
#include "broker/core/failure.hpp"
#include "broker/core/runtime_state.hpp"
#include "broker/core/session_types.hpp"

namespace broker::commands::service {

// Drops the queued activations, invalidates the bridge (every pending and
// shown notification withdrawn, submissions in flight fail) and deletes the
// identity's document. The first two happen even when the delete fails;
// none of it without a broker identity. It takes the lock itself.
base::Expected<void, BrokerCommandFailure> notifications_erase(BrokerStateMutex& mutex);

// For callers that already hold the lock and the in-use mark (the lifecycle
// sweep, the repository set-up bind): the account and device whose document
// the notification commands touch (the plan workspace asked for exactly when
// a shell session is bound), or none; and the delete of that document,
// absent or not.
std::optional<session_types::HostBrokerIdentity> notification_identity(const BrokerRuntimeState& state);
base::Expected<void, BrokerCommandFailure> delete_notification_document(
    BrokerRuntimeState& state, const session_types::HostBrokerIdentity& identity);

}  // namespace broker::commands::service
