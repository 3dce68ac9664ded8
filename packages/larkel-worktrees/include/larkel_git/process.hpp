#pragma once
// Running git: one invocation described by a GitCmd, carried out as a child
// process on the caller's executor.
//
// Every run passes "-c" "core.quotePath=false" first (then any extra global
// arguments, then the caller's), and sets LANG=C, LC_ALL=C,
// GIT_TERMINAL_PROMPT=0, GIT_PAGER=cat, GIT_OPTIONAL_LOCKS=0 and
// GIT_CONFIG_NOSYSTEM=1 on top of our environment before the caller's extra
// pairs. git is looked up on the PATH of that child environment, runs in a
// process group of its own, and the whole group is killed (SIGKILL) on a
// time-out or when the run is abandoned. The time-out bounds everything
// after the start: writing the input, reading both outputs and waiting for
// the exit status. Once the run has killed git (at the time-out, or when
// feeding its input failed) it waits a few seconds at most for git to go
// (one held in uninterruptible sleep may not), then answers its failure and
// leaves the reaping to a thread of its own.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "larkel_git/error.hpp"

namespace larkel_git::process {

inline constexpr std::chrono::seconds kDefaultTimeout{10};

struct ExitStatus {
  std::optional<std::int32_t> code;  // absent when a signal ended the child
  int signal = 0;                    // the signal when `code` is absent

  bool success() const noexcept { return code && *code == 0; }
  bool operator==(const ExitStatus&) const = default;
};

struct RawOutput {
  ExitStatus status;
  std::string stdout_data;
  std::string stderr_data;
};

class GitCmd {
 public:
  // A run in `cwd` with no arguments, no extra environment, the null device
  // as input and a 10-second time-out.
  explicit GitCmd(std::filesystem::path cwd) : cwd_(std::move(cwd)) {}

  GitCmd& arg(std::string_view a) & {
    args_.emplace_back(a);
    return *this;
  }
  GitCmd&& arg(std::string_view a) && { return std::move(arg(a)); }
  GitCmd& args(const std::vector<std::string>& as) & {
    args_.insert(args_.end(), as.begin(), as.end());
    return *this;
  }
  GitCmd&& args(const std::vector<std::string>& as) && { return std::move(args(as)); }
  // Arguments placed before the caller's, after "-c" "core.quotePath=false".
  GitCmd& global_args(const std::vector<std::string>& as) & {
    global_args_.insert(global_args_.end(), as.begin(), as.end());
    return *this;
  }
  GitCmd&& global_args(const std::vector<std::string>& as) && { return std::move(global_args(as)); }
  GitCmd& env(std::string_view name, std::string_view value) & {
    env_.emplace_back(std::string(name), std::string(value));
    return *this;
  }
  GitCmd&& env(std::string_view name, std::string_view value) && { return std::move(env(name, value)); }
  GitCmd& envs(const std::vector<std::pair<std::string, std::string>>& pairs) & {
    env_.insert(env_.end(), pairs.begin(), pairs.end());
    return *this;
  }
  GitCmd&& envs(const std::vector<std::pair<std::string, std::string>>& pairs) && { return std::move(envs(pairs)); }
  // Variables removed from the inherited environment (a pair set by env()
  // still applies).
  GitCmd& env_remove(const std::vector<std::string>& names) & {
    env_removed_.insert(env_removed_.end(), names.begin(), names.end());
    return *this;
  }
  GitCmd&& env_remove(const std::vector<std::string>& names) && { return std::move(env_remove(names)); }
  GitCmd& stdin_bytes(std::string bytes) & {
    stdin_ = std::move(bytes);
    return *this;
  }
  GitCmd&& stdin_bytes(std::string bytes) && { return std::move(stdin_bytes(std::move(bytes))); }
  GitCmd& timeout(std::chrono::milliseconds t) & {
    timeout_ = t;
    return *this;
  }
  GitCmd&& timeout(std::chrono::milliseconds t) && { return std::move(timeout(t)); }

  const std::filesystem::path& cwd() const noexcept { return cwd_; }
  const std::vector<std::string>& arguments() const noexcept { return args_; }
  const std::vector<std::string>& global_arguments() const noexcept { return global_args_; }
  const std::vector<std::pair<std::string, std::string>>& environment() const noexcept { return env_; }
  const std::vector<std::string>& removed_environment() const noexcept { return env_removed_; }
  const std::optional<std::string>& input() const noexcept { return stdin_; }
  std::chrono::milliseconds timeout_value() const noexcept { return timeout_; }

  // Standard output when git exits with code 0; otherwise NonZero with the
  // code (-1 when a signal ended git) and the trimmed standard error.
  // The run works on its own copy of the command.
  boost::asio::awaitable<error::GitResult<std::string>> run() const;
  // Both outputs and the status whatever the exit; a failure only when git
  // cannot be started, fed, read or waited for, or the time-out passes.
  boost::asio::awaitable<error::GitResult<RawOutput>> run_raw() const;

 private:
  std::filesystem::path cwd_;
  std::vector<std::string> args_;
  std::vector<std::string> global_args_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::vector<std::string> env_removed_;
  std::optional<std::string> stdin_;
  std::chrono::milliseconds timeout_ = kDefaultTimeout;
};

// Standard error as message text: UTF-8 with invalid sequences replaced by
// U+FFFD, white space trimmed, cut to 512 characters followed by "…".
std::string trim_stderr(std::string_view bytes);

}  // namespace larkel_git::process
