#pragma once
// Holding a git run of a zorva-harness process open, to see what else the
// application does meanwhile: the fake git (packages/larkel-worktrees/tests/
// fixtures/fake_git.cpp), first on the run's PATH, makes every run of one
// subcommand log "blocked <pid>" and wait for a release file, and sends every
// other run straight to the real git.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "harness/stepped_harness.hpp"
#include "platform/process.hpp"
#include "test_paths.hpp"
#include "test_support.hpp"

namespace zorva_test {

class HeldGitRun {
 public:
  // The fake's log and the release file go into `folder`.
  explicit HeldGitRun(const std::filesystem::path& folder) : log_(folder / "git.log"), release_(folder / "release") {}
  ~HeldGitRun() { let_go(); }
  HeldGitRun(const HeldGitRun&) = delete;
  HeldGitRun& operator=(const HeldGitRun&) = delete;

  // The environment of a run whose `subcommand` runs are held (words as
  // git takes them: "merge", "worktree remove").
  platform::process::Environment environment(const std::string& subcommand) const {
    return {{"PATH", std::string(fake_git_dir()) + ":/usr/bin:/bin"},
            {"LARKEL_FAKE_GIT_LOG", log_.string()},
            {"LARKEL_FAKE_GIT_DO", "blockfor:" + subcommand + ":" + release_.string() + ";run:/usr/bin/git"},
            // Readiness looks at no installed browser: only waiting is measured.
            {"ZORVA_HARNESS_BROWSER_CANDIDATES", ""}};
  }

  // Whether a run of `harness` is held now: waits for the fake's line, within
  // a bound that only catches a run that never comes (the git runs before it
  // take over a minute on a loaded machine with the sanitizer build). False
  // at once when the harness has ended: no run of it can come any more.
  bool held(const SteppedHarness& harness) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(log_);
      for (std::string line; std::getline(in, line);) {
        if (line.starts_with("blocked ")) return true;
      }
      if (!harness.alive()) {
        ADD_FAILURE() << "zorva-harness ended before a held git run came";
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Every held run, and every later one, goes on.
  void let_go() const {
    if (!std::filesystem::exists(release_)) write_whole_file(release_, "go\n");
  }

 private:
  std::filesystem::path log_;
  std::filesystem::path release_;
};

// Commands that have nothing to do with the stalled call `stalled` (an id of
// `harness`): readiness, the executable allow-list, a grant command (a shell
// session must be bound). Each settles while `stalled` has not: false
// (reported) when one never settles or `stalled` settled first. No clock is
// read: a loaded machine may take seconds for any call, and a command that
// waited behind the stalled call would only settle after it.
inline bool unrelated_commands_settle(SteppedHarness& harness, int stalled) {
  const std::vector<std::pair<std::string, nlohmann::json>> unrelated = {
      {"zorva_local_readiness", nlohmann::json::object()},
      {"zorva_local_registry_list", nlohmann::json::object()},
      {"zorva_local_broker_revoke_all", {{"reason", "test"}}},
  };
  for (const auto& [command, args] : unrelated) {
    const std::string line = harness.settled(command, args);
    if (line.empty()) {
      ADD_FAILURE() << command << " did not settle while the other call was stalled";
      return false;
    }
    const nlohmann::json answer = parsed(line);
    EXPECT_EQ(answer["ok"], true) << command << ": " << answer;
    if (harness.settlement_seen(stalled)) {
      ADD_FAILURE() << command << " settled only after the stalled call";
      return false;
    }
  }
  return true;
}

}  // namespace zorva_test
