// Children started with Command::end_with_parent: started as every other
// child is (environment, folder, descriptors, signal state, failures), and
// killed when the thread that started them ends.

#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_paths.hpp"

namespace platform::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Far more than these short children need, yet well below the 600 seconds that the sleeping child
// would take by itself.
constexpr Timeout kEndWithParentBound = 30s;

// The same command started both ways must be seen the same by the child.
Output end_with_parent_run(Command c, bool end_with_parent) {
  // The command was passed by value, so the caller's copy keeps its own setting.
  c.end_with_parent = end_with_parent;
  auto r = run(c, kEndWithParentBound);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  // A failed run is recorded but does not stop the test; the caller compares an empty Output
  // instead.
  return r ? *r : Output{};
}

// The SigIgn and SigBlk lines of a child's /proc/self/status.
std::string end_with_parent_signal_lines(const std::string& status) {
  std::istringstream in(status);
  std::string line, out;
  while (std::getline(in, line)) {
    // Lines keep the order the kernel writes them in, SigBlk before SigIgn, and the expected text
    // below relies on it.
    if (line.starts_with("SigIgn:") || line.starts_with("SigBlk:")) out += line + "\n";
  }
  return out;
}

// Each command runs twice, without and with end_with_parent, and the plain run serves as the
// expectation for the other. The descriptor and signal changes are made before the runs and undone
// after them.
TEST(ProcessEndWithParent, StartsTheChildAsEveryOtherChildIsStarted) {
  // "pwd -P" prints the folder with symbolic links resolved, so the expected path must be resolved
  // too.
  const fs::path folder = fs::canonical(fs::temp_directory_path());
  struct Case {
    const char* name;
    Command command;
  };
  std::vector<Case> cases;
  {
    Command c;
    c.program = "sh";
    c.args = {"-c", "pwd -P; echo \"$ONLY ${HOME-unset}\"; cat; echo err >&2; exit 3"};
    // HOME is left out on purpose: the script prints "unset" for it unless our own value leaks in.
    c.environment = {{"PATH", "/usr/bin:/bin"}, {"ONLY", "this"}};
    c.working_directory = folder;
    c.stdin_mode = Input::bytes("from stdin\n");
    c.stdout_sink = OutputSink::capture(1 << 16);
    c.stderr_sink = OutputSink::capture(1 << 16);
    cases.push_back({"environment, folder, input, outputs and status", c});
  }
  {
    Command c;
    c.program = "sh";
    // Field 5 of the stat line is the process group, which equals the shell's own id only if it
    // leads the group. Cutting at spaces works because the name "(sh)" contains none.
    c.args = {"-c", "echo out; echo err >&2; test \"$(cut -d' ' -f5 /proc/$$/stat)\" = $$ && echo leader"};
    c.environment = {{"PATH", "/usr/bin:/bin"}};
    c.new_process_group = true;
    c.stdout_sink = OutputSink::capture(1 << 16);
    c.stderr_sink = OutputSink::null();
    cases.push_back({"own process group, standard error to the null device", c});
  }
  {
    Command c;
    c.program = std::string(zorva_test::fixture_bin_dir()) + "/process_fd_list";
    c.stdin_mode = Input::bytes("x");
    c.stdout_sink = OutputSink::capture(4096);
    c.stderr_sink = OutputSink::capture(4096);
    cases.push_back({"no descriptor of ours", c});
  }
  {
    Command c;
    // Started directly, so /proc/self is the child itself and no shell can change the signal state
    // first.
    c.program = "/bin/cat";
    c.args = {"/proc/self/status"};
    c.stdout_sink = OutputSink::capture(1 << 16);
    cases.push_back({"default signal dispositions, empty mask", c});
  }

  // An ignored and a blocked signal of ours must reach neither child.
  const int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaky, 0);
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  // An ignored signal stays ignored across exec, and a blocked mask is inherited too, so both
  // reach the child unless they are reset when it is started.
  ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &saved), 0);
  sigset_t blocked, old;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old), 0);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Output plain = end_with_parent_run(c.command, false);
    const Output ending = end_with_parent_run(c.command, true);
    EXPECT_EQ(ending.status, plain.status);
    EXPECT_EQ(ending.stderr_data, plain.stderr_data);
    // The status text holds process ids and so differs between any two runs; only its signal lines
    // can be checked.
    if (std::string_view(c.name).starts_with("default signal")) {
      // Nothing blocked, nothing ignored (posix_spawn leaves the C
      // library's two reserved signals as they were, so those two bits are
      // not compared with its child).
      EXPECT_EQ(end_with_parent_signal_lines(ending.stdout_data),
                "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
      // The SigBlk line is 25 characters: 7 for the label, a tab, 16 digits and the newline.
      EXPECT_EQ(end_with_parent_signal_lines(plain.stdout_data).substr(0, 25), "SigBlk:\t0000000000000000\n");
    } else {
      EXPECT_EQ(ending.stdout_data, plain.stdout_data);
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::sigaction(SIGUSR2, &saved, nullptr);
  ::close(leaky);
  // Two equal results could both be wrong, so the first case is also compared with its exact text.
  EXPECT_EQ(end_with_parent_run(cases[0].command, true).stdout_data, folder.string() + "\nthis unset\nfrom stdin\n");
}

TEST(ProcessEndWithParent, FailuresToStartAreTheSameErrorValues) {
  const fs::path folder = fs::temp_directory_path();
  // The process id keeps test programs running at the same time from sharing the file.
  const fs::path plain_file = folder / ("zorva-ewp-" + std::to_string(::getpid()));
  std::ofstream(plain_file) << "data";
  // With no execute bit at all, even root gets EACCES.
  fs::permissions(plain_file, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    const char* name;
    std::function<void(Command&)> tweak;
    SpawnError::Kind kind;
    int err;
  };
  const std::vector<Case> cases = {
      {"missing program", [](Command& c) { c.program = "/nonexistent/zorva-nothing"; },
       SpawnError::Kind::program_not_found, ENOENT},
      {"not executable", [&](Command& c) { c.program = plain_file.string(); }, SpawnError::Kind::not_executable,
       EACCES},
      {"missing working folder", [&](Command& c) { c.working_directory = folder / "zorva-ewp-none/x"; },
       SpawnError::Kind::bad_working_directory, ENOENT},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Command c;
    // This program would start, so each row's tweak is the only cause of its failure.
    c.program = "/bin/true";
    c.end_with_parent = true;
    tc.tweak(c);
    auto r = run(c, kEndWithParentBound);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, tc.kind);
    EXPECT_EQ(r.error().error_number, tc.err);
  }
  fs::remove(plain_file);
}

// One short-lived thread starts two sleeping children that differ only in end_with_parent; the
// first must die with the thread and the second must not.
TEST(ProcessEndWithParent, ChildEndsWithTheThreadThatStartedIt) {
  Command c;
  c.program = "/bin/sleep";
  c.args = {"600"};
  // Held outside the thread, because destroying a handle also ends its child and would hide what
  // is tested.
  std::optional<Child> ending, staying;
  std::thread starter([&] {
    c.end_with_parent = true;
    if (auto child = spawn(c)) ending.emplace(std::move(*child));
    c.end_with_parent = false;
    if (auto child = spawn(c)) staying.emplace(std::move(*child));
  });
  starter.join();
  ASSERT_TRUE(ending && staying);

  // The kill may arrive shortly after join() returns, so this waits instead of asking once.
  auto ended = ending->wait(kEndWithParentBound);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(*ended, (ExitStatus{ExitStatus::Kind::signaled, 0, SIGKILL}));
  // The thread's end reached both at once; the other one was not asked to
  // go with it.
  auto still = staying->try_wait();
  // The outer value says that the query worked; the inner one is empty while the child still runs.
  ASSERT_TRUE(still.has_value());
  EXPECT_FALSE(still->has_value());
  EXPECT_TRUE(staying->terminate(5s).has_value());
}

}  // namespace
}  // namespace platform::process
