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
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>

#include "platform/contained_watcher.hpp"

namespace {

namespace cw = platform::process::contained_watcher;

// The system calls the watcher makes. Built without the C library
// (ZORVA_WATCHER_NO_LIBC, x86-64 only), they are made directly: the C
// library's own start-up (processor feature probes, its tables, a second
// relocation pass) costs more than everything the watcher does, and every
// contained child pays it before its program can start. Otherwise they are
// the C library's. Each answers as the C library does: -1 with err() set.
namespace sys {

#ifdef ZORVA_WATCHER_NO_LIBC
int last_error = 0;
int err() noexcept { return last_error; }

long call(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) noexcept {
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  long ret;
  __asm__ volatile("syscall" : "=a"(ret) : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8) : "rcx", "r11", "memory");
  return ret;
}
long checked(long ret) noexcept {
  if (ret < 0 && ret > -4096) {
    last_error = static_cast<int>(-ret);
    return -1;
  }
  return ret;
}
template <typename... Args>
long sc(long n, Args... args) noexcept {
  return checked(call(n, (long)(args)...));
}

ssize_t read(int fd, void* buf, std::size_t n) noexcept { return sc(SYS_read, fd, buf, n); }
ssize_t write(int fd, const void* buf, std::size_t n) noexcept { return sc(SYS_write, fd, buf, n); }
int open(const char* path, int flags) noexcept { return static_cast<int>(sc(SYS_openat, AT_FDCWD, path, flags, 0)); }
int close(int fd) noexcept { return static_cast<int>(sc(SYS_close, fd)); }
int close_range(unsigned first, unsigned last) noexcept {
  return static_cast<int>(sc(SYS_close_range, first, last, 0));
}
int poll(pollfd* fds, nfds_t n, int timeout) noexcept { return static_cast<int>(sc(SYS_poll, fds, n, timeout)); }
int kill(pid_t pid, int sig) noexcept { return static_cast<int>(sc(SYS_kill, pid, sig)); }
pid_t getpid() noexcept { return static_cast<pid_t>(sc(SYS_getpid)); }
pid_t waitpid(pid_t pid, int* st, int options) noexcept {
  return static_cast<pid_t>(sc(SYS_wait4, pid, st, options, 0));
}
int waitid(idtype_t type, id_t id, siginfo_t* info, int options) noexcept {
  return static_cast<int>(sc(SYS_waitid, type, id, info, options, 0));
}
int set_child_subreaper() noexcept { return static_cast<int>(sc(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)); }
long getdents64(int fd, void* buf, std::size_t n) noexcept { return sc(SYS_getdents64, fd, buf, n); }
int pidfd_open(pid_t pid) noexcept { return static_cast<int>(sc(SYS_pidfd_open, pid, 0)); }
ssize_t recvmsg(int fd, msghdr* msg, int flags) noexcept { return sc(SYS_recvmsg, fd, msg, flags); }
int dup2(int from, int to) noexcept { return static_cast<int>(sc(SYS_dup2, from, to)); }
int dup_at_least(int fd, int lowest) noexcept { return static_cast<int>(sc(SYS_fcntl, fd, F_DUPFD, lowest)); }
// The kernel's signal set is 64 bits.
int block_all_signals() noexcept {
  unsigned long all = ~0UL;
  return static_cast<int>(sc(SYS_rt_sigprocmask, SIG_SETMASK, &all, 0, sizeof all));
}
long monotonic_nanos() noexcept {
  timespec ts{};
  (void)call(SYS_clock_gettime, CLOCK_MONOTONIC, (long)&ts);
  return ts.tv_sec * 1'000'000'000L + ts.tv_nsec;
}
int nanosleep(timespec* ts) noexcept { return static_cast<int>(sc(SYS_nanosleep, ts, ts)); }
[[noreturn]] void exit(int code) noexcept {
  for (;;) (void)call(SYS_exit_group, code);
}
#else
int err() noexcept { return errno; }
ssize_t read(int fd, void* buf, std::size_t n) noexcept { return ::read(fd, buf, n); }
ssize_t write(int fd, const void* buf, std::size_t n) noexcept { return ::write(fd, buf, n); }
int open(const char* path, int flags) noexcept { return ::open(path, flags); }
int close(int fd) noexcept { return ::close(fd); }
int close_range(unsigned first, unsigned last) noexcept { return ::close_range(first, last, 0); }
int poll(pollfd* fds, nfds_t n, int timeout) noexcept { return ::poll(fds, n, timeout); }
int kill(pid_t pid, int sig) noexcept { return ::kill(pid, sig); }
pid_t getpid() noexcept { return ::getpid(); }
pid_t waitpid(pid_t pid, int* st, int options) noexcept { return ::waitpid(pid, st, options); }
int waitid(idtype_t type, id_t id, siginfo_t* info, int options) noexcept { return ::waitid(type, id, info, options); }
int set_child_subreaper() noexcept { return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }
long getdents64(int fd, void* buf, std::size_t n) noexcept { return ::syscall(SYS_getdents64, fd, buf, n); }
int pidfd_open(pid_t pid) noexcept { return cw::pidfd_open(pid); }
ssize_t recvmsg(int fd, msghdr* msg, int flags) noexcept { return ::recvmsg(fd, msg, flags); }
int dup2(int from, int to) noexcept { return ::dup2(from, to); }
int dup_at_least(int fd, int lowest) noexcept { return ::fcntl(fd, F_DUPFD, lowest); }
int block_all_signals() noexcept {
  sigset_t all;
  sigfillset(&all);
  return ::sigprocmask(SIG_SETMASK, &all, nullptr);
}
long monotonic_nanos() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1'000'000'000L + ts.tv_nsec;
}
int nanosleep(timespec* ts) noexcept { return ::nanosleep(ts, ts); }
[[noreturn]] void exit(int code) noexcept { ::_exit(code); }
#endif

}  // namespace sys

#ifdef ZORVA_WATCHER_NO_LIBC
}  // namespace
// What the compiler may call for copies and clearing of larger objects.
extern "C" void* memset(void* to, int value, std::size_t n) {
  void* const start = to;
  __asm__ volatile("rep stosb" : "+D"(to), "+c"(n) : "a"(value) : "memory");
  return start;
}
extern "C" void* memcpy(void* to, const void* from, std::size_t n) {
  void* const start = to;
  __asm__ volatile("rep movsb" : "+D"(to), "+S"(from), "+c"(n) : : "memory");
  return start;
}
namespace {
#endif

std::size_t text_length(const char* s) noexcept {
  std::size_t n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

bool text_equal(const char* a, const char* b) noexcept {
  for (; *a != '\0' && *a == *b; ++a, ++b) {
  }
  return *a == *b;
}

// How long the watcher keeps killing and reaping before it gives up on
// survivors (processes it may not signal) and exits anyway.
constexpr long kCleanupNanos = 5'000'000'000L;
// How long, after SIGKILL, the watcher waits for the program's own exit
// before it scans for other processes below it.
constexpr long kProgramGraceNanos = 200'000'000L;

void nap_nanos(long nanos) noexcept {
  timespec ts{0, nanos};
  while (sys::nanosleep(&ts) != 0 && sys::err() == EINTR) {
  }
}

void report(std::int32_t kind, std::int32_t a, std::int32_t b) noexcept {
  const cw::Report r{kind, a, b};
  while (sys::write(cw::kStatus, &r, sizeof r) < 0 && sys::err() == EINTR) {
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
  if (sys::close_range(static_cast<unsigned>(first), ~0U) == 0) return;
  // No close_range: the descriptors a process can hold in practice.
  for (int fd = first; fd < 65536; ++fd) sys::close(fd);
}

// Writes "<prefix><pid><suffix>" into `path` (room for any pid and the
// longest suffix used here), with no allocation.
void proc_path(char (&path)[64], const char* prefix, long pid, const char* suffix) noexcept {
  std::size_t len = 0;
  for (; prefix[len] != '\0'; ++len) path[len] = prefix[len];
  char digits[16];
  std::size_t count = 0;
  for (long p = pid; p > 0; p /= 10) digits[count++] = static_cast<char>('0' + p % 10);
  while (count > 0) path[len++] = digits[--count];
  for (std::size_t i = 0;; ++i) {
    path[len + i] = suffix[i];
    if (suffix[i] == '\0') break;
  }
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
  const pid_t self = sys::getpid();
  const int dir = sys::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) char entries[4096];
  for (;;) {
    const long n = sys::getdents64(dir, entries, sizeof entries);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(entries + off);
      off += entry->d_reclen;
      const char* name = entry->d_name;
      const long pid = read_pid(name, name + text_length(name));
      if (*name != '\0' || pid <= 1 || pid > INT_MAX) continue;
      char path[64];
      proc_path(path, "/proc/", pid, "/stat");
      const int fd = sys::open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char text[512];
      ssize_t got;
      do {
        got = sys::read(fd, text, sizeof text);
      } while (got < 0 && sys::err() == EINTR);
      sys::close(fd);
      if (got > 0 && cw::stat_parent(text, static_cast<std::size_t>(got)) == self) {
        sys::kill(static_cast<pid_t>(pid), SIGKILL);
      }
    }
  }
  sys::close(dir);
}

// Whether the program is the watcher's only child: once it has exited, its
// children have been re-parented to us, so nothing else runs below us. False
// when the system cannot tell.
bool program_is_only_child(pid_t program) noexcept {
  char path[64];
  proc_path(path, "/proc/self/task/", sys::getpid(), "/children");
  const int fd = sys::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[256];
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = sys::read(fd, text + got, sizeof text - got);
    if (n < 0 && sys::err() == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (got == sizeof text) break;
  }
  sys::close(fd);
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
  if (own_group) sys::kill(-program, SIGKILL);
  sys::kill(program, SIGKILL);
  const long start = sys::monotonic_nanos();
  bool program_reaped = false;
  for (;;) {
    for (;;) {
      int st = 0;
      const pid_t done = sys::waitpid(-1, &st, WNOHANG);
      if (done > 0) {
        if (done == program) {
          program_reaped = true;
          if (!reported) report_wait_status(st);
          reported = true;
        }
        continue;
      }
      if (done < 0 && sys::err() == EINTR) continue;
      if (done < 0) sys::exit(0);  // ECHILD: nothing is left below us
      break;                       // some still run
    }
    const long elapsed = sys::monotonic_nanos() - start;
    if (elapsed > kCleanupNanos) sys::exit(1);
    if (!program_reaped && program_pidfd >= 0 && elapsed < kProgramGraceNanos) {
      // The program is dying; most runs leave nothing else, so its exit
      // usually ends the cleanup without a look through /proc.
      pollfd p{program_pidfd, POLLIN, 0};
      (void)sys::poll(&p, 1, 20);
      continue;
    }
    kill_children_of_self();
    nap_nanos(1'000'000L);
  }
}

// Starts the program: in `folder` when one is given (else in ours), default
// dispositions, an empty mask, its own group when asked, its streams from
// our numbers 5 to 7 and nothing else open.
// Returns 0 once the program has been executed, else the errno of the step
// that failed (nothing is left running then).
#ifdef ZORVA_WATCHER_NO_LIBC
// A child that shares our memory and runs on a stack of its own while we
// are suspended (CLONE_VFORK): we resume once it has executed the program
// or exited, as with posix_spawn, and copy nothing.
struct StartRequest {
  const char* path;
  char* const* argv;
  char* const* envp;
  bool own_group;
  int folder;           // the working folder to enter, or -1
  volatile long error;  // written by the child, read once we resume
};
StartRequest* start_request = nullptr;
alignas(16) char start_stack[16384];

extern "C" long zorva_watcher_clone_run(unsigned long flags, void* stack_top, void (*fn)());
__asm__(
    ".text\n"
    ".globl zorva_watcher_clone_run\n"
    ".type zorva_watcher_clone_run,@function\n"
    "zorva_watcher_clone_run:\n"
    "  mov %rdx, %r9\n"  // the child's function survives the call in r9
    "  xor %edx, %edx\n"
    "  xor %r10d, %r10d\n"
    "  xor %r8d, %r8d\n"
    "  mov $56, %eax\n"  // clone(flags, stack, 0, 0, 0)
    "  syscall\n"
    "  test %rax, %rax\n"
    "  jnz 1f\n"
    "  xor %ebp, %ebp\n"  // the child, on its own stack
    "  call *%r9\n"
    "  mov $127, %edi\n"
    "  mov $60, %eax\n"  // exit(127), should the function return
    "  syscall\n"
    "  hlt\n"
    "1:\n"
    "  ret\n");

void start_child() {
  StartRequest& r = *start_request;
  // The kernel's sigaction: handler, flags, restorer, mask.
  struct {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
  } action{SIG_DFL, 0, nullptr, 0};
  for (int sig = 1; sig <= 64; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) (void)sys::call(SYS_rt_sigaction, sig, (long)&action, 0, 8);
  }
  long rc = 0;
  if (r.folder >= 0) rc = sys::call(SYS_fchdir, r.folder);
  if (r.own_group && rc >= 0) rc = sys::call(SYS_setpgid, 0, 0);
  for (int fd = 0; fd < 3 && rc >= 0; ++fd) rc = sys::call(SYS_dup2, cw::kProgramIn + fd, fd);
  if (rc >= 0) rc = sys::call(SYS_close_range, 3, ~0U, 0);
  if (rc >= 0) {
    const unsigned long none = 0;
    (void)sys::call(SYS_rt_sigprocmask, SIG_SETMASK, (long)&none, 0, sizeof none);
    rc = sys::call(SYS_execve, (long)r.path, (long)r.argv, (long)r.envp);
  }
  r.error = rc < 0 ? -rc : EINVAL;
  for (;;) (void)sys::call(SYS_exit, 127);
}

int start_program(pid_t& program, const char* path, char** argv, char** envp, bool own_group, int folder) noexcept {
  StartRequest request{path, argv, envp, own_group, folder, 0};
  start_request = &request;
  const long pid =
      zorva_watcher_clone_run(CLONE_VM | CLONE_VFORK | SIGCHLD, start_stack + sizeof start_stack, start_child);
  if (pid < 0) return static_cast<int>(-pid);
  if (request.error != 0) {
    // It did not execute the program and has exited: reaped here.
    int st = 0;
    while (sys::waitpid(static_cast<pid_t>(pid), &st, 0) < 0 && sys::err() == EINTR) {
    }
    return static_cast<int>(request.error);
  }
  program = static_cast<pid_t>(pid);
  return 0;
}
#else
int start_program(pid_t& program, const char* path, char** argv, char** envp, bool own_group, int folder) noexcept {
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
  if (rc == 0 && folder >= 0) rc = posix_spawn_file_actions_addfchdir_np(&actions, folder);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, cw::kProgramIn, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, cw::kProgramOut, 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, cw::kProgramErr, 2);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // posix_spawn waits until the program has been executed, and says why it
  // could not be.
  if (rc == 0) rc = ::posix_spawn(&program, path, &actions, &attr, argv, envp);
  return rc;
}
#endif

// Watches the program started from `path`, `argv` and `envp` (in `folder`
// when it is not -1) until it and everything below us have ended.
[[noreturn]] void watch(bool own_group, const char* path, char** argv, char** envp, int folder) noexcept {
  // Orphans below us come to us, not to init. Should the system refuse,
  // the program's group is still ended with it, as for any bounded child.
  (void)sys::set_child_subreaper();

  pid_t program = -1;
  const int rc = start_program(program, path, argv, envp, own_group, folder);
  // The program's streams are the program's: were the watcher to keep the
  // output pipes open, they would never reach end of file.
  sys::close(cw::kProgramIn);
  sys::close(cw::kProgramOut);
  sys::close(cw::kProgramErr);
  if (folder >= 0) sys::close(folder);
  if (rc != 0) {
    report(cw::kReportStartFailed, cw::kStepExec, rc);
    sys::exit(0);
  }
  report(cw::kReportStarted, program, 0);

  const int program_pidfd = sys::pidfd_open(program);
  bool exited = false;
  for (;;) {
    if (!exited) {
      // Asked without reaping: the zombie keeps the program's id and group
      // id ours until the cleanup.
      siginfo_t info{};
      if (sys::waitid(P_PID, static_cast<id_t>(program), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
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
    const int ready = sys::poll(fds, count, timeout);
    if (ready < 0 && sys::err() != EINTR && sys::err() != EAGAIN) break;
    if (ready > 0 && fds[0].revents != 0) break;  // the application finished, or is gone
  }
  finish(program, program_pidfd, own_group, exited);
}

// A spare's request and the pointers to its strings: untouched (and so not
// even backed by memory) until a request comes.
alignas(8) char spare_request[sizeof(cw::SpareRequest) + cw::kSpareRoom];
char* spare_strings[cw::kSpareStrings + 2];

// A spare watcher: waits for its one request, then watches as asked.
[[noreturn]] void spare_main() noexcept {
  close_from(cw::kSpareRequest + 1);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * cw::kSpareFdCount)];
  iovec iov{spare_request, sizeof spare_request};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t got;
  do {
    got = sys::recvmsg(cw::kSpareRequest, &msg, 0);
  } while (got < 0 && sys::err() == EINTR);
  if (got <= 0) sys::exit(0);  // no longer wanted: nothing was asked of us

  // The descriptors, first lifted clear of the numbers they go to. One
  // header carries them all.
  int fds[cw::kSpareFdCount];
  int count = 0;
  bool whole = (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0;
  if (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
    const std::size_t carried = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const unsigned char* data = CMSG_DATA(c);
    for (std::size_t i = 0; i < carried; ++i) {
      int fd;
      memcpy(&fd, data + i * sizeof(int), sizeof fd);
      const int lifted = sys::dup_at_least(fd, 2 * cw::kFdCount);
      sys::close(fd);
      if (lifted < 0 || count == cw::kSpareFdCount) {
        whole = false;
        if (lifted >= 0) sys::close(lifted);
        continue;
      }
      fds[count++] = lifted;
    }
  }
  if (!whole || count != cw::kSpareFdCount) sys::exit(2);  // the reports' pipe ends unwritten
  // The control pipe takes the socket's number: the request is read whole.
  bool placed = sys::dup2(fds[cw::kSpareControl], cw::kControl) >= 0;
  placed = placed && sys::dup2(fds[cw::kSpareStatus], cw::kStatus) >= 0;
  placed = placed && sys::dup2(cw::kNull0, cw::kProgramIn) >= 0;
  placed = placed && sys::dup2(fds[cw::kSpareOut], cw::kProgramOut) >= 0;
  placed = placed && sys::dup2(fds[cw::kSpareErr], cw::kProgramErr) >= 0;
  placed = placed && sys::dup2(fds[cw::kSpareFolderFd], cw::kSpareFolder) >= 0;
  close_from(cw::kSpareFolder + 1);
  if (!placed) {
    report(cw::kReportStartFailed, cw::kStepArguments, sys::err());
    sys::exit(2);
  }

  // The header, then the strings: the program file, argc arguments, envc
  // entries, each ended by a NUL, filling the message exactly.
  cw::SpareRequest header{};
  const std::size_t length = static_cast<std::size_t>(got);
  if (length >= sizeof header) memcpy(&header, spare_request, sizeof header);
  char* at = spare_request + sizeof header;
  char* const end = spare_request + length;
  auto next = [&]() -> char* {
    for (char* p = at; p < end; ++p) {
      if (*p == '\0') {
        char* const text = at;
        at = p + 1;
        return text;
      }
    }
    return nullptr;
  };
  bool valid = length >= sizeof header && header.magic == cw::kSpareMagic && header.bytes == length - sizeof header &&
               header.argc >= 1 && header.argc <= cw::kSpareStrings && header.envc <= cw::kSpareStrings - header.argc;
  const char* path = valid ? next() : nullptr;
  valid = valid && path != nullptr;
  std::size_t slot = 0;
  char** const program_argv = spare_strings;
  for (std::uint32_t i = 0; valid && i < header.argc; ++i) valid = (spare_strings[slot++] = next()) != nullptr;
  spare_strings[slot++] = nullptr;
  char** const program_envp = spare_strings + slot;
  for (std::uint32_t i = 0; valid && i < header.envc; ++i) valid = (spare_strings[slot++] = next()) != nullptr;
  spare_strings[slot] = nullptr;
  if (!valid || at != end) {
    report(cw::kReportStartFailed, cw::kStepArguments, EINVAL);
    sys::exit(2);
  }
  watch(header.own_group != 0, path, program_argv, program_envp, cw::kSpareFolder);
}

int watcher_main(int argc, char** argv, char** envp) {
  (void)sys::block_all_signals();
  if (argc == 2 && text_equal(argv[1], cw::kSpare)) spare_main();
  // Nothing but the descriptors of the protocol, whatever we were given.
  close_from(cw::kFdCount);

  if (argc < 4 || (!text_equal(argv[1], cw::kOwnGroup) && !text_equal(argv[1], cw::kSameGroup))) {
    report(cw::kReportStartFailed, cw::kStepArguments, EINVAL);
    sys::exit(2);
  }
  watch(text_equal(argv[1], cw::kOwnGroup), argv[2], argv + 3, envp, -1);
}

}  // namespace

#ifdef ZORVA_WATCHER_NO_LIBC
// The process starts here, with no C library to set anything up: argc,
// argv and the environment are on the stack the kernel made.
extern "C" [[noreturn]] void zorva_watcher_start(long* stack) {
  const int argc = static_cast<int>(stack[0]);
  char** argv = reinterpret_cast<char**>(stack + 1);
  sys::exit(watcher_main(argc, argv, argv + argc + 1));
}
__asm__(
    ".text\n"
    ".globl _start\n"
    ".type _start,@function\n"
    "_start:\n"
    "  xor %ebp, %ebp\n"
    "  mov %rsp, %rdi\n"
    "  and $-16, %rsp\n"
    "  call zorva_watcher_start\n"
    "  hlt\n");
#else
extern char** environ;
int main(int argc, char** argv) { return watcher_main(argc, argv, environ); }
#endif
