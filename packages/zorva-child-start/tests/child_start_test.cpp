// The start of a child that ends with its parent, on real children: what the
// program inherits (descriptors, signals, group, folder), how a failed step
// reaches the caller, and the end of the child with the starting thread; and
// the write to a child's pipe whose reader may be gone.

#include "zorva_child_start/child_start.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace {

using zorva_child_start::kStdioKeep;
using zorva_child_start::kStdioNull;
using zorva_child_start::Plan;

struct Args {
  std::vector<std::string> texts;
  std::vector<char*> pointers;

  explicit Args(std::vector<std::string> given) : texts(std::move(given)) {
    for (auto& t : texts) pointers.push_back(t.data());
    pointers.push_back(nullptr);
  }
  char* const* get() { return pointers.data(); }
};

char* kNoEnv[] = {nullptr};

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return out;
    }
  }
}

int wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// What a finished child wrote on its standard output and how it ended.
struct Ran {
  int start_error = 0;
  pid_t pid = -1;
  std::string out;
  int status = 0;
};

// Starts `argv` (argv[0] is the path) with stdout to a pipe read to its end.
Ran run(std::vector<std::string> argv, const char* cwd = nullptr) {
  Args args(std::move(argv));
  int out[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  Plan plan;
  plan.path = args.texts[0].c_str();
  plan.argv = args.get();
  plan.envp = kNoEnv;
  plan.cwd = cwd;
  plan.stdio[1] = out[1];
  plan.stdio[2] = kStdioKeep;
  Ran ran;
  ran.start_error = zorva_child_start::start(plan, ran.pid);
  ::close(out[1]);
  if (ran.start_error == 0) {
    ran.out = read_all(out[0]);
    ran.status = wait_status(ran.pid);
  }
  ::close(out[0]);
  return ran;
}

// The hexadecimal mask of one "Sig...:" line of /proc/<pid>/status.
std::string status_line(const std::string& status, const std::string& name) {
  const auto at = status.find(name + ":\t");
  if (at == std::string::npos) return "missing";
  const auto from = at + name.size() + 2;
  return status.substr(from, status.find('\n', from) - from);
}

TEST(ChildStart, AFailedStepReportsItsErrnoAndLeavesNoChild) {
  struct Case {
    const char* what;
    const char* path;
    const char* cwd;
    int error;
  };
  const Case cases[] = {
      {"missing program", "/nonexistent/program", nullptr, ENOENT},
      {"not executable", "/etc/passwd", nullptr, EACCES},
      {"missing folder", "/bin/true", "/nonexistent/folder", ENOENT},
      {"folder is a file", "/bin/true", "/etc/passwd", ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Ran ran = run({c.path}, c.cwd);
    EXPECT_EQ(ran.start_error, c.error);
    // The failed child was reaped before start() returned.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
}

TEST(ChildStart, OnlyTheStandardDescriptorsReachTheProgram) {
  // Ours without close-on-exec, above 2: the program must not see it.
  int leak[2];
  ASSERT_EQ(::pipe(leak), 0);
  const std::string probe = "for fd in " + std::to_string(leak[0]) + " " + std::to_string(leak[1]) +
                            "; do [ -e /proc/self/fd/$fd ] && echo open $fd; done; "
                            "read line || echo stdin-empty; echo err >&2 || echo no-stderr";
  Args args({"/bin/sh", "-c", probe});
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  Plan plan;
  plan.path = "/bin/sh";
  plan.argv = args.get();
  plan.envp = kNoEnv;
  plan.stdio[0] = kStdioNull;
  plan.stdio[1] = out[1];
  plan.stdio[2] = out[1];
  pid_t pid = -1;
  ASSERT_EQ(zorva_child_start::start(plan, pid), 0);
  ::close(out[1]);
  ::close(leak[0]);
  ::close(leak[1]);
  EXPECT_EQ(read_all(out[0]), "stdin-empty\nerr\n");
  ::close(out[0]);
  EXPECT_EQ(wait_status(pid), 0);
}

TEST(ChildStart, TheProgramStartsWithDefaultSignalsInTheAskedFolder) {
  // Ours: SIGPIPE ignored and SIGUSR1 blocked on this thread.
  struct sigaction ignore {
  }, old_pipe{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask), 0);

  const Ran ran = run({"/bin/sh", "-c", "pwd; exec cat /proc/self/status"}, "/tmp");
  ASSERT_EQ(ran.start_error, 0);
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(status_line(ran.out, "SigBlk"), "0000000000000000");
  EXPECT_EQ(status_line(ran.out, "SigIgn"), "0000000000000000");
  EXPECT_TRUE(ran.out.starts_with("/tmp\n")) << ran.out;

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
}

TEST(ChildStart, AnOwnGroupIsLedByTheChild) {
  for (const bool own_group : {false, true}) {
    SCOPED_TRACE(own_group ? "own group" : "our group");
    // The child stops itself; its group is read while it waits.
    Args args({"/bin/sh", "-c", "kill -STOP $$"});
    Plan plan;
    plan.path = "/bin/sh";
    plan.argv = args.get();
    plan.envp = kNoEnv;
    plan.own_group = own_group;
    pid_t pid = -1;
    ASSERT_EQ(zorva_child_start::start(plan, pid), 0);
    int status = 0;
    while (::waitpid(pid, &status, WUNTRACED) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFSTOPPED(status));
    EXPECT_EQ(::getpgid(pid), own_group ? pid : ::getpgrp());
    ::kill(pid, SIGKILL);
    wait_status(pid);
  }
}

TEST(ChildStart, TheChildEndsWithTheThreadThatStartedIt) {
  Args args({"/bin/sleep", "100000"});
  Plan plan;
  plan.path = "/bin/sleep";
  plan.argv = args.get();
  plan.envp = kNoEnv;
  pid_t pid = -1;
  int error = -1;
  std::thread starter([&] { error = zorva_child_start::start(plan, pid); });
  starter.join();
  ASSERT_EQ(error, 0);
  // The thread has ended: the child gets SIGKILL.
  const int status = wait_status(pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

std::atomic<int> g_pipe_signals{0};
void count_pipe_signal(int) { g_pipe_signals.fetch_add(1); }

bool pipe_signal_pending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

bool pipe_signal_blocked() {
  sigset_t mask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, SIGPIPE) == 1;
}

TEST(ChildStart, AWriteToAPipeReportsAGoneReaderWithoutASignal) {
  // SIGPIPE counted rather than ending the test: one that reaches this
  // process, now or once the write has let go of it, shows in the count.
  struct sigaction counting {
  }, old_pipe{};
  counting.sa_handler = count_pipe_signal;
  ASSERT_EQ(::sigaction(SIGPIPE, &counting, &old_pipe), 0);

  struct Case {
    const char* name;
    bool reader_open;
    // SIGPIPE blocked by the caller and already pending before the write.
    bool pending_before;
    ssize_t written;  // -1: EPIPE
  };
  const std::string text = "hello";
  const Case cases[] = {
      {"reader open", true, false, static_cast<ssize_t>(text.size())},
      {"reader gone", false, false, -1},
      {"reader gone, a signal of the caller pending", false, true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_pipe_signals = 0;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    if (!c.reader_open) ::close(fds[0]);
    sigset_t pipe_set, old_mask;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &old_mask), 0);
    if (c.pending_before) {
      ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr), 0);
      ASSERT_EQ(::pthread_kill(::pthread_self(), SIGPIPE), 0);
      ASSERT_TRUE(pipe_signal_pending());
    }

    errno = 0;
    const ssize_t n = zorva_child_start::write_no_sigpipe(fds[1], text.data(), text.size());
    const int error = errno;

    EXPECT_EQ(n, c.written);
    if (c.written < 0) {
      EXPECT_EQ(error, EPIPE);
    }
    // The caller's mask is back as it was, and its own signal still waits.
    EXPECT_EQ(pipe_signal_blocked(), c.pending_before);
    EXPECT_EQ(pipe_signal_pending(), c.pending_before);
    EXPECT_EQ(g_pipe_signals.load(), 0);
    if (c.reader_open) {
      char buf[16] = {};
      EXPECT_EQ(::read(fds[0], buf, sizeof buf), n);
      EXPECT_EQ(std::string(buf, text.size()), text);
      ::close(fds[0]);
    }
    ::close(fds[1]);
    if (c.pending_before) {
      const timespec zero{};
      EXPECT_EQ(::sigtimedwait(&pipe_set, nullptr, &zero), SIGPIPE);
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  }
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
}

}  // namespace
