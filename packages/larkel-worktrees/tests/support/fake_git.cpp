/*
 * Builds commands that run the fake git and turns the text log it writes back into structs. cmd()
 * passes the fake its log path and its steps through the environment; log() then polls that same
 * file until a run has identified itself, while logs() reads it once and splits it into runs.
 * process_gone() uses the same poll-and-sleep loop to wait for a process to vanish.
 */
#include "support/fake_git.hpp"

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace larkel_test {

std::optional<std::string> FakeGitLog::env_value(const std::string& name) const {
  for (const auto& e : env) {
    // The "=" belongs to the prefix, so asking for PATH does not match PATHEXT=x. If a name occurs
    // twice, the first entry wins.
    if (e.starts_with(name + "=")) return e.substr(name.size() + 1);
  }
  return std::nullopt;
}

std::size_t FakeGitLog::env_count(const std::string& name) const {
  std::size_t n = 0;
  for (const auto& e : env) n += e.starts_with(name + "=") ? 1 : 0;
  return n;
}

std::ptrdiff_t FakeGitLog::env_index(const std::string& name) const {
  for (std::size_t i = 0; i < env.size(); ++i) {
    if (env[i].starts_with(name + "=")) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

FakeGit::FakeGit(std::filesystem::path folder) : folder_(std::move(folder)) {}

larkel_git::process::GitCmd FakeGit::cmd(const std::string& steps) const {
  const char* path = std::getenv("PATH");
  larkel_git::process::GitCmd c(folder_);
  c.env("PATH", std::string(LARKEL_FAKE_GIT_DIR) + ":" + (path ? path : "/usr/bin:/bin"))
      .env("LARKEL_FAKE_GIT_LOG", log_path().string())
      .env("LARKEL_FAKE_GIT_DO", steps);
  return c;
}

std::optional<FakeGitLog> FakeGit::log(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    std::ifstream in(log_path());
    if (in) {
      FakeGitLog log;
      std::string line;
      while (std::getline(in, line)) {
        if (line.starts_with("pid "))
          log.pid = std::stoi(line.substr(4));
        else if (line.starts_with("grandchild "))
          log.grandchild = std::stoi(line.substr(11));
        else if (line.starts_with("traced "))
          log.tracer = std::stoi(line.substr(7));
        else if (line == "untraced")
          log.untraced = true;
        else if (line.starts_with("held "))
          log.held = true;
        else if (line.starts_with("arg "))
          log.args.push_back(line.substr(4));
        else if (line.starts_with("env "))
          log.env.push_back(line.substr(4));
      }
      // pid stays -1 until its line has been read, so a file that exists but is still empty counts
      // as not ready. Only pid is waited for; the other fields hold whatever had been written by
      // then.
      if (log.pid > 0) return log;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<FakeGitLog> FakeGit::logs() const {
  std::vector<FakeGitLog> out;
  std::ifstream in(log_path());
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("pid ")) {
      out.emplace_back();
      out.back().pid = std::stoi(line.substr(4));
    } else if (out.empty()) {
      continue;
    } else if (line.starts_with("arg ")) {
      out.back().args.push_back(line.substr(4));
    } else if (line.starts_with("env ")) {
      out.back().env.push_back(line.substr(4));
    }
  }
  return out;
}

namespace {

bool is_zombie(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself contain one, so the search runs from the
  // end. In "12 (a) b) Z 1" the last ")" is followed by a space and then the state letter, two
  // places on.
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

}  // namespace

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    // The unsigned loop variable keeps both indexes in 0 to 15: byte 0xff gives "ff", where a
    // negative char would index before the table.
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

bool process_gone(pid_t pid, bool zombie_counts, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Signal 0 only probes. A failure other than ESRCH, such as EPERM, means the process still
    // exists.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    if (zombie_counts && is_zombie(pid)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace larkel_test
