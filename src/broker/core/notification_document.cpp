/*
 * Finds the broker identity whose notification document is in use and deletes that document from
 * the custodian's store. The erase takes the broker state mutex, settles the identity, clears the
 * activation queue and the bridge, and then goes to the store through the same delete that other
 * callers use. The two helpers work on a state reference and lock nothing, so their caller must
 * hold the mutex.
 */
#include "broker/core/notification_document.hpp"

#include <utility>

#include "broker/core/service.hpp"
#include "notifications/custody.hpp"
#include "notifications/macos.hpp"
#include "platform/notification_bridge.hpp"

namespace broker::commands::service {

namespace custody = notifications::custody;

std::optional<session_types::HostBrokerIdentity> notification_identity(const BrokerRuntimeState& state) {
  using session_types::HostSessionPurpose;
  const auto purpose =
      state.shell_context ? HostSessionPurpose::workspace_execution : HostSessionPurpose::product_planning;
  return session_types::HostBrokerIdentity::from_runtime(state, purpose);
}

base::Expected<void, BrokerCommandFailure> delete_notification_document(
    BrokerRuntimeState& state, const session_types::HostBrokerIdentity& identity) {
  auto key = custody::metadata_key(identity.account_ref, identity.device_ref);
  if (!key) return base::unexpected(BrokerCommandFailure(key.error()));
  if (auto removed = state.custodian->remove(custody::kNamespace, *key); !removed) {
    return base::unexpected(BrokerCommandFailure(removed.error()));
  }
  return {};
}

base::Expected<void, BrokerCommandFailure> notifications_erase(BrokerStateMutex& mutex) {
  auto guard = lock(mutex);
  if (!guard) return base::unexpected(std::move(guard).error());
  // Settled before anything is dropped: without an identity the call fails with queue and bridge
  // untouched.
  const auto identity = notification_identity(**guard);
  if (!identity) return base::unexpected(BrokerCommandFailure::of(kBrokerContextUnestablished));

  (void)notifications::macos::take_activations();
  zorva_notifications_invalidate();
  return delete_notification_document(**guard, *identity);
}

}  // namespace broker::commands::service
