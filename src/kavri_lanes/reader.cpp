#include "kavri_lanes/reader.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "broker/git/untrusted_git.hpp"
#include "kavri_daemon/target.hpp"
#include "platform/fd.hpp"
#include "zorva_lane_receipts/digest.hpp"

namespace kavri_lanes::reader {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace wire = zorva_lane_receipts::wire;
using Clock = std::chrono::steady_clock;

namespace detail {

struct Link {
  Link(const asio::any_io_executor& strand, Bounds b) : ws(strand), bounds(b) {}
  websocket::stream<beast::tcp_stream> ws;
  Bounds bounds;
};

// A stop reaches the task as a flag and a closed socket, both set on the
// strand, never as a cancellation of the coroutine (a cancelled co_spawn can
// end the process on Boost 1.81).
struct WatchControl {
  WatchControl(asio::any_io_executor ex, std::weak_ptr<Link> l) : strand(std::move(ex)), link(std::move(l)) {}
  asio::any_io_executor strand;
  std::weak_ptr<Link> link;
  bool stopped = false;  // touched on the strand only
  std::atomic<bool> finished{false};
};

}  // namespace detail

struct Access {
  static Connection make(std::shared_ptr<detail::Link> link) { return Connection(std::move(link)); }
  static std::shared_ptr<detail::Link> take(Connection& c) { return std::move(c.link_); }
  static detail::Link& link(Connection& c) { return *c.link_; }
  static WatchTask watch(std::shared_ptr<detail::WatchControl> control) { return WatchTask(std::move(control)); }
};

namespace {

// A close frame we send is not waited on beyond this; then the socket goes.
constexpr std::chrono::seconds kCloseGrace{5};

void drop_socket(detail::Link& link) {
  beast::error_code ignored;
  auto& socket = beast::get_lowest_layer(link.ws).socket();
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// Sends a close frame without a status and lets it finish on its own.
void close_without_waiting(std::shared_ptr<detail::Link> link) {
  auto& ws = link->ws;
  beast::get_lowest_layer(ws).expires_after(kCloseGrace);
  auto strand = ws.get_executor();
  asio::post(strand, [link = std::move(link)]() mutable {
    auto& stream = link->ws;
    stream.async_close(websocket::close_reason(websocket::close_code::none),
                       [link](beast::error_code) { drop_socket(*link); });
  });
}

enum class Wait { frame, timed_out, ended };

// Waits for the next text frame within the frame bound and the deadline.
// Binary frames are skipped here; pings and pongs never reach the caller.
asio::awaitable<Wait> next_text(detail::Link& link, Clock::time_point deadline, std::string& text) {
  beast::flat_buffer buffer;
  beast::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  while (true) {
    const auto now = Clock::now();
    if (now >= deadline) co_return Wait::timed_out;
    const auto until = std::min(now + link.bounds.frame, deadline);
    beast::get_lowest_layer(link.ws).expires_at(until);
    buffer.clear();
    co_await link.ws.async_read(buffer, token);
    // The stream's timer closes the socket; the WebSocket layer may report
    // that as an aborted read rather than as a time-out.
    if (ec) co_return (ec == beast::error::timeout || Clock::now() >= until) ? Wait::timed_out : Wait::ended;
    if (!link.ws.got_text()) continue;
    text = beast::buffers_to_string(buffer.data());
    co_return Wait::frame;
  }
}

asio::awaitable<bool> send_text(detail::Link& link, std::string_view text) {
  beast::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  beast::get_lowest_layer(link.ws).expires_after(link.bounds.frame);
  link.ws.text(true);
  co_await link.ws.async_write(asio::buffer(text.data(), text.size()), token);
  co_return !ec;
}

bool is_hello_rejected(const nlohmann::json& value) { return wire::hello_answer(value) == wire::HelloAnswer::rejected; }

asio::awaitable<base::Expected<std::shared_ptr<detail::Link>, std::string>> open_link(const Endpoint& endpoint,
                                                                                      Bounds bounds) {
  using R = base::Expected<std::shared_ptr<detail::Link>, std::string>;
  const auto ex = co_await asio::this_coro::executor;
  auto link = std::make_shared<detail::Link>(asio::make_strand(ex), bounds);
  auto target = kavri_daemon::target::read(endpoint.url);
  if (!target) co_return R(base::unexpected(std::string(kUnreachable)));

  beast::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  auto& tcp = beast::get_lowest_layer(link->ws);
  tcp.expires_after(bounds.connect);
  co_await tcp.async_connect(target->endpoint, token);
  if (!ec) co_await link->ws.async_handshake(target->host_header, target->path, token);
  if (ec) {
    drop_socket(*link);
    co_return R(base::unexpected(std::string(ec == beast::error::timeout ? kNoAnswer : kUnreachable)));
  }
  link->ws.read_message_max(bounds.max_message);

  std::string hello = wire::hello_password(wire::client_id(request_id()), endpoint.password.view());
  const bool sent = co_await send_text(*link, hello);
  base::wipe(hello);
  if (!sent) {
    drop_socket(*link);
    co_return R(base::unexpected(std::string(kClosed)));
  }

  const auto deadline = Clock::now() + bounds.overall;
  std::string text;
  while (true) {
    const Wait got = co_await next_text(*link, deadline, text);
    if (got != Wait::frame) {
      drop_socket(*link);
      co_return R(base::unexpected(std::string(got == Wait::timed_out ? kNotAccepted : kClosed)));
    }
    auto value = wire::parse_frame(text);
    if (!value) continue;
    switch (wire::hello_answer(*value)) {
      case wire::HelloAnswer::rejected:
        drop_socket(*link);
        co_return R(base::unexpected(std::string(kRefused)));
      case wire::HelloAnswer::accepted:
        beast::get_lowest_layer(link->ws).expires_never();
        co_return R(std::move(link));
      case wire::HelloAnswer::other:
        break;
    }
  }
}

}  // namespace

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    Connection dropped(std::move(*this));
    link_ = std::move(other.link_);
  }
  return *this;
}

Connection::~Connection() {
  if (link_) drop_socket(*link_);
}

std::string request_id() {
  std::array<unsigned char, wire::kRequestIdBytes> bytes{};
  // A failing source leaves zeros, which still make a well-formed identifier.
  (void)base::random::fill(std::span<std::uint8_t>(bytes.data(), bytes.size()));
  return wire::request_id_text(bytes);
}

asio::awaitable<base::Expected<Connection, std::string>> open(const Endpoint& endpoint, Bounds bounds) {
  auto link = co_await open_link(endpoint, bounds);
  if (!link) co_return base::unexpected(std::move(link).error());
  co_return Access::make(std::move(*link));
}

asio::awaitable<base::Expected<nlohmann::json, std::string>> ask(Connection& connection, std::string text,
                                                                 std::string_view expected_type,
                                                                 std::string_view request_id) {
  using R = base::Expected<nlohmann::json, std::string>;
  detail::Link& link = Access::link(connection);
  const bool sent = co_await send_text(link, text);
  if (!sent) co_return R(base::unexpected(std::string(kClosed)));

  const auto deadline = Clock::now() + link.bounds.overall;
  std::string frame;
  while (true) {
    const Wait got = co_await next_text(link, deadline, frame);
    if (got != Wait::frame) {
      co_return R(base::unexpected(std::string(got == Wait::timed_out ? kNoAnswer : kClosed)));
    }
    auto value = wire::parse_frame(frame);
    if (!value) continue;
    if (is_hello_rejected(*value)) co_return R(base::unexpected(std::string(kRefused)));
    if (const nlohmann::json* payload = wire::reply(*value, expected_type, request_id)) {
      beast::get_lowest_layer(link.ws).expires_never();
      co_return R(nlohmann::json(*payload));
    }
  }
}

asio::awaitable<base::Expected<std::optional<AgentFacts>, std::string>> read_agent(const Endpoint& endpoint,
                                                                                   std::string agent_id,
                                                                                   Bounds bounds) {
  using R = base::Expected<std::optional<AgentFacts>, std::string>;
  auto opened = co_await open_link(endpoint, bounds);
  if (!opened) co_return R(base::unexpected(std::move(opened).error()));
  std::shared_ptr<detail::Link> link = std::move(*opened);
  Connection connection = Access::make(link);
  const std::string rid = request_id();
  auto payload = co_await ask(connection, wire::fetch_agent(agent_id, rid), wire::kFetchAgentResponse, rid);
  // The close frame goes out on its own; the socket is released either way.
  Access::take(connection);
  close_without_waiting(std::move(link));
  if (!payload) co_return R(base::unexpected(std::move(payload).error()));
  auto facts = wire::agent_facts(*payload);
  if (auto* f = std::get_if<AgentFacts>(&facts)) co_return R(std::optional<AgentFacts>(std::move(*f)));
  if (std::holds_alternative<wire::NoAgent>(facts)) co_return R(std::optional<AgentFacts>());
  co_return R(base::unexpected(std::move(std::get<wire::AgentReadFailure>(facts).text)));
}

// ---------------------------------------------------------------------------
// The watch task.

namespace {

asio::awaitable<void> watch_body(std::shared_ptr<detail::Link> link, std::shared_ptr<SharedObserver> shared,
                                 std::shared_ptr<detail::WatchControl> control) {
  beast::get_lowest_layer(link->ws).expires_never();
  beast::flat_buffer buffer;
  beast::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  // The body runs on the strand: a stop either comes before a read starts
  // (and is seen here) or ends the read by closing the socket.
  while (!control->stopped) {
    buffer.clear();
    co_await link->ws.async_read(buffer, token);
    if (ec || control->stopped) break;
    if (!link->ws.got_text()) continue;
    const std::string text = beast::buffers_to_string(buffer.data());
    std::lock_guard lock(shared->mutex);
    shared->observer.observe_frame(text);
  }
  if (!control->stopped) {
    std::lock_guard lock(shared->mutex);
    shared->observer.connection_ended();
  }
  drop_socket(*link);
  control->finished.store(true);
}

}  // namespace

WatchTask& WatchTask::operator=(WatchTask&& other) noexcept {
  if (this != &other) {
    stop();
    control_ = std::move(other.control_);
  }
  return *this;
}

WatchTask::~WatchTask() { stop(); }

bool WatchTask::finished() const { return !control_ || control_->finished.load(); }

void WatchTask::stop() noexcept {
  if (!control_) return;
  auto control = std::move(control_);
  // The signal belongs to the strand the task runs on; posting never waits.
  try {
    auto strand = control->strand;
    asio::post(strand, [control = std::move(control)] {
      control->stopped = true;
      if (auto link = control->link.lock()) drop_socket(*link);
    });
  } catch (...) {
    // Posting fails only when memory runs out; the task then ends with its
    // connection.
  }
}

WatchTask start_watch(Connection connection, std::shared_ptr<SharedObserver> observer) {
  std::shared_ptr<detail::Link> link = Access::take(connection);
  auto strand = link->ws.get_executor();
  auto control = std::make_shared<detail::WatchControl>(strand, link);
  auto body = watch_body(std::move(link), std::move(observer), control);
  asio::co_spawn(strand, std::move(body), asio::detached);
  return Access::watch(std::move(control));
}

// ---------------------------------------------------------------------------
// The worktree diff.

namespace {

// Untracked content hashed by one diff, judged by sizes before reading.
constexpr std::uint64_t kUntrackedLimit = 268435456;

// The parent folder of `name` (a path relative to `root` with "/" between
// its parts), opened one part at a time without following a link, and the
// name's last part. Nothing for an empty, "." or ".." part.
std::optional<std::pair<platform::Fd, std::string>> open_parent(int root, std::string_view name) {
  platform::Fd dir(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!dir.valid()) return std::nullopt;
  while (true) {
    const auto slash = name.find('/');
    const std::string part(name.substr(0, slash));
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    if (slash == std::string_view::npos) return std::make_pair(std::move(dir), part);
    platform::Fd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return std::nullopt;
    dir = std::move(next);
    name.remove_prefix(slash + 1);
  }
}

std::optional<std::string> link_target(int dir, const std::string& name, std::size_t size_hint) {
  std::string buffer(std::max<std::size_t>(size_hint, 255) + 1, '\0');
  while (true) {
    const ssize_t n = ::readlinkat(dir, name.c_str(), buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return base::lossy_utf8(buffer);
    }
    if (buffer.size() > (std::size_t{1} << 20)) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

namespace {

// Untracked content is read through one reused buffer of this size.
constexpr std::size_t kReadBlockBytes = std::size_t{1} << 20;

// Reads the open file `fd`, whose size was `size`, to its end through
// `buffer`, asking for at most one byte more than `size` in all and handing
// each block read to `sink`. False when that byte comes (the file grew) or a
// read fails; `sink` may then have seen part of the content.
template <class Sink>
bool stream_to_size(int fd, std::uint64_t size, std::span<char> buffer, Sink&& sink) {
  if (size >= std::numeric_limits<std::uint64_t>::max() || buffer.empty()) return false;
  const std::uint64_t wanted = size + 1;
  std::uint64_t got = 0;
  while (got < wanted) {
    const auto ask = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), wanted - got));
    const ssize_t n = ::read(fd, buffer.data(), ask);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    got += static_cast<std::uint64_t>(n);
    if (got > size) return false;
    sink(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  return true;
}

// What an untracked entry holds: a link's target text, or a regular file
// opened for reading with the size it had when opened.
struct UntrackedEntry {
  std::optional<std::string> link_text;
  platform::Fd file;
  std::uint64_t size = 0;
};

// Opens the untracked entry `name` as untracked_content describes, adding
// a regular file's size to `total`.
std::optional<UntrackedEntry> open_untracked(int folder_fd, std::string_view name, std::uint64_t& total) {
  auto parent = open_parent(folder_fd, name);
  if (!parent) return std::nullopt;
  const int dir = parent->first.get();
  const std::string& last = parent->second;
  struct stat own {};
  if (::fstatat(dir, last.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (S_ISLNK(own.st_mode)) {
    auto target = link_target(dir, last, static_cast<std::size_t>(std::max<off_t>(own.st_size, 0)));
    if (!target) return std::nullopt;
    UntrackedEntry entry;
    entry.link_text = std::move(*target);
    return entry;
  }
  if (!S_ISREG(own.st_mode)) return std::nullopt;

  // Opened again without following a link and without waiting for a writer:
  // the entry may have been replaced since it was looked at.
  platform::Fd file(::openat(dir, last.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  total = size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                   : total + size;
  if (total > kUntrackedLimit) return std::nullopt;
  UntrackedEntry entry;
  entry.file = std::move(file);
  entry.size = size;
  return entry;
}

// The hex SHA-256 of what untracked_content gives for `name`, the file's
// bytes hashed as they are read through `buffer` rather than held whole.
std::optional<std::string> untracked_digest(int folder_fd, std::string_view name, std::uint64_t& total,
                                            base::Sha256& hash, std::span<char> buffer) {
  auto entry = open_untracked(folder_fd, name, total);
  if (!entry) return std::nullopt;
  if (entry->link_text) return hash.update(*entry->link_text).finish_hex();
  if (!stream_to_size(entry->file.get(), entry->size, buffer, [&](std::string_view part) { hash.update(part); })) {
    hash.finish();  // back to a fresh state for the next entry
    return std::nullopt;
  }
  return hash.finish_hex();
}

}  // namespace

std::optional<std::string> read_to_size(int fd, std::uint64_t size) {
  std::string bytes;
  std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(size, kReadBlockBytes - 1)) + 1);
  if (!stream_to_size(fd, size, buffer, [&](std::string_view part) { bytes.append(part); })) return std::nullopt;
  return bytes;
}

std::optional<std::string> untracked_content(int folder_fd, std::string_view name, std::uint64_t& total) {
  auto entry = open_untracked(folder_fd, name, total);
  if (!entry) return std::nullopt;
  if (entry->link_text) return std::move(entry->link_text);
  return read_to_size(entry->file.get(), entry->size);
}

std::optional<std::string> worktree_diff(const std::filesystem::path& working_folder) {
  namespace ug = broker::untrusted_git;
  namespace digest = zorva_lane_receipts::digest;
  // The index copy is checked only if the diff fails: the diff reads it
  // first, so a diff that succeeds has shown it readable.
  auto dir = ug::PrivateGitDir::for_checkout(working_folder, ug::IndexCheck::after_failure);
  if (!dir) return std::nullopt;

  const auto diff_args = base::strings({"diff", "--binary", "--no-color", "--no-ext-diff", "--no-textconv", "HEAD"});
  auto patch = dir->output(diff_args);
  if ((!patch || !patch->status.success()) && dir->replace_unreadable_index()) patch = dir->output(diff_args);
  if (!patch || !patch->status.success() || patch->stdout_truncated) return std::nullopt;
  auto listed = dir->output(base::strings({"ls-files", "--others", "--exclude-standard", "-z"}));
  if (!listed || !listed->status.success() || listed->stdout_truncated) return std::nullopt;

  platform::Fd root(::open(working_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return std::nullopt;
  std::vector<digest::WorktreeFile> files;
  std::uint64_t total = 0;
  base::Sha256 hash;
  std::vector<char> buffer(kReadBlockBytes);
  const std::string_view names = listed->stdout_data;
  std::size_t start = 0;
  while (start < names.size()) {
    auto end = names.find('\0', start);
    if (end == std::string_view::npos) end = names.size();
    const std::string_view name = names.substr(start, end - start);
    start = end + 1;
    if (name.empty()) continue;
    if (!base::valid_utf8(name)) return std::nullopt;
    auto content_digest = untracked_digest(root.get(), name, total, hash, buffer);
    if (!content_digest) return std::nullopt;
    files.push_back({std::string(name), std::move(*content_digest)});
  }
  return digest::worktree_diff_digest(patch->stdout_data, files);
}

}  // namespace kavri_lanes::reader
