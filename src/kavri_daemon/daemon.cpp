/*
 * Keeps the in-memory table of agent daemons and of the page's connections to them, and the lease
 * files that show this process still uses a daemon. Holding a lease writes its file and starts a
 * detached heartbeat task; the two share one heartbeat object, whose mutex and stopped flag decide
 * between another rewrite and the final delete. Table lookups copy what they return while under
 * the daemon lock. Forgetting the daemons releases their leases first and closes their connections
 * afterwards, under the other lock.
 */
#include "kavri_daemon/daemon.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <system_error>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "base/random.hpp"
#include "base/utf8.hpp"

namespace kavri_daemon {

namespace fs = std::filesystem;

Result<std::string> random_id(std::string_view prefix) {
  std::array<std::uint8_t, 16> bytes{};
  if (!base::random::fill(bytes)) {
    return base::unexpected(KavriFailure::make("start_failed", kNoIdMessage));
  }
  return std::string(prefix) + base::hex_encode(bytes);
}

Result<fs::path> user_home() {
  const char* value = std::getenv("HOME");
  if (value != nullptr) {
    // An empty HOME is not absolute either, so it ends in the same failure as an unset one.
    fs::path home(value);
    if (home.is_absolute()) return home;
  }
  return base::unexpected(KavriFailure::make("runtime_missing", kNoHomeMessage));
}

std::string project_key(const fs::path& root) {
  const std::string text = base::lossy_utf8(root.native());
  return "pd_" + base::sha256_hex(text).substr(0, 32);
}

namespace {

// A decimal port of 1 to 5 digits that fits 16 bits.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Five digits reach 99999 at most, so the conversion below cannot overflow and its result needs
  // no check. "65536" passes here and is refused by the range test.
  if (text.empty() || text.size() > 5) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<std::string> loopback_ws_url(std::string_view listen) {
  // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:8080"
  // gives "[::1]" and "8080".
  const auto colon = listen.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parse_port(listen.substr(colon + 1));
  if (!port || *port == 0) return std::nullopt;
  const std::string_view host = listen.substr(0, colon);
  std::string canonical;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner(host.substr(1, host.size() - 2));
    in6_addr address{};
    if (inet_pton(AF_INET6, inner.c_str(), &address) != 1) return std::nullopt;
    // Only ::1 itself; an IPv4-mapped loopback address is refused.
    if (!IN6_IS_ADDR_LOOPBACK(&address)) return std::nullopt;
    canonical = "[::1]";
  } else {
    const std::string text(host);
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
    const auto bytes = reinterpret_cast<const std::uint8_t*>(&address.s_addr);
    if (bytes[0] != 127) return std::nullopt;
    std::array<char, INET_ADDRSTRLEN> out{};
    if (inet_ntop(AF_INET, &address, out.data(), out.size()) == nullptr) return std::nullopt;
    canonical = out.data();
  }
  return "ws://" + canonical + ":" + std::to_string(*port) + "/ws";
}

// ---------------------------------------------------------------------------
// Leases.

namespace {

// An empty file at `path`, created or truncated.
bool write_empty(const fs::path& path) {
  // Truncating marks an existing file as modified, so a lease is refreshed without writing a byte.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool create_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  // create_directories returns false for a folder that already exists, so success is judged by the
  // error code and the folder itself.
  return !ec && fs::is_directory(folder, ec);
}

}  // namespace

// What a lease shares with its heartbeat task. The task owns its timer, so
// releasing a lease never touches the runtime (which may already be gone
// when the table is destroyed); a stopped task ends at its next wake-up.
struct Lease::Heartbeat {
  Heartbeat(fs::path clients_folder, fs::path lease_path)
      : clients(std::move(clients_folder)), path(std::move(lease_path)) {}

  // Rewrites the lease unless stopped; false once stopped. The lock orders a
  // beat against the release, so a stopped heartbeat never recreates a
  // deleted file.
  bool beat() {
    std::lock_guard lock(mutex);
    if (stopped) return false;
    // A failed rewrite is ignored and still returns true, so the task tries again one period
    // later, even if the folder was deleted meanwhile.
    if (create_folder(clients)) write_empty(path);
    return true;
  }

  const fs::path clients;
  const fs::path path;
  std::mutex mutex;
  bool stopped = false;
};

namespace {

// The heartbeat is taken by value: the task's own reference keeps it alive after the lease has
// gone, until the next wake-up.
boost::asio::awaitable<void> run_heartbeat(std::shared_ptr<Lease::Heartbeat> heartbeat,
                                           std::chrono::milliseconds period) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(period);
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (!heartbeat->beat()) co_return;
  }
}

}  // namespace

Result<Lease> Lease::hold(const fs::path& clients, boost::asio::any_io_executor executor,
                          std::chrono::milliseconds period) {
  auto name = random_id("desktop-" + std::to_string(::getpid()) + "-");
  if (!name) return base::unexpected(std::move(name).error());
  fs::path path = clients / *name;
  // The file must exist before the task starts; on failure no heartbeat is left running.
  if (!create_folder(clients) || !write_empty(path)) {
    return base::unexpected(KavriFailure::make("start_failed", kLeaseFailedMessage));
  }
  auto heartbeat = std::make_shared<Heartbeat>(clients, path);
  boost::asio::co_spawn(executor, run_heartbeat(heartbeat, period), boost::asio::detached);
  return Lease(std::move(path), std::move(heartbeat));
}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // The lease held so far gives up its file before the new one is taken over. Without the
    // self-check, assigning a lease to itself would delete its own file.
    release();
    path_ = std::move(other.path_);
    heartbeat_ = std::move(other.heartbeat_);
  }
  return *this;
}

Lease::~Lease() { release(); }

void Lease::release() noexcept {
  // A moved-from lease has no heartbeat, so its destructor leaves the file to the new owner.
  if (!heartbeat_) return;
  {
    // Waits for a beat in progress, so the removal below comes after the last rewrite. The lock's
    // scope ends before the reset, which may destroy the mutex.
    std::lock_guard lock(heartbeat_->mutex);
    heartbeat_->stopped = true;
  }
  heartbeat_.reset();
  std::error_code ec;
  fs::remove(path_, ec);
}

// ---------------------------------------------------------------------------
// The table.

Result<fs::path> KavriDaemons::project_root(std::string_view key) const {
  std::lock_guard lock(daemons_mutex_);
  const auto it = daemons_.find(key);
  if (it == daemons_.end()) return base::unexpected(KavriFailure::make("not_found", kNotOpenMessage));
  return it->second.root;
}

std::optional<fs::path> KavriDaemons::home(std::string_view key) const {
  std::lock_guard lock(daemons_mutex_);
  const auto it = daemons_.find(key);
  if (it == daemons_.end()) return std::nullopt;
  const fs::path& clients = it->second.clients;
  // "/x/clients" gives "/x/home"; a bare "clients" has no parent and gives nothing.
  if (clients.filename() != "clients" || !clients.has_parent_path() || clients.parent_path() == clients) {
    return std::nullopt;
  }
  return clients.parent_path() / "home";
}

std::optional<Endpoint> KavriDaemons::endpoint(std::string_view key) const {
  std::lock_guard lock(daemons_mutex_);
  const auto it = daemons_.find(key);
  if (it == daemons_.end()) return std::nullopt;
  auto url = loopback_ws_url(it->second.listen);
  if (!url) return std::nullopt;
  // The password is cloned, so the caller's copy stays usable after the entry is released.
  return Endpoint{std::move(*url), it->second.password.clone()};
}

void KavriDaemons::close_connections(std::string_view key, std::string_view reason) {
  std::lock_guard lock(connections_mutex_);
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (it->second.project_key == key) {
      if (it->second.outbound) {
        it->second.outbound->send(proxy::Close{kGoingAwayCode, std::string(reason)});
      }
      // Erasing returns the next entry, so the loop advances here or in the other branch, not in
      // its header.
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void KavriDaemons::forget_all(std::string_view reason) {
  std::vector<std::string> keys;
  {
    std::lock_guard lock(daemons_mutex_);
    DaemonMap removed;
    removed.swap(daemons_);
    // The keys are copied because clearing the map destroys them, and they are needed after the
    // lock is released.
    for (const auto& entry : removed) keys.push_back(entry.first);
    // Leases and passwords are released here, still under the lock.
    removed.clear();
  }
  for (const auto& key : keys) close_connections(key, reason);
}

}  // namespace kavri_daemon
