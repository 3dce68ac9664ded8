#pragma once
// What every reset of the broker state does alike: the shell session bind,
// the repository set-up bind and the lifecycle sweep. The caller holds the
// broker state mutex.

#include <vector>

#include "broker/core/lifecycle.hpp"
#include "broker/core/runtime_state.hpp"
#include "broker/executables/registry.hpp"

namespace broker::commands::service {

// Everything but the two shipped entries leaves the allow-list, kinds with
// their entries.
void keep_only_shipped_executables(registry::ExecutableRegistry& registry);

// Closes every attested browser session of the state, in the registry's
// order, with what each close reported.
std::vector<lifecycle::ClosedBrowserSession> close_all_browser_sessions(BrokerRuntimeState& state);

}  // namespace broker::commands::service
