/*
 * Launches sidecar processes in their own groups, keeps their output pipes empty, reaps them, and
 * ends them with SIGTERM followed by SIGKILL. spawn adds a child to a shared list and wakes one
 * watcher thread, which polls pipes and exit notices; close signals the list and uses observe to
 * see what is left. The list and the flags are guarded by one mutex, which the watcher releases
 * while it polls. Processes that are not our children are identified by pid plus start time, so a
 * reused pid is not mistaken for the old process.
 */
#include "broker/executables/supervisor.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <thread>

#include "broker/executables/process_facts.hpp"
#include "platform/fd.hpp"
#include "platform/process.hpp"

namespace broker::supervisor {

namespace proc = platform::process;

std::string_view reason_text(SupervisorError error) noexcept {
  return error == SupervisorError::spawn_failed ? kSupervisorSpawnFailed : kSupervisorAlreadyTerminated;
}

// Pids up to 1 are refused: 0 and negatives mean groups to kill(2), and 1 is init. A zombie counts
// as not there, as it does in probe_recorded.
std::optional<RecordedProcess> record_process(pid_t pid) {
  if (pid <= 1) return std::nullopt;
  auto facts = process_facts::read(pid);
  if (!facts || facts->zombie) return std::nullopt;
  return RecordedProcess{pid, facts->start_time};
}

Presence probe_recorded(const RecordedProcess& process) {
  if (process.pid <= 1) return Presence::gone;
  auto facts = process_facts::read(process.pid);
  if (!facts || facts->zombie || facts->start_time != process.start_time) return Presence::gone;
  // Signal 0 delivers nothing and only tests existence and permission. EPERM therefore proves the
  // process exists but belongs to someone we may not signal.
  if (::kill(process.pid, 0) == 0) return Presence::alive;
  if (errno == EPERM) return Presence::alive_foreign;
  return Presence::gone;
}

// Returns false when the pid is unreadable or its start time differs. Zombies are not filtered
// out, so a dead leader's group can still be reached through it.
bool signal_recorded(const RecordedProcess& process, int sig) {
  auto facts = process_facts::read(process.pid);
  if (!facts || facts->start_time != process.start_time) return false;
  // The group only through its leader, checked just now.
  if (facts->group == process.pid && proc::signal_group(process.pid, sig)) return true;
  return static_cast<bool>(proc::signal_process_started_at(process.pid, process.start_time, sig));
}

namespace {

// SIGTERM or SIGKILL to an unreaped child of ours: its group when it leads
// one, else (or when that fails) the child itself.
void signal_child(const proc::Child& child, int sig) {
  // An unreaped child keeps its pid reserved, which is why no start time is compared here.
  if (child.has_own_group() && proc::signal_group(child.pid(), sig)) return;
  (void)proc::signal_process(child.pid(), sig);
}

}  // namespace

// ---------------------------------------------------------------------------

struct SidecarSupervisor::Impl {
  // The pid stays after child is reset, so reports can still name a process that has ended.
  struct Tracked {
    pid_t pid = 0;
    std::optional<proc::Child> child;  // reset once reaped
    // Cleared at end of input; otherwise poll would report the hung-up pipe again and again and
    // the watcher would spin.
    bool out_open = true;
    bool err_open = true;
    std::vector<RecordedProcess> extra;
  };

  explicit Impl(std::uint32_t sleeps) : observe_sleeps(sleeps) {}
  ~Impl() { stop_watcher(); }

  // Number of 1 ms sleeps observe may take, not the number of checks.
  std::uint32_t observe_sleeps;
  mutable std::mutex mutex;
  std::vector<Tracked> tracked;  // launch order, never pruned
  bool terminated = false;
  bool stopping = false;
  platform::Fd wake;
  std::thread watcher;

  void poke() {
    if (!wake.valid()) return;
    const std::uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  }

  // The flag is set before the poke so the woken watcher sees it. The join happens outside the
  // lock, because the watcher needs the mutex to read the flag and would otherwise deadlock.
  void stop_watcher() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    poke();
    if (watcher.joinable()) watcher.join();
  }

  // spawn calls this with the mutex held, so a new watcher blocks on its first lock until spawn
  // has added the child. Repeated calls keep the running thread.
  bool start_watcher() {
    if (watcher.joinable()) return true;
    wake = platform::Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.valid()) return false;
    try {
      watcher = std::thread([this] { watch(); });
    } catch (...) {
      return false;
    }
    return true;
  }

  // Reads and drops what a pipe holds; false at its end or on an error.
  static bool drain(int fd) {
    char buffer[65536];
    // At most 16 reads of 64 KiB, 1 MiB per call, so one talkative child cannot hold the mutex for
    // long; poll reports the rest next time. The pipe must be non-blocking, or the read after the
    // last byte would stall.
    for (int rounds = 0; rounds < 16; ++rounds) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) continue;
      if (n == 0) return false;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    return true;
  }

  // Reaps the child when it has ended; its pipes close with the handle.
  static void reap_if_ended(Tracked& t) {
    // t.child must be set. A failed try_wait also drops the handle, so the child then counts as
    // ended.
    auto status = t.child->try_wait();
    if (!status || status->has_value()) t.child.reset();
  }

  // Each round builds the poll set under the lock, polls without it, then locks again to act.
  // who[k] describes fds[k], so the two are always pushed together. It holds indices rather than
  // pointers because spawn may grow tracked during the poll; they stay valid since entries are
  // never removed.
  void watch() {
    enum class What { wake, out, err, exited };
    std::vector<pollfd> fds;
    std::vector<std::pair<std::size_t, What>> who;
    for (;;) {
      fds.clear();
      who.clear();
      int timeout = -1;
      {
        std::lock_guard lock(mutex);
        if (stopping) return;
        fds.push_back({wake.get(), POLLIN, 0});
        who.emplace_back(0, What::wake);
        for (std::size_t i = 0; i < tracked.size(); ++i) {
          const Tracked& t = tracked[i];
          if (!t.child) continue;
          if (t.out_open && t.child->stdout_fd() >= 0) {
            fds.push_back({t.child->stdout_fd(), POLLIN, 0});
            who.emplace_back(i, What::out);
          }
          if (t.err_open && t.child->stderr_fd() >= 0) {
            fds.push_back({t.child->stderr_fd(), POLLIN, 0});
            who.emplace_back(i, What::err);
          }
          if (t.child->pidfd() >= 0) {
            fds.push_back({t.child->pidfd(), POLLIN, 0});
            who.emplace_back(i, What::exited);
          } else {
            timeout = 10;  // no exit notice: look again soon
          }
        }
      }
      const int ready = ::poll(fds.data(), fds.size(), timeout);
      // EINTR falls through harmlessly: revents are still 0, so nothing below acts. Other errors
      // pause 1 ms to avoid a busy loop.
      if (ready < 0 && errno != EINTR) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      std::lock_guard lock(mutex);
      if (stopping) return;
      for (std::size_t k = 0; k < fds.size(); ++k) {
        const auto [i, what] = who[k];
        if (what == What::wake) {
          if (fds[k].revents != 0) {
            // Reading resets the eventfd counter; left unread, it would make every later poll
            // return at once.
            std::uint64_t count = 0;
            (void)!::read(wake.get(), &count, sizeof count);
          }
          continue;
        }
        Tracked& t = tracked[i];
        // observe may have reaped this child while the poll ran unlocked.
        if (!t.child) continue;
        if (what == What::out && fds[k].revents != 0) t.out_open = drain(t.child->stdout_fd());
        if (what == What::err && fds[k].revents != 0) t.err_open = drain(t.child->stderr_fd());
        if (what == What::exited && fds[k].revents != 0) reap_if_ended(t);
      }
      if (timeout >= 0) {
        for (Tracked& t : tracked) {
          if (t.child && t.child->pidfd() < 0) reap_if_ended(t);
        }
      }
    }
  }

  // The caller holds the mutex. The first loop goes on past a reaped match because a pid can
  // recur: if 500 was reaped and a later launch got 500 again, the second entry still returns
  // true. Extras are consulted only when no tracked child had this id.
  bool is_alive_locked(std::uint32_t id) const {
    bool seen_child = false;
    for (const Tracked& t : tracked) {
      if (static_cast<std::uint32_t>(t.pid) == id) {
        if (t.child) return true;
        seen_child = true;
      }
    }
    if (seen_child) return false;
    for (const Tracked& t : tracked) {
      for (const RecordedProcess& p : t.extra) {
        if (static_cast<std::uint32_t>(p.pid) == id && probe_recorded(p) != Presence::gone) return true;
      }
    }
    return false;
  }

  // Returns the ids still alive. It checks before sleeping, so observe_sleeps = 2 gives three
  // checks and two sleeps. The lock is released while sleeping so the watcher can reap, and an id
  // once found dead is not looked at again.
  std::vector<std::uint32_t> observe(std::vector<std::uint32_t> ids) {
    for (std::uint32_t sleeps = 0;; ++sleeps) {
      {
        std::lock_guard lock(mutex);
        // The watcher reaps as exits come in; a child without an exit
        // notice is looked at here.
        for (Tracked& t : tracked) {
          if (t.child && t.child->pidfd() < 0) reap_if_ended(t);
        }
        std::erase_if(ids, [&](std::uint32_t id) { return !is_alive_locked(id); });
      }
      if (ids.empty() || sleeps >= observe_sleeps) return ids;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::vector<std::uint32_t> pids_locked() const {
    std::vector<std::uint32_t> ids;
    for (const Tracked& t : tracked) {
      ids.push_back(static_cast<std::uint32_t>(t.pid));
      for (const RecordedProcess& p : t.extra) ids.push_back(static_cast<std::uint32_t>(p.pid));
    }
    return ids;
  }
};

SidecarSupervisor::SidecarSupervisor(std::uint32_t observe_sleeps) : impl_(std::make_unique<Impl>(observe_sleeps)) {}
// Moving only hands over the pointer; Impl stays in place, so the watcher's captured this remains
// valid.
SidecarSupervisor::SidecarSupervisor(SidecarSupervisor&&) noexcept = default;

SidecarSupervisor& SidecarSupervisor::operator=(SidecarSupervisor&& other) noexcept {
  if (this != &other) {
    // old takes over the current Impl so that its destructor ends those children. Plain pointer
    // assignment would destroy Impl without signalling them.
    SidecarSupervisor old(std::move(*this));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

// Does nothing after a move. The watcher is joined first, leaving this thread alone with the child
// handles. The kill follows SIGTERM at once; close() is the way to give a grace period.
SidecarSupervisor::~SidecarSupervisor() {
  if (!impl_) return;
  impl_->stop_watcher();
  std::lock_guard lock(impl_->mutex);
  for (Impl::Tracked& t : impl_->tracked) {
    if (!t.child) continue;
    signal_child(*t.child, SIGTERM);
    for (const RecordedProcess& p : t.extra) (void)signal_recorded(p, SIGTERM);
    (void)t.child->kill();
    (void)t.child->wait(std::chrono::seconds(10));
    t.child.reset();  // kills the group and reaps if the wait did not
  }
}

base::Expected<std::uint32_t, SupervisorError> SidecarSupervisor::spawn(const SidecarSpawnSpec& spec,
                                                                        std::vector<RecordedProcess> extra) {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->terminated) return base::unexpected(SupervisorError::already_terminated);
  }
  proc::Command command;
  command.program = spec.program;
  // argv[0] is dropped because the program is set separately: {"tool", "-v"} passes on just "-v".
  if (spec.argv.size() > 1) command.args.assign(spec.argv.begin() + 1, spec.argv.end());
  command.environment = proc::current_environment();
  for (const auto& [name, value] : spec.environment_additions) command.environment[name] = value;
  command.new_process_group = true;
  command.stdin_mode = proc::Input::pipe();
  command.stdout_sink = proc::OutputSink::capture(0);
  command.stderr_sink = proc::OutputSink::capture(0);
  std::lock_guard lock(impl_->mutex);
  // Started before the child, so a failure here leaves no process to clean up.
  if (!impl_->start_watcher()) return base::unexpected(SupervisorError::spawn_failed);
  auto child = proc::spawn(command);
  if (!child) return base::unexpected(SupervisorError::spawn_failed);
  const pid_t pid = child->pid();
  Impl::Tracked tracked;
  tracked.pid = pid;
  tracked.child.emplace(std::move(*child));
  tracked.extra = std::move(extra);
  impl_->tracked.push_back(std::move(tracked));
  // The watcher may be blocked in a poll that does not include the new child, possibly without a
  // timeout.
  impl_->poke();
  return static_cast<std::uint32_t>(pid);
}

// Signals everything with SIGTERM, observes, then sends SIGKILL to the survivors and observes
// again. observe takes the mutex itself, so it must be called with the lock released.
SupervisionCleanupReport SidecarSupervisor::close() {
  std::vector<std::uint32_t> ids;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->terminated = true;
    ids = impl_->pids_locked();
    for (Impl::Tracked& t : impl_->tracked) {
      if (t.child) signal_child(*t.child, SIGTERM);
      for (const RecordedProcess& p : t.extra) (void)signal_recorded(p, SIGTERM);
    }
  }
  std::vector<std::uint32_t> survivors = impl_->observe(ids);
  {
    std::lock_guard lock(impl_->mutex);
    for (std::uint32_t id : survivors) {
      for (Impl::Tracked& t : impl_->tracked) {
        if (static_cast<std::uint32_t>(t.pid) == id && t.child) {
          signal_child(*t.child, SIGKILL);
          (void)t.child->kill();
        }
        for (const RecordedProcess& p : t.extra) {
          if (static_cast<std::uint32_t>(p.pid) == id) (void)signal_recorded(p, SIGKILL);
        }
      }
    }
  }
  std::vector<std::uint32_t> final_survivors = impl_->observe(survivors);
  SupervisionCleanupReport report;
  // If ids are 10, 11 and 12, 11 needs SIGKILL and 12 outlives it, then 10 and 11 are reported
  // terminated and 12 survived.
  for (std::uint32_t id : ids) {
    if (std::find(final_survivors.begin(), final_survivors.end(), id) == final_survivors.end()) {
      report.terminatedPids.push_back(id);
    }
  }
  report.survivedPids = std::move(final_survivors);
  return report;
}

std::vector<std::uint32_t> SidecarSupervisor::tracked_pids() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pids_locked();
}

bool SidecarSupervisor::terminated() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->terminated;
}

// Counts handles not yet dropped, so a child that has ended but is not yet reaped is included.
std::size_t SidecarSupervisor::running_children() const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<std::size_t>(std::count_if(impl_->tracked.begin(), impl_->tracked.end(),
                                                [](const Impl::Tracked& t) { return t.child.has_value(); }));
}

// ---------------------------------------------------------------------------

namespace {

// Probes once more after the last sleep, so a process that ends during it is still noticed.
bool wait_gone(const RecordedProcess& process, int sleeps) {
  for (int i = 0; i < sleeps; ++i) {
    if (probe_recorded(process) == Presence::gone) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return probe_recorded(process) == Presence::gone;
}

}  // namespace

// These are not our children and cannot be waited for, so their end is seen by probing. The limits
// are about 5 s after SIGTERM and 2 s after SIGKILL; false means the process still exists.
bool terminate_foreign_group(const RecordedProcess& process) {
  if (probe_recorded(process) == Presence::gone) return true;
  (void)signal_recorded(process, SIGTERM);
  if (wait_gone(process, 5'000)) return true;
  (void)signal_recorded(process, SIGKILL);
  (void)proc::signal_process_started_at(process.pid, process.start_time, SIGKILL);
  return wait_gone(process, 2'000);
}

bool terminate_foreign_group(pid_t pid) {
  auto recorded = record_process(pid);
  // No record means the process is gone, a zombie, or has a pid of 1 or less; nothing is signalled
  // then.
  if (!recorded) return true;
  return terminate_foreign_group(*recorded);
}

}  // namespace broker::supervisor
