#pragma once
// The watchdog of the harness helpers: when a call has not settled within
// its test's bound, every thread's stack of the zorva-harness process goes
// into the test output before the test fails, so that a hang names the lock
// it waits on.
//
// The harness often runs below a shell (tests/fixtures/with-keyring.sh and
// the session bus it starts), so the process is looked up among the run's
// descendants by its executable. The stacks come from gdb, attached for a
// moment and bounded in time: a debugger stuck on a hung process must not
// hang the test as well.

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/process.hpp"
#include "test_paths.hpp"
#include "test_support.hpp"

namespace zorva_test {

// One process below a run's first process.
struct RunProcess {
  pid_t pid = 0;
  std::string command;   // the kernel's short command name
  bool harness = false;  // its executable is the zorva-harness binary
};

// `root` and every process descending from it, parents before children.
inline std::vector<RunProcess> run_processes(pid_t root) {
  std::multimap<pid_t, RunProcess> by_parent;
  std::map<pid_t, RunProcess> by_pid;
  std::error_code ec;
  std::error_code canonical_ec;
  const std::filesystem::path harness = std::filesystem::weakly_canonical(harness_binary(), canonical_ec);
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    // Empty when the process ended meanwhile: it is not listed.
    const std::string stat = zorva_test::read_whole_file(it->path() / "stat");
    // "pid (command) state ppid ...": the command may itself hold spaces and
    // parentheses, so the fields after it are counted from the last ')'.
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    RunProcess process;
    process.pid = static_cast<pid_t>(std::atol(name.c_str()));
    process.command = stat.substr(open + 1, close - open - 1);
    const std::string rest = stat.substr(close + 1);  // " S ppid ..."
    const auto ppid_at = rest.find_first_of("0123456789");
    if (ppid_at == std::string::npos) continue;
    const auto parent = static_cast<pid_t>(std::atol(rest.c_str() + ppid_at));
    std::error_code link_ec;
    const auto exe = std::filesystem::read_symlink(it->path() / "exe", link_ec);
    process.harness = !link_ec && !canonical_ec && exe == harness;
    by_pid.emplace(process.pid, process);
    by_parent.emplace(parent, process);
  }
  std::vector<RunProcess> out;
  const auto found = by_pid.find(root);
  if (found == by_pid.end()) return out;
  out.push_back(found->second);
  for (std::size_t next = 0; next < out.size(); ++next) {
    const auto [first, last] = by_parent.equal_range(out[next].pid);
    for (auto it = first; it != last; ++it) out.push_back(it->second);
  }
  return out;
}

// Every thread's stack of each zorva-harness process of the run led by
// `root` (the process a helper started), as gdb prints them; the whole dump
// ends within `bound`. When no harness process is found, the run's
// processes are listed instead.
inline std::string harness_stack_dump(pid_t root, std::chrono::milliseconds bound = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  const std::vector<RunProcess> processes = run_processes(root);
  std::string out;
  bool any = false;
  for (const auto& process : processes) {
    if (!process.harness) continue;
    any = true;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    out += "---- threads of zorva-harness, pid " + std::to_string(process.pid) + " ----\n";
    if (left <= std::chrono::milliseconds(0)) {
      out += "(no time left for this process)\n";
      continue;
    }
    platform::process::Command gdb;
    gdb.program = "gdb";
    // No init files and no symbol downloads: only what is on this machine.
    gdb.args = {"-batch", "-nx",
                "-iex",   "set debuginfod enabled off",
                "-ex",    "set pagination off",
                "-ex",    "set width 0",
                "-ex",    "info threads",
                "-ex",    "thread apply all bt",
                "-p",     std::to_string(process.pid)};
    gdb.environment = {{"PATH", "/usr/bin:/bin"}, {"LANG", "C"}, {"HOME", "/nonexistent"}};
    gdb.new_process_group = true;
    gdb.stdout_sink = platform::process::OutputSink::capture(8 << 20);
    gdb.stderr_sink = platform::process::OutputSink::capture(1 << 20);
    auto ran = platform::process::run(gdb, left, std::chrono::milliseconds(500));
    if (!ran) {
      out += "gdb could not run (it is installed by scripts/setup): " + ran.error().message + "\n";
      continue;
    }
    out += ran->stdout_data;
    if (!ran->stderr_data.empty()) out += "(gdb's messages)\n" + ran->stderr_data;
    if (ran->timed_out) out += "(gdb stopped: it did not finish within the bound)\n";
    // A debugger stopped half-way may leave its process stopped.
    (void)::kill(process.pid, SIGCONT);
  }
  if (!any) {
    out += "no zorva-harness process runs below pid " + std::to_string(root) + "; the run's processes:\n";
    for (const auto& process : processes) out += "  " + std::to_string(process.pid) + " " + process.command + "\n";
  }
  return out;
}

// Dumps the harness's stacks into the test output once per run: later
// calls of the same run that do not settle either only say so, as the first
// dump already shows where it stands.
class UnsettledWatch {
 public:
  // Writes the dump (or the note that it was written) to standard error,
  // headed by `what`; the dump of this run.
  const std::string& report(pid_t root, std::string_view what) {
    std::cerr << "==== " << what << "\n";
    if (dumped_) {
      std::cerr << "==== (the stacks of this run were dumped above)\n" << std::flush;
      return dump_;
    }
    dumped_ = true;
    dump_ = harness_stack_dump(root);
    std::cerr << dump_ << "==== end of the stacks\n" << std::flush;
    return dump_;
  }
  // The dump, or "" while none was made.
  const std::string& dump() const { return dump_; }

 private:
  bool dumped_ = false;
  std::string dump_;
};

}  // namespace zorva_test
