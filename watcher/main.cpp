// tamsel-zorva-watcher: starts one program so that nothing it starts outlives
// it (platform/process.hpp, ContainedChild; the protocol is
// platform/contained_watcher.hpp).
//
// It makes itself a child subreaper, so whatever the program's descendants
// do (leave its group, its session, lose their parent) they stay below the
// watcher rather than going to init. When its control pipe reaches end of
// file (the application finished the child, or is gone) it kills the
// program's group and every process below it, reaps them all and exits.
// When the program exits and nothing else runs below the watcher, it does so
// at once: the application's finish then only reaps it.
//
// A program of its own rather than a fork of the application: starting it
// costs one small exec instead of copying the page tables of a large
// multi-threaded process. It links nothing of the application and allocates
// nothing; every catchable signal stays blocked for its whole life.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/contained_watcher.hpp"

extern char** environ;

namespace {

namespace cw = platform::process::contained_watcher;

// How long the watcher keeps killing and reaping before it gives up on
// survivors (processes it may not signal) and exits anyway.
constexpr long kCleanupNanos = 5'000'000'000L;
// How long, after SIGKILL, the watcher waits for the program's own exit
// before it scans for other processes below it.
constexpr long kProgramGraceNanos = 200'000'000L;

long monotonic_nanos() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1'000'000'000L + ts.tv_nsec;
}

void nap_nanos(long nanos) noexcept {
  timespec ts{0, nanos};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void report(std::int32_t kind, std::int32_t a, std::int32_t b) noexcept {
  const cw::Report r{kind, a, b};
  while (::write(cw::kStatus, &r, sizeof r) < 0 && errno == EINTR) {
  }
}

void report_wait_status(int st) noexcept {
  if (WIFEXITED(st)) {
    report(cw::kReportExited, 0, WEXITSTATUS(st));
  } else {
    report(cw::kReportExited, 1, WIFSIGNALED(st) ? WTERMSIG(st) : 0);
  }
}

// Closes every descriptor from `first` up.
void close_from(int first) noexcept {
  if (::close_range(static_cast<unsigned>(first), ~0U, 0) == 0) return;
  // No close_range: the descriptors a process can hold in practice.
  for (int fd = first; fd < 65536; ++fd) ::close(fd);
}

// Writes "<prefix><pid><suffix>" into `path` (room for any pid and the
// longest suffix used here), with no allocation.
void proc_path(char (&path)[64], const char* prefix, long pid, const char* suffix) noexcept {
  std::size_t len = std::strlen(prefix);
  std::memcpy(path, prefix, len);
  char digits[16];
  std::size_t count = 0;
  for (long p = pid; p > 0; p /= 10) digits[count++] = static_cast<char>('0' + p % 10);
  while (count > 0) path[len++] = digits[--count];
  std::memcpy(path + len, suffix, std::strlen(suffix) + 1);
}

// Reads the decimal digits at `*at` (advancing it) as a process id; values
// past INT_MAX stop the reading and stay past it.
long read_pid(const char*& at, const char* end) noexcept {
  long pid = 0;
  for (; at < end && *at >= '0' && *at <= '9' && pid <= INT_MAX; ++at) pid = pid * 10 + (*at - '0');
  return pid;
}

// SIGKILL to every process whose parent is the watcher: what the program
// left behind, re-parented to the watcher as the subreaper. A child of ours
// cannot be reaped by anyone else, so its id cannot name another process
// between the look and the kill.
void kill_children_of_self() noexcept {
  const pid_t self = ::getpid();
  const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) char entries[4096];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, entries, sizeof entries);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(entries + off);
      off += entry->d_reclen;
      const char* name = entry->d_name;
      const long pid = read_pid(name, name + std::strlen(name));
      if (*name != '\0' || pid <= 1 || pid > INT_MAX) continue;
      char path[64];
      proc_path(path, "/proc/", pid, "/stat");
      const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char text[512];
      ssize_t got;
      do {
        got = ::read(fd, text, sizeof text);
      } while (got < 0 && errno == EINTR);
      ::close(fd);
      if (got > 0 && cw::stat_parent(text, static_cast<std::size_t>(got)) == self) {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
      }
    }
  }
  ::close(dir);
}

// Whether the program is the watcher's only child: once it has exited, its
// children have been re-parented to us, so nothing else runs below us. False
// when the system cannot tell.
bool program_is_only_child(pid_t program) noexcept {
  char path[64];
  proc_path(path, "/proc/self/task/", ::getpid(), "/children");
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[256];
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(fd, text + got, sizeof text - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (got == sizeof text) break;
  }
  ::close(fd);
  if (got == 0 || got == sizeof text) return false;
  // Space-separated ids: every one must be the program's.
  bool any = false;
  for (std::size_t at = 0; at < got;) {
    if (text[at] == ' ' || text[at] == '\n') {
      ++at;
      continue;
    }
    const char* digits = text + at;
    const long pid = read_pid(digits, text + got);
    at = static_cast<std::size_t>(digits - text);
    if (pid != program || (at < got && text[at] != ' ' && text[at] != '\n')) return false;
    any = true;
  }
  return any;
}

// Kills the program's group and everything below the watcher, reaps all of
// it, reports the program's status when not done yet, and exits.
[[noreturn]] void finish(pid_t program, int program_pidfd, bool own_group, bool reported) noexcept {
  // The program is not reaped yet: its id still names it, and its group.
  if (own_group) ::kill(-program, SIGKILL);
  ::kill(program, SIGKILL);
  const long start = monotonic_nanos();
  bool program_reaped = false;
  for (;;) {
    for (;;) {
      int st = 0;
      const pid_t done = ::waitpid(-1, &st, WNOHANG);
      if (done > 0) {
        if (done == program) {
          program_reaped = true;
          if (!reported) report_wait_status(st);
          reported = true;
        }
        continue;
      }
      if (done < 0 && errno == EINTR) continue;
      if (done < 0) ::_exit(0);  // ECHILD: nothing is left below us
      break;                     // some still run
    }
    const long elapsed = monotonic_nanos() - start;
    if (elapsed > kCleanupNanos) ::_exit(1);
    if (!program_reaped && program_pidfd >= 0 && elapsed < kProgramGraceNanos) {
      // The program is dying; most runs leave nothing else, so its exit
      // usually ends the cleanup without a look through /proc.
      pollfd p{program_pidfd, POLLIN, 0};
      (void)::poll(&p, 1, 20);
      continue;
    }
    kill_children_of_self();
    nap_nanos(1'000'000L);
  }
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  // Nothing but the descriptors of the protocol, whatever we were given.
  close_from(cw::kFdCount);

  if (argc < 4 || (std::strcmp(argv[1], cw::kOwnGroup) != 0 && std::strcmp(argv[1], cw::kSameGroup) != 0)) {
    report(cw::kReportStartFailed, cw::kStepArguments, EINVAL);
    ::_exit(2);
  }
  const bool own_group = std::strcmp(argv[1], cw::kOwnGroup) == 0;
  const char* path = argv[2];
  char** program_argv = argv + 3;

  // Orphans below us come to us, not to init. Should the system refuse,
  // the program's group is still ended with it, as for any bounded child.
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);

  // The program's start: default dispositions, an empty mask, its own group
  // when asked, its streams from our numbers 5 to 7 and nothing else open.
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (own_group) flags |= POSIX_SPAWN_SETPGROUP;
  int rc = posix_spawnattr_init(&attr);
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, flags);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0 && own_group) rc = posix_spawnattr_setpgroup(&attr, 0);
  if (rc == 0) rc = posix_spawn_file_actions_init(&actions);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, cw::kProgramIn, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, cw::kProgramOut, 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, cw::kProgramErr, 2);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t program = -1;
  // posix_spawn waits until the program has been executed, and says why it
  // could not be.
  if (rc == 0) rc = ::posix_spawn(&program, path, &actions, &attr, program_argv, environ);
  // The program's streams are the program's: were the watcher to keep the
  // output pipes open, they would never reach end of file.
  ::close(cw::kProgramIn);
  ::close(cw::kProgramOut);
  ::close(cw::kProgramErr);
  if (rc != 0) {
    report(cw::kReportStartFailed, cw::kStepExec, rc);
    ::_exit(0);
  }
  report(cw::kReportStarted, program, 0);

  const int program_pidfd = cw::pidfd_open(program);
  bool exited = false;
  for (;;) {
    if (!exited) {
      // Asked without reaping: the zombie keeps the program's id and group
      // id ours until the cleanup.
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(program), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == program) {
        exited = true;
        // Nothing left below us: there is nothing for the application's
        // finish to end, so the cleanup (reaping the program and reporting
        // its status) happens now rather than on a later round trip.
        if (program_is_only_child(program)) finish(program, program_pidfd, own_group, false);
        report(cw::kReportExited, info.si_code == CLD_EXITED ? 0 : 1, info.si_status);
      }
    }
    pollfd fds[2];
    nfds_t count = 0;
    fds[count++] = {cw::kControl, POLLIN, 0};
    if (!exited && program_pidfd >= 0) fds[count++] = {program_pidfd, POLLIN, 0};
    // Without a pidfd the program's exit is looked for every 10 ms.
    const int timeout = !exited && program_pidfd < 0 ? 10 : -1;
    const int ready = ::poll(fds, count, timeout);
    if (ready < 0 && errno != EINTR && errno != EAGAIN) break;
    if (ready > 0 && fds[0].revents != 0) break;  // the application finished, or is gone
  }
  finish(program, program_pidfd, own_group, exited);
}
