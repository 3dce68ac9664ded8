#pragma once
// Runs zorva-harness as a real child process for tests: an isolated HOME and
// XDG folders per run, the input lines written at once, every output line
// parsed; a run that outlives its time-out has its stacks dumped into the
// test output (stack_dump.hpp) before it is stopped. See README.md beside
// this file for the protocol.

#include <limits.h>
#include <poll.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness/stack_dump.hpp"
#include "platform/process.hpp"
#include "temp_folder.hpp"
#include "test_paths.hpp"

namespace zorva_test {

// The per-user folders of one harness run, all inside one temporary folder.
struct HarnessHome {
  TempDir root;
  std::filesystem::path home() const { return root.path() / "home"; }
  std::filesystem::path state_home() const { return root.path() / "state"; }
  std::filesystem::path data_home() const { return root.path() / "data"; }
  std::filesystem::path config_home() const { return root.path() / "config"; }
  std::filesystem::path log_dir() const { return state_home() / "com.tamselzorva.app" / "logs"; }
  std::filesystem::path log_file() const { return log_dir() / "tamsel-zorva.log"; }

  platform::process::Environment environment() const {
    std::filesystem::create_directories(home());
    return {
        {"HOME", home().string()},
        {"XDG_STATE_HOME", state_home().string()},
        {"XDG_DATA_HOME", data_home().string()},
        {"XDG_CONFIG_HOME", config_home().string()},
        {"PATH", "/usr/bin:/bin"},
    };
  }
};

struct HarnessRun {
  platform::process::ExitStatus status;
  bool timed_out = false;
  std::vector<nlohmann::json> lines;  // every stdout line, parsed (a string when not JSON)
  std::vector<std::string> texts;     // the same lines as written, for member order
  std::string stderr_text;
  // When the run outlived its time-out: every thread's stack of the harness
  // at that moment (also written to the test output).
  std::string stack_dump;

  // The text of the settlement line carrying the integer `id`, or "".
  std::string settled_text(int id) const {
    const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
    for (const auto& text : texts) {
      if (text.starts_with(prefix)) return text;
    }
    return "";
  }

  // The settlement line carrying `id`, or null.
  nlohmann::json settled(const nlohmann::json& id) const {
    for (const auto& line : lines) {
      if (line.is_object() && line.contains("id") && line["id"] == id) return line;
    }
    return nullptr;
  }
};

// Whether the run gets a Secret Service of its own (a throw-away unlocked
// keyring on a private session bus, tests/fixtures/with-keyring.sh), which the
// set-up step needs for the broker state's vaults. The keyring ends with the
// run: a later run in the same folders finds the vaults without their keys.
enum class Keyring { session, none };

inline HarnessRun run_harness(const platform::process::Environment& env, const std::vector<std::string>& input_lines,
                              const std::vector<std::string>& args = {},
                              std::chrono::milliseconds timeout = std::chrono::seconds(60),
                              Keyring keyring = Keyring::session) {
  using platform::process::Child;
  using platform::process::ProcessError;
  platform::process::Command command;
  if (keyring == Keyring::session) {
    command.program = "/bin/sh";
    command.args = {std::string(zorva_test::fixture_src_dir()) + "/with-keyring.sh", "--keep-home",
                    zorva_test::harness_binary()};
    command.args.insert(command.args.end(), args.begin(), args.end());
    // The keyring's helpers and the harness end together when the run is
    // stopped.
    command.new_process_group = true;
  } else {
    command.program = zorva_test::harness_binary();
    command.args = args;
  }
  command.environment = env;
  std::string input;
  for (const auto& line : input_lines) input.append(line).push_back('\n');
  // Fed and read here rather than by process::run, so that a run that
  // outlives its time-out can have its stacks dumped before it is stopped.
  command.stdin_mode = platform::process::Input::pipe();
  command.stdout_sink = platform::process::OutputSink::capture(0);
  command.stderr_sink = platform::process::OutputSink::capture(0);

  HarnessRun run;
  auto child = platform::process::spawn(command);
  if (!child) {
    run.stderr_text = "spawn failed: " + child.error().message;
    run.status.kind = platform::process::ExitStatus::Kind::signaled;
    return run;
  }
  constexpr std::size_t kStdoutLimit = 40 << 20;
  constexpr std::size_t kStderrLimit = 1 << 20;
  std::string stdout_data;
  const auto keep = [](std::string& into, const std::string& chunk, std::size_t limit) {
    if (into.size() < limit) into.append(chunk, 0, std::min(chunk.size(), limit - into.size()));
  };
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto left = [&deadline] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  };
  std::size_t written = 0;
  if (input.empty()) child->close_stdin();
  bool out_open = true;
  bool err_open = true;
  while (out_open || err_open) {
    if (left().count() == 0) {
      run.timed_out = true;
      break;
    }
    pollfd fds[3];
    nfds_t n = 0;
    int in_at = -1, out_at = -1, err_at = -1;
    if (child->stdin_fd() >= 0) fds[in_at = static_cast<int>(n++)] = {child->stdin_fd(), POLLOUT, 0};
    if (out_open) fds[out_at = static_cast<int>(n++)] = {child->stdout_fd(), POLLIN, 0};
    if (err_open) fds[err_at = static_cast<int>(n++)] = {child->stderr_fd(), POLLIN, 0};
    if (::poll(fds, n, static_cast<int>(std::min<long long>(left().count(), 1000))) <= 0) continue;
    if (in_at >= 0 && fds[in_at].revents != 0) {
      // At most one pipe buffer's atomic write: a writable pipe takes it at
      // once. A harness that stopped reading gets no more.
      const std::size_t size = std::min<std::size_t>(input.size() - written, PIPE_BUF);
      if (child->write_stdin(std::string_view(input).substr(written, size), left())) {
        written += size;
        if (written == input.size()) child->close_stdin();
      } else {
        child->close_stdin();
      }
    }
    const auto drain = [&](int at, Child::Stream stream, bool& open, std::string& into, std::size_t limit) {
      if (at < 0 || fds[at].revents == 0) return;
      auto chunk = child->read_chunk(stream, std::chrono::milliseconds(0));
      if (chunk) {
        keep(into, *chunk, limit);
      } else if (chunk.error().kind != ProcessError::Kind::timed_out) {
        open = false;
      }
    };
    drain(out_at, Child::Stream::out, out_open, stdout_data, kStdoutLimit);
    drain(err_at, Child::Stream::err, err_open, run.stderr_text, kStderrLimit);
  }
  if (!run.timed_out) {
    auto status = child->wait(std::max(left(), std::chrono::milliseconds(1)));
    if (status) {
      run.status = *status;
    } else {
      run.timed_out = true;
    }
  }
  if (run.timed_out) {
    const std::string what = "zorva-harness: the run did not end within " + std::to_string(timeout.count()) + " ms";
    run.stack_dump = UnsettledWatch().report(child->pid(), what);
    child->close_stdin();
    auto status = child->terminate(platform::process::kDefaultStopBudget);
    if (status) run.status = *status;
    // What the stopped run still wrote.
    const auto drain_end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (auto* open : {&out_open, &err_open}) {
      const bool is_out = open == &out_open;
      while (*open && std::chrono::steady_clock::now() < drain_end) {
        auto chunk = child->read_chunk(
            is_out ? Child::Stream::out : Child::Stream::err,
            std::chrono::duration_cast<std::chrono::milliseconds>(drain_end - std::chrono::steady_clock::now()));
        if (!chunk) break;
        keep(is_out ? stdout_data : run.stderr_text, *chunk, is_out ? kStdoutLimit : kStderrLimit);
      }
    }
  }
  if (keyring == Keyring::session) {
    // The private session bus may note that it could not raise its file
    // limit; that line is the bus's, not the application's.
    std::string kept;
    std::size_t at = 0;
    while (at < run.stderr_text.size()) {
      std::size_t end = run.stderr_text.find('\n', at);
      end = end == std::string::npos ? run.stderr_text.size() : end + 1;
      const std::string_view line(run.stderr_text.data() + at, end - at);
      if (!line.starts_with("dbus-daemon[")) kept.append(line);
      at = end;
    }
    run.stderr_text = std::move(kept);
  }
  std::size_t start = 0;
  const std::string& text = stdout_data;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    run.lines.push_back(parsed.is_discarded() ? nlohmann::json(line) : parsed);
    run.texts.push_back(line);
    start = end + 1;
  }
  return run;
}

}  // namespace zorva_test
