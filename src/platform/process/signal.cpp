// Signalling any process by id: the ids never signalled, signals through a
// pidfd where the system has them, and the liveness check.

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

namespace platform::process {

namespace detail {

int pidfd_send_signal(int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
#else
  (void)pidfd;
  (void)sig;
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace detail

namespace {

// True when `id` is the id of one of our own threads (the main thread's id
// is our pid). tgkill() with signal 0 sends nothing and succeeds only for a
// thread of the named thread group: the answer a look into
// /proc/self/task/<id> gives, without depending on /proc.
bool is_own_thread(pid_t id) noexcept { return ::syscall(SYS_tgkill, ::getpid(), id, 0) == 0; }

base::Expected<void, ProcessError> refuse(std::string message) {
  return base::unexpected(process_error(ProcessError::Kind::refused, EINVAL, std::move(message)));
}

// The ids signal_process never signals: a signal to any of them would reach
// this process (through its pid, group or one of its threads), init, or
// every process we may signal.
base::Expected<void, ProcessError> check_process_target(pid_t pid) {
  if (pid <= 1) return refuse("process id " + std::to_string(pid) + " is never signalled");
  if (pid == ::getpid()) return refuse("refusing to signal this process");
  if (pid == ::getpgrp()) return refuse("refusing to signal the leader of our own process group");
  // kill() on the id of one of our threads signals this whole process.
  if (is_own_thread(pid)) return refuse("refusing to signal a thread of this process");
  return {};
}

std::string signal_failure(pid_t target, int sig, int err) {
  return "signal " + std::to_string(sig) + " to " + std::to_string(target) + " failed: " + errno_text(err);
}

base::Expected<void, ProcessError> send(pid_t target, int sig) {
  if (::kill(target, sig) == 0) return {};
  const int err = errno;
  return base::unexpected(process_error(ProcessError::Kind::system, err, signal_failure(target, sig, err)));
}

base::Expected<void, ProcessError> send_through(const Fd& pidfd, pid_t pid, int sig) {
  if (pidfd_send_signal(pidfd.get(), sig) == 0) return {};
  const int err = errno;
  return base::unexpected(process_error(ProcessError::Kind::system, err, signal_failure(pid, sig, err)));
}

// A pidfd for the process `pid`, opened before anything about it is checked:
// whatever is checked afterwards and the signal sent through it concern one
// and the same process, even if the id is reused meanwhile. An id that is
// not a process (a thread of another process) is refused, a vanished one is
// ESRCH; nullopt when this system cannot give one (no pidfd support, no free
// descriptor), and the caller falls back to kill().
base::Expected<std::optional<Fd>, ProcessError> open_process(pid_t pid) {
  Fd fd(contained_watcher::pidfd_open(pid));
  if (fd.valid()) return std::optional<Fd>(std::move(fd));
  const int err = errno;
  if (err == EINVAL)
    return base::unexpected(process_error(ProcessError::Kind::refused, EINVAL,
                                          "id " + std::to_string(pid) + " names a thread, not a process"));
  if (err == ESRCH)
    return base::unexpected(process_error(ProcessError::Kind::system, ESRCH,
                                          "no process " + std::to_string(pid) + ": " + errno_text(ESRCH)));
  return std::optional<Fd>();
}

}  // namespace

bool is_alive(pid_t pid) noexcept {
  if (pid <= 0) return false;
  const int fd = contained_watcher::pidfd_open(pid);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  // EINVAL: a thread id (ours or another process's), not a process id.
  if (errno == ESRCH || errno == EINVAL) return false;
  if (pid != ::getpid() && is_own_thread(pid)) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

base::Expected<void, ProcessError> signal_process(pid_t pid, int sig) {
  if (auto ok = check_process_target(pid); !ok) return ok;
  auto opened = open_process(pid);
  if (!opened) return base::unexpected(std::move(opened).error());
  if (*opened) return send_through(**opened, pid, sig);
  return send(pid, sig);
}

base::Expected<void, ProcessError> signal_process_started_at(pid_t pid, std::uint64_t start_time, int sig) {
  if (auto ok = check_process_target(pid); !ok) return ok;
  auto opened = open_process(pid);
  if (!opened) return base::unexpected(std::move(opened).error());
  auto now = process_start_time(pid);
  if (!now) {
    ProcessError e = std::move(now).error();
    if (e.error_number == ENOENT || e.error_number == ESRCH)
      return base::unexpected(
          process_error(ProcessError::Kind::system, ESRCH, "process " + std::to_string(pid) + " has ended"));
    return base::unexpected(std::move(e));
  }
  if (*now != start_time)
    return base::unexpected(process_error(ProcessError::Kind::system, ESRCH,
                                          "process id " + std::to_string(pid) +
                                              " now names another process (started at " + std::to_string(*now) +
                                              ", not " + std::to_string(start_time) + ")"));
  if (*opened) return send_through(**opened, pid, sig);
  return send(pid, sig);
}

base::Expected<void, ProcessError> signal_group(pid_t pgid, int sig) {
  if (pgid <= 1) return refuse("process group id " + std::to_string(pgid) + " is never signalled");
  if (pgid == ::getpgrp()) return refuse("refusing to signal our own process group");
  return send(-pgid, sig);
}

}  // namespace platform::process
