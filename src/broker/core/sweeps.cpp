#include "broker/core/sweeps.hpp"

#include <string>
#include <utility>

namespace broker::commands::service {

void keep_only_shipped_executables(registry::ExecutableRegistry& registry) {
  for (const std::string& id : registry.entry_id_list()) {
    if (id == registry::kBundledSidecarHostId || id == registry::kBundledLocalAgentId) continue;
    (void)registry.remove(id);
  }
}

// Every attested browser session ends: the shell session bind counts them,
// the lifecycle sweep reports each one's outcome. A launch still at work
// registers nothing and ends its browser itself; it is no session yet and
// is in neither count.
std::vector<lifecycle::ClosedBrowserSession> close_all_browser_sessions(BrokerRuntimeState& state) {
  (void)state.browser_launches.end_all();
  std::vector<lifecycle::ClosedBrowserSession> closed;
  for (auto& [session_id, report] : state.browser_sessions.close_all()) {
    closed.push_back(lifecycle::ClosedBrowserSession{std::move(session_id), report.terminated, report.profileRemoved,
                                                     std::move(report.profileError)});
  }
  return closed;
}

}  // namespace broker::commands::service
