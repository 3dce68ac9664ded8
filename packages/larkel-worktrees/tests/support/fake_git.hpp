#pragma once
// Drives the fake git program (tests/fixtures/fake_git.cpp) and reads what it
// logged.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkel_git/process.hpp"

namespace larkel_test {

struct FakeGitLog {
  pid_t pid = -1;
  std::optional<pid_t> grandchild;
  std::optional<pid_t> tracer;  // holdexit: the tracer, once attached
  bool untraced = false;        // holdexit: no tracer could attach
  bool held = false;            // holdexit: the exit is being held
  std::vector<std::string> args;
  std::vector<std::string> env;  // NAME=value, in the child's order

  // The value of `name` and how many entries name it.
  std::optional<std::string> env_value(const std::string& name) const;
  std::size_t env_count(const std::string& name) const;
  std::ptrdiff_t env_index(const std::string& name) const;  // -1 when absent
};

class FakeGit {
 public:
  explicit FakeGit(std::filesystem::path folder);

  // A command in the folder that runs the fake git with `steps`.
  larkel_git::process::GitCmd cmd(const std::string& steps) const;
  std::filesystem::path log_path() const { return folder_ / "fake-git.log"; }
  // The log, once the fake has written it (waits up to `limit`).
  std::optional<FakeGitLog> log(std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // Every run logged so far, in the order they started.
  std::vector<FakeGitLog> logs() const;

  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

// Bytes in the hex form the fake's outhex and errhex steps take.
std::string hex(std::string_view bytes);

// True when `pid` no longer names a process, waiting up to `limit` for that.
// With `zombie_counts`, a zombie (a dead orphan its new parent has not reaped
// yet) counts as gone; never use it for our own children, which we must reap.
bool process_gone(pid_t pid, bool zombie_counts, std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace larkel_test
