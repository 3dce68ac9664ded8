#pragma once
// The plain floors some benchmarks print beside their own figures: the
// fastest plain way to get the same durable result, with none of the
// project's machinery, so that a ratio shows the distance to what the
// machine can do rather than to another of our own paths.
//
// Header only: POSIX and the C++ library alone.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace plain_floor {

// A file that durable records are appended to: each append is written and
// flushed with fdatasync before it returns. For an append fdatasync also
// makes the new length durable, so what a reader finds after a crash is the
// same as after the fsync the vault uses; only the modification time may be
// older.
class DurableLog {
 public:
  explicit DurableLog(std::filesystem::path path) : path_(std::move(path)) {}

  // Opens, appends `bytes`, flushes and closes, as a writer that keeps no
  // descriptor between records would.
  bool append(std::string_view bytes) const {
    int fd;
    do {
      fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    bool ok = write_all(fd, bytes) && ::fdatasync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    return ok;
  }

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  static bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  std::filesystem::path path_;
};

// One program run as one would start it by hand from C: posix_spawnp in
// `folder` with this process's environment, standard input and error the
// null device, standard output read to its end through a pipe, then waited
// for. Its exit status, or -1 when it could not be started or did not exit.
struct Run {
  std::vector<std::string> argv;  // argv[0] is the program, looked up in PATH
  std::filesystem::path folder;
};

inline int run(const Run& r, std::string* out = nullptr) {
  std::vector<char*> argv;
  for (const auto& a : r.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (!r.folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, r.folder.c_str());
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return -1;
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out) out->append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---------------------------------------------------------------------------
// The git runs a piece of code makes, to be run again bare.

struct GitRun {
  Run run;
  int status = 0;                  // what it exited with when recorded
  std::vector<std::size_t> after;  // the runs that had ended when it started
};

// Records every git a piece of code starts through PATH: while `record`
// runs its work, a small script named git stands first on PATH, runs the
// real git with the same arguments, and notes when it started and ended,
// where, with which work tree, and how it ended. The runs come back in the
// order they started, each to be run again in the folder git worked in: the
// work tree the command was pinned to, else the folder it started in. The
// replay drops what pinned a command to a git folder of its own (GIT_DIR and
// the like), so git finds the folder's own repository, as a command typed
// there would; standard input is the null device (none of the recorded
// runs reads any).
class GitRecorder {
 public:
  explicit GitRecorder(std::filesystem::path folder) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_ / "bin");
    std::filesystem::create_directories(folder_ / "log");
    const std::string real = find_git();
    if (real.empty()) std::abort();
    const auto script = folder_ / "bin" / "git";
    std::ofstream(script) << "#!/bin/bash\n"
                          << "start=${EPOCHREALTIME/./}\n"
                          << "'" << real << "' \"$@\"\n"
                          << "rc=$?\n"
                          << "end=${EPOCHREALTIME/./}\n"
                          << "log='" << (folder_ / "log").string() << "'/$start-$$\n"
                          << "printf '%s\\0' \"$rc\" \"$start\" \"$end\" \"$(pwd -P)\" \"${GIT_WORK_TREE-}\" \"$@\" "
                             "> \"$log.part\"\n"
                          << "mv \"$log.part\" \"$log\"\n"
                          << "exit $rc\n";
    ::chmod(script.c_str(), 0700);
  }

  template <class Work>
  std::vector<GitRun> record(Work&& work) {
    std::filesystem::remove_all(folder_ / "log");
    std::filesystem::create_directories(folder_ / "log");
    const char* old = std::getenv("PATH");
    const std::string saved = old ? old : "";
    ::setenv("PATH", ((folder_ / "bin").string() + ":" + saved).c_str(), 1);
    std::forward<Work>(work)();
    ::setenv("PATH", saved.c_str(), 1);

    std::vector<std::filesystem::path> logs;
    for (const auto& entry : std::filesystem::directory_iterator(folder_ / "log")) logs.push_back(entry.path());
    // Names are "<start in microseconds>-<pid>", all of the same length.
    std::sort(logs.begin(), logs.end());
    std::vector<GitRun> runs;
    std::vector<std::pair<long long, long long>> spans;  // start, end
    for (const auto& log : logs) {
      std::ifstream in(log, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::vector<std::string> fields;
      std::string field;
      for (char c : bytes) {
        if (c == '\0') {
          fields.push_back(std::move(field));
          field.clear();
        } else {
          field.push_back(c);
        }
      }
      if (fields.size() < 5) std::abort();
      GitRun run;
      run.status = std::stoi(fields[0]);
      spans.emplace_back(std::stoll(fields[1]), std::stoll(fields[2]));
      run.run.folder = fields[4].empty() ? fields[3] : fields[4];
      run.run.argv.push_back("git");
      run.run.argv.insert(run.run.argv.end(), fields.begin() + 5, fields.end());
      for (std::size_t j = 0; j < runs.size(); ++j) {
        if (spans[j].second <= spans.back().first) run.after.push_back(j);
      }
      runs.push_back(std::move(run));
    }
    return runs;
  }

 private:
  static std::string find_git() {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
      const auto candidate = std::filesystem::path(dir.empty() ? "." : dir) / "git";
      if (::access(candidate.c_str(), X_OK) == 0) return std::filesystem::absolute(candidate).string();
    }
    return {};
  }

  std::filesystem::path folder_;
};

// Runs `runs` bare, with the overlap they had when recorded and no more:
// each starts once the runs that had ended before it started have ended.
// False when one could not start or ended otherwise than when recorded.
inline bool run_all(const std::vector<GitRun>& runs) {
  std::vector<std::promise<bool>> ended(runs.size());
  std::vector<std::shared_future<bool>> waits;
  for (auto& e : ended) waits.push_back(e.get_future().share());
  std::vector<std::thread> threads;
  threads.reserve(runs.size());
  for (std::size_t i = 0; i < runs.size(); ++i) {
    threads.emplace_back([&, i] {
      bool ok = true;
      for (const std::size_t j : runs[i].after) ok = waits[j].get() && ok;
      std::string out;
      ok = ok && run(runs[i].run, &out) == runs[i].status;
      ended[i].set_value(ok);
    });
  }
  bool all = true;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    threads[i].join();
    all = waits[i].get() && all;
  }
  return all;
}

}  // namespace plain_floor
