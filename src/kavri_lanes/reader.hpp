#pragma once
// The broker's own client connections to a project's agent-runtime daemon:
// open an authenticated connection, ask one question and wait for its typed
// reply, read an agent, and follow an agent's timeline in a watch task.
//
// Every wait of open and ask is bounded twice: per frame (restarted after
// every frame that is ignored) and overall, so that neither a silent daemon
// nor one that keeps sending unrelated frames can hold a command forever.
// Only the watch task waits without a bound; it ends when its connection
// ends or when its Watch handle is dropped.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "base/secret.hpp"
#include "zorva_lane_receipts/observe.hpp"
#include "zorva_lane_receipts/wire.hpp"

namespace kavri_lanes::reader {

inline constexpr std::string_view kNoAnswer = "the daemon didn't answer";
inline constexpr std::string_view kUnreachable = "the daemon isn't reachable";
inline constexpr std::string_view kClosed = "the daemon closed the connection";
inline constexpr std::string_view kNotAccepted = "the daemon didn't accept the broker";
inline constexpr std::string_view kRefused = "the daemon refused the broker's connection";

// The daemon's WebSocket address and its password (wiped when released).
struct Endpoint {
  std::string url;
  base::SecretBytes password;
};

struct Bounds {
  std::chrono::milliseconds connect{std::chrono::seconds(15)};
  // Each wait for a frame; restarted after every ignored frame.
  std::chrono::milliseconds frame{std::chrono::seconds(15)};
  // All waits of one open, or of one ask, together.
  std::chrono::milliseconds overall{std::chrono::seconds(60)};
  // A larger message ends the connection.
  std::size_t max_message = std::size_t{64} * 1024 * 1024;
};

namespace detail {
struct Link;
}

// One client connection whose hello was accepted. Used by one task at a
// time; releasing it closes the socket.
class Connection {
 public:
  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

 private:
  friend struct Access;
  explicit Connection(std::shared_ptr<detail::Link> link) : link_(std::move(link)) {}
  std::shared_ptr<detail::Link> link_;
};

// "rx_" and 24 lowercase hexadecimal digits of 12 random bytes; all zeros
// when the random source fails.
std::string request_id();

boost::asio::awaitable<base::Expected<Connection, std::string>> open(const Endpoint& endpoint, Bounds bounds = {});

// Sends `text` and returns a copy of the payload of the reply of
// `expected_type` to `request_id`; other frames are ignored and lost.
boost::asio::awaitable<base::Expected<nlohmann::json, std::string>> ask(Connection& connection, std::string text,
                                                                        std::string_view expected_type,
                                                                        std::string_view request_id);

// The agent's facts, nothing when the daemon has no such agent, or a text.
using AgentFacts = zorva_lane_receipts::wire::AgentFacts;
boost::asio::awaitable<base::Expected<std::optional<AgentFacts>, std::string>> read_agent(const Endpoint& endpoint,
                                                                                          std::string agent_id,
                                                                                          Bounds bounds = {});

// The observer of one lane, shared by its watch entry and its watch task.
struct SharedObserver {
  explicit SharedObserver(std::string agent_id,
                          zorva_lane_receipts::observe::State state = zorva_lane_receipts::observe::State::Intact)
      : observer(std::move(agent_id), state) {}
  std::mutex mutex;
  zorva_lane_receipts::observe::LaneObserver observer;
};

namespace detail {
struct WatchControl;
}

// The handle of a watch task. Dropping it asks the task to stop: the task
// closes its socket and ends; the dropper never waits for it.
class WatchTask {
 public:
  WatchTask() = default;
  WatchTask(WatchTask&&) noexcept = default;
  WatchTask& operator=(WatchTask&&) noexcept;
  WatchTask(const WatchTask&) = delete;
  WatchTask& operator=(const WatchTask&) = delete;
  ~WatchTask();

  // True once the task has ended.
  bool finished() const;

 private:
  friend struct Access;
  explicit WatchTask(std::shared_ptr<detail::WatchControl> control) : control_(std::move(control)) {}
  void stop() noexcept;
  std::shared_ptr<detail::WatchControl> control_;
};

// A recorded lane's observer and the task that feeds it.
struct Watch {
  std::shared_ptr<SharedObserver> observer;
  WatchTask task;
};

// Starts the watch task on the connection's own strand: every text frame
// goes to the observer; the end of the connection leaves it Unwatched.
WatchTask start_watch(Connection connection, std::shared_ptr<SharedObserver> observer);

// The worktree-diff digest of a lane's working folder: the binary patch of
// its tracked changes against HEAD and the content digest of every untracked,
// not ignored file (a symbolic link's content is its target text). Git runs
// only through a throw-away private git folder with the hardened runner, so
// nothing the folder configures can start a program. Untracked files are read
// without following links and without stalling on a named pipe; a file that
// is not a regular file or a link, one that grows while it is read, more than
// 256 MiB of untracked content in all, or any failing step give nothing.
// Blocks its thread until git has finished.
std::optional<std::string> worktree_diff(const std::filesystem::path& working_folder);

// The content worktree_diff hashes for one untracked entry `name` (a path
// relative to the open folder `folder_fd`): a link's target text (ill-formed
// UTF-8 replaced), or a regular file's bytes. No part of the name is followed
// through a link. `total` adds up the sizes of the files read; nothing once
// it passes 256 MiB, for any other kind of entry, or on any failure.
std::optional<std::string> untracked_content(int folder_fd, std::string_view name, std::uint64_t& total);

// Reads the open file `fd`, whose size was `size`, to its end, asking for at
// most one byte more: nothing when that byte comes (the file grew) or a read
// fails.
std::optional<std::string> read_to_size(int fd, std::uint64_t size);

}  // namespace kavri_lanes::reader
