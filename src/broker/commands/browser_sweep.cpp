#include "broker/commands/service.hpp"

namespace broker::commands::service {

// No attested browser session can be launched by this build yet, so there is
// never one to close. The browser session registry's close_all takes this
// place when it joins the runtime state.
std::vector<lifecycle::ClosedBrowserSession> close_all_browser_sessions(BrokerRuntimeState&) {
  return {};
}

}  // namespace broker::commands::service
