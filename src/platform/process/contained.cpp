// Contained children: the program runs below the watcher program, which
// ends whatever the program leaves behind.

#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/contained_watcher.hpp"
#include "platform/fd.hpp"
#include "platform/process/internal.hpp"

namespace platform::process {

// Contained children.
//
// The watcher is a small program of its own (watcher/main.cpp), started with
// posix_spawn like any child: no copy of this process is made. The protocol
// between the two is platform/contained_watcher.hpp.

namespace {

namespace cw = contained_watcher;

// How long spawn_contained waits for the program to be executed.
constexpr std::chrono::seconds kContainedStartBound{30};

// The parent of `pid` as /proc tells it now, or -1.
pid_t parent_of(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[512];
  const ssize_t got = read_retry(fd, text, sizeof text);
  ::close(fd);
  return got > 0 ? cw::stat_parent(text, static_cast<std::size_t>(got)) : -1;
}

// The failure of the program's start, told as start() tells it.
SpawnError spawn_failure(const Command& cmd, const std::string& path, const std::string& cwd, int err) {
  if (!cwd.empty() && (err == ENOENT || err == ENOTDIR || err == EACCES)) {
    struct stat st {};
    if (::stat(cwd.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return spawn_error(
          SpawnError::Kind::bad_working_directory, err,
          "cannot use working folder " + in_quotes(cmd.working_directory.string()) + ": " + errno_text(err));
  }
  SpawnError::Kind kind = SpawnError::Kind::system;
  if (err == ENOENT || err == ENOTDIR) kind = SpawnError::Kind::program_not_found;
  if (err == EACCES || err == ENOEXEC || err == EPERM) kind = SpawnError::Kind::not_executable;
  return spawn_error(kind, err, "cannot start " + in_quotes(cmd.program) + " (" + path + "): " + errno_text(err));
}

// Readies `setup` for a watcher's start: a group of its own, every
// catchable signal blocked (it keeps them so) and default dispositions.
// Returns 0 or the failing call's error, with `what` naming it.
int watcher_setup(SpawnSetup& setup, const char*& what) {
  what = "posix_spawnattr_init";
  int rc = posix_spawnattr_init(&setup.attr);
  if (rc != 0) return rc;
  setup.attr_ok = true;
  what = "posix_spawn_file_actions_init";
  rc = posix_spawn_file_actions_init(&setup.actions);
  if (rc != 0) return rc;
  setup.actions_ok = true;
  sigset_t all, defaults;
  sigfillset(&all);
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  what = "posix_spawnattr";
  rc = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &all);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&setup.attr, 0);
  return rc;
}

// Spare watchers.
//
// Starting a watcher costs about as much as starting the program itself, and
// a contained child waits for both. So one watcher is kept started ahead of
// need, waiting on a socket (see "spare" in platform/contained_watcher.hpp):
// the next contained child is handed to it, and the next spare is started
// while that child's program starts. Each spare serves one child, exactly as
// a watcher started for that child would, and is our child like one. It
// exits when its socket reaches end of file, so none outlives this process.

struct Spare {
  pid_t pid = -1;
  Fd pidfd;
  Fd socket;  // our end
  std::filesystem::path program;
  pid_t owner = -1;  // the process that started it: a forked copy of ours cannot use it
};

struct SpareSlot {
  std::mutex mutex;
  std::optional<Spare> spare;
  bool starting = false;
};

SpareSlot& spare_slot() {
  static SpareSlot* const slot = new SpareSlot;  // lives as long as the process, like the spare
  return *slot;
}

// Starts a spare of the watcher at `program` (see watcher_setup), the root
// as its folder, the null device as its streams and its end of the socket at
// its number.
std::optional<Spare> start_spare(const std::filesystem::path& program) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return std::nullopt;
  Fd ours(ends[0]);
  Fd theirs(ends[1]);
  Fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd.valid()) return std::nullopt;
  SpawnSetup setup;
  const char* what = nullptr;
  int rc = watcher_setup(setup, what);
  if (rc != 0) return std::nullopt;
  // Both sources are copied above the numbers they go to (0 to 3), so that
  // no placement overwrites the other.
  Fd null_copy(::fcntl(null_fd.get(), F_DUPFD_CLOEXEC, cw::kSpareRequest + 1));
  Fd socket_copy(::fcntl(theirs.get(), F_DUPFD_CLOEXEC, cw::kSpareRequest + 1));
  if (!null_copy.valid() || !socket_copy.valid()) return std::nullopt;
  auto* fa = &setup.actions;
  for (int i = 0; i < 3 && rc == 0; ++i) rc = posix_spawn_file_actions_adddup2(fa, null_copy.get(), i);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(fa, socket_copy.get(), cw::kSpareRequest);
  if (rc == 0) rc = posix_spawn_file_actions_addchdir_np(fa, "/");
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(fa, cw::kSpareRequest + 1);
  if (rc != 0) return std::nullopt;
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(cw::kSpare), nullptr};
  char* envp[] = {nullptr};
  Spare spare;
  if (::posix_spawn(&spare.pid, program.c_str(), fa, &setup.attr, argv, envp) != 0) return std::nullopt;
  spare.pidfd = Fd(contained_watcher::pidfd_open(spare.pid));
  spare.socket = std::move(ours);
  spare.program = program;
  spare.owner = ::getpid();
  return spare;
}

// A spare that will not be used: ended and reaped.
void discard_spare(Spare& spare) {
  spare.socket.reset();
  if (spare.pidfd.valid()) {
    (void)pidfd_send_signal(spare.pidfd.get(), SIGKILL);
  } else {
    ::kill(spare.pid, SIGKILL);  // our unreaped child: its id names it still
  }
  (void)reap(spare.pid);
}

// The spare of the watcher at `program`, when one is ready. A spare of
// another watcher program is ended, making room for one of this.
std::optional<Spare> take_spare(const std::filesystem::path& program) {
  SpareSlot& slot = spare_slot();
  std::optional<Spare> taken;
  {
    std::lock_guard lock(slot.mutex);
    if (!slot.spare) return std::nullopt;
    if (slot.spare->owner != ::getpid()) {
      // We are a forked copy of the process that started it: it is not our
      // child, and its socket is that process's.
      slot.spare.reset();
      return std::nullopt;
    }
    taken = std::move(slot.spare);
    slot.spare.reset();
  }
  if (taken->program == program) return taken;
  discard_spare(*taken);
  return std::nullopt;
}

// Starts the next spare unless one is ready or being started. Started here,
// while the program of the child that took the last one starts: measured,
// that costs a contained child less than handing the start to a thread of
// its own.
void replenish_spare(const std::filesystem::path& program) {
  SpareSlot& slot = spare_slot();
  {
    std::lock_guard lock(slot.mutex);
    if (slot.spare || slot.starting) return;
    slot.starting = true;
  }
  std::optional<Spare> made = start_spare(program);
  std::lock_guard lock(slot.mutex);
  slot.starting = false;
  slot.spare = std::move(made);
}

// The request for a spare: header and strings (see SpareRequest), or
// nothing when it does not fit a spare's room.
std::optional<std::string> spare_request(const Command& cmd, const std::string& path,
                                         const std::vector<std::string>& environment) {
  const std::size_t strings = 1 + cmd.args.size() + environment.size();
  if (strings > cw::kSpareStrings) return std::nullopt;
  std::size_t bytes = path.size() + 1 + cmd.program.size() + 1;
  for (const auto& a : cmd.args) bytes += a.size() + 1;
  for (const auto& e : environment) bytes += e.size() + 1;
  if (bytes > cw::kSpareRoom) return std::nullopt;
  cw::SpareRequest header{};
  header.magic = cw::kSpareMagic;
  header.own_group = cmd.new_process_group ? 1 : 0;
  header.argc = static_cast<std::uint32_t>(1 + cmd.args.size());
  header.envc = static_cast<std::uint32_t>(environment.size());
  header.bytes = static_cast<std::uint32_t>(bytes);
  std::string request(reinterpret_cast<const char*>(&header), sizeof header);
  request.reserve(sizeof header + bytes);
  auto add = [&](const std::string& text) {
    request += text;
    request.push_back('\0');
  };
  add(path);
  add(cmd.program);
  for (const auto& a : cmd.args) add(a);
  for (const auto& e : environment) add(e);
  return request;
}

// Hands `request` and its descriptors to `spare`, which then is the
// program's watcher. False when the spare is gone (the request was not
// taken then).
bool hand_to_spare(Spare& spare, const std::string& request, const int (&fds)[cw::kSpareFdCount]) {
  iovec iov{const_cast<char*>(request.data()), request.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof fds);
  std::memcpy(CMSG_DATA(c), fds, sizeof fds);
  ssize_t sent;
  do {
    sent = ::sendmsg(spare.socket.get(), &msg, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  // Our end is not needed any more: the spare reads the request queued
  // before the end of file.
  spare.socket.reset();
  return sent == static_cast<ssize_t>(request.size());
}

}  // namespace

ContainedChild::ContainedChild(ContainedChild&& other) noexcept
    : watcher_(std::exchange(other.watcher_, -1)),
      watcher_pidfd_(std::exchange(other.watcher_pidfd_, -1)),
      program_(std::exchange(other.program_, -1)),
      program_pidfd_(std::exchange(other.program_pidfd_, -1)),
      own_group_(other.own_group_),
      control_fd_(std::exchange(other.control_fd_, -1)),
      status_fd_(std::exchange(other.status_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)),
      pending_(std::move(other.pending_)),
      started_(other.started_),
      start_step_(other.start_step_),
      start_error_(other.start_error_),
      status_(other.status_),
      status_closed_(other.status_closed_),
      finished_(std::exchange(other.finished_, true)) {}

ContainedChild& ContainedChild::operator=(ContainedChild&& other) noexcept {
  if (this != &other) {
    if (!finished_) (void)finish();
    watcher_ = std::exchange(other.watcher_, -1);
    watcher_pidfd_ = std::exchange(other.watcher_pidfd_, -1);
    program_ = std::exchange(other.program_, -1);
    program_pidfd_ = std::exchange(other.program_pidfd_, -1);
    own_group_ = other.own_group_;
    control_fd_ = std::exchange(other.control_fd_, -1);
    status_fd_ = std::exchange(other.status_fd_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    stderr_fd_ = std::exchange(other.stderr_fd_, -1);
    pending_ = std::move(other.pending_);
    started_ = other.started_;
    start_step_ = other.start_step_;
    start_error_ = other.start_error_;
    status_ = other.status_;
    status_closed_ = other.status_closed_;
    finished_ = std::exchange(other.finished_, true);
  }
  return *this;
}

ContainedChild::~ContainedChild() {
  if (!finished_) (void)finish();
}

void ContainedChild::read_records() noexcept {
  if (status_fd_ < 0 || status_closed_) return;
  char buffer[sizeof(cw::Report) * 8];
  for (;;) {
    const ssize_t n = read_retry(status_fd_, buffer, sizeof buffer);
    if (n > 0) {
      pending_.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) status_closed_ = true;
    break;  // end of file, nothing more now, or an error
  }
  while (pending_.size() >= sizeof(cw::Report)) {
    cw::Report report{};
    std::memcpy(&report, pending_.data(), sizeof report);
    pending_.erase(0, sizeof report);
    if (report.kind == cw::kReportStarted) {
      started_ = true;
      program_ = static_cast<pid_t>(report.a);
    } else if (report.kind == cw::kReportStartFailed) {
      start_step_ = report.a;
      start_error_ = report.b;
    } else if (report.kind == cw::kReportExited && !status_) {
      ExitStatus status;
      if (report.a == 0) {
        status.exit_code = report.b;
      } else {
        status.kind = ExitStatus::Kind::signaled;
        status.signal_number = report.b;
      }
      status_ = status;
    }
  }
}

void ContainedChild::close_all() noexcept {
  close_fd(control_fd_);
  close_fd(status_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
  close_fd(watcher_pidfd_);
  close_fd(program_pidfd_);
}

base::Expected<std::optional<ExitStatus>, ProcessError> ContainedChild::try_wait() {
  if (status_) return status_;
  if (finished_)
    return base::unexpected(process_error(ProcessError::Kind::system, ECHILD, "the child has been finished"));
  read_records();
  if (status_) return status_;
  if (status_closed_)
    return base::unexpected(
        process_error(ProcessError::Kind::system, ECHILD, "the watcher ended without the program's exit status"));
  return std::optional<ExitStatus>();
}

base::Expected<ExitStatus, ProcessError> ContainedChild::finish(std::chrono::milliseconds bound) {
  if (!finished_ && watcher_ > 0) {
    // End of file on the control pipe: the watcher ends the program and
    // everything below it, reaps them and exits.
    close_fd(control_fd_);
    if (!wait_exited(watcher_, watcher_pidfd_, deadline_after(bound))) {
      // A watcher that does not end in time is killed.
      ::kill(watcher_, SIGKILL);
      (void)wait_exited(watcher_, watcher_pidfd_, Deadline::max());
    }
    read_records();  // the watcher has exited: its last reports are in the pipe
    if (!status_ && started_) {
      // The watcher died (killed) before it had ended the program: the
      // program and what it left went to init. The program (through its
      // pidfd, which cannot name another process) and its group (the
      // watcher's, whose unreaped id cannot be taken meanwhile, or its own)
      // are ended here; what had left the group is out of reach. A group id
      // stays taken while the group has members, and a group without
      // members is signalled in vain.
      if (own_group_) {
        ::kill(-program_, SIGKILL);
      } else {
        ::kill(-watcher_, SIGKILL);
      }
      if (program_pidfd_ >= 0) (void)pidfd_send_signal(program_pidfd_, SIGKILL);
    }
    (void)reap(watcher_);
    watcher_ = -1;
  }
  finished_ = true;
  close_all();
  if (status_) return *status_;
  return base::unexpected(
      process_error(ProcessError::Kind::system, ECHILD, "the watcher ended without the program's exit status"));
}

const std::filesystem::path& contained_watcher_program() {
  static const std::filesystem::path beside = [] {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || self.empty()) return std::filesystem::path();
    return self.parent_path() / cw::kProgramName;
  }();
  return beside;
}

base::Expected<ContainedChild, SpawnError> spawn_contained(const Command& cmd) {
  return spawn_contained(cmd, contained_watcher_program());
}

base::Expected<ContainedChild, SpawnError> spawn_contained(const Command& cmd,
                                                           const std::filesystem::path& watcher_program) {
  if (auto ok = check_strings(cmd); !ok) return base::unexpected(std::move(ok).error());
  if (cmd.stdin_mode.kind != Input::Kind::null)
    return base::unexpected(spawn_error(SpawnError::Kind::invalid_command, EINVAL,
                                        "a contained child reads its standard input from the null device"));
  auto folder = working_folder(cmd);
  if (!folder) return base::unexpected(std::move(folder).error());
  auto path = resolve_program(cmd, *folder);
  if (!path) return base::unexpected(std::move(path).error());

  auto sys_error = [&](const char* what, int err) { return start_failure(cmd, what, err); };
  // Started after a change of folder: its own path must not depend on ours.
  std::error_code ec;
  const std::filesystem::path watcher_path =
      watcher_program.empty() ? watcher_program : std::filesystem::absolute(watcher_program, ec);
  if (watcher_path.empty() || ec || has_nul(watcher_path.string()))
    return base::unexpected(
        spawn_error(SpawnError::Kind::system, ENOENT,
                    "cannot start " + in_quotes(cmd.program) + ": the watcher program could not be located"));

  // The watcher's arguments name the program; its environment is the
  // program's, which it passes on.
  std::vector<char*> argv;
  argv.reserve(cmd.args.size() + 5);
  argv.push_back(const_cast<char*>(watcher_path.c_str()));
  argv.push_back(const_cast<char*>(cmd.new_process_group ? cw::kOwnGroup : cw::kSameGroup));
  argv.push_back(path->data());
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_strings;
  env_strings.reserve(cmd.environment.size());
  for (const auto& [name, value] : cmd.environment) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  envp.reserve(env_strings.size() + 1);
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string cwd = folder->string();

  Fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd.valid()) return sys_error("open /dev/null", errno);
  auto control = make_pipe();
  if (!control) return sys_error("pipe", control.error());
  auto status = make_pipe();
  if (!status) return sys_error("pipe", status.error());
  if (!set_nonblocking(status->read.get())) return sys_error("fcntl", errno);
  Pipe out, err;
  auto sink_source = [&](const OutputSink& sink, Pipe& pipe, int ours) -> base::Expected<int, int> {
    if (sink.kind == OutputSink::Kind::null) return null_fd.get();
    if (sink.kind == OutputSink::Kind::inherit) return ours;
    auto p = make_pipe();
    if (!p) return base::unexpected(p.error());
    pipe = std::move(*p);
    if (!set_nonblocking(pipe.read.get())) return base::unexpected(errno);
    return pipe.write.get();
  };
  auto out_source = sink_source(cmd.stdout_sink, out, STDOUT_FILENO);
  if (!out_source) return sys_error("pipe", out_source.error());
  auto err_source = sink_source(cmd.stderr_sink, err, STDERR_FILENO);
  if (!err_source) return sys_error("pipe", err_source.error());

  ContainedChild child;
  // A spare watcher takes the request when one is ready and the request
  // fits it; the program's folder goes along as a descriptor (ours when the
  // command names none, as a watcher started here would inherit it).
  if (auto request = spare_request(cmd, *path, env_strings)) {
    Fd folder_fd(::open(cwd.empty() ? "." : cwd.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::optional<Spare> spare = folder_fd.valid() ? take_spare(watcher_path) : std::nullopt;
    if (spare) {
      const int fds[cw::kSpareFdCount] = {control->read.get(), status->write.get(), *out_source, *err_source,
                                          folder_fd.get()};
      if (hand_to_spare(*spare, *request, fds)) {
        child.watcher_ = spare->pid;
        child.watcher_pidfd_ = spare->pidfd.release();
      } else {
        discard_spare(*spare);
      }
    }
  }
  if (child.watcher_ < 0) {
    // A watcher started for this child: the program's folder, and its
    // descriptors at the protocol's numbers with nothing else open.
    SpawnSetup setup;
    const char* what = nullptr;
    int rc = watcher_setup(setup, what);
    if (rc != 0) return sys_error(what, rc);
    // Every source is lifted above the protocol's numbers first, so that no
    // placement overwrites a source still to be placed.
    const int sources[cw::kFdCount] = {null_fd.get(),       null_fd.get(), null_fd.get(), control->read.get(),
                                       status->write.get(), null_fd.get(), *out_source,   *err_source};
    std::vector<Fd> lifted;
    lifted.reserve(cw::kFdCount);
    for (int source : sources) {
      Fd copy(::fcntl(source, F_DUPFD_CLOEXEC, static_cast<int>(cw::kFdCount)));
      if (!copy.valid()) return sys_error("fcntl", errno);
      lifted.push_back(std::move(copy));
    }
    auto* fa = &setup.actions;
    rc = 0;
    for (int i = 0; i < cw::kFdCount && rc == 0; ++i) rc = posix_spawn_file_actions_adddup2(fa, lifted[i].get(), i);
    if (rc == 0 && !cwd.empty()) rc = posix_spawn_file_actions_addchdir_np(fa, cwd.c_str());
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(fa, cw::kFdCount);
    if (rc != 0) return sys_error("posix_spawn_file_actions", rc);

    pid_t watcher = -1;
    rc = ::posix_spawn(&watcher, watcher_path.c_str(), fa, &setup.attr, argv.data(), envp.data());
    lifted.clear();
    if (rc != 0) {
      if (!cwd.empty()) {
        struct stat st {};
        if (::stat(cwd.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
          return base::unexpected(spawn_failure(cmd, *path, cwd, rc));
      }
      return base::unexpected(spawn_error(SpawnError::Kind::system, rc,
                                          "cannot start " + in_quotes(cmd.program) + ": its watcher " +
                                              in_quotes(watcher_path.string()) +
                                              " could not be started: " + errno_text(rc)));
    }
    child.watcher_ = watcher;
    child.watcher_pidfd_ = contained_watcher::pidfd_open(watcher);
  }
  // The next child's spare starts while this one's program does.
  replenish_spare(watcher_path);
  child.finished_ = false;
  child.own_group_ = cmd.new_process_group;
  child.control_fd_ = control->write.release();
  child.status_fd_ = status->read.release();
  child.stdout_fd_ = out.read.release();
  child.stderr_fd_ = err.read.release();
  // The watcher's ends stay with the watcher only.
  control->read.reset();
  status->write.reset();
  out.write.reset();
  err.write.reset();
  null_fd.reset();

  // Its first report: the program was executed, or why not.
  const Deadline deadline = deadline_after(kContainedStartBound);
  for (;;) {
    child.read_records();
    if (child.started_) {
      // A handle on the program that stays valid should the watcher be
      // killed: opened while the watcher, its parent, keeps it unreaped,
      // which the parent check after the open confirms.
      Fd program_pidfd(contained_watcher::pidfd_open(child.program_));
      if (program_pidfd.valid() && parent_of(child.program_) == child.watcher_) {
        child.program_pidfd_ = program_pidfd.release();
      }
      return child;
    }
    if (child.start_step_ != 0) {
      const int step = child.start_step_;
      (void)child.finish();
      if (step == cw::kStepExec) return base::unexpected(spawn_failure(cmd, *path, cwd, child.start_error_));
      break;
    }
    if (child.status_closed_) break;
    pollfd p{child.status_fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, poll_timeout(deadline));
    if (ready == 0) break;
    if (ready < 0 && errno != EINTR) break;
  }
  (void)child.finish();
  return base::unexpected(spawn_error(SpawnError::Kind::system, ECHILD,
                                      "cannot start " + in_quotes(cmd.program) + ": its watcher did not start it"));
}

}  // namespace platform::process
