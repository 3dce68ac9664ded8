#pragma once
// A repository of 50,000 small tracked files in nested folders, for the
// benchmarks of what users wait for on a large checkout: the files written,
// one "git add -A", one commit (git's own way, seconds on a quiet machine;
// "git fast-import" of one commit this size was far slower). Also the bare
// git runs the benchmarks compare against, and the steps of timing a
// worktree create against a bare "git worktree add". Header only: the C++
// library, POSIX and Boost.Asio's io_context, so that the worktree library's
// benchmarks can use it as well.

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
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

// Makes `repo` a repository on "main" with one commit of `files` files
// spread over `folders` folders ("dirK/fileI.txt"), for the benchmarks that
// want a smaller checkout; its commit.
inline std::string make_spread(const fs::path& repo, int files, int folders) {
  fs::create_directories(repo);
  git_or_abort(repo, {"init", "-q", "-b", "main"});
  for (int i = 0; i < files; ++i) {
    const fs::path file = repo / ("dir" + std::to_string(i % folders)) / ("file" + std::to_string(i) + ".txt");
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "content of file " << i << "\n";
  }
  git_or_abort(repo, {"add", "-A"});
  git_or_abort(repo, {"commit", "-q", "-m", "files"});
  return git_text(repo, {"rev-parse", "HEAD"});
}

// Runs the awaitable made by `make` to its end on a context of its own; its
// result.
template <class Make>
auto run_to_end(Make make) {
  boost::asio::io_context ctx;
  std::optional<typename decltype(make())::value_type> out;
  auto task = [&]() -> boost::asio::awaitable<void> {
    auto op = make();
    out = co_await std::move(op);
  };
  boost::asio::co_spawn(ctx, task(), boost::asio::detached);
  ctx.run();
  if (!out) std::abort();  // the context ran it to its end
  return std::move(*out);
}

// The names of one round of a create timed against a bare "git worktree add
// -b" of the same commit, unique across the program's repetitions: `name`
// for the side under test, the bare side's branch and its folder.
struct Round {
  std::string name;
  std::string bare_branch;
  fs::path bare_path;
};

// The next round's names: `prefix` and "bare-" numbered alike, the bare
// folder under `folder`/bare.
inline Round next_round(const fs::path& folder, const std::string& prefix) {
  static int n = 0;
  const std::string number = std::to_string(n++);
  return Round{prefix + number, "bare-" + number, folder / "bare" / ("bare-" + number)};
}

// The bare side of a round: its branch made at `commit` and checked out in
// its folder. True when git did it.
inline bool bare_add(const fs::path& repo, const Round& round, const std::string& commit) {
  return run_git(repo, {"worktree", "add", "-q", "-b", round.bare_branch, "--", round.bare_path.string(), commit});
}

// A worktree of a round removed again with its branch (outside the time).
inline void undo(const fs::path& repo, const fs::path& path, const std::string& branch) {
  git_or_abort(repo, {"worktree", "remove", "--force", "--", path.string()});
  git_or_abort(repo, {"branch", "-D", "--", branch});
}

}  // namespace large_repository
