// The handle on a started child: feeding its input, reading its output by
// chunk or by line, waiting for it, and stopping, killing or letting it go.

#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/contained_watcher.hpp"
#include "platform/fd.hpp"
#include "platform/process/internal.hpp"
#include "zorva_child_start/child_start.hpp"

namespace platform::process {

// Owns a started child process through its pid, a pidfd and our ends of its pipes, and stores the
// exit status once the process has been reaped. That stored status decides what later calls do: it
// is handed out again, and the pid, which may by then name another process, is left alone.
// read_chunk and read_line share a buffer and a skipping flag per stream, so calls to the two can
// be mixed. Destroying or overwriting the handle kills and reaps a child that is still running,
// and detach is the way to let it live on.
Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::exchange(o.pidfd_, -1)),
      own_group_(o.own_group_),
      status_(std::exchange(o.status_, std::nullopt)),
      stdin_fd_(std::exchange(o.stdin_fd_, -1)),
      stdout_fd_(std::exchange(o.stdout_fd_, -1)),
      stderr_fd_(std::exchange(o.stderr_fd_, -1)),
      stdout_buf_(std::move(o.stdout_buf_)),
      stderr_buf_(std::move(o.stderr_buf_)),
      stdout_skipping_(o.stdout_skipping_),
      stderr_skipping_(o.stderr_skipping_) {}

Child& Child::operator=(Child&& o) noexcept {
  // Without this test a self-assignment would kill the child in release() and then copy the
  // emptied fields.
  if (this != &o) {
    release();
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::exchange(o.pidfd_, -1);
    own_group_ = o.own_group_;
    // Moving from an optional leaves it engaged, so it is cleared by hand; otherwise the emptied
    // handle would still answer wait() with the old status.
    status_ = std::exchange(o.status_, std::nullopt);
    stdin_fd_ = std::exchange(o.stdin_fd_, -1);
    stdout_fd_ = std::exchange(o.stdout_fd_, -1);
    stderr_fd_ = std::exchange(o.stderr_fd_, -1);
    stdout_buf_ = std::move(o.stdout_buf_);
    stderr_buf_ = std::move(o.stderr_buf_);
    stdout_skipping_ = o.stdout_skipping_;
    stderr_skipping_ = o.stderr_skipping_;
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() noexcept {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
  // The pid stays reserved for our child until it is reaped, so the signal has to come before
  // reap(). After reaping, the same number could belong to an unrelated process.
  if (!reaped_or_empty()) {
    signal_child(pid_, own_group_, SIGKILL);
    reap(pid_);
  }
  close_fd(pidfd_);
  pid_ = -1;
  status_.reset();
  stdout_buf_.clear();
  stderr_buf_.clear();
  stdout_skipping_ = stderr_skipping_ = false;
}

void Child::close_stdin() noexcept { close_fd(stdin_fd_); }

void Child::close_stream(Stream s) noexcept { close_fd(s == Stream::out ? stdout_fd_ : stderr_fd_); }

// Succeeds only when all of the data has been written; empty data succeeds at once if the pipe is
// open. After a failure the bytes written so far stay in the pipe, so repeating the call with the
// same data would send them twice.
base::Expected<void, ProcessError> Child::write_stdin(std::string_view data, Timeout timeout) {
  if (stdin_fd_ < 0)
    return base::unexpected(process_error(ProcessError::Kind::not_piped, EBADF, "standard input is not an open pipe"));
  // Fixed once for the whole call, so a child that reads slowly cannot stretch the timeout with
  // each piece it takes.
  const Deadline deadline = deadline_after(timeout);
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = zorva_child_start::write_no_sigpipe(stdin_fd_, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EPIPE)
      return base::unexpected(
          process_error(ProcessError::Kind::broken_pipe, EPIPE, "the child closed its standard input"));
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      return base::unexpected(
          process_error(ProcessError::Kind::system, errno, "write to standard input failed: " + errno_text(errno)));
    pollfd p{stdin_fd_, POLLOUT, 0};
    const int rc = ::poll(&p, 1, poll_timeout(deadline));
    // An interrupted poll is no failure: the loop tries the write again and then waits for what is
    // left of the same deadline.
    if (rc < 0 && errno != EINTR)
      return base::unexpected(process_error(ProcessError::Kind::system, errno, "poll failed: " + errno_text(errno)));
    if (rc == 0)
      return base::unexpected(process_error(ProcessError::Kind::timed_out, ETIMEDOUT,
                                            "standard input took no more data in time (" + std::to_string(done) +
                                                " of " + std::to_string(data.size()) + " bytes written)"));
  }
  return {};
}

// After a read of a non-blocking pipe that gave nothing: a real read error,
// or a wait until the pipe is readable; timed_out (with `timeout_text`) when
// the deadline passes first.
static base::Expected<void, ProcessError> wait_after_empty_read(int fd, Deadline deadline, const char* timeout_text) {
  // Relies on errno as the read left it, so callers must make no other call between the read and
  // this one.
  if (errno != EAGAIN && errno != EWOULDBLOCK)
    return base::unexpected(process_error(ProcessError::Kind::system, errno, "read failed: " + errno_text(errno)));
  pollfd p{fd, POLLIN, 0};
  const int rc = ::poll(&p, 1, poll_timeout(deadline));
  if (rc < 0 && errno != EINTR)
    return base::unexpected(process_error(ProcessError::Kind::system, errno, "poll failed: " + errno_text(errno)));
  if (rc == 0) return base::unexpected(process_error(ProcessError::Kind::timed_out, ETIMEDOUT, timeout_text));
  return {};
}

base::Expected<std::string, ProcessError> Child::read_chunk(Stream stream, Timeout timeout, std::size_t max_bytes) {
  // A read of zero bytes returns 0, which would be taken for the end of the stream below and close
  // it.
  if (max_bytes == 0) max_bytes = 1;
  // If read_line was still dropping an overlong line, its remaining bytes are now returned as
  // ordinary data.
  stream_skipping(stream) = false;
  std::string& buf = stream_buffer(stream);
  // Bytes that read_line had buffered come first, even when the descriptor is already closed. With
  // 10 bytes buffered and max_bytes 4, this returns 4 and keeps 6.
  if (!buf.empty()) {
    const std::size_t take = std::min(max_bytes, buf.size());
    std::string chunk = buf.substr(0, take);
    buf.erase(0, take);
    return chunk;
  }
  const int fd = stream_fd(stream);
  if (fd < 0)
    return base::unexpected(process_error(ProcessError::Kind::not_piped, EBADF, "the stream is not an open pipe"));
  const Deadline deadline = deadline_after(timeout);
  std::string chunk(std::min(max_bytes, kReadChunk), '\0');
  for (;;) {
    const ssize_t n = read_retry(fd, chunk.data(), chunk.size());
    if (n > 0) {
      chunk.resize(static_cast<std::size_t>(n));
      return chunk;
    }
    if (n == 0) {
      close_stream(stream);
      return base::unexpected(process_error(ProcessError::Kind::end_of_stream, 0, "the stream reached its end"));
    }
    if (auto waited = wait_after_empty_read(fd, deadline, "no output in time"); !waited)
      return base::unexpected(std::move(waited).error());
  }
}

base::Expected<std::string, ProcessError> Child::read_line(Stream stream, Timeout timeout, std::size_t max_length) {
  std::string& buf = stream_buffer(stream);
  bool& skipping = stream_skipping(stream);
  const Deadline deadline = deadline_after(timeout);
  // Everything before this offset is known to hold no newline, so after an append only the new
  // bytes are scanned.
  std::size_t searched = 0;
  for (;;) {
    // The flag outlives the call: if the deadline passes while a long line is being dropped, the
    // next call goes on dropping it.
    if (skipping) {
      // The rest of a line refused as too long.
      const auto end = buf.find('\n');
      buf.erase(0, end == std::string::npos ? buf.size() : end + 1);
      skipping = end == std::string::npos;
      searched = 0;
    }
    const auto nl = skipping ? std::string::npos : buf.find('\n', searched);
    // nl is also the line's length without its newline, so with max_length 5 "hello" still passes.
    if (nl != std::string::npos && nl <= max_length) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      return line;
    }
    // Too long is known either from a newline found too far on or, before any newline, from the
    // buffer's size. In the first case the whole line is dropped here; in the second its rest is
    // still to come, and skipping stays set.
    if (!skipping && (nl != std::string::npos || buf.size() > max_length)) {
      buf.erase(0, nl != std::string::npos ? nl + 1 : buf.size());
      skipping = nl == std::string::npos;
      return base::unexpected(process_error(ProcessError::Kind::too_long, EMSGSIZE,
                                            "line longer than " + std::to_string(max_length) + " bytes"));
    }
    searched = buf.size();
    const int fd = stream_fd(stream);
    if (fd < 0) {
      skipping = false;
      // A last line without a newline is still returned; the call after it reports the end.
      if (!buf.empty()) return std::exchange(buf, std::string());
      return base::unexpected(process_error(ProcessError::Kind::end_of_stream, 0, "the stream reached its end"));
    }
    char chunk[kReadChunk];
    // Never buffer much beyond what a line may hold (+1 for its "\n", +1 to
    // see that it is too long).
    const std::size_t room = max_length - buf.size();
    // Comparing first keeps room + 2 from overflowing when max_length is huge. With max_length 5
    // and 3 bytes buffered, room is 2 and up to 4 bytes are read.
    const std::size_t want = room >= sizeof chunk ? sizeof chunk : std::min(sizeof chunk, room + 2);
    const ssize_t n = read_retry(fd, chunk, want);
    if (n > 0) {
      buf.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) {
      close_stream(stream);
      // The next round finds the descriptor closed and delivers what is still buffered before
      // reporting the end.
      continue;
    }
    // On a timeout the partial line stays buffered, and a later call completes it.
    if (auto waited = wait_after_empty_read(fd, deadline, "no complete line in time"); !waited)
      return base::unexpected(std::move(waited).error());
  }
}

// Does not block: an empty optional means the child is still running.
base::Expected<std::optional<ExitStatus>, ProcessError> Child::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return base::unexpected(process_error(ProcessError::Kind::system, ECHILD, "empty child handle"));
  int st = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid_, &st, WNOHANG);
  } while (rc < 0 && errno == EINTR);
  if (rc == 0) return std::optional<ExitStatus>();
  if (rc < 0)
    return base::unexpected(process_error(ProcessError::Kind::system, errno, "waitpid failed: " + errno_text(errno)));
  status_ = status_from_wait(st);
  close_fd(pidfd_);
  return status_;
}

base::Expected<ExitStatus, ProcessError> Child::wait(Timeout timeout) {
  if (status_) return *status_;
  if (pid_ <= 0) return base::unexpected(process_error(ProcessError::Kind::system, ECHILD, "empty child handle"));
  // Waiting does not reap, so after a timeout the handle is unchanged and can be waited on again.
  if (!wait_exited(pid_, pidfd_, deadline_after(timeout)))
    return base::unexpected(process_error(ProcessError::Kind::timed_out, ETIMEDOUT, "the child is still running"));
  status_ = reap(pid_);
  close_fd(pidfd_);
  return *status_;
}

base::Expected<void, ProcessError> Child::kill() {
  // Also keeps a pid of -1 from reaching ::kill, where it would address all processes we may
  // signal.
  if (reaped_or_empty()) return {};
  if (::kill(pid_, SIGKILL) != 0)
    return base::unexpected(process_error(ProcessError::Kind::system, errno, "kill failed: " + errno_text(errno)));
  return {};
}

base::Expected<ExitStatus, ProcessError> Child::terminate(std::chrono::milliseconds budget) {
  if (status_) return *status_;
  if (pid_ <= 0) return base::unexpected(process_error(ProcessError::Kind::system, ECHILD, "empty child handle"));
  stop_child(pid_, pidfd_, own_group_, budget);
  status_ = reap(pid_);
  close_fd(pidfd_);
  return *status_;
}

base::Expected<void, ProcessError> Child::detach() {
  if (pid_ <= 0) return base::unexpected(process_error(ProcessError::Kind::system, ECHILD, "empty child handle"));
  if (!status_) {
    // The thread may outlive this handle, so it gets a copy of the pid and not a pointer to the
    // object.
    const pid_t pid = pid_;
    try {
      std::thread([pid] { reap(pid); }).detach();
    } catch (...) {
      // The handle is untouched here and still owns the child.
      return base::unexpected(process_error(ProcessError::Kind::system, EAGAIN, "no reaper thread could be started"));
    }
  }
  // A placeholder that makes release() skip the kill and the reap, and that release() then clears.
  // Our pipe ends are still closed, so output the child writes to them later fails.
  status_ = ExitStatus{};  // the reaper owns the process now
  release();
  return {};
}

}  // namespace platform::process
