#pragma once
// Lanes on a project's agent-runtime daemon: where the broker's own daemon
// connections go, and the lane table (pending resolutions between creation
// and recording, and the watch of every recorded lane).

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "broker/core/failure.hpp"
#include "broker/lanes/kavri_lane.hpp"
#include "kavri_lanes/reader.hpp"
#include "platform/shell.hpp"

namespace kavri_lanes {

inline constexpr std::string_view kRepositoryUnavailable = "local_session_kavri_repository_unavailable";
inline constexpr std::string_view kDaemonNotRunning = "local_session_kavri_daemon_not_running";
inline constexpr std::string_view kRandomnessUnavailable = "local_execution_randomness_unavailable";

// The endpoint of the daemon of the repository behind the handle, resolved
// under the repository set-up context. Any failure to resolve the handle is
// "local_session_kavri_repository_unavailable" (its reason is dropped); no
// registered daemon on a loopback address is
// "local_session_kavri_daemon_not_running".
boost::asio::awaitable<base::Expected<reader::Endpoint, std::string>> endpoint_for(platform::shell::Shell& app,
                                                                                   std::string repository_handle_id);

// The lane table, placed in managed state by the application shell. Each map
// has its own mutex; the two are never held together.
class KavriLanes {
 public:
  // Milliseconds since 1970; tests replace the wall clock.
  using Clock = std::function<std::int64_t()>;
  static constexpr std::size_t kMaxPending = 16;

  explicit KavriLanes(Clock clock = {});

  std::int64_t now() const;

  // Drops pending resolutions older than their lifetime, then the oldest
  // while 16 or more remain, then adds this one.
  void insert_pending(broker::kavri_lane::PendingResolution pending);
  // Removes and returns the pending resolution of the identifier.
  std::optional<broker::kavri_lane::PendingResolution> take_pending(const std::string& resolution_id);
  std::size_t pending_count();
  bool has_pending(const std::string& resolution_id);

  // Puts the session's watch in place; an earlier one is dropped (its task
  // stops).
  void put_watch(const std::string& session_id, reader::Watch watch);
  // Drops the session's watch, if any.
  void drop_watch(const std::string& session_id);
  // The verdict of the session's observer, or that of an unwatched lane.
  zorva_lane_receipts::observe::LaneVerdict verdict_of(const std::string& session_id);
  bool has_watch(const std::string& session_id);

  std::mutex pending_mutex;
  std::mutex watch_mutex;

 private:
  Clock clock_;
  std::map<std::string, broker::kavri_lane::PendingResolution> pending_;
  std::map<std::string, reader::Watch> watches_;
};

// An owned copy of a static reason, as a command's failure.
broker::commands::BrokerCommandFailure refuse(std::string_view reason);

// Locks one of the lane table's mutexes.
std::unique_lock<std::mutex> locked(std::mutex& mutex);

// `prefix` and 32 lowercase hexadecimal digits of 16 random bytes, or
// "local_execution_randomness_unavailable".
base::Expected<std::string, broker::commands::BrokerCommandFailure> mint_id(std::string_view prefix);

// Starts one pass over the local-execution outbox and does not wait for it;
// its outcome is dropped.
void retry_outbox(platform::shell::Shell& app);

}  // namespace kavri_lanes
