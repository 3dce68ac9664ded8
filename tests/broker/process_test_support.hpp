#pragma once
// Small helpers for tests that start real processes and check that they are
// gone: every wait is bounded.

#include <dirent.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broker/executables/process_facts.hpp"
#include "platform/process.hpp"
#include "test_paths.hpp"
#include "test_support.hpp"

namespace zorva_test {

// A process of the test's own making, in a group of its own unless
// `own_group` is false.
inline std::optional<platform::process::Child> start_in_own_group(std::vector<std::string> argv,
                                                                  bool piped_stdin = false, bool own_group = true) {
  platform::process::Command command;
  command.program = argv.front();
  command.args.assign(argv.begin() + 1, argv.end());
  command.environment = {{"PATH", "/usr/bin:/bin"}};
  command.new_process_group = own_group;
  command.stdin_mode = piped_stdin ? platform::process::Input::pipe() : platform::process::Input::null();
  command.stdout_sink = platform::process::OutputSink::capture(0);
  auto child = platform::process::spawn(command);
  if (!child) return std::nullopt;
  return std::move(*child);
}

// Whether the id names no running process (none, or a zombie).
inline bool process_gone(pid_t pid) {
  auto facts = broker::process_facts::read(pid);
  return !facts || facts->zombie;
}

// Waits up to `bound` for `pred`.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// A started signal_victim.sh (see tests/fixtures) once it has set its traps.
inline std::optional<platform::process::Child> start_victim(const std::filesystem::path& log) {
  auto child = start_in_own_group({"/bin/sh", std::string(fixture_src_dir()) + "/signal_victim.sh", log.string()});
  if (!child || !eventually([&] { return read_whole_file(log).starts_with("ready\n"); })) return std::nullopt;
  return child;
}

inline std::size_t open_descriptor_count() {
  std::size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(dir)) count += e->d_name[0] != '.';
    ::closedir(dir);
  }
  return count;
}

}  // namespace zorva_test
