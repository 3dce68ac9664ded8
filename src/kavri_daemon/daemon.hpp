#pragma once
// The agent runtime's daemons as the application knows them: one daemon per
// open project, found under its project key, with a lease file that tells the
// daemon this process still uses it; and the page's proxy connections to
// those daemons. Plus the small pieces every daemon command shares: the
// failure value, random identifiers and the home folder.
//
// The table lives only in memory. Daemons outlive the application; their
// lease files stay behind, no longer refreshed, when the process ends.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "base/secret.hpp"
#include "kavri_daemon/proxy.hpp"

namespace kavri_daemon {

// The failure of every daemon operation and command, written to the page as
// {"code": ..., "message": ...}; the message is shown to the user as it is.
struct KavriFailure {
  std::string code;
  std::string message;

  static KavriFailure make(std::string_view code, std::string_view message) {
    return {std::string(code), std::string(message)};
  }
  bool operator==(const KavriFailure&) const = default;
};
constexpr auto json_record(base::json::Tag<KavriFailure>) {
  return base::json::record<KavriFailure>("KavriFailure")
      .field("code", &KavriFailure::code)
      .field("message", &KavriFailure::message);
}

template <class T>
using Result = base::Expected<T, KavriFailure>;

inline constexpr std::string_view kNotOpenMessage = "That project isn't open in Tamsel on this machine.";
inline constexpr std::string_view kNoIdMessage = "The app couldn't make a connection id.";
inline constexpr std::string_view kLeaseFailedMessage = "The app couldn't register with the project's agent runtime.";
inline constexpr std::string_view kNoHomeMessage = "The app couldn't find your home folder.";

// The prefix followed by 32 lowercase hexadecimal digits of 16 bytes of
// operating-system randomness.
Result<std::string> random_id(std::string_view prefix);

// $HOME when it is set and absolute; nothing else stands in for it.
Result<std::filesystem::path> user_home();

// "pd_" and the first 32 hexadecimal digits of the SHA-256 of the root's
// text (ill-formed UTF-8 replaced by U+FFFD first). Different texts for one
// folder give different keys, so callers pass the canonical root.
std::string project_key(const std::filesystem::path& root);

// "ws://<address>:<port>/ws" for a listen text naming a loopback socket
// address (IPv4 127.0.0.0/8 or exactly [::1], port not 0), written from the
// parsed address; nothing for anything else, host names included.
std::optional<std::string> loopback_ws_url(std::string_view listen);

// An empty file "desktop-<pid>-<32 hex>" in a daemon's clients folder,
// rewritten by a heartbeat task every period (the first beat one period after
// hold), so that the daemon knows this process still uses it. Dropping the
// lease stops the heartbeat, then deletes the file.
class Lease {
 public:
  static constexpr std::chrono::milliseconds kHeartbeatPeriod{std::chrono::seconds(60)};

  // Creates the clients folder (with its parents) and the lease file, and
  // starts the heartbeat on `executor`.
  static Result<Lease> hold(const std::filesystem::path& clients, boost::asio::any_io_executor executor,
                            std::chrono::milliseconds period = kHeartbeatPeriod);

  Lease(Lease&& other) noexcept = default;
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  const std::filesystem::path& path() const noexcept { return path_; }

  struct Heartbeat;

 private:
  Lease(std::filesystem::path path, std::shared_ptr<Heartbeat> heartbeat)
      : path_(std::move(path)), heartbeat_(std::move(heartbeat)) {}
  void release() noexcept;

  std::filesystem::path path_;
  std::shared_ptr<Heartbeat> heartbeat_;
};

// One registered daemon. Its password is wiped when the entry is released.
struct Daemon {
  std::filesystem::path root;
  std::string listen;
  base::SecretBytes password;
  std::filesystem::path clients;
  Lease lease;
};

// One open proxy connection of the page.
struct Connection {
  std::string project_key;
  proxy::OutboundSender outbound;
};

// A daemon's WebSocket address and a copy of its password.
struct Endpoint {
  std::string url;
  base::SecretBytes password;
};

// The close code sent to a project's connections when its daemon goes away.
inline constexpr std::uint16_t kGoingAwayCode = 1001;

// The table of daemons and of proxy connections, each behind its own plain
// lock. The two locks are never held together: whoever changes daemons and
// then closes connections releases the daemon lock first. A holder that
// failed leaves the data as it was and the lock usable.
class KavriDaemons {
 public:
  using DaemonMap = std::map<std::string, Daemon, std::less<>>;
  using ConnectionMap = std::map<std::string, Connection, std::less<>>;

  // The registered root of `key`, or "not_found".
  Result<std::filesystem::path> project_root(std::string_view key) const;
  // The daemon's home folder: the parent of a clients folder named exactly
  // "clients", joined with "home"; nothing otherwise or for an unknown key.
  std::optional<std::filesystem::path> home(std::string_view key) const;
  // The daemon's WebSocket address and password when its listen address is
  // loopback; nothing otherwise or for an unknown key.
  std::optional<Endpoint> endpoint(std::string_view key) const;

  // Sends close 1001 with `reason` to every connection of the project and
  // removes them from the table; a connection whose task has ended is
  // removed all the same.
  void close_connections(std::string_view key, std::string_view reason);
  // Empties the daemon table (releasing every lease and password), then
  // closes each removed project's connections with `reason`. Daemon
  // processes go on running.
  void forget_all(std::string_view reason);

  // Runs f on the daemons map under the daemon lock.
  template <class F>
  decltype(auto) with_daemons(F&& f) {
    std::lock_guard lock(daemons_mutex_);
    return std::forward<F>(f)(daemons_);
  }
  // Runs f on the connections map under the connection lock.
  template <class F>
  decltype(auto) with_connections(F&& f) {
    std::lock_guard lock(connections_mutex_);
    return std::forward<F>(f)(connections_);
  }

 private:
  mutable std::mutex daemons_mutex_;
  DaemonMap daemons_;
  mutable std::mutex connections_mutex_;
  ConnectionMap connections_;
};

}  // namespace kavri_daemon
