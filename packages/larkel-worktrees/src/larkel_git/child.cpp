#include "child.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "zorva_child_start/child_start.hpp"

namespace larkel_git::child {
namespace {

void close_fd(int& fd) noexcept {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

bool set_nonblocking(int fd) noexcept {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

process::ExitStatus decode_status(int status) {
  process::ExitStatus s;
  if (WIFEXITED(status)) {
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
  }
  return s;
}

// The PATH of the child's environment; the system default when it has none.
std::string child_search_path(const std::vector<std::string>& env) {
  for (const auto& entry : env) {
    if (std::string_view(entry).starts_with("PATH=")) return entry.substr(5);
  }
  const std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
  std::string def(n, '\0');
  if (n > 0) ::confstr(_CS_PATH, def.data(), n);
  if (!def.empty() && def.back() == '\0') def.pop_back();
  return def.empty() ? std::string("/bin:/usr/bin") : def;
}

// The program as an absolute path found on `search_path`; errno-style error
// when there is none (EACCES when only unusable candidates were found).
larkel_git::Expected<std::string, int> find_program(const std::string& name, const std::string& search_path,
                                                    const std::filesystem::path& cwd) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::absolute(cwd, ec);
  if (ec) return larkel_git::unexpected(ENOENT);
  int failure = ENOENT;
  std::string_view rest = search_path;
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // An empty entry is the working folder, as for a shell.
    std::filesystem::path candidate =
        dir.empty()
            ? base / name
            : (std::filesystem::path(dir).is_absolute() ? std::filesystem::path(dir) / name : base / dir / name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
      failure = EACCES;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return larkel_git::unexpected(failure);
}

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// Children end with us: each is started with a parent-death signal
// (zorva_child_start), in a group of its own so that a time-out ends
// whatever git started too. The signal is tied to the thread that started
// the child, not to the process, so the start happens on a thread of the
// Starters below, which never ends before the process does.
using StartPlan = zorva_child_start::Plan;

int start_child_here(StartPlan& plan, pid_t& pid) { return zorva_child_start::start(plan, pid); }

// The threads every child is started from. A caller's thread may end while
// its run goes on (a pool thread retiring after its idle time), and the
// parent-death signal would then end the child with it; these threads never
// end, so a child dies with the process (a crash included) and not before.
//
// The caller hands its plan over and waits for the start (clone and exec),
// which it would have waited for anyway; the hand-off costs microseconds, a
// start far more. A start that hangs (a working folder or a program on a
// hung mount) holds only the thread that took it: a plan that finds no free
// thread gets a new one, so the threads number at most the starts that were
// ever under way at once.
class Starters {
 public:
  // The process's own; never destroyed, as its threads use it to the end.
  static Starters& instance() {
    static Starters* const starters = new Starters;
    return *starters;
  }

  int start(StartPlan& plan, pid_t& pid) {
    // A forked copy of the process has none of our threads: it starts its
    // children from the calling thread, as a single-threaded program can.
    if (::getpid() != owner_) return start_child_here(plan, pid);
    Request request;
    request.plan = &plan;
    std::unique_lock lock(mutex_);
    queue_.push_back(&request);
    if (queue_.size() > idle_ && !add_thread()) {
      queue_.pop_back();
      return EAGAIN;
    }
    work_.notify_one();
    request.done.wait(lock, [&] { return request.finished; });
    pid = request.pid;
    return request.result;
  }

 private:
  struct Request {
    StartPlan* plan = nullptr;
    pid_t pid = -1;
    int result = 0;
    bool finished = false;
    std::condition_variable done;
  };

  Starters() : owner_(::getpid()) {}

  // Under mutex_. The thread counts as idle until it takes a plan.
  bool add_thread() noexcept {
    // It starts with every signal blocked and keeps them so: no handler of
    // the application ever runs on it, and its children start with a mask
    // they reset themselves.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    bool added = false;
    try {
      std::thread thread([this] { serve(); });
      ::pthread_setname_np(thread.native_handle(), "larkel-spawn");
      thread.detach();
      ++idle_;
      added = true;
    } catch (...) {
      // No thread could be started: the caller's start fails.
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return added;
  }

  [[noreturn]] void serve() {
    std::unique_lock lock(mutex_);
    while (true) {
      work_.wait(lock, [&] { return !queue_.empty(); });
      Request* request = queue_.front();
      queue_.pop_front();
      --idle_;
      lock.unlock();
      request->result = start_child_here(*request->plan, request->pid);
      lock.lock();
      ++idle_;
      request->finished = true;
      // Under the lock: the caller cannot wake, return and destroy the
      // request before this call is done with it.
      request->done.notify_one();
    }
  }

  const pid_t owner_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::deque<Request*> queue_;
  std::size_t idle_ = 0;  // threads not holding a plan
};

int start_child(StartPlan& plan, pid_t& pid) { return Starters::instance().start(plan, pid); }

void reap_blocking(pid_t pid) noexcept {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = std::exchange(other.reaped_, true);
    pidfd_ = std::exchange(other.pidfd_, -1);
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    stderr_fd_ = std::exchange(other.stderr_fd_, -1);
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() noexcept {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
  close_fd(pidfd_);
  if (pid_ > 1 && !reaped_) {
    kill_group();
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
      // SIGKILL is on its way; reap it off this thread so an abandoned run
      // never blocks its executor and never leaves a zombie.
      try {
        std::thread([pid = pid_] { reap_blocking(pid); }).detach();
      } catch (...) {
        reap_blocking(pid_);
      }
    }
    reaped_ = true;
  }
  pid_ = -1;
}

void Child::kill_group() noexcept {
  if (pid_ <= 1 || reaped_) return;
  // The child leads its own group (pgid == pid) from the moment it starts.
  if (::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
}

larkel_git::Expected<std::optional<process::ExitStatus>, error::IoError> Child::try_reap() {
  if (reaped_) return larkel_git::unexpected(error::IoError::from_errno(ECHILD));
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return larkel_git::unexpected(error::IoError::from_errno(errno));
  if (r == 0) return std::optional<process::ExitStatus>{};
  reaped_ = true;
  return std::optional<process::ExitStatus>{decode_status(status)};
}

larkel_git::Expected<Child, error::IoError> spawn(const SpawnSpec& spec) {
  auto fail = [](int e) { return larkel_git::unexpected(error::IoError::from_errno(e)); };
  for (const auto& a : spec.argv) {
    if (has_nul(a)) {
      return larkel_git::unexpected(error::IoError{error::IoErrorKind::InvalidInput, "argument holds a NUL byte"});
    }
  }
  for (const auto& e : spec.env) {
    if (has_nul(e)) {
      return larkel_git::unexpected(
          error::IoError{error::IoErrorKind::InvalidInput, "environment entry holds a NUL byte"});
    }
  }
  if (has_nul(spec.cwd.native())) {
    return larkel_git::unexpected(error::IoError{error::IoErrorKind::InvalidInput, "working folder holds a NUL byte"});
  }

  auto program = find_program(spec.program_name, child_search_path(spec.env), spec.cwd);
  if (!program) return fail(program.error());

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in, out, err}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  if ((spec.stdin_pipe && ::pipe2(in, O_CLOEXEC) != 0) || ::pipe2(out, O_CLOEXEC) != 0 ||
      ::pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    close_all();
    return fail(e);
  }

  std::vector<char*> argv;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  StartPlan plan;
  plan.path = program->c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.cwd = spec.cwd.c_str();
  plan.own_group = true;
  plan.stdio[0] = spec.stdin_pipe ? in[0] : zorva_child_start::kStdioNull;
  plan.stdio[1] = out[1];
  plan.stdio[2] = err[1];
  pid_t pid = -1;
  const int rc = start_child(plan, pid);
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  if (rc != 0) {
    close_all();
    return fail(rc);
  }

  Child child;
  child.pid_ = pid;
  child.reaped_ = false;
  child.stdin_fd_ = in[1];
  child.stdout_fd_ = out[0];
  child.stderr_fd_ = err[0];
  for (int fd : {child.stdin_fd_, child.stdout_fd_, child.stderr_fd_}) {
    if (fd >= 0 && !set_nonblocking(fd)) return fail(errno);  // child killed by the handle
  }
  const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
  if (pidfd < 0) return fail(errno);
  child.pidfd_ = static_cast<int>(pidfd);
  return child;
}

}  // namespace larkel_git::child
