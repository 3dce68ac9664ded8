#pragma once
// The shell lifecycle sweep as a service function: the lifecycle command and
// the app's own sign-out run it.

#include <cstdint>

#include "base/expected.hpp"
#include "broker/core/failure.hpp"
#include "broker/core/lifecycle.hpp"
#include "broker/core/runtime_state.hpp"

namespace broker::commands::service {

// The sweep: every pending activation and shown notification dropped, every
// grant revoked, every session, child and browser session ended, the
// contexts and user-approved executables forgotten, then the event's own
// work (orphan sweep, device erasure). Sign-out and device revocation also
// delete the notification document of the broker identity, before anything
// is ended; a failed delete ends the sweep there. `orphan_probes` bounds the orphan
// sweep's wait (1 ms apart).
base::Expected<lifecycle::LifecycleReport, BrokerCommandFailure> shell_lifecycle(
    BrokerStateMutex& mutex, lifecycle::LifecycleEvent event, std::uint32_t orphan_probes = lifecycle::kOrphanProbes);

}  // namespace broker::commands::service
