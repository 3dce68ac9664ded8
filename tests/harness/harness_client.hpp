#pragma once
// Runs zorva-harness as a real child process for tests: an isolated HOME and
// XDG folders per run, the input lines written at once, every output line
// parsed. See README.md beside this file for the protocol.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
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
  std::string stderr_text;

  // The settlement line carrying `id`, or null.
  nlohmann::json settled(const nlohmann::json& id) const {
    for (const auto& line : lines) {
      if (line.is_object() && line.contains("id") && line["id"] == id) return line;
    }
    return nullptr;
  }
};

inline HarnessRun run_harness(const platform::process::Environment& env,
                              const std::vector<std::string>& input_lines,
                              const std::vector<std::string>& args = {},
                              std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  platform::process::Command command;
  command.program = zorva_test::harness_binary();
  command.args = args;
  command.environment = env;
  std::string input;
  for (const auto& line : input_lines) input.append(line).push_back('\n');
  command.stdin_mode = platform::process::Input::bytes(std::move(input));
  command.stdout_sink = platform::process::OutputSink::capture(16 << 20);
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
  std::size_t start = 0;
  const std::string& text = out->stdout_data;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    run.lines.push_back(parsed.is_discarded() ? nlohmann::json(line) : parsed);
    start = end + 1;
  }
  return run;
}

}  // namespace zorva_test
