/*
 * Runs a helper process for a single request and takes one line back. exchange spawns the host,
 * writes the request, closes its input and hands the process to read_one_shot_line, which polls
 * and reads until a line feed, the limit or the deadline. A Reap guard there ends the host on
 * every return. mentions is separate: it searches parsed JSON for a piece of text.
 */
#include "broker/executables/one_shot_host.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace broker::one_shot_host {

namespace {

// Kills the host's whole group (a host may have started helpers of its own)
// and reaps the host, whatever the read's outcome.
class Reap {
 public:
  // Keeps only a reference, so the child must outlive this guard; copying is deleted so that the
  // cleanup runs once.
  explicit Reap(platform::process::Child& host) : host_(host) {}
  Reap(const Reap&) = delete;
  Reap& operator=(const Reap&) = delete;
  ~Reap() {
    if (host_.pid() <= 0) return;
    auto ended = host_.try_wait();
    if (ended && ended->has_value()) {
      // Reaped already; helpers left in its group still go.
      if (host_.has_own_group()) (void)platform::process::signal_group(host_.pid(), SIGKILL);
      return;
    }
    // Without a group of its own, or when signalling the group fails, the host alone is killed.
    if (!host_.has_own_group() || !platform::process::signal_group(host_.pid(), SIGKILL)) {
      (void)host_.kill();
    }
    (void)host_.wait(std::chrono::seconds(10));
  }

 private:
  platform::process::Child& host_;
};

}  // namespace

base::Expected<std::string, OneShotReadError> read_one_shot_line(platform::process::Child host, int stdout_fd,
                                                                 std::size_t limit,
                                                                 std::chrono::milliseconds deadline) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point until = Clock::now() + deadline;
  // Set up before the first return, so each exit from the loop kills and reaps; the parameter it
  // refers to is destroyed after it.
  Reap reap(host);

  std::string line;
  line.reserve(4096);
  std::vector<char> chunk(kReadChunkBytes, 0);
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= until) return base::unexpected(OneShotReadError::Unavailable);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    // The remaining time is rounded down to whole milliseconds: with 0.4 ms left the timeout is 0,
    // poll returns at once, and the loop goes round until the deadline has really passed.
    const int timeout = static_cast<int>(std::min<long long>(left, INT_MAX));
    pollfd p{stdout_fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (p.revents & (POLLIN | POLLERR | POLLHUP)) == 0) {
      // A deadline reached inside the poll's rounding, or a real failure.
      if (ready == 0 && Clock::now() < until) continue;
      return base::unexpected(OneShotReadError::Unavailable);
    }
    const ssize_t n = ::read(stdout_fd, chunk.data(), chunk.size());
    if (n < 0) {
      // Readiness from poll is no promise of data on a non-blocking descriptor; going round again
      // also rechecks the deadline.
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::unexpected(OneShotReadError::Unavailable);
    }
    // Output that ends without a line feed is dropped, even if part of a line had arrived.
    if (n == 0) return base::unexpected(OneShotReadError::Unavailable);
    const std::size_t searched = line.size();
    line.append(chunk.data(), static_cast<std::size_t>(n));
    // Checked before the search, so the line feed counts too: with a limit of 10, nine bytes and a
    // line feed pass, ten and a line feed are TooLarge.
    if (line.size() > limit) return base::unexpected(OneShotReadError::TooLarge);
    // Only the new bytes are searched; the earlier ones are known to hold no line feed.
    const void* feed = std::memchr(line.data() + searched, '\n', line.size() - searched);
    if (feed != nullptr) {
      line.resize(static_cast<std::size_t>(static_cast<const char*>(feed) - line.data()));
      return line;
    }
  }
}

base::Expected<std::string, OneShotReadError> exchange(const std::string& host, std::string_view flag,
                                                       platform::process::Environment environment,
                                                       std::string_view request, std::size_t limit,
                                                       std::chrono::milliseconds deadline) {
  platform::process::Command cmd;
  cmd.program = host;
  cmd.args = {std::string(flag)};
  cmd.environment = std::move(environment);
  cmd.new_process_group = true;
  cmd.stdin_mode = platform::process::Input::pipe();
  cmd.stdout_sink = platform::process::OutputSink::capture(limit);
  cmd.stderr_sink = platform::process::OutputSink::null();
  auto child = platform::process::spawn(cmd);
  if (!child) return base::unexpected(OneShotReadError::Unavailable);
  std::string bytes(request);
  bytes.push_back('\n');
  if (!child->write_stdin(bytes, deadline)) {
    return base::unexpected(OneShotReadError::Unavailable);  // the handle kills and reaps the host's group
  }
  child->close_stdin();
  // Taken before the move, because the order in which arguments are evaluated is unspecified and
  // the child could already be moved from. The reader then counts the deadline afresh, without
  // deducting the time spent writing.
  const int out = child->stdout_fd();
  return read_one_shot_line(std::move(*child), out, limit, deadline);
}

// Compares decoded strings, case-sensitively, and stops at the first match; numbers, booleans and
// null never match. The recursion goes as deep as the value is nested.
bool mentions(const nlohmann::json& value, std::string_view text) {
  if (value.is_string()) return value.get_ref<const std::string&>().find(text) != std::string::npos;
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (key.find(text) != std::string::npos || mentions(member, text)) return true;
    }
    return false;
  }
  if (value.is_array()) {
    return std::any_of(value.begin(), value.end(), [&](const nlohmann::json& v) { return mentions(v, text); });
  }
  return false;
}

}  // namespace broker::one_shot_host
