#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "temp_folder.hpp"
#include "test_paths.hpp"
#include "test_support.hpp"

namespace platform::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous bounds: only a hang would reach them.
constexpr Timeout kLong = 30s;

Environment base_env() { return {{"PATH", "/usr/bin:/bin"}}; }

Command sh(std::string script) {
  Command c;
  c.program = "sh";
  c.args = {"-c", std::move(script)};
  c.environment = base_env();
  c.stdout_sink = OutputSink::capture(1 << 20);
  c.stderr_sink = OutputSink::capture(1 << 20);
  return c;
}

// State letter and parent of a process from /proc, or nothing when gone.
struct ProcInfo {
  char state;
  pid_t ppid;
};
std::optional<ProcInfo> proc_info(pid_t pid) {
  // Plain read(2): a process that vanishes between open and read fails the
  // read with ESRCH, which counts as gone.
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  const std::string text(buf, static_cast<std::size_t>(n));
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  ProcInfo info{};
  rest >> info.state >> info.ppid;
  return info;
}

// Gone, or dead and only waiting for its (new) parent to collect it.
bool gone(pid_t pid) {
  const auto info = proc_info(pid);
  return !info || info->state == 'Z' || info->state == 'X';
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds bound = 10s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

std::vector<pid_t> our_zombies() {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    const auto info = proc_info(pid);
    if (info && info->ppid == getpid() && info->state == 'Z') out.push_back(pid);
  }
  return out;
}

// A temporary folder that writes the files the tests start.
class ProcessTempDir {
 public:
  const fs::path& path() const { return dir_.path(); }
  fs::path write(const std::string& name, const std::string& content, fs::perms perms) const {
    const fs::path p = path() / name;
    std::ofstream(p) << content;
    fs::permissions(p, perms);
    return p;
  }

 private:
  zorva_test::TempDir dir_;
};

constexpr fs::perms kExec = fs::perms::owner_all;
constexpr fs::perms kNoExec = fs::perms::owner_read | fs::perms::owner_write;

// Every test leaves no unreaped child behind.
class ProcessTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(our_zombies(), std::vector<pid_t>{}); }
};

Output run_ok(const Command& c, Timeout t = kLong) {
  auto r = run(c, t);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? *r : Output{};
}

TEST_F(ProcessTest, ChildSeesExactlyTheExplicitEnvironment) {
  Command c;
  c.program = "env";
  c.args = {"-0"};
  c.environment = {{"PATH", "/usr/bin:/bin"}, {"ZORVA_A", "1"}, {"ZORVA_B", "x y=z\nnext"}, {"EMPTY", ""}};
  c.stdout_sink = OutputSink::capture(1 << 16);
  setenv("ZORVA_PARENT_ONLY", "leak", 1);
  const Output out = run_ok(c);
  unsetenv("ZORVA_PARENT_ONLY");
  ASSERT_TRUE(out.status.success());
  Environment seen;
  std::string_view rest = out.stdout_data;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    const std::string_view entry = rest.substr(0, end);
    const auto eq = entry.find('=');
    seen.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  EXPECT_EQ(seen, c.environment);
}

TEST_F(ProcessTest, CurrentEnvironmentCopiesFilteredVariables) {
  setenv("ZORVA_KEEP_ME", "kept value", 1);
  setenv("ZORVA_DROP_ME", "dropped", 1);
  const Environment env =
      current_environment([](std::string_view name, std::string_view) { return name != "ZORVA_DROP_ME"; });
  unsetenv("ZORVA_KEEP_ME");
  unsetenv("ZORVA_DROP_ME");
  ASSERT_TRUE(env.count("ZORVA_KEEP_ME"));
  EXPECT_EQ(env.at("ZORVA_KEEP_ME"), "kept value");
  EXPECT_FALSE(env.count("ZORVA_DROP_ME"));
  EXPECT_TRUE(current_environment().count("PATH") || getenv("PATH") == nullptr);
}

TEST_F(ProcessTest, ProgramNamesAreLookedUpOnTheCommandsOwnPath) {
  ProcessTempDir dir;
  dir.write("zorva-probe", "#!/bin/sh\necho found \"$0\"\n", kExec);
  Command c;
  c.program = "zorva-probe";
  c.environment = {{"PATH", "/nonexistent:" + dir.path().string()}};
  c.stdout_sink = OutputSink::capture(1024);
  const Output out = run_ok(c);
  EXPECT_TRUE(out.status.success());
  EXPECT_EQ(out.stdout_data, "found " + (dir.path() / "zorva-probe").string() + "\n");

  // Our own PATH finds sh; the command's does not, and that is what counts.
  c.program = "sh";
  auto missing = run(c, kLong);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, SpawnError::Kind::program_not_found);

  c.environment.clear();
  auto no_path = run(c, kLong);
  ASSERT_FALSE(no_path.has_value());
  EXPECT_EQ(no_path.error().kind, SpawnError::Kind::program_not_found);
  EXPECT_NE(no_path.error().message.find("PATH"), std::string::npos);

  // A name that is present but not executable is reported as such.
  dir.write("zorva-noexec", "#!/bin/sh\n", kNoExec);
  c.program = "zorva-noexec";
  c.environment = {{"PATH", dir.path().string()}};
  auto noexec = run(c, kLong);
  ASSERT_FALSE(noexec.has_value());
  EXPECT_EQ(noexec.error().kind, SpawnError::Kind::not_executable);
}

TEST_F(ProcessTest, SpawnFailuresAreErrorValues) {
  ProcessTempDir dir;
  const fs::path noexec = dir.write("plain", "data", kNoExec);
  const fs::path file = dir.write("file", "x", kNoExec);
  struct Case {
    const char* name;
    std::function<void(Command&)> tweak;
    SpawnError::Kind kind;
    int err;
  };
  const std::vector<Case> cases = {
      {"missing program", [](Command& c) { c.program = "/nonexistent/zorva-nothing"; },
       SpawnError::Kind::program_not_found, ENOENT},
      {"not executable", [&](Command& c) { c.program = noexec.string(); }, SpawnError::Kind::not_executable, EACCES},
      {"directory as program", [&](Command& c) { c.program = dir.path().string(); }, SpawnError::Kind::not_executable,
       EACCES},
      {"missing working folder", [&](Command& c) { c.working_directory = dir.path() / "none"; },
       SpawnError::Kind::bad_working_directory, ENOENT},
      {"file as working folder", [&](Command& c) { c.working_directory = file; },
       SpawnError::Kind::bad_working_directory, ENOTDIR},
      {"empty program", [](Command& c) { c.program.clear(); }, SpawnError::Kind::invalid_command, EINVAL},
      {"NUL in argument", [](Command& c) { c.args.push_back(std::string("a\0b", 3)); },
       SpawnError::Kind::invalid_command, EINVAL},
      {"= in variable name", [](Command& c) { c.environment["A=B"] = "c"; }, SpawnError::Kind::invalid_command, EINVAL},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (const bool use_spawn : {false, true}) {
      Command c = sh("exit 0");
      c.stdin_mode = Input::pipe();
      tc.tweak(c);
      SpawnError err;
      if (use_spawn) {
        auto r = spawn(c);
        ASSERT_FALSE(r.has_value());
        err = r.error();
      } else {
        auto r = run(c, kLong);
        ASSERT_FALSE(r.has_value());
        err = r.error();
      }
      EXPECT_EQ(err.kind, tc.kind);
      EXPECT_EQ(err.error_number, tc.err);
      EXPECT_FALSE(err.message.empty());
    }
  }
}

TEST_F(ProcessTest, WorkingFolderIsTheChildsCurrentFolder) {
  ProcessTempDir dir;
  Command c;
  c.program = "/bin/pwd";
  c.args = {"-P"};
  c.environment = base_env();
  c.working_directory = dir.path();
  c.stdout_sink = OutputSink::capture(4096);
  EXPECT_EQ(run_ok(c).stdout_data, dir.path().string() + "\n");

  // A relative program path is taken from the working folder.
  dir.write("local-tool", "#!/bin/sh\necho local\n", kExec);
  c.program = "./local-tool";
  c.args.clear();
  EXPECT_EQ(run_ok(c).stdout_data, "local\n");
}

// Changes our current folder for one scope (the tests that need a relative
// working folder), and back.
class CurrentFolder {
 public:
  explicit CurrentFolder(const fs::path& to) : saved_(fs::current_path()) { fs::current_path(to); }
  ~CurrentFolder() {
    std::error_code ec;
    fs::current_path(saved_, ec);
  }

 private:
  fs::path saved_;
};

TEST_F(ProcessTest, RelativeWorkingFolderRunsTheProgramThatWasChecked) {
  // Each case has the program the lookup should find under "wd", and a decoy
  // under "wd/wd" where a second lookup after the child's chdir would land.
  ProcessTempDir dir;
  CurrentFolder here(dir.path());
  struct Case {
    const char* program;
    const char* path_var;
    const char* found;  // relative to "wd"
  };
  const Case cases[] = {
      {"./prog", "/usr/bin:/bin", "prog"},       {"tools/prog", "/usr/bin:/bin", "tools/prog"},
      {"prog", ".:/usr/bin:/bin", "prog"},       {"prog", ":/usr/bin:/bin", "prog"},  // an empty entry is "."
      {"prog", "bin:/usr/bin:/bin", "bin/prog"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.program) + " on PATH " + tc.path_var);
    fs::remove_all("wd");
    const fs::path found = fs::path("wd") / tc.found;
    const fs::path decoy = fs::path("wd/wd") / tc.found;
    fs::create_directories(found.parent_path());
    fs::create_directories(decoy.parent_path());
    dir.write(found.string(), "#!/bin/sh\necho checked\n", kExec);
    dir.write(decoy.string(), "#!/bin/sh\necho decoy\n", kExec);
    Command c;
    c.program = tc.program;
    c.environment = {{"PATH", tc.path_var}};
    c.working_directory = "wd";
    c.stdout_sink = OutputSink::capture(4096);
    const Output out = run_ok(c);
    EXPECT_TRUE(out.status.success());
    EXPECT_EQ(out.stdout_data, "checked\n");
  }

  // Without the program where the lookup looks, the decoy is not run either.
  fs::remove("wd/prog");
  Command c;
  c.program = "./prog";
  c.environment = base_env();
  c.working_directory = "wd";
  auto missing = run(c, kLong);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, SpawnError::Kind::program_not_found);
}

TEST_F(ProcessTest, StdinBytesRoundTripThroughCat) {
  // Larger than any pipe buffer in both directions, with every byte value.
  std::string data(4 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 3);
  Command c;
  c.program = "cat";
  c.environment = base_env();
  c.stdin_mode = Input::bytes(data);
  c.stdout_sink = OutputSink::capture(data.size());
  const Output out = run_ok(c);
  EXPECT_TRUE(out.status.success());
  EXPECT_FALSE(out.stdout_truncated);
  EXPECT_TRUE(out.stdout_data == data);

  // Null input and a pipe (which run() leaves empty) both end at once.
  for (Input in : {Input::null(), Input::pipe()}) {
    c.stdin_mode = in;
    const Output empty = run_ok(c);
    EXPECT_TRUE(empty.status.success());
    EXPECT_EQ(empty.stdout_data, "");
    EXPECT_FALSE(empty.timed_out);
  }
}

TEST_F(ProcessTest, ChildThatStopsReadingDoesNotBreakTheRun) {
  Command c = sh("head -c 3");
  c.stdin_mode = Input::bytes(std::string(8 << 20, 'q'));
  const Output out = run_ok(c);
  EXPECT_TRUE(out.status.success());
  EXPECT_EQ(out.stdout_data, "qqq");
}

TEST_F(ProcessTest, CapturedOutputIsBounded) {
  struct Case {
    const char* script;
    bool on_stderr;
    std::size_t limit;
    std::size_t kept;
    bool truncated;
  };
  const Case cases[] = {
      {"head -c 10485760 /dev/zero", false, 1024, 1024, true},
      {"head -c 10485760 /dev/zero >&2", true, 1024, 1024, true},
      {"head -c 1024 /dev/zero", false, 1024, 1024, false},
      {"head -c 1025 /dev/zero", false, 1024, 1024, true},
      {"head -c 10 /dev/zero", false, 0, 0, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.script);
    Command c = sh(tc.script);
    c.stdout_sink = OutputSink::capture(tc.limit);
    c.stderr_sink = OutputSink::capture(tc.limit);
    const Output out = run_ok(c);
    EXPECT_TRUE(out.status.success());
    EXPECT_FALSE(out.timed_out);
    const std::string& kept = tc.on_stderr ? out.stderr_data : out.stdout_data;
    const std::string& other = tc.on_stderr ? out.stdout_data : out.stderr_data;
    EXPECT_EQ(kept, std::string(tc.kept, '\0'));
    EXPECT_EQ(tc.on_stderr ? out.stderr_truncated : out.stdout_truncated, tc.truncated);
    EXPECT_EQ(other, "");
    EXPECT_FALSE(tc.on_stderr ? out.stdout_truncated : out.stderr_truncated);
  }
}

TEST_F(ProcessTest, ExitCodesAndSignalsAreReported) {
  EXPECT_EQ(run_ok(sh("exit 3")).status, (ExitStatus{ExitStatus::Kind::exited, 3, 0}));
  EXPECT_EQ(run_ok(sh("kill -KILL $$")).status, (ExitStatus{ExitStatus::Kind::signaled, 0, SIGKILL}));
  const Output both = run_ok(sh("echo out; echo err >&2"));
  EXPECT_EQ(both.stdout_data, "out\n");
  EXPECT_EQ(both.stderr_data, "err\n");
  EXPECT_TRUE(both.status.success());
}

TEST_F(ProcessTest, TimeOutStopsTheWholeProcessGroup) {
  Command c = sh("sleep 100 & echo $!; sleep 100");
  c.new_process_group = true;
  auto r = run(c, 500ms);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->status.kind, ExitStatus::Kind::signaled);
  const pid_t grandchild = std::stoi(r->stdout_data);
  ASSERT_GT(grandchild, 1);
  EXPECT_TRUE(wait_until([&] { return gone(grandchild); }));
}

TEST_F(ProcessTest, TimeOutWithoutGroupStopsTheChild) {
  Command c;
  c.program = "sleep";
  c.args = {"100"};
  c.environment = base_env();
  auto r = run(c, 200ms);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->status, (ExitStatus{ExitStatus::Kind::signaled, 0, SIGTERM}));
}

TEST_F(ProcessTest, NoDescriptorOfOursReachesTheChild) {
  const int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaky, 0);
  Command c;
  c.program = std::string(zorva_test::fixture_bin_dir()) + "/process_fd_list";
  c.environment = {};
  c.stdin_mode = Input::bytes("x");
  c.stdout_sink = OutputSink::capture(4096);
  c.stderr_sink = OutputSink::capture(4096);
  const Output out = run_ok(c);
  ::close(leaky);
  EXPECT_TRUE(out.status.success());
  EXPECT_EQ(out.stdout_data, "");
}

TEST_F(ProcessTest, ManyThreadsRunChildrenAtOnce) {
  // Each cat ends only if no other child holds a copy of its input pipe.
  constexpr int kThreads = 16;
  constexpr int kRuns = 6;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &good] {
      for (int i = 0; i < kRuns; ++i) {
        const std::string data(100000 + t * 1000 + i, static_cast<char>('a' + t));
        Command c;
        c.program = "cat";
        c.environment = base_env();
        c.stdin_mode = Input::bytes(data);
        c.stdout_sink = OutputSink::capture(1 << 20);
        auto r = run(c, kLong);
        if (r && !r->timed_out && r->status.success() && r->stdout_data == data) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads * kRuns);
}

TEST_F(ProcessTest, ChildHandleTalksLineByLine) {
  Command c;
  c.program = "cat";
  c.environment = base_env();
  c.stdin_mode = Input::pipe();
  c.stdout_sink = OutputSink::capture(0);
  auto child = spawn(c);
  ASSERT_TRUE(child.has_value()) << child.error().message;
  EXPECT_GT(child->pid(), 1);
  ASSERT_TRUE(child->write_stdin("one\ntwo\n", kLong));
  EXPECT_EQ(child->read_line(Child::Stream::out, kLong, 100).value_or("?"), "one");
  EXPECT_EQ(child->read_line(Child::Stream::out, kLong, 100).value_or("?"), "two");
  auto none = child->read_line(Child::Stream::out, 50ms, 100);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, ProcessError::Kind::timed_out);
  ASSERT_TRUE(child->write_stdin("tail", kLong));
  child->close_stdin();
  EXPECT_EQ(child->read_line(Child::Stream::out, kLong, 100).value_or("?"), "tail");
  auto end = child->read_line(Child::Stream::out, kLong, 100);
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().kind, ProcessError::Kind::end_of_stream);
  auto status = child->wait(kLong);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success());

  // Stdin is gone now.
  auto closed = child->write_stdin("x", kLong);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().kind, ProcessError::Kind::not_piped);
}

TEST_F(ProcessTest, ChildHandleReadsChunksAndRefusesOverlongLines) {
  Command c = sh("printf 'abcdefghij\\nshort\\n'; printf '%s' done >&2");
  c.stdin_mode = Input::bytes("ignored");
  auto child = spawn(c);
  ASSERT_TRUE(child.has_value());
  auto long_line = child->read_line(Child::Stream::out, kLong, 5);
  ASSERT_FALSE(long_line.has_value());
  EXPECT_EQ(long_line.error().kind, ProcessError::Kind::too_long);
  EXPECT_EQ(child->read_line(Child::Stream::out, kLong, 5).value_or("?"), "short");
  std::string err;
  for (;;) {
    auto chunk = child->read_chunk(Child::Stream::err, kLong, 2);
    if (!chunk) {
      EXPECT_EQ(chunk.error().kind, ProcessError::Kind::end_of_stream);
      break;
    }
    EXPECT_LE(chunk->size(), 2u);
    err += *chunk;
  }
  EXPECT_EQ(err, "done");
  EXPECT_TRUE(child->wait(kLong).has_value());
}

TEST_F(ProcessTest, SpawnFeedsStdinBytesOrRefusesWhatCannotFit) {
  Command c;
  c.program = "cat";
  c.environment = base_env();
  c.stdin_mode = Input::bytes("hello");
  c.stdout_sink = OutputSink::capture(0);
  auto child = spawn(c);
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->stdin_fd(), -1);
  EXPECT_EQ(child->read_line(Child::Stream::out, kLong, 100).value_or("?"), "hello");

  c.stdin_mode = Input::bytes(std::string(64 << 20, 'x'));
  auto too_big = spawn(c);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().kind, SpawnError::Kind::invalid_command);
}

TEST_F(ProcessTest, TryWaitAndWaitFollowTheChild) {
  Command c = sh("read line; exit 7");
  c.stdin_mode = Input::pipe();
  auto child = spawn(c);
  ASSERT_TRUE(child.has_value());
  auto running = child->try_wait();
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->has_value());
  auto timed_out = child->wait(50ms);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind, ProcessError::Kind::timed_out);
  ASSERT_TRUE(child->write_stdin("go\n", kLong));
  const ExitStatus seven{ExitStatus::Kind::exited, 7, 0};
  EXPECT_EQ(child->wait(kLong).value_or(ExitStatus{}), seven);
  auto again = child->try_wait();
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ(**again, seven);
  EXPECT_EQ(child->terminate(1s).value_or(ExitStatus{}), seven);
}

TEST_F(ProcessTest, TerminateEndsAGracefulChildWithTerm) {
  Command c;
  c.program = "sleep";
  c.args = {"100"};
  c.environment = base_env();
  c.new_process_group = true;
  auto child = spawn(c);
  ASSERT_TRUE(child.has_value());
  EXPECT_TRUE(child->has_own_group());
  EXPECT_EQ(getpgid(child->pid()), child->pid());
  EXPECT_EQ(child->terminate(kLong).value_or(ExitStatus{}), (ExitStatus{ExitStatus::Kind::signaled, 0, SIGTERM}));
}

TEST_F(ProcessTest, TerminateKillsAGroupThatIgnoresTerm) {
  // sh and its background sleep both ignore SIGTERM.
  Command c = sh("trap '' TERM; sleep 100 & echo $!; wait");
  c.new_process_group = true;
  auto child = spawn(c);
  ASSERT_TRUE(child.has_value());
  auto line = child->read_line(Child::Stream::out, kLong, 100);
  ASSERT_TRUE(line.has_value());
  const pid_t grandchild = std::stoi(*line);
  EXPECT_EQ(child->terminate(200ms).value_or(ExitStatus{}), (ExitStatus{ExitStatus::Kind::signaled, 0, SIGKILL}));
  EXPECT_TRUE(wait_until([&] { return gone(grandchild); }));
}

TEST_F(ProcessTest, GroupMembersOutlivingALeaderThatDiedOfTermAreKilled) {
  // The leader dies of SIGTERM at once; the member ignores it (an ignored
  // signal stays ignored across exec) and would sleep on without a SIGKILL.
  // The budget is far longer than the test may take: the member has to be
  // killed as soon as its leader is gone, not when the budget runs out.
  constexpr auto kBudget = 60s;
  const std::string script = "sh -c 'trap \"\" TERM; echo $$; exec sleep 100' & wait";
  for (const bool through_run : {false, true}) {
    SCOPED_TRACE(through_run ? "run() timing out" : "Child::terminate");
    Command c = sh(script);
    c.new_process_group = true;
    ExitStatus status;
    pid_t member = 0;
    const auto started = std::chrono::steady_clock::now();
    if (through_run) {
      auto r = run(c, 1s, kBudget);
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_TRUE(r->timed_out);
      ASSERT_FALSE(r->stdout_data.empty());
      status = r->status;
      member = std::stoi(r->stdout_data);
    } else {
      auto child = spawn(c);
      ASSERT_TRUE(child.has_value()) << child.error().message;
      auto line = child->read_line(Child::Stream::out, kLong, 100);
      ASSERT_TRUE(line.has_value());
      member = std::stoi(*line);
      auto r = child->terminate(kBudget);
      ASSERT_TRUE(r.has_value()) << r.error().message;
      status = *r;
    }
    EXPECT_EQ(status, (ExitStatus{ExitStatus::Kind::signaled, 0, SIGTERM}));
    ASSERT_GT(member, 1);
    const bool member_gone = wait_until([&] { return gone(member); });
    EXPECT_TRUE(member_gone);
    if (!member_gone) ::kill(member, SIGKILL);  // leave no sleeper behind a failure
    EXPECT_LT(std::chrono::steady_clock::now() - started, kBudget / 2);
  }
}

TEST_F(ProcessTest, KillHitsOnlyTheProcessAndGroupSignalReachesTheRest) {
  Command c = sh("sleep 100 & echo $!; wait");
  c.new_process_group = true;
  auto child = spawn(c);
  ASSERT_TRUE(child.has_value());
  const pid_t leader = child->pid();
  auto line = child->read_line(Child::Stream::out, kLong, 100);
  ASSERT_TRUE(line.has_value());
  const pid_t grandchild = std::stoi(*line);
  ASSERT_TRUE(child->kill());
  EXPECT_EQ(child->wait(kLong).value_or(ExitStatus{}), (ExitStatus{ExitStatus::Kind::signaled, 0, SIGKILL}));
  EXPECT_TRUE(child->kill());  // already reaped: nothing to do
  EXPECT_TRUE(is_alive(grandchild));
  EXPECT_TRUE(signal_group(leader, 0));
  ASSERT_TRUE(signal_group(leader, SIGKILL));
  EXPECT_TRUE(wait_until([&] { return gone(grandchild); }));
}

TEST_F(ProcessTest, DestroyingAHandleKillsAndReapsItsGroup) {
  pid_t pid = 0;
  pid_t grandchild = 0;
  {
    Command c = sh("sleep 100 & echo $!; wait");
    c.new_process_group = true;
    auto child = spawn(c);
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
    auto line = child->read_line(Child::Stream::out, kLong, 100);
    ASSERT_TRUE(line.has_value());
    grandchild = std::stoi(*line);
    Child moved = std::move(*child);
    EXPECT_EQ(moved.pid(), pid);
    EXPECT_EQ(child->pid(), -1);
  }
  EXPECT_FALSE(is_alive(pid));
  EXPECT_TRUE(wait_until([&] { return gone(grandchild); }));
}

TEST_F(ProcessTest, DetachedChildOutlivesItsHandleAndIsReaped) {
  Command c = sh("read x");
  c.stdin_mode = Input::pipe();
  auto child = spawn(c);
  ASSERT_TRUE(child.has_value());
  const pid_t pid = child->pid();
  ASSERT_TRUE(child->detach());
  EXPECT_EQ(child->pid(), -1);
  // Our end of its input is closed, so it ends by itself and gets collected.
  EXPECT_TRUE(wait_until([&] { return !proc_info(pid).has_value(); }));
  EXPECT_TRUE(wait_until([] { return our_zombies().empty(); }));
}

TEST_F(ProcessTest, IsAliveFollowsKillSemantics) {
  EXPECT_TRUE(is_alive(getpid()));
  EXPECT_TRUE(is_alive(1));  // success or EPERM, either way alive
  EXPECT_FALSE(is_alive(0));
  EXPECT_FALSE(is_alive(-1));
  const Command c = sh("exit 0");
  auto child = spawn(c);
  ASSERT_TRUE(child.has_value());
  const pid_t pid = child->pid();
  ASSERT_TRUE(child->wait(kLong).has_value());
  EXPECT_FALSE(is_alive(pid));
  auto esrch = signal_process(pid, 0);
  ASSERT_FALSE(esrch.has_value());
  EXPECT_EQ(esrch.error().kind, ProcessError::Kind::system);
  EXPECT_EQ(esrch.error().error_number, ESRCH);
}

TEST_F(ProcessTest, SignallingHelpersRefuseSpecialIds) {
  // Sending SIGCONT would be harmless if a refusal were missed: the check is
  // that nothing is sent and the refusal is reported.
  for (const pid_t id : {pid_t{0}, pid_t{1}, pid_t{-1}, pid_t{-42}, getpgrp()}) {
    SCOPED_TRACE(id);
    auto g = signal_group(id, SIGCONT);
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().kind, ProcessError::Kind::refused);
    auto p = signal_process(id, SIGCONT);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().kind, ProcessError::Kind::refused);
  }
  auto self = signal_process(getpid(), SIGCONT);
  ASSERT_FALSE(self.has_value());
  EXPECT_EQ(self.error().kind, ProcessError::Kind::refused);
}

// A thread of ours that stays until the object goes away; `tid()` is its id.
class ParkedThread {
 public:
  ParkedThread() {
    thread_ = std::thread([this] {
      tid_.store(::gettid());
      while (!stop_.load()) std::this_thread::sleep_for(1ms);
    });
    while (tid_.load() == 0) std::this_thread::sleep_for(1ms);
  }
  ~ParkedThread() {
    stop_.store(true);
    thread_.join();
  }
  pid_t tid() const { return tid_.load(); }

 private:
  std::atomic<pid_t> tid_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(ProcessTest, OurOwnThreadsAreNotProcesses) {
  ParkedThread parked;
  ASSERT_NE(parked.tid(), getpid());
  EXPECT_FALSE(is_alive(parked.tid()));
  EXPECT_TRUE(is_alive(getpid()));
}

using ProcessDeathTest = ProcessTest;

TEST_F(ProcessDeathTest, SignallingOneOfOurThreadsIsRefused) {
  // A signal to a thread id would reach this whole process, so the checks run
  // in a child: if one is missed the child dies of the SIGKILL, not the
  // test program. Each failed check exits with its own code.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ParkedThread parked;
        const pid_t tid = parked.tid();
        const auto own_start = process_start_time(getpid());
        if (!own_start) std::_Exit(10);
        // Neither our start time nor the thread's own (what /proc shows under
        // its id) lets a checked signal through.
        const auto thread_start = process_start_time(tid);
        auto plain = signal_process(tid, SIGKILL);
        if (plain || plain.error().kind != ProcessError::Kind::refused) std::_Exit(11);
        auto probe = signal_process(tid, 0);
        if (probe || probe.error().kind != ProcessError::Kind::refused) std::_Exit(12);
        for (const std::uint64_t start : {*own_start, thread_start.value_or(0)}) {
          auto checked = signal_process_started_at(tid, start, SIGKILL);
          if (checked || checked.error().kind != ProcessError::Kind::refused) std::_Exit(13);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ProcessTest, StartTimeCheckedSignalReachesOnlyTheSameProcess) {
  Command c;
  c.program = "sleep";
  c.args = {"100"};
  c.environment = base_env();
  auto child = spawn(c);
  ASSERT_TRUE(child.has_value()) << child.error().message;
  const pid_t pid = child->pid();
  auto start = process_start_time(pid);
  ASSERT_TRUE(start.has_value()) << start.error().message;

  // Another start time: the id now names somebody else, who gets nothing.
  auto other = signal_process_started_at(pid, *start + 1, SIGKILL);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().kind, ProcessError::Kind::system);
  EXPECT_EQ(other.error().error_number, ESRCH);
  auto still = child->try_wait();
  ASSERT_TRUE(still.has_value());
  EXPECT_FALSE(still->has_value());

  // The recorded start time: the signal arrives.
  ASSERT_TRUE(signal_process_started_at(pid, *start, SIGUSR1));
  EXPECT_EQ(child->wait(kLong).value_or(ExitStatus{}), (ExitStatus{ExitStatus::Kind::signaled, 0, SIGUSR1}));

  // Reaped: no process any more.
  auto ended = signal_process_started_at(pid, *start, SIGKILL);
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().error_number, ESRCH);
  for (const pid_t id : {pid_t{0}, pid_t{1}, pid_t{-7}, getpid(), getpgrp()}) {
    SCOPED_TRACE(id);
    auto refused = signal_process_started_at(id, 0, SIGCONT);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ProcessError::Kind::refused);
  }
}

std::string stat_line(const std::string& comm, const std::string& start) {
  std::string s = "4242 (" + comm + ") S 1 4242 4242 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 " + start +
                  " 1000 200 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0";
  return s + "\n";
}

TEST_F(ProcessTest, StartTimeParsesAnyCommandName) {
  for (const char* comm : {"cat", "a) (b", "x y) (z ) ", "((", ")", "a) S 1 2 3"}) {
    SCOPED_TRACE(comm);
    auto t = parse_start_time(stat_line(comm, "987654321"));
    ASSERT_TRUE(t.has_value()) << t.error().message;
    EXPECT_EQ(*t, 987654321u);
  }
  for (const std::string& bad : {std::string("4242 cat S 1 2"), std::string("4242 (cat) S 1 2 3"),
                                 stat_line("c", "12x"), stat_line("c", "-5"), std::string()}) {
    SCOPED_TRACE(bad);
    auto t = parse_start_time(bad);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().kind, ProcessError::Kind::malformed);
  }
}

TEST_F(ProcessTest, StartTimeOfRealProcesses) {
  auto own = process_start_time(getpid());
  ASSERT_TRUE(own.has_value()) << own.error().message;

  // The kernel names a process after the file it executed: give it a name
  // that a naive parser would split in the wrong place.
  ProcessTempDir dir;
  const fs::path odd = dir.path() / "a) (b c";
  fs::create_symlink("/bin/sleep", odd);
  Command c;
  c.program = odd.string();
  c.args = {"100"};
  c.environment = base_env();
  auto child = spawn(c);
  ASSERT_TRUE(child.has_value()) << child.error().message;
  std::ifstream comm("/proc/" + std::to_string(child->pid()) + "/comm");
  std::string name;
  std::getline(comm, name);
  EXPECT_EQ(name, "a) (b c");
  auto first = process_start_time(child->pid());
  auto second = process_start_time(child->pid());
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*first, *second);
  EXPECT_GE(*first, *own);
  const pid_t pid = child->pid();
  ASSERT_TRUE(child->terminate(kLong).has_value());
  auto after = process_start_time(pid);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().error_number, ENOENT);
  EXPECT_FALSE(process_start_time(0).has_value());
}

// ---------------------------------------------------------------------------
// Contained children.

// The program's status once it has exited, waiting (bounded) on exit_fd().
std::optional<ExitStatus> contained_exit(ContainedChild& child) {
  const auto end = std::chrono::steady_clock::now() + kLong;
  while (std::chrono::steady_clock::now() < end) {
    auto status = child.try_wait();
    if (!status) return std::nullopt;
    if (*status) return **status;
    pollfd p{child.exit_fd(), POLLIN, 0};
    (void)::poll(&p, 1, 100);
  }
  return std::nullopt;
}

pid_t pid_from(const fs::path& file) {
  pid_t pid = 0;
  (void)wait_until([&] {
    std::ifstream in(file);
    return static_cast<bool>(in >> pid) && pid > 0;
  });
  return pid;
}

TEST_F(ProcessTest, AContainedChildTakesEveryProcessItStartedAlongAndNothingElse) {
  ProcessTempDir dir;
  // A child of ours that has nothing to do with it: it must keep running,
  // and its status must stay ours to collect.
  Command other_command = sh("sleep 30");
  other_command.new_process_group = true;
  auto other = spawn(other_command);
  ASSERT_TRUE(other.has_value()) << other.error().message;

  // Three leftovers: one in the group, one in a session of its own, and one
  // whose parent exited at once (the classic daemon).
  const std::string script =
      "sleep 60 & echo $! > grouped\n"
      "setsid sleep 60 & echo $! > session\n"
      "( setsid sh -c 'sleep 60 & echo $! > daemon' & )\n"
      "while [ ! -s daemon ]; do sleep 0.01; done\n"
      "echo out; echo err >&2; exit 3\n";
  Command c = sh(script);
  c.new_process_group = true;
  c.working_directory = dir.path();
  auto child = spawn_contained(c);
  ASSERT_TRUE(child.has_value()) << child.error().message;
  const auto exited = contained_exit(*child);
  ASSERT_TRUE(exited.has_value());
  EXPECT_EQ(*exited, (ExitStatus{ExitStatus::Kind::exited, 3, 0}));
  const std::vector<pid_t> left = {pid_from(dir.path() / "grouped"), pid_from(dir.path() / "session"),
                                   pid_from(dir.path() / "daemon")};
  for (pid_t pid : left) {
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(gone(pid)) << "the program's exit alone ends nothing";
  }
  // What the program wrote before it exited is in the pipes.
  char out[16] = {};
  char err[16] = {};
  EXPECT_EQ(::read(child->stdout_fd(), out, sizeof out), 4);
  EXPECT_EQ(::read(child->stderr_fd(), err, sizeof err), 4);
  EXPECT_EQ(std::string(out), "out\n");
  EXPECT_EQ(std::string(err), "err\n");

  const auto finished = child->finish();
  ASSERT_TRUE(finished.has_value()) << finished.error().message;
  EXPECT_EQ(*finished, *exited);
  EXPECT_TRUE(child->finished());
  EXPECT_EQ(child->stdout_fd(), -1);
  for (pid_t pid : left) EXPECT_TRUE(wait_until([&] { return gone(pid); })) << pid;
  EXPECT_EQ(child->finish().value(), *exited) << "finishing again answers the same";

  EXPECT_FALSE(gone(other->pid()));
  auto other_status = other->terminate(kLong);
  ASSERT_TRUE(other_status.has_value());
  EXPECT_EQ(other_status->signal_number, SIGTERM);
}

TEST_F(ProcessTest, AContainedChildEndedEarlyOrNeverStartedIsReportedAsSuch) {
  ProcessTempDir dir;
  auto sleeper = spawn_contained(sh("sleep 60"));
  ASSERT_TRUE(sleeper.has_value()) << sleeper.error().message;
  EXPECT_FALSE(sleeper->try_wait().value().has_value());
  const pid_t pid = sleeper->pid();
  ASSERT_GT(pid, 0);
  const auto killed = sleeper->finish();
  ASSERT_TRUE(killed.has_value()) << killed.error().message;
  EXPECT_EQ(*killed, (ExitStatus{ExitStatus::Kind::signaled, 0, SIGKILL}));
  EXPECT_TRUE(wait_until([&] { return gone(pid); }));

  // Failures found only when the program is executed come back as spawn
  // errors, as they do from spawn().
  const fs::path no_interpreter = dir.write("no-interpreter", "#!/nonexistent/zorva-shell\n", kExec);
  const fs::path no_format = dir.write("no-format", "\x01\x02\x03\x04 not a program", kExec);
  struct Case {
    fs::path program;
    SpawnError::Kind kind;
    int err;
  };
  for (const Case& tc : {Case{no_interpreter, SpawnError::Kind::program_not_found, ENOENT},
                         Case{no_format, SpawnError::Kind::not_executable, ENOEXEC}}) {
    Command c;
    c.program = tc.program.string();
    auto failed = spawn_contained(c);
    ASSERT_FALSE(failed.has_value()) << tc.program;
    EXPECT_EQ(failed.error().kind, tc.kind) << tc.program;
    EXPECT_EQ(failed.error().error_number, tc.err) << tc.program;
  }
  Command piped = sh("exit 0");
  piped.stdin_mode = Input::pipe();
  EXPECT_EQ(spawn_contained(piped).error().kind, SpawnError::Kind::invalid_command);
}

TEST_F(ProcessTest, AContainedChildThatLeavesNothingBehindEndsWithItsWatcherAtItsExit) {
  // With nothing else below the watcher once the program has exited, the
  // watcher reaps it and ends without waiting for finish(); the status it
  // reports on that path is the program's own.
  struct Case {
    std::string name;
    std::string last;
    bool own_group;
    ExitStatus status;
  };
  const std::vector<Case> cases = {
      {"exit code, own group", "exit 5", true, ExitStatus{ExitStatus::Kind::exited, 5, 0}},
      {"exit code, the watcher's group", "exit 0", false, ExitStatus{ExitStatus::Kind::exited, 0, 0}},
      {"signal, own group", "kill -TERM $$", true, ExitStatus{ExitStatus::Kind::signaled, 0, SIGTERM}},
      {"signal, the watcher's group", "kill -KILL $$", false, ExitStatus{ExitStatus::Kind::signaled, 0, SIGKILL}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ProcessTempDir dir;
    Command c = sh("while [ ! -e go ]; do sleep 0.01; done; " + tc.last);
    c.new_process_group = tc.own_group;
    c.working_directory = dir.path();
    auto child = spawn_contained(c);
    ASSERT_TRUE(child.has_value()) << child.error().message;
    const auto info = proc_info(child->pid());
    ASSERT_TRUE(info.has_value());
    const pid_t watcher = info->ppid;
    ASSERT_GT(watcher, 1);
    EXPECT_FALSE(gone(watcher));
    dir.write("go", "", kNoExec);
    const auto exited = contained_exit(*child);
    ASSERT_TRUE(exited.has_value());
    EXPECT_EQ(*exited, tc.status);
    EXPECT_TRUE(wait_until([&] { return gone(watcher); }, kLong)) << "the watcher waited for finish()";
    const auto finished = child->finish();
    ASSERT_TRUE(finished.has_value()) << finished.error().message;
    EXPECT_EQ(*finished, tc.status);
  }
}

// What a contained command wrote to its standard output, once it has exited
// successfully.
std::string run_contained(Command c) {
  c.stdout_sink = OutputSink::capture(1 << 20);
  std::string out;
  auto child = spawn_contained(c);
  EXPECT_TRUE(child.has_value()) << child.error().message;
  if (!child) return out;
  const int fd = child->stdout_fd();
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60'000) <= 0) {
      ADD_FAILURE() << "no end of output";
      break;
    }
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  // Its end of output comes before its exit: finish() before the exit would
  // end it, and rightly report it killed.
  const auto exited = contained_exit(*child);
  EXPECT_TRUE(exited.has_value() && exited->success()) << out;
  const auto status = child->finish();
  EXPECT_TRUE(status.has_value() && status->success()) << out;
  return out;
}

TEST_F(ProcessTest, AContainedProgramStartsWithNoSignalBlockedOrIgnoredAndItsOwnArgumentsAndEnvironment) {
  // The watcher blocks every signal for its whole life; the program must not
  // inherit that, nor its streams beyond 0 to 2, and must get exactly the
  // command's arguments and environment.
  auto output_of = [](Command c, bool own_group) -> std::string {
    c.environment = base_env();
    c.environment["ZORVA_ONE"] = "one value";
    c.new_process_group = own_group;
    return run_contained(std::move(c));
  };
  for (const bool own_group : {true, false}) {
    SCOPED_TRACE(own_group ? "a group of its own" : "the watcher's group");
    // Read by the program itself: a shell would clear its mask at start.
    Command signals;
    signals.program = "grep";
    signals.args = {"-E", "^Sig(Blk|Ign):", "/proc/self/status"};
    EXPECT_EQ(output_of(signals, own_group), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");

    Command c;
    c.program = "sh";
    c.args = {"-c",
              "ls /proc/self/fd | tr '\\n' ' '; echo; printf '<%s>' \"$0\" \"$1\"; echo; echo \"$ZORVA_ONE\"; "
              "cut -d' ' -f5 /proc/self/stat; echo $$",
              "first argument", "second  argument"};
    std::istringstream lines(output_of(c, own_group));
    std::string fds, args, one, group, self;
    std::getline(lines, fds);
    std::getline(lines, args);
    std::getline(lines, one);
    std::getline(lines, group);
    std::getline(lines, self);
    // ls's own descriptor on the folder it lists is the one past 2.
    EXPECT_EQ(fds, "0 1 2 3 ");
    EXPECT_EQ(args, "<first argument><second  argument>");
    EXPECT_EQ(one, "one value");
    // The shell's group: its own, or the watcher's.
    EXPECT_EQ(group == self, own_group) << group << " " << self;
  }
}

TEST_F(ProcessTest, AContainedChildIsNotStartedWithoutItsWatcherProgram) {
  ProcessTempDir dir;
  const fs::path not_executable = dir.write("watcher-no-exec", "#!/bin/sh\nexit 0\n", kNoExec);
  fs::create_directories(dir.path() / "watcher-folder");
  struct Case {
    std::string name;
    fs::path watcher;
  };
  const std::vector<Case> cases = {
      {"missing", dir.path() / "no-such-watcher"},
      {"not executable", not_executable},
      {"a folder", dir.path() / "watcher-folder"},
      {"no path at all", fs::path()},
  };
  for (const Case& tc : cases) {
    const fs::path started = dir.path() / ("started-" + std::to_string(&tc - cases.data()));
    Command c = sh("echo > '" + started.string() + "'; exec sleep 60");
    c.new_process_group = true;
    auto child = spawn_contained(c, tc.watcher);
    ASSERT_FALSE(child.has_value()) << tc.name;
    EXPECT_EQ(child.error().kind, SpawnError::Kind::system) << tc.name;
    EXPECT_FALSE(fs::exists(started)) << tc.name << ": the program ran without a watcher";
  }
}

TEST_F(ProcessTest, AContainedChildWhoseWatcherIsKilledEndsWithItsGroup) {
  for (const bool own_group : {true, false}) {
    SCOPED_TRACE(own_group ? "a group of its own" : "the watcher's group");
    ProcessTempDir dir;
    Command c = sh("sleep 60 & echo $! > grouped; exec sleep 60");
    c.new_process_group = own_group;
    c.working_directory = dir.path();
    auto child = spawn_contained(c);
    ASSERT_TRUE(child.has_value()) << child.error().message;
    const pid_t program = child->pid();
    const pid_t grouped = pid_from(dir.path() / "grouped");
    ASSERT_GT(grouped, 0);
    const auto info = proc_info(program);
    ASSERT_TRUE(info.has_value());
    const pid_t watcher = info->ppid;
    ASSERT_GT(watcher, 1);
    // The watcher is its own small program, not a copy of this one.
    EXPECT_NE(watcher, ::getpid());
    EXPECT_EQ(fs::canonical("/proc/" + std::to_string(watcher) + "/exe"), fs::canonical(contained_watcher_program()));

    ASSERT_EQ(::kill(watcher, SIGKILL), 0);
    // The caller learns that the watcher is gone: its exit descriptor
    // wakes, and the program's status is not known.
    bool failed = false;
    ASSERT_TRUE(wait_until(
        [&] {
          pollfd p{child->exit_fd(), POLLIN, 0};
          (void)::poll(&p, 1, 100);
          auto status = child->try_wait();
          failed = !status.has_value();
          return failed || status->has_value();
        },
        kLong));
    EXPECT_TRUE(failed);
    EXPECT_FALSE(child->finish().has_value());
    EXPECT_TRUE(wait_until([&] { return gone(program); }, kLong)) << "the program outlived its killed watcher";
    EXPECT_TRUE(wait_until([&] { return gone(grouped); }, kLong)) << "its group outlived its killed watcher";
  }
}

// The watchers waiting, started ahead of need, among the children of
// `parent`.
std::vector<pid_t> spare_watchers_of(pid_t parent) {
  std::vector<pid_t> out;
  // The watcher beside the parent's program, waiting: "<path>/<watcher> spare".
  const std::string wanted = std::string("/") + contained_watcher_program().filename().string() + '\0' + "spare" + '\0';
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    const auto info = proc_info(pid);
    if (!info || info->ppid != parent || info->state == 'Z') continue;
    const std::string cmdline = zorva_test::read_whole_file(e.path() / "cmdline");
    if (cmdline.size() > wanted.size() && cmdline.ends_with(wanted)) out.push_back(pid);
  }
  return out;
}

TEST_F(ProcessTest, AContainedChildIsHandedToTheWatcherStartedAheadOfIt) {
  ProcessTempDir dir;
  // The shell's parent is its watcher.
  const std::string script = "pwd; printf '<%s>' \"$0\"; echo; echo \"$ZORVA_ONE\"; echo $PPID";
  auto command = [&](std::optional<fs::path> folder, std::vector<std::string> extra = {}) {
    Command c = sh(script);
    c.args.push_back("first  argument");
    for (auto& a : extra) c.args.push_back(std::move(a));
    c.environment["ZORVA_ONE"] = "one value";
    if (folder) c.working_directory = *folder;
    return c;
  };
  const std::string in_dir = dir.path().string() + "\n<first  argument>\none value\n";
  const std::string in_ours = fs::current_path().string() + "\n<first  argument>\none value\n";
  struct Run {
    std::string out;  // but the watcher's id
    pid_t watcher = -1;
  };
  auto run_of = [](Command c) {
    Run run;
    run.out = run_contained(std::move(c));
    const auto last = run.out.find_last_of('\n', run.out.size() >= 2 ? run.out.size() - 2 : 0);
    if (last == std::string::npos || run.out.back() != '\n') return run;
    run.watcher = std::stoi(run.out.substr(last + 1));
    run.out.erase(last + 1);
    return run;
  };

  // Whatever ran before, a spare is waiting once a contained child has
  // started, and the next child runs below it, in its own folder or ours.
  (void)run_of(command(dir.path()));
  for (const bool named_folder : {true, false}) {
    SCOPED_TRACE(named_folder ? "a folder named" : "no folder named");
    const auto spares = spare_watchers_of(::getpid());
    ASSERT_EQ(spares.size(), 1u);
    const auto run = run_of(command(named_folder ? std::optional<fs::path>(dir.path()) : std::nullopt));
    EXPECT_EQ(run.out, named_folder ? in_dir : in_ours);
    EXPECT_EQ(run.watcher, spares.front());
  }

  // A spare that died while waiting is collected, and the child started
  // below a watcher of its own.
  const auto spares = spare_watchers_of(::getpid());
  ASSERT_EQ(spares.size(), 1u);
  ASSERT_EQ(::kill(spares.front(), SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return gone(spares.front()); }, kLong));
  auto run = run_of(command(dir.path()));
  EXPECT_EQ(run.out, in_dir);
  EXPECT_NE(run.watcher, spares.front());
  EXPECT_FALSE(proc_info(spares.front()).has_value()) << "the dead spare was not collected";

  // A request larger than a spare holds goes to a watcher of its own; the
  // spare waits on for the next.
  const auto waiting = spare_watchers_of(::getpid());
  ASSERT_EQ(waiting.size(), 1u);
  run = run_of(command(dir.path(), {std::string(100'000, 'x')}));
  EXPECT_EQ(run.out, in_dir);
  EXPECT_NE(run.watcher, waiting.front());
  EXPECT_EQ(spare_watchers_of(::getpid()), waiting);
}

TEST_F(ProcessTest, ContainedChildrenStartedAtOnceFromManyThreadsEachRunTheirOwnProgram) {
  // Threads race for the one spare and for starting the next: each child
  // must run its own command below a watcher of its own.
  constexpr int kThreads = 8;
  constexpr int kRounds = 12;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const std::string mark = std::to_string(t) + ":" + std::to_string(round);
        Command c = sh("echo \"$0 $ZORVA_MARK\"");
        c.environment["ZORVA_MARK"] = mark;
        c.new_process_group = round % 2 == 0;
        if (run_contained(c) != "sh " + mark + "\n") wrong.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(ProcessTest, AContainedChildEndsWhenItsParentDies) {
  // A parent that starts a contained child leaving a process in a session
  // of its own, says that process's id, and waits to be killed.
  Command parent;
  parent.program = (fs::path(zorva_test::fixture_bin_dir()) / "contained_parent").string();
  parent.environment = base_env();
  parent.new_process_group = true;
  parent.stdout_sink = OutputSink::capture(0);
  auto running = spawn(parent);
  ASSERT_TRUE(running.has_value()) << running.error().message;
  auto line = running->read_line(Child::Stream::out, kLong, 64);
  ASSERT_TRUE(line.has_value()) << line.error().message;
  const pid_t left = static_cast<pid_t>(std::stoi(*line));
  ASSERT_GT(left, 1);
  EXPECT_FALSE(gone(left));
  // The spare its start left waiting goes with the parent too.
  const auto spares = spare_watchers_of(running->pid());
  EXPECT_EQ(spares.size(), 1u);
  ASSERT_TRUE(running->kill().has_value());
  ASSERT_TRUE(running->wait(kLong).has_value());
  EXPECT_TRUE(wait_until([&] { return gone(left); })) << "the contained child outlived its parent";
  for (pid_t spare : spares) EXPECT_TRUE(wait_until([&] { return gone(spare); })) << "a spare outlived its parent";
}

}  // namespace
}  // namespace platform::process
