#include "zorva_child_start/child_start.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace zorva_child_start {
namespace {

__attribute__((no_sanitize_address, no_sanitize_undefined, noreturn)) void start_failed(Plan* plan, int err) noexcept {
  plan->error = err != 0 ? err : EINVAL;
  // The system call itself: the library's _exit may be wrapped by the
  // sanitizers, whose bookkeeping this child must not touch.
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

// Puts `source` at `target` for the program to inherit (a descriptor already
// in place only loses its close-on-exec flag).
__attribute__((no_sanitize_address, no_sanitize_undefined)) bool place(int source, int target) noexcept {
  if (source != target) return ::dup2(source, target) >= 0;
  return ::fcntl(target, F_SETFD, 0) == 0;
}

__attribute__((no_sanitize_address, no_sanitize_undefined)) int start_in_child(void* arg) noexcept {
  auto* plan = static_cast<Plan*>(arg);
  // Every signal is still blocked (see start): the dispositions go back to
  // their defaults first, so that nothing of ours (an ignored SIGPIPE)
  // reaches the program, then the mask is emptied right before the exec.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction action;
    action.sa_handler = SIG_DFL;
    action.sa_flags = 0;
    sigemptyset(&action.sa_mask);
    (void)::sigaction(sig, &action, nullptr);
  }
  if (plan->own_group && ::setpgid(0, 0) != 0) start_failed(plan, errno);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) start_failed(plan, errno);
  // The parent ended before the request took hold: nobody is left to kill
  // the child.
  if (::getppid() != plan->parent) start_failed(plan, ESRCH);
  for (int target = 0; target < 3; ++target) {
    const int source = plan->stdio[target];
    if (source == kStdioKeep) continue;
    if (source >= 0) {
      if (!place(source, target)) start_failed(plan, errno);
      continue;
    }
    const int null = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/dev/null", plan->stdio_flags[target]));
    if (null < 0) start_failed(plan, errno);
    if (null != target) {
      if (::dup2(null, target) < 0) start_failed(plan, errno);
      ::close(null);
    }
  }
  if (plan->cwd != nullptr && ::chdir(plan->cwd) != 0) start_failed(plan, errno);
    // Whatever else is open here (ours without close-on-exec, or anybody's)
    // never reaches the program.
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0)
#endif
  {
    for (int fd = 3; fd < 65536; ++fd) ::close(fd);
  }
  const std::uint64_t none = 0;
  (void)::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  ::execve(plan->path, plan->argv, plan->envp);
  start_failed(plan, errno);
}

}  // namespace

int start(Plan& plan, pid_t& pid) {
  constexpr std::size_t kStackBytes = 256 * 1024;
  void* stack = ::mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return errno;
  // No handler of ours may run in the child while it shares our memory.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  plan.parent = ::getpid();
  plan.error = 0;
  const pid_t child =
      ::clone(start_in_child, static_cast<char*>(stack) + kStackBytes, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kStackBytes);
  if (child < 0) return clone_error;
  if (const int err = plan.error; err != 0) {
    int st = 0;
    while (::waitpid(child, &st, 0) < 0 && errno == EINTR) {
    }
    return err;
  }
  pid = child;
  return 0;
}

ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size) noexcept {
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n;
  do {
    n = ::write(fd, data, size);
  } while (n < 0 && errno == EINTR);
  const int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    const timespec zero{};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = saved;
  return n;
}

}  // namespace zorva_child_start
