#pragma once
// A repository of 50,000 small tracked files in nested folders, for the
// benchmarks of what users wait for on a large checkout: the files written,
// one "git add -A", one commit (git's own way, seconds on a quiet machine;
// "git fast-import" of one commit this size was far slower). Also the bare
// git runs the benchmarks compare against. Header only: the C++ library and POSIX,
// so that the worktree library's benchmarks can use it as well.

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace large_repository {

namespace fs = std::filesystem;

// 50 folders of 20 folders of 50 files.
inline constexpr int kTopFolders = 50;
inline constexpr int kInnerFolders = 20;
inline constexpr int kFilesPerFolder = 50;
inline constexpr int kFiles = kTopFolders * kInnerFolders * kFilesPerFolder;

// The tracked path of file `i` (0 <= i < kFiles).
inline std::string file_path(int i) {
  const int top = i / (kInnerFolders * kFilesPerFolder);
  const int inner = (i / kFilesPerFolder) % kInnerFolders;
  return "src" + std::to_string(top) + "/part" + std::to_string(inner) + "/file" + std::to_string(i) + ".txt";
}

// A fixed author and committer, and no system configuration, for every git
// run of the program.
inline void use_fixed_identity() {
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_AUTHOR_NAME", "Bench", 1);
  ::setenv("GIT_AUTHOR_EMAIL", "bench@example.invalid", 1);
  ::setenv("GIT_COMMITTER_NAME", "Bench", 1);
  ::setenv("GIT_COMMITTER_EMAIL", "bench@example.invalid", 1);
}

// git with the arguments in `cwd`: standard input from `input` (the null
// device when empty), standard output into `out` (discarded when null),
// standard error discarded. True on exit code 0.
inline bool run_git(const fs::path& cwd, std::vector<std::string> args, std::string* out = nullptr,
                    const fs::path& input = {}) {
  args.insert(args.begin(), "git");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipe_fds[2] = {-1, -1};
  if (out != nullptr && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, input.empty() ? "/dev/null" : input.c_str(), O_RDONLY, 0);
  if (out != nullptr) {
    posix_spawn_file_actions_adddup2(&fa, pipe_fds[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid;
  const int rc = ::posix_spawnp(&pid, "git", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (out != nullptr) {
    ::close(pipe_fds[1]);
    if (rc == 0) {
      char buf[1 << 16];
      ssize_t n;
      while ((n = ::read(pipe_fds[0], buf, sizeof buf)) != 0) {
        if (n > 0) out->append(buf, static_cast<std::size_t>(n));
      }
    }
    ::close(pipe_fds[0]);
  }
  if (rc != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// git's output with the line end taken off; aborts when git fails (set-up
// only).
inline std::string git_text(const fs::path& cwd, std::vector<std::string> args) {
  std::string out;
  if (!run_git(cwd, std::move(args), &out)) std::abort();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Set-up steps that must work.
inline void git_or_abort(const fs::path& cwd, std::vector<std::string> args) {
  if (!run_git(cwd, std::move(args))) std::abort();
}

// A fresh folder under $ZORVA_BENCH_DIR (else /tmp), canonical, removed
// with everything in it when the object goes.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix) {
    const char* base = std::getenv("ZORVA_BENCH_DIR");
    std::string tmpl = std::string(base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = fs::canonical(tmpl);
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Makes `repo` a repository on "main" with one commit of kFiles files,
// checked out; its commit.
inline std::string make(const fs::path& repo) {
  fs::create_directories(repo);
  git_or_abort(repo, {"init", "-q", "-b", "main"});
  for (int i = 0; i < kFiles; ++i) {
    const fs::path file = repo / file_path(i);
    if (i % kFilesPerFolder == 0) fs::create_directories(file.parent_path());
    std::ofstream(file) << "content of file " << i << "\n";
  }
  git_or_abort(repo, {"add", "-A"});
  git_or_abort(repo, {"commit", "-q", "-m", "files"});
  return git_text(repo, {"rev-parse", "HEAD"});
}

}  // namespace large_repository
