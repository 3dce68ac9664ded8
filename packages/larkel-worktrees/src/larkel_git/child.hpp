#pragma once
// The git layer's own child processes: posix_spawn with a chdir action, a
// process group of its own, pipes for the outputs (and the input when there
// is one) and a pidfd that becomes readable when the child exits.
//
// Children are reaped with waitpid() on their own pid, never waitpid(-1), so
// other children of the process keep their statuses.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "larkel_git/error.hpp"
#include "larkel_git/expected.hpp"
#include "larkel_git/process.hpp"

namespace larkel_git::child {

struct SpawnSpec {
  std::string program_name;       // looked up on the PATH of `env`
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // NAME=value entries, exactly what the child gets
  std::filesystem::path cwd;
  bool stdin_pipe = false;  // else the null device
};

// A started child. Destroying a handle whose child was not reaped kills the
// child's group and reaps the child.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept { *this = std::move(other); }
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const noexcept { return pid_; }

  // Our pipe ends and the pidfd, non-blocking and close-on-exec; ownership
  // passes to the caller.
  int take_stdin() noexcept { return std::exchange(stdin_fd_, -1); }
  int take_stdout() noexcept { return std::exchange(stdout_fd_, -1); }
  int take_stderr() noexcept { return std::exchange(stderr_fd_, -1); }
  int take_pidfd() noexcept { return std::exchange(pidfd_, -1); }

  // SIGKILL to the child's process group (to the child alone when the group
  // signal fails). Nothing once the child is reaped; failures are ignored.
  void kill_group() noexcept;

  // Reaps the child when it has exited: the status, nullopt while it runs.
  larkel_git::Expected<std::optional<process::ExitStatus>, error::IoError> try_reap();

 private:
  friend larkel_git::Expected<Child, error::IoError> spawn(const SpawnSpec& spec);
  void release() noexcept;

  pid_t pid_ = -1;
  bool reaped_ = true;
  int pidfd_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
};

larkel_git::Expected<Child, error::IoError> spawn(const SpawnSpec& spec);

}  // namespace larkel_git::child
