#include "broker/core/shell_lifecycle.hpp"

#include <memory>
#include <utility>

#include "broker/core/notification_document.hpp"
#include "broker/core/service.hpp"
#include "broker/core/sweeps.hpp"
#include "notifications/macos.hpp"
#include "platform/notification_bridge.hpp"

namespace broker::commands::service {

base::Expected<lifecycle::LifecycleReport, BrokerCommandFailure> shell_lifecycle(BrokerStateMutex& mutex,
                                                                                 lifecycle::LifecycleEvent event,
                                                                                 std::uint32_t orphan_probes) {
  base::Expected<lifecycle::LifecycleReport, custodian::CustodyError> handled =
      base::unexpected(custodian::CustodyError(custodian::CustodyError::Unavailable));
  // The custodian of an erased installation, kept until the command guard,
  // which holds its in-use mark, has let go.
  std::shared_ptr<custodian::EncryptedStateCustodian> erased;
  {
    auto guard = lock(mutex);
    if (!guard) return base::unexpected(std::move(guard).error());
    BrokerRuntimeState& state = **guard;

    // Nothing the page was told about may outlive the sweep: queued
    // activations go, what this process posted is withdrawn and, when the
    // account leaves this device, its notification document is deleted.
    // The lock is held already, so the erase service (which locks) is not used.
    (void)notifications::macos::take_activations();
    zorva_notifications_invalidate();
    if (event == lifecycle::LifecycleEvent::sign_out || event == lifecycle::LifecycleEvent::device_revocation) {
      if (const auto identity = notification_identity(state)) {
        if (auto deleted = delete_notification_document(state, *identity); !deleted) {
          return base::unexpected(std::move(deleted).error());
        }
      }
    }

    if (!state.local_sessions.close_all()) {
      return base::unexpected(BrokerCommandFailure::of(session::kLocalSessionCleanupUnconfirmed));
    }

    // From here on the sweep goes through whatever a step below answers, so
    // it is counted now: work at large with the mutex let go sees it even
    // when the handler fails half-way (an erase cut short erased something).
    // A sweep that the steps above end early has ended no session and
    // erased nothing that such work relies on, and is not counted.
    ++state.lifecycle_sweeps;
    if (event == lifecycle::LifecycleEvent::device_revocation) ++state.device_erasures;

    handled = state.with_authority([&](authority::AuthorityState& authority) {
      auto result = lifecycle::handle_lifecycle_event(
          event, authority.broker, state.supervisor, *state.custodian,
          [&state] { return close_all_browser_sessions(state); }, state.agent_mark, orphan_probes);
      authority.clear();
      return result;
    });

    // Whatever the handler returned, the broker forgets who it worked for.
    state.shell_context.reset();
    state.repository_setup_context.reset();
    keep_only_shipped_executables(state.registry);
    state.custodian->discard_session();
    // An erasure that went through ended this installation: from here on
    // the application stores as the next one.
    if (event == lifecycle::LifecycleEvent::device_revocation && handled) {
      if (auto next = next_installation_custodian(state)) erased = std::exchange(state.custodian, std::move(next));
    }
  }  // the in-use mark is cleared and the mutex unlocked here

  {
    // A fresh supervisor; dropping the closed one ends whatever it still
    // tracks.
    auto state = mutex.lock();
    if (state.poisoned()) return base::unexpected(BrokerCommandFailure::of(kBrokerStatePoisoned));
    state->supervisor = supervisor::SidecarSupervisor();
  }
  if (!handled) return base::unexpected(BrokerCommandFailure(handled.error()));
  return std::move(*handled);
}

}  // namespace broker::commands::service
