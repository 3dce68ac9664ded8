/*
 * Runs real git as a child process and builds test repositories on top of it. run_git() spawns the
 * child with both outputs on pipes, drains them to the end and only then reaps it.
 * RepoBuilder::git() turns a non-zero status into an exception while git_status() hands it back,
 * and the commit helpers are sequences of such calls in one folder.
 */
#include "support/repo_builder.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace larkel_test {
namespace {

std::vector<std::string> builder_environment() {
  const std::vector<std::pair<std::string, std::string>> fixed = {
      {"GIT_AUTHOR_NAME", "Larkel Test"},
      {"GIT_AUTHOR_EMAIL", "test@example.invalid"},
      {"GIT_AUTHOR_DATE", "2024-01-02T03:04:05+00:00"},
      {"GIT_COMMITTER_NAME", "Larkel Test"},
      {"GIT_COMMITTER_EMAIL", "test@example.invalid"},
      {"GIT_COMMITTER_DATE", "2024-01-02T03:04:05+00:00"},
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {"GIT_CONFIG_GLOBAL", "/dev/null"},
      {"GIT_TERMINAL_PROMPT", "0"},
      {"GIT_EDITOR", "true"},
      {"LANG", "C"},
      {"LC_ALL", "C"},
  };
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    // An inherited GIT_EDITOR=vim is dropped here and GIT_EDITOR=true appended below, so a fixed
    // name never appears twice with two values.
    for (const auto& [name, value] : fixed) replaced |= entry.starts_with(name + "=");
    if (!replaced) env.push_back(entry);
  }
  for (const auto& [name, value] : fixed) env.push_back(name + "=" + value);
  return env;
}

// Reads both pipes together, because a child blocked on a full stderr pipe would never finish
// while we waited on stdout alone. Returns once both have reached their end.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open = 2;
  char buf[8192];
  while (open > 0) {
    if (::poll(fds, 2, 60000) <= 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("git did not finish");
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? out : err).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll skips negative descriptors, so a finished pipe drops out of the wait. The
        // descriptor itself stays open for the caller to close.
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace

GitRun run_git(const std::filesystem::path& cwd, const std::vector<std::string>& args) {
  int out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies dup2 puts on 1 and 2
  // do not carry the flag.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<std::string> argv_s = {"git"};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_s = builder_environment();
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  const int rc = ::posix_spawnp(&pid, "git", &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  GitRun run;
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("cannot start git");
  }
  // The parent's write ends must be closed by now: a read reports the end of a pipe only when no
  // writer is left, and our own copy would count as one.
  drain(out[0], err[0], run.out, run.err);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

RepoBuilder::RepoBuilder(std::filesystem::path dir, const std::string& branch) : dir_(std::move(dir)) {
  std::filesystem::create_directories(dir_);
  git({"init", "-q", "-b", branch});
}

// The tag selects the private constructor, which only stores the path and runs no git init, so the
// folder may still be missing at this point.
RepoBuilder RepoBuilder::existing(std::filesystem::path dir) { return RepoBuilder(Existing{}, std::move(dir)); }

std::string real_git() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (true) {
    // On the last PATH entry find returns npos, and substr(0, npos) then takes the whole
    // remainder, so that entry is still tried before the loop ends.
    const auto colon = rest.find(':');
    const std::filesystem::path candidate = std::filesystem::path(rest.substr(0, colon)) / "git";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  throw std::runtime_error("git not found on PATH");
}

std::string RepoBuilder::git(const std::vector<std::string>& args) const {
  auto run = run_git(dir_, args);
  if (run.status != 0) {
    std::string line;
    for (const auto& a : args) line += " " + a;
    throw std::runtime_error("git" + line + " failed: " + run.err);
  }
  return run.out;
}

int RepoBuilder::git_status(const std::vector<std::string>& args) const { return run_git(dir_, args).status; }

// Nothing to commit makes git exit non-zero and so throws. The counter keeps messages distinct:
// with fixed names and dates, two commits with the same parent, tree and message would share one
// id.
std::string RepoBuilder::commit(const std::string& file, const std::string& content, const std::string& message) {
  const auto path = dir_ / file;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  git({"add", "-A"});
  git({"commit", "-q", "-m", message + " #" + std::to_string(++counter_)});
  return head();
}

std::string RepoBuilder::head() const {
  auto sha = git({"rev-parse", "HEAD"});
  while (!sha.empty() && (sha.back() == '\n' || sha.back() == '\r')) sha.pop_back();
  return sha;
}

// Needs a repository whose first branch is called main and is checked out, since the base commit
// lands on the current branch and the later checkout names main.
void RepoBuilder::conflicting_branches() {
  commit("c.txt", "base\n", "base");
  git({"checkout", "-q", "-b", "other"});
  commit("c.txt", "other\n", "other side");
  git({"checkout", "-q", "main"});
  commit("c.txt", "main\n", "main side");
}

}  // namespace larkel_test
