#pragma once
// A Secret Service (tests/fixtures/with-keyring.sh) that lives as long as
// this object, for several harness runs of one installation: its bus address
// goes into their environment (DBUS_SESSION_BUS_ADDRESS), and they start
// with Keyring::none. The vaults' root secrets thus outlive each run, also
// one that was killed.

#include <chrono>
#include <optional>
#include <string>

#include "platform/process.hpp"
#include "test_paths.hpp"

namespace zorva_test {

class KeyringSession {
 public:
  explicit KeyringSession(const platform::process::Environment& env) {
    platform::process::Command command;
    command.program = "/bin/sh";
    command.args = {std::string(zorva_test::fixture_src_dir()) + "/with-keyring.sh", "--keep-home", "/bin/sh", "-c",
                    "printf '%s\\n' \"$DBUS_SESSION_BUS_ADDRESS\"; exec cat >/dev/null"};
    command.new_process_group = true;
    command.environment = env;
    command.stdin_mode = platform::process::Input::pipe();
    command.stdout_sink = platform::process::OutputSink::capture(0);
    command.stderr_sink = platform::process::OutputSink::null();
    auto child = platform::process::spawn(command);
    if (!child) return;
    child_.emplace(std::move(*child));
    auto line = child_->read_line(platform::process::Child::Stream::out, std::chrono::seconds(30), 4096);
    if (line) bus_address_ = *line;
  }
  ~KeyringSession() {
    if (!child_) return;
    child_->close_stdin();
    (void)child_->terminate(std::chrono::seconds(10));
  }
  KeyringSession(const KeyringSession&) = delete;
  KeyringSession& operator=(const KeyringSession&) = delete;

  // Empty when the Secret Service did not start.
  const std::string& bus_address() const { return bus_address_; }

 private:
  std::optional<platform::process::Child> child_;
  std::string bus_address_;
};

}  // namespace zorva_test
