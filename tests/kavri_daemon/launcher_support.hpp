/*
 * Gives each test its own home and script folder and points the process environment at them, so
 * the code under test finds the fake launcher by its normal lookup. Test and child process then
 * talk through files alone: the test writes one JSON file per operation, and the log of runs and
 * the daemon's state are read back from the same folder. The environment belongs to the whole
 * process, so overlapping objects must end in the reverse of the order they began.
 */
#pragma once
// A temporary HOME holding a runtime manifest that points at the fake
// launcher (tests/fixtures/fake-runtime/cli.js run by the system node), and
// the folder that scripts it (ZORVA_FAKE_RUNTIME_DIR). The fake daemon that
// "ensure" starts is killed by its recorded pid at teardown.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "temp_folder.hpp"
#include "test_paths.hpp"

namespace zorva_test {

// Searches PATH from left to right and returns the first executable match, or an empty path when
// there is none. Empty entries are skipped: "/a::/b" tries only /a and /b.
inline std::filesystem::path find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream entries(path ? path : "/usr/bin:/bin");
  std::string entry;
  while (std::getline(entries, entry, ':')) {
    const auto candidate = std::filesystem::path(entry) / name;
    if (!entry.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Sets or unsets environment variables for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    // Only the first change of a name records the old value, so however often a test sets it, the
    // destructor brings back the original.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  // nullopt means the variable was unset before, which differs from set but empty.
  std::map<std::string, std::optional<std::string>> saved_;
};

class FakeRuntime {
 public:
  // The folders come before the manifest, because an ofstream creates no folders and would fail
  // without a word.
  FakeRuntime() {
    std::filesystem::create_directories(script_dir());
    std::filesystem::create_directories(home() / ".tamsel" / "tools");
    write_manifest(home() / ".tamsel" / "tools" / "bundled-runtime.json", node().string(), cli().string());
    env_.set("HOME", home().string());
    env_.set("ZORVA_FAKE_RUNTIME_DIR", script_dir().string());
  }
  FakeRuntime(const FakeRuntime&) = delete;
  FakeRuntime& operator=(const FakeRuntime&) = delete;
  ~FakeRuntime() { kill_daemon(); }

  static std::filesystem::path node() { return find_on_path("node"); }
  static std::filesystem::path cli() { return std::filesystem::path(fixture_src_dir()) / "fake-runtime" / "cli.js"; }
  // Both strings are written untouched, so tests can store relative paths. The parent folder must
  // exist.
  static void write_manifest(const std::filesystem::path& file, const std::string& node, const std::string& cli) {
    std::ofstream(file) << nlohmann::json{{"tamsel", {{"node", node}, {"cli", cli}}}}.dump();
  }

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path script_dir() const { return root_ / "script"; }
  std::filesystem::path clients() const { return script_dir() / "runtime" / "clients"; }
  ScopedEnv& env() { return env_; }

  // Scripts the answer of one operation (see cli.js).
  void script(const std::string& operation, const nlohmann::json& how) {
    std::ofstream(script_dir() / (operation + ".json")) << how.dump();
  }
  void unscript(const std::string& operation) { std::filesystem::remove(script_dir() / (operation + ".json")); }

  // Every logged run: {"argv": [...], "env": {...}}.
  std::vector<nlohmann::json> calls() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(script_dir() / "calls.log");
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

  // The running fake daemon's state ({"pid", "port", "password", ...}).
  std::optional<nlohmann::json> daemon() const {
    std::ifstream in(script_dir() / "daemon.json");
    if (!in) return std::nullopt;
    // Malformed text gives a discarded value instead of an exception; contains() is false on it,
    // so kill_daemon leaves such a state alone.
    return nlohmann::json::parse(in, nullptr, false);
  }
  void kill_daemon() {
    if (const auto state = daemon(); state && state->contains("pid")) {
      const int pid = (*state)["pid"].get<int>();
      // kill() takes 0 and negative numbers as process groups, and 1 is init, so only larger pids
      // get the signal.
      if (pid > 1) ::kill(pid, SIGKILL);
      std::filesystem::remove(script_dir() / "daemon.json");
    }
  }

 private:
  TempDir temp_dir_;
  // Initialized from temp_dir_, so it must stay declared after it. env_ comes last and is
  // therefore restored first, before the folder is deleted.
  std::filesystem::path root_ = temp_dir_.path();
  ScopedEnv env_;
};

}  // namespace zorva_test
