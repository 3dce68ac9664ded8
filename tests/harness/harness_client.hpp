#pragma once
// Runs zorva-harness as a real child process for tests: an isolated HOME and
// XDG folders per run, the input lines written at once, every output line
// parsed. See README.md beside this file for the protocol.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "test_paths.hpp"

namespace zorva_test {

// A fresh folder under the system's temporary folder, removed with all its
// content on destruction.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zorva-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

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

inline HarnessRun run_harness(const platform::process::Environment& env,
                              const std::vector<std::string>& input_lines,
                              const std::vector<std::string>& args = {},
                              std::chrono::milliseconds timeout = std::chrono::seconds(60),
                              Keyring keyring = Keyring::session) {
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
  command.stdin_mode = platform::process::Input::bytes(std::move(input));
  command.stdout_sink = platform::process::OutputSink::capture(40 << 20);
  command.stderr_sink = platform::process::OutputSink::capture(1 << 20);

  HarnessRun run;
  auto out = platform::process::run(command, timeout);
  if (!out) {
    run.stderr_text = "spawn failed: " + out.error().message;
    run.status.kind = platform::process::ExitStatus::Kind::signaled;
    return run;
  }
  run.status = out->status;
  run.timed_out = out->timed_out;
  run.stderr_text = out->stderr_data;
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
  const std::string& text = out->stdout_data;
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
