// Starting children: checking a command, finding its program, the start
// itself (posix_spawn, or a clone for children that end with their parent),
// and run() and spawn() on top of it.

#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <ctime>
#include <thread>
#include <utility>

#include "platform/contained_watcher.hpp"
#include "platform/fd.hpp"
#include "platform/process/internal.hpp"
#include "zorva_child_start/child_start.hpp"

extern char** environ;

namespace platform::process {
namespace detail {

void close_fd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::string errno_text(int err) { return std::strerror(err); }

Deadline deadline_after(Timeout timeout) {
  const auto now = Clock::now();
  if (timeout <= Timeout::zero()) return now;
  // Saturate instead of overflowing for "forever"-sized time-outs.
  if (timeout >= std::chrono::duration_cast<Timeout>(Deadline::max() - now)) return Deadline::max();
  return now + timeout;
}

// Milliseconds left for poll(), rounded up so that we never spin with 0
// while time remains; capped at INT_MAX.
int poll_timeout(Deadline deadline) {
  if (deadline == Deadline::max()) return -1;
  const auto now = Clock::now();
  if (now >= deadline) return 0;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<int>(std::min<long long>(left, INT_MAX));
}

// Moves `fd` to a number >= 3 so that it can never collide with the
// standard descriptors we set up in the child.
bool lift_fd(Fd& fd) {
  if (fd.get() >= 3) return true;
  const int lifted = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (lifted < 0) return false;
  fd = Fd(lifted);
  return true;
}

base::Expected<Pipe, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::unexpected(errno);
  Pipe p{Fd(fds[0]), Fd(fds[1])};
  if (!lift_fd(p.read) || !lift_fd(p.write)) return base::unexpected(errno);
  return p;
}

bool set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

ssize_t read_retry(int fd, char* buf, std::size_t len) {
  ssize_t n;
  do {
    n = ::read(fd, buf, len);
  } while (n < 0 && errno == EINTR);
  return n;
}

ExitStatus status_from_wait(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.exit_code = WEXITSTATUS(st);
  } else {
    s.kind = ExitStatus::Kind::signaled;
    s.signal_number = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
  }
  return s;
}

// Whether the child has ended, without reaping it: a zombie keeps holding
// its pid and process group id, so signalling them stays safe.
bool has_exited(pid_t pid) {
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  // ECHILD means it is no longer ours to wait for: treat it as ended.
  return rc < 0 ? errno == ECHILD : info.si_pid == pid;
}

// Waits until the child has ended (not reaping it) or the deadline passes.
bool wait_exited(pid_t pid, int pidfd, Deadline deadline) {
  for (;;) {
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      const int rc = ::poll(&p, 1, poll_timeout(deadline));
      if (rc > 0) return true;
      if (rc == 0) return false;
      if (errno != EINTR) return has_exited(pid);
      continue;
    }
    if (has_exited(pid)) return true;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(kExitPollInterval, deadline - now));
  }
}

// Blocking reap; the caller knows the process has ended or was SIGKILLed.
ExitStatus reap(pid_t pid) {
  int st = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid, &st, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc != pid) return ExitStatus{ExitStatus::Kind::signaled, 0, 0};  // reaped elsewhere
  return status_from_wait(st);
}

// The signal to a child of ours: its group when it leads one (the process
// when that fails), the process otherwise.
void signal_child(pid_t pid, bool group, int sig) {
  if (group && ::kill(-pid, sig) == 0) return;
  ::kill(pid, sig);
}

// SIGTERM, up to `budget` for the child to end, SIGKILL. The child is left
// unreaped for the caller. When it leads a group, members that outlived it
// get SIGKILL too: its unreaped zombie still holds the group id, so the
// group signal cannot reach anybody else.
void stop_child(pid_t pid, int pidfd, bool group, std::chrono::milliseconds budget) {
  bool exited = has_exited(pid);
  if (!exited) {
    signal_child(pid, group, SIGTERM);
    exited = wait_exited(pid, pidfd, deadline_after(budget));
  }
  if (!exited || group) signal_child(pid, group, SIGKILL);
}

SpawnError spawn_error(SpawnError::Kind kind, int err, std::string message) {
  return SpawnError{kind, err, std::move(message)};
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::string in_quotes(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  out.append(s);
  out.push_back('"');
  return out;
}

// Checks one candidate path: 0 when it is an executable regular file, else
// the errno that explains why not.
int check_executable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EACCES;
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return errno;
  return 0;
}

// `p` as the child will see it: relative paths are taken from its working
// folder (`folder`, already absolute) when it has one, else from ours.
std::filesystem::path against(const std::filesystem::path& p, const std::filesystem::path& folder) {
  if (p.is_absolute() || folder.empty()) return p;
  return folder / p;
}

// The file to execute. `folder` is the child's working folder made absolute
// (empty: ours), and the path returned is the one checked here and handed
// unchanged to the spawn: a path still relative to our folder would be
// looked up again after the child's chdir and could name another file.
//
// Relative PATH entries (and empty ones, meaning ".") are taken from the
// child's working folder, which is where the child itself would look for
// them after its chdir; being absolute, the result names the same file at
// the check and at the exec.
base::Expected<std::string, SpawnError> resolve_program(const Command& cmd, const std::filesystem::path& folder) {
  const std::string& prog = cmd.program;
  if (prog.find('/') != std::string::npos) {
    const std::string path = against(prog, folder).string();
    const int err = check_executable(path);
    if (err == 0) return path;
    if (err == ENOENT || err == ENOTDIR)
      return base::unexpected(spawn_error(SpawnError::Kind::program_not_found, err,
                                          "cannot start " + in_quotes(prog) + ": " + errno_text(err)));
    return base::unexpected(
        spawn_error(SpawnError::Kind::not_executable, err,
                    "cannot start " + in_quotes(prog) + ": not executable (" + errno_text(err) + ")"));
  }
  const auto path_var = cmd.environment.find("PATH");
  if (path_var == cmd.environment.end())
    return base::unexpected(
        spawn_error(SpawnError::Kind::program_not_found, ENOENT,
                    "cannot start " + in_quotes(prog) + ": PATH is not set in the command's environment"));
  int denied = 0;
  std::string_view rest = path_var->second;
  for (;;) {
    const auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (dir.empty()) dir = ".";
    const std::string candidate = against(std::filesystem::path(std::string(dir)) / prog, folder).string();
    const int err = check_executable(candidate);
    if (err == 0) return candidate;
    if (err != ENOENT && err != ENOTDIR && denied == 0) denied = err;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (denied != 0)
    return base::unexpected(spawn_error(SpawnError::Kind::not_executable, denied,
                                        "cannot start " + in_quotes(prog) + ": found on PATH " +
                                            in_quotes(path_var->second) + " but not executable (" + errno_text(denied) +
                                            ")"));
  return base::unexpected(
      spawn_error(SpawnError::Kind::program_not_found, ENOENT,
                  "cannot start " + in_quotes(prog) + ": not found on PATH " + in_quotes(path_var->second)));
}

// The child's working folder, made absolute once (against our folder now) so
// that the program lookup and the chdir in the child use the very same
// folder; empty when the child keeps ours. Checked to be a searchable folder.
base::Expected<std::filesystem::path, SpawnError> working_folder(const Command& cmd) {
  if (cmd.working_directory.empty()) return std::filesystem::path();
  const std::string given = cmd.working_directory.string();
  if (has_nul(given))
    return base::unexpected(
        spawn_error(SpawnError::Kind::invalid_command, EINVAL, "working folder contains a NUL byte"));
  auto failed = [&](int err) {
    return base::unexpected(spawn_error(SpawnError::Kind::bad_working_directory, err,
                                        "cannot use working folder " + in_quotes(given) + ": " + errno_text(err)));
  };
  // Only made absolute, never normalised: "a/../b" must go through "a" the
  // way the kernel would, symbolic links included.
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::absolute(cmd.working_directory, ec);
  if (ec) return failed(ec.value() != 0 ? ec.value() : ENOENT);
  const std::string dir = folder.string();
  struct stat st {};
  int err = 0;
  if (::stat(dir.c_str(), &st) != 0)
    err = errno;
  else if (!S_ISDIR(st.st_mode))
    err = ENOTDIR;
  else if (::faccessat(AT_FDCWD, dir.c_str(), X_OK, AT_EACCESS) != 0)
    err = errno;
  if (err != 0) return failed(err);
  return folder;
}

base::Expected<void, SpawnError> check_strings(const Command& cmd) {
  auto invalid = [](std::string msg) {
    return base::unexpected(spawn_error(SpawnError::Kind::invalid_command, EINVAL, std::move(msg)));
  };
  if (cmd.program.empty()) return invalid("no program given");
  if (has_nul(cmd.program)) return invalid("program name contains a NUL byte");
  for (const auto& a : cmd.args)
    if (has_nul(a)) return invalid("argument of " + in_quotes(cmd.program) + " contains a NUL byte");
  for (const auto& [name, value] : cmd.environment) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name))
      return invalid("invalid environment variable name " + in_quotes(name));
    if (has_nul(value)) return invalid("environment variable " + name + " contains a NUL byte");
  }
  return {};
}

// Children that end with the thread that started them (Command::end_with_parent)
// are started by zorva_child_start: posix_spawn cannot ask for a
// parent-death signal.
using zorva_child_start::kStdioKeep;
using zorva_child_start::kStdioNull;

// The failure of a system call made to start `cmd`.
base::Unexpected<SpawnError> start_failure(const Command& cmd, const char* what, int err) {
  return base::unexpected(
      spawn_error(SpawnError::Kind::system, err,
                  "cannot start " + in_quotes(cmd.program) + ": " + what + " failed: " + errno_text(err)));
}

// The argument and environment vectors of a program's start, pointing into
// `cmd` and into the "NAME=value" texts kept here; neither copied nor moved.
struct SpawnVectors {
  std::vector<char*> argv;
  std::vector<std::string> env_strings;
  std::vector<char*> envp;

  explicit SpawnVectors(const Command& cmd) {
    argv.reserve(cmd.args.size() + 2);
    argv.push_back(const_cast<char*>(cmd.program.c_str()));
    for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    env_strings.reserve(cmd.environment.size());
    for (const auto& [name, value] : cmd.environment) env_strings.push_back(name + "=" + value);
    envp.reserve(env_strings.size() + 1);
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  SpawnVectors(const SpawnVectors&) = delete;
  SpawnVectors& operator=(const SpawnVectors&) = delete;
};

// The call of a program's start that failed, and its error number.
struct SpawnSetupFailure {
  const char* call;
  int error;
};

// Readies `setup` for a program's start: default dispositions and an empty
// mask (an ignored SIGPIPE or a blocked signal of ours must not leak into the
// child), and its own process group when asked. The file actions are left
// empty for the caller.
std::optional<SpawnSetupFailure> prepare_spawn_setup(SpawnSetup& setup, bool new_process_group) {
  if (int rc = posix_spawnattr_init(&setup.attr); rc != 0) return SpawnSetupFailure{"posix_spawnattr_init", rc};
  setup.attr_ok = true;
  if (int rc = posix_spawn_file_actions_init(&setup.actions); rc != 0) {
    return SpawnSetupFailure{"posix_spawn_file_actions_init", rc};
  }
  setup.actions_ok = true;
  sigset_t all, none;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (new_process_group) flags |= POSIX_SPAWN_SETPGROUP;
  int rc = posix_spawnattr_setflags(&setup.attr, flags);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &none);
  if (rc == 0 && new_process_group) rc = posix_spawnattr_setpgroup(&setup.attr, 0);
  if (rc != 0) return SpawnSetupFailure{"posix_spawnattr", rc};
  return std::nullopt;
}

// A child just started, with our ends of its pipes.
struct Started {
  pid_t pid = -1;
  Fd pidfd;
  Fd in;   // write end of its stdin (Input::pipe / Input::bytes in run())
  Fd out;  // read end of its stdout
  Fd err;  // read end of its stderr
};

// `prefill_stdin`: Input::bytes is written into the pipe before the child
// starts and our end closed (the handle cannot feed it later); otherwise a
// bytes input stays a pipe that the caller feeds.
base::Expected<Started, SpawnError> start(const Command& cmd, bool prefill_stdin) {
  if (auto ok = check_strings(cmd); !ok) return base::unexpected(std::move(ok).error());
  auto folder = working_folder(cmd);
  if (!folder) return base::unexpected(std::move(folder).error());
  auto path = resolve_program(cmd, *folder);
  if (!path) return base::unexpected(std::move(path).error());

  auto sys_error = [&](const char* what, int err) { return start_failure(cmd, what, err); };

  Started s;
  Fd child_in, child_out, child_err;  // the child's ends, closed after the spawn
  if (cmd.stdin_mode.kind != Input::Kind::null) {
    auto p = make_pipe();
    if (!p) return sys_error("pipe", p.error());
    child_in = std::move(p->read);
    s.in = std::move(p->write);
    if (!set_nonblocking(s.in.get())) return sys_error("fcntl", errno);
    if (cmd.stdin_mode.kind == Input::Kind::bytes && prefill_stdin) {
      const std::string& data = cmd.stdin_mode.data;
      if (data.size() > kReadChunk) {
        const long want = static_cast<long>(std::min<std::size_t>(data.size(), INT_MAX));
        (void)::fcntl(s.in.get(), F_SETPIPE_SZ, want);  // best effort, checked below
      }
      std::size_t done = 0;
      while (done < data.size()) {
        const ssize_t n = zorva_child_start::write_no_sigpipe(s.in.get(), data.data() + done, data.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      if (done < data.size())
        return base::unexpected(
            spawn_error(SpawnError::Kind::invalid_command, EFBIG,
                        "cannot start " + in_quotes(cmd.program) + ": " + std::to_string(data.size()) +
                            " bytes of standard input do not fit a pipe; use Input::pipe() and write_stdin()"));
      s.in.reset();
    }
  }
  if (cmd.stdout_sink.kind == OutputSink::Kind::capture) {
    auto p = make_pipe();
    if (!p) return sys_error("pipe", p.error());
    s.out = std::move(p->read);
    child_out = std::move(p->write);
    if (!set_nonblocking(s.out.get())) return sys_error("fcntl", errno);
  }
  if (cmd.stderr_sink.kind == OutputSink::Kind::capture) {
    auto p = make_pipe();
    if (!p) return sys_error("pipe", p.error());
    s.err = std::move(p->read);
    child_err = std::move(p->write);
    if (!set_nonblocking(s.err.get())) return sys_error("fcntl", errno);
  }

  SpawnSetup setup;
  if (auto failed = prepare_spawn_setup(setup, cmd.new_process_group)) {
    return sys_error(failed->call, failed->error);
  }

  int rc = 0;
  auto* fa = &setup.actions;
  if (child_in.valid())
    rc = posix_spawn_file_actions_adddup2(fa, child_in.get(), 0);
  else
    rc = posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) {
    if (child_out.valid())
      rc = posix_spawn_file_actions_adddup2(fa, child_out.get(), 1);
    else if (cmd.stdout_sink.kind == OutputSink::Kind::null)
      rc = posix_spawn_file_actions_addopen(fa, 1, "/dev/null", O_WRONLY, 0);
  }
  if (rc == 0) {
    if (child_err.valid())
      rc = posix_spawn_file_actions_adddup2(fa, child_err.get(), 2);
    else if (cmd.stderr_sink.kind == OutputSink::Kind::null)
      rc = posix_spawn_file_actions_addopen(fa, 2, "/dev/null", O_WRONLY, 0);
  }
  const std::string cwd = folder->string();
  if (rc == 0 && !cwd.empty()) rc = posix_spawn_file_actions_addchdir_np(fa, cwd.c_str());
  // Whatever else is open here (ours without close-on-exec, or anybody's)
  // never reaches the child.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(fa, 3);
  if (rc != 0) return sys_error("posix_spawn_file_actions", rc);

  SpawnVectors vectors(cmd);
  auto& argv = vectors.argv;
  auto& envp = vectors.envp;

  // posix_spawn reports a failed chdir or exec as its result and has then
  // already reaped the would-be child: no half-started process is left.
  pid_t pid = -1;
  if (cmd.end_with_parent) {
    zorva_child_start::Plan plan;
    plan.path = path->c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.cwd = cwd.empty() ? nullptr : cwd.c_str();
    plan.own_group = cmd.new_process_group;
    const auto placed = [](const Fd& ours, OutputSink::Kind kind) {
      if (ours.valid()) return ours.get();
      return kind == OutputSink::Kind::inherit ? kStdioKeep : kStdioNull;
    };
    plan.stdio[0] = child_in.valid() ? child_in.get() : kStdioNull;
    plan.stdio[1] = placed(child_out, cmd.stdout_sink.kind);
    plan.stdio[2] = placed(child_err, cmd.stderr_sink.kind);
    rc = zorva_child_start::start(plan, pid);
  } else {
    rc = ::posix_spawn(&pid, path->c_str(), fa, &setup.attr, argv.data(), envp.data());
  }
  if (rc != 0) {
    if (!cwd.empty() && (rc == ENOENT || rc == ENOTDIR || rc == EACCES)) {
      struct stat st {};
      if (::stat(cwd.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return base::unexpected(spawn_error(
            SpawnError::Kind::bad_working_directory, rc,
            "cannot use working folder " + in_quotes(cmd.working_directory.string()) + ": " + errno_text(rc)));
    }
    SpawnError::Kind kind = SpawnError::Kind::system;
    if (rc == ENOENT || rc == ENOTDIR) kind = SpawnError::Kind::program_not_found;
    if (rc == EACCES || rc == ENOEXEC || rc == EPERM) kind = SpawnError::Kind::not_executable;
    return base::unexpected(
        spawn_error(kind, rc, "cannot start " + in_quotes(cmd.program) + " (" + *path + "): " + errno_text(rc)));
  }
  s.pid = pid;
  // Without a pidfd (descriptor limit reached) exits are found by polling.
  s.pidfd = Fd(contained_watcher::pidfd_open(pid));
  return s;
}

// Reads what `fd` has into `sink` up to `limit`, dropping the rest. Returns
// false at end of stream or on a read error (the stream is then done).
bool drain_into(int fd, std::string& sink, std::size_t limit, bool& truncated) {
  char buf[kReadChunk];
  for (;;) {
    const ssize_t n = read_retry(fd, buf, sizeof buf);
    if (n > 0) {
      const std::size_t got = static_cast<std::size_t>(n);
      const std::size_t room = sink.size() < limit ? limit - sink.size() : 0;
      sink.append(buf, std::min(room, got));
      if (got > room) truncated = true;
      continue;
    }
    if (n == 0) return false;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

ProcessError process_error(ProcessError::Kind kind, int err, std::string message) {
  return ProcessError{kind, err, std::move(message)};
}

}  // namespace detail

Environment current_environment(const std::function<bool(std::string_view name, std::string_view value)>& keep) {
  Environment env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    const std::string_view name = entry.substr(0, eq);
    const std::string_view value = entry.substr(eq + 1);
    if (keep && !keep(name, value)) continue;
    env.emplace(std::string(name), std::string(value));  // first one wins, like getenv()
  }
  return env;
}

base::Expected<Output, SpawnError> run(const Command& command, Timeout timeout, std::chrono::milliseconds stop_budget) {
  const Deadline deadline = deadline_after(timeout);
  auto started = start(command, /*prefill_stdin=*/false);
  if (!started) return base::unexpected(std::move(started).error());
  Started& s = *started;

  Output out;
  const std::string_view input =
      command.stdin_mode.kind == Input::Kind::bytes ? std::string_view(command.stdin_mode.data) : std::string_view();
  std::size_t written = 0;
  if (s.in.valid() && input.empty()) s.in.reset();
  bool exited = false;

  for (;;) {
    if (exited && !s.out.valid() && !s.err.valid()) break;
    pollfd fds[4];
    nfds_t n = 0;
    int in_i = -1, out_i = -1, err_i = -1, pid_i = -1;
    if (s.in.valid()) fds[in_i = static_cast<int>(n++)] = {s.in.get(), POLLOUT, 0};
    if (s.out.valid()) fds[out_i = static_cast<int>(n++)] = {s.out.get(), POLLIN, 0};
    if (s.err.valid()) fds[err_i = static_cast<int>(n++)] = {s.err.get(), POLLIN, 0};
    if (!exited && s.pidfd.valid()) fds[pid_i = static_cast<int>(n++)] = {s.pidfd.get(), POLLIN, 0};

    int wait_ms = poll_timeout(deadline);
    if (!exited && !s.pidfd.valid()) {
      const int slice = static_cast<int>(kExitPollInterval.count());
      wait_ms = wait_ms < 0 ? slice : std::min(wait_ms, slice);
    }
    const int rc = ::poll(fds, n, wait_ms);
    if (rc < 0 && errno != EINTR) {
      const int err = errno;
      stop_child(s.pid, s.pidfd.get(), command.new_process_group, stop_budget);
      reap(s.pid);
      return base::unexpected(
          spawn_error(SpawnError::Kind::system, err,
                      "running " + in_quotes(command.program) + ": poll failed: " + errno_text(err)));
    }
    if (rc > 0) {
      if (in_i >= 0 && fds[in_i].revents != 0) {
        const ssize_t w =
            zorva_child_start::write_no_sigpipe(s.in.get(), input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // A child that stops reading (EPIPE) simply does not get the rest.
        if ((w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || written == input.size()) s.in.reset();
      }
      if (out_i >= 0 && fds[out_i].revents != 0 &&
          !drain_into(s.out.get(), out.stdout_data, command.stdout_sink.limit, out.stdout_truncated))
        s.out.reset();
      if (err_i >= 0 && fds[err_i].revents != 0 &&
          !drain_into(s.err.get(), out.stderr_data, command.stderr_sink.limit, out.stderr_truncated))
        s.err.reset();
      if (pid_i >= 0 && fds[pid_i].revents != 0) exited = true;
    }
    if (!exited && !s.pidfd.valid()) exited = has_exited(s.pid);
    if (exited && s.in.valid()) s.in.reset();

    if (Clock::now() >= deadline && !(exited && !s.out.valid() && !s.err.valid())) {
      out.timed_out = true;
      s.in.reset();
      stop_child(s.pid, s.pidfd.get(), command.new_process_group, stop_budget);
      // Keep what the stopped child had still written.
      const Deadline drain_end = deadline_after(kDrainAfterStop);
      while (s.out.valid() || s.err.valid()) {
        pollfd d[2];
        nfds_t dn = 0;
        int o = -1, e = -1;
        if (s.out.valid()) d[o = static_cast<int>(dn++)] = {s.out.get(), POLLIN, 0};
        if (s.err.valid()) d[e = static_cast<int>(dn++)] = {s.err.get(), POLLIN, 0};
        const int drc = ::poll(d, dn, poll_timeout(drain_end));
        if (drc < 0 && errno == EINTR) continue;
        if (drc <= 0) break;
        if (o >= 0 && d[o].revents != 0 &&
            !drain_into(s.out.get(), out.stdout_data, command.stdout_sink.limit, out.stdout_truncated))
          s.out.reset();
        if (e >= 0 && d[e].revents != 0 &&
            !drain_into(s.err.get(), out.stderr_data, command.stderr_sink.limit, out.stderr_truncated))
          s.err.reset();
      }
      break;
    }
  }
  out.status = reap(s.pid);
  return out;
}

base::Expected<Child, SpawnError> spawn(const Command& command) {
  auto started = start(command, /*prefill_stdin=*/true);
  if (!started) return base::unexpected(std::move(started).error());
  Child c;
  c.pid_ = started->pid;
  c.pidfd_ = started->pidfd.release();
  c.own_group_ = command.new_process_group;
  c.stdin_fd_ = started->in.release();
  c.stdout_fd_ = started->out.release();
  c.stderr_fd_ = started->err.release();
  return c;
}
}  // namespace platform::process
