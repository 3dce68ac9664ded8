#pragma once
// One zorva-harness run (inside its own Secret Service, tests/fixtures/
// with-keyring.sh) fed one call at a time: each call is written only once the
// one before has settled, since tasks settle in any order.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness/harness_client.hpp"
#include "platform/process.hpp"

namespace zorva_test {

class SteppedHarness {
 public:
  // `before` runs in the keyring session ahead of the harness, with the
  // harness's command line as its last arguments (a fixture that prepares
  // the state and then runs the harness in its place). Keyring::none: the
  // environment reaches a Secret Service of its own (one shared by several
  // runs), and `before` is not used.
  explicit SteppedHarness(const platform::process::Environment& environment,
                          const std::vector<std::string>& before = {}, Keyring keyring = Keyring::session) {
    platform::process::Command command;
    if (keyring == Keyring::session) {
      command.program = "/bin/sh";
      command.args = {std::string(zorva_test::fixture_src_dir()) + "/with-keyring.sh", "--keep-home"};
      command.args.insert(command.args.end(), before.begin(), before.end());
      command.args.push_back(zorva_test::harness_binary());
    } else {
      command.program = zorva_test::harness_binary();
    }
    command.new_process_group = true;
    command.environment = environment;
    command.stdin_mode = platform::process::Input::pipe();
    command.stdout_sink = platform::process::OutputSink::capture(0);
    command.stderr_sink = platform::process::OutputSink::null();
    auto child = platform::process::spawn(command);
    if (child) child_.emplace(std::move(*child));
  }
  explicit SteppedHarness(const HarnessHome& home) : SteppedHarness(home.environment()) {}
  ~SteppedHarness() { finish(); }
  SteppedHarness(const SteppedHarness&) = delete;
  SteppedHarness& operator=(const SteppedHarness&) = delete;

  bool started() const { return child_.has_value(); }

  // The settlement line of the call, or "" when none came within the bound.
  std::string call(const std::string& cmd, const nlohmann::json& args, const std::string& window = "main") {
    const int id = ++next_id_;
    const std::string line =
        nlohmann::json{{"window", window}, {"cmd", cmd}, {"args", args}, {"id", id}}.dump();
    if (!child_ || !child_->write_stdin(line + "\n", kBound)) return "";
    const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
      auto out = child_->read_line(platform::process::Child::Stream::out, kBound, 1 << 20);
      if (!out) return "";
      if (out->starts_with(prefix)) return *out;
      others_.push_back(std::move(*out));
    }
    return "";
  }

  // Writes one input line that is not a call ({"navigate": ...}, a dialog
  // answer, a seam).
  bool send(const nlohmann::json& line) { return child_ && child_->write_stdin(line.dump() + "\n", kBound); }

  // The first output line, other than a call's settlement, that begins with
  // `prefix`: one read while waiting for a settlement, or the next to come;
  // "" when none came within the bound.
  std::string line_starting(const std::string& prefix) {
    for (auto it = others_.begin(); it != others_.end(); ++it) {
      if (it->starts_with(prefix)) {
        std::string found = std::move(*it);
        others_.erase(it);
        return found;
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (child_ && std::chrono::steady_clock::now() < deadline) {
      auto out = child_->read_line(platform::process::Child::Stream::out, kBound, 1 << 20);
      if (!out) return "";
      if (out->starts_with(prefix)) return *out;
      others_.push_back(std::move(*out));
    }
    return "";
  }

  // Writes a call without waiting for it; its id.
  int start(const std::string& cmd, const nlohmann::json& args, const std::string& window = "main") {
    const int id = ++next_id_;
    const std::string line =
        nlohmann::json{{"window", window}, {"cmd", cmd}, {"args", args}, {"id", id}}.dump();
    if (!child_ || !child_->write_stdin(line + "\n", kBound)) return -1;
    return id;
  }
  // The first output line beginning with `prefix`, or "" when none came
  // within the bound.
  std::string wait_for(const std::string& prefix) { return line_starting(prefix); }

  // The settlement line without its id: {"ok":...}.
  std::string settled(const std::string& cmd, const nlohmann::json& args, const std::string& window = "main") {
    std::string line = call(cmd, args, window);
    const auto comma = line.find(',');
    return comma == std::string::npos ? line : "{" + line.substr(comma + 1);
  }

  // Ends the input and gives how the run ended (by itself within the bound:
  // after its calls settled, or earlier by a signal); nullopt when it never
  // started or did not end in time.
  std::optional<platform::process::ExitStatus> ended() {
    if (!child_) return std::nullopt;
    child_->close_stdin();
    auto status = child_->wait(kBound);
    if (!status) return std::nullopt;
    return *status;
  }

  // Ends the input and waits for the run to end.
  void finish() {
    if (!child_) return;
    child_->close_stdin();
    (void)child_->terminate(std::chrono::seconds(10));
    child_.reset();
  }

 private:
  static constexpr std::chrono::seconds kBound{60};
  std::optional<platform::process::Child> child_;
  int next_id_ = 0;
  std::vector<std::string> others_;  // lines read past while looking for another
};

}  // namespace zorva_test
