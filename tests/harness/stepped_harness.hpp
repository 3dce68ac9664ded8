#pragma once
// One zorva-harness run (inside its own Secret Service, tests/fixtures/
// with-keyring.sh) fed one call at a time: each call is written only once the
// one before has settled, since tasks settle in any order. A wait that runs
// out dumps every thread's stack of the harness into the test output first
// (stack_dump.hpp).

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <nlohmann/json.hpp>

#include "harness/harness_client.hpp"
#include "harness/stack_dump.hpp"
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
  // Whether the run is still going (not ended by itself or by a signal).
  bool alive() const {
    if (!child_) return false;
    if (child_->pidfd() < 0) return ::kill(child_->pid(), 0) == 0;
    pollfd exited{child_->pidfd(), POLLIN, 0};
    return ::poll(&exited, 1, 0) == 0;
  }
  // The started process (zorva-harness itself with Keyring::none, else the
  // keyring session leading its group); -1 when none started.
  pid_t pid() const { return child_ ? child_->pid() : -1; }

  // How long each wait of this run lasts (60 s unless changed): for a call's
  // settlement, an output line, the run's end.
  void set_bound(std::chrono::milliseconds bound) { bound_ = bound; }
  // The stacks dumped when a wait ran out, or "" while none did.
  const std::string& stack_dump() const { return watch_.dump(); }

  // The settlement line of the call, or "" when none came within the bound.
  std::string call(const std::string& cmd, const nlohmann::json& args, const std::string& window = "main") {
    const int id = ++next_id_;
    const std::string line = nlohmann::json{{"window", window}, {"cmd", cmd}, {"args", args}, {"id", id}}.dump();
    if (!child_ || !child_->write_stdin(line + "\n", bound_)) return "";
    const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
    const auto deadline = std::chrono::steady_clock::now() + bound_;
    while (std::chrono::steady_clock::now() < deadline) {
      auto out = child_->read_line(platform::process::Child::Stream::out, left(deadline), 1 << 20);
      if (!out) {
        if (out.error().kind == platform::process::ProcessError::Kind::timed_out)
          unsettled(cmd + " (id " + std::to_string(id) + ")");
        return "";
      }
      if (out->starts_with(prefix)) return *out;
      others_.push_back(std::move(*out));
    }
    unsettled(cmd + " (id " + std::to_string(id) + ")");
    return "";
  }

  // Writes one input line that is not a call ({"navigate": ...}, a dialog
  // answer, a seam).
  bool send(const nlohmann::json& line) { return child_ && child_->write_stdin(line.dump() + "\n", bound_); }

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
    const auto deadline = std::chrono::steady_clock::now() + bound_;
    while (child_ && std::chrono::steady_clock::now() < deadline) {
      auto out = child_->read_line(platform::process::Child::Stream::out, left(deadline), 1 << 20);
      if (!out) {
        if (out.error().kind == platform::process::ProcessError::Kind::timed_out)
          unsettled("a line starting " + prefix);
        return "";
      }
      if (out->starts_with(prefix)) return *out;
      others_.push_back(std::move(*out));
    }
    if (child_) unsettled("a line starting " + prefix);
    return "";
  }

  // Writes a call without waiting for it; its id.
  int start(const std::string& cmd, const nlohmann::json& args, const std::string& window = "main") {
    const int id = ++next_id_;
    const std::string line = nlohmann::json{{"window", window}, {"cmd", cmd}, {"args", args}, {"id", id}}.dump();
    if (!child_ || !child_->write_stdin(line + "\n", bound_)) return -1;
    return id;
  }
  // The first output line beginning with `prefix`, or "" when none came
  // within the bound.
  std::string wait_for(const std::string& prefix) { return line_starting(prefix); }

  // Whether the settlement of call `id` was read already (while waiting for
  // another call's); it stays there for wait_for to take.
  bool settlement_seen(int id) const {
    const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
    for (const auto& line : others_) {
      if (line.starts_with(prefix)) return true;
    }
    return false;
  }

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
    auto status = child_->wait(bound_);
    if (!status) {
      // The harness ends once every call has settled: one has not.
      if (status.error().kind == platform::process::ProcessError::Kind::timed_out) unsettled("the end of the run");
      return std::nullopt;
    }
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

  static std::chrono::milliseconds left(std::chrono::steady_clock::time_point deadline) {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  }
  void unsettled(const std::string& what) {
    if (!child_) return;
    watch_.report(child_->pid(), "zorva-harness: no " + what + " within " + std::to_string(bound_.count()) + " ms");
  }

  std::optional<platform::process::Child> child_;
  std::chrono::milliseconds bound_ = kBound;
  int next_id_ = 0;
  std::vector<std::string> others_;  // lines read past while looking for another
  UnsettledWatch watch_;
};

}  // namespace zorva_test
