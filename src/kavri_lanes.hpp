#pragma once
// Lanes on a project's agent-runtime daemon: where the broker's own daemon
// connections go.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "kavri_lanes/reader.hpp"
#include "platform/shell.hpp"

namespace kavri_lanes {

inline constexpr std::string_view kRepositoryUnavailable = "local_session_kavri_repository_unavailable";
inline constexpr std::string_view kDaemonNotRunning = "local_session_kavri_daemon_not_running";

// The endpoint of the daemon of the repository behind the handle, resolved
// under the repository set-up context. Any failure to resolve the handle is
// "local_session_kavri_repository_unavailable" (its reason is dropped); no
// registered daemon on a loopback address is
// "local_session_kavri_daemon_not_running".
boost::asio::awaitable<base::Expected<reader::Endpoint, std::string>> endpoint_for(platform::shell::Shell& app,
                                                                                  std::string repository_handle_id);

}  // namespace kavri_lanes
