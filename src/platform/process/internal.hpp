#pragma once
// What the parts of the process layer share (spawn.cpp, child.cpp,
// signal.cpp, start_time.cpp, contained.cpp): clocks and bounds, descriptor
// and pipe helpers, waiting for and reaping children, the checks of a
// command and the making of its errors. Included by those files only.

#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "platform/fd.hpp"
#include "platform/process.hpp"

namespace platform::process {
namespace detail {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

inline constexpr std::size_t kReadChunk = 65536;
// After a stopped child: how long we still collect what is left in its pipes.
inline constexpr std::chrono::milliseconds kDrainAfterStop{250};
// Without a pidfd, how often an exit is checked for.
inline constexpr std::chrono::milliseconds kExitPollInterval{5};

void close_fd(int& fd) noexcept;
std::string errno_text(int err);
Deadline deadline_after(Timeout timeout);
// Milliseconds left for poll(), rounded up; -1 for no deadline.
int poll_timeout(Deadline deadline);

struct Pipe {
  Fd read;
  Fd write;
};

base::Expected<Pipe, int> make_pipe();
bool set_nonblocking(int fd);
ssize_t read_retry(int fd, char* buf, std::size_t len);

ExitStatus status_from_wait(int st);
bool has_exited(pid_t pid);
bool wait_exited(pid_t pid, int pidfd, Deadline deadline);
ExitStatus reap(pid_t pid);
void signal_child(pid_t pid, bool group, int sig);
void stop_child(pid_t pid, int pidfd, bool group, std::chrono::milliseconds budget);
int pidfd_send_signal(int pidfd, int sig);

SpawnError spawn_error(SpawnError::Kind kind, int err, std::string message);
ProcessError process_error(ProcessError::Kind kind, int err, std::string message);
bool has_nul(std::string_view s);
std::string in_quotes(std::string_view s);
base::Expected<std::string, SpawnError> resolve_program(const Command& cmd, const std::filesystem::path& folder);
base::Expected<std::filesystem::path, SpawnError> working_folder(const Command& cmd);
base::Expected<void, SpawnError> check_strings(const Command& cmd);
bool drain_into(int fd, std::string& sink, std::size_t limit, bool& truncated);
// The failure of a system call made to start `cmd`.
base::Unexpected<SpawnError> start_failure(const Command& cmd, const char* what, int err);

// posix_spawn attributes and file actions, destroyed on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  bool attr_ok = false;
  bool actions_ok = false;
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

}  // namespace detail

using namespace detail;

}  // namespace platform::process
