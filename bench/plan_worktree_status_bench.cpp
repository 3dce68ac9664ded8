// The status of every plan worktree of a device, one status command per
// plan as the page asks for them, against the git runs those answers need
// run by hand, interleaved in one run. Target: status_ms / floor_ms at most
// 1.5.
//
// The vault holds 100 plan worktree records: the 64 of this account and
// device (the most a device can have: a 65th makes the listing fail) and 36
// that an earlier device of the account left behind. Every status lists and
// checks all 100 records under the broker lock to find its plan's, then
// counts the plan worktree's changes outside it.
//
// The floor: "git status --porcelain=v1 -z --untracked-files=all" run in each
// of the 64 worktrees through platform::process, one after the other, as the
// commands run. Beside it, the plain floor: every git run the 64 statuses
// make (recorded once, before the measured passes), run again bare with
// posix_spawn in the folder it read, in the same order and overlap: no
// process layer, no private git folders, no broker (plain_ratio, no
// target; git_runs counts them).
//
// The repository has 1,000 tracked files in 20 folders; each plan worktree,
// made by the worktree catalog on a branch of its own, has two files
// changed and one untracked. The folder is $ZORVA_BENCH_DIR when set, else
// /tmp.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "broker/commands/plan_worktrees/plan_worktree_action_commands.hpp"
#include "broker/git/worktree_catalog.hpp"
#include "broker/plan_worktrees/plan_worktree.hpp"
#include "plan_worktree_fixture.hpp"
#include "platform/headless_shell.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
namespace pw = broker::plan_worktree;
namespace wc = broker::worktree_catalog;
namespace process = platform::process;
namespace pwf = plan_worktree_fixture;
using pwf::git_in;
using pwf::hex32;

constexpr int kFiles = 1000;
constexpr int kOwn = static_cast<int>(pw::kMaxListedRecords);
constexpr int kEarlierDevice = 100 - kOwn;
const std::string kEarlier = "device_0";

struct Fixture : pwf::BoundCheckout {
  std::vector<wc::PlanWorktreePhysical> worktrees;

  Fixture() : BoundCheckout("plan-status-bench", kFiles, 20) {
    for (int i = 0; i < kOwn; ++i) {
      const auto made = pwf::create(catalog, {repo.string(), "bench", "main", "Plan " + std::to_string(i), plan_id(i),
                                              "tamsel/plan-" + hex32(i + 1), baseline});
      const fs::path wt = made.worktree_path;
      std::ofstream(wt / "dir1" / "file1.txt") << "changed by plan " << i << "\n";
      std::ofstream(wt / ("dir" + std::to_string(i % 20)) / "notes.md") << "notes of plan " << i << "\n";
      std::ofstream(wt / "dir2" / "file2.txt") << "changed as well\n";
      worktrees.push_back(made);
    }
    for (int i = 0; i < kOwn; ++i) store_record(pwf::kDevice, i, worktrees[static_cast<std::size_t>(i)]);
    for (int i = 0; i < kEarlierDevice; ++i) store_record(kEarlier, kOwn + i, worktrees[static_cast<std::size_t>(i)]);
  }

  static std::string plan_id(int i) { return "plan-" + std::to_string(i); }

  void store_record(const std::string& device, int i, const wc::PlanWorktreePhysical& physical) {
    const std::string n = std::to_string(i);
    pwf::store_record(*broker.state, {"pwt_" + hex32(i + 1), device, plan_id(i), "Plan " + n, "rev-" + n, "snap-" + n},
                      baseline, physical);
  }
};

// The floor: one change listing per plan worktree, as one would ask by hand.
void floor_commands(const Fixture& f) {
  for (const auto& w : f.worktrees) {
    auto out = process::run(git_in(w.worktree_path, {"status", "--porcelain=v1", "-z", "--untracked-files=all"}),
                            std::chrono::seconds(120));
    if (!out || !out->status.success()) std::abort();
    benchmark::DoNotOptimize(out->stdout_data);
  }
}

void BM_StatusOfEveryPlanWorktree(benchmark::State& st) {
  Fixture f;
  // Every status, one after the other; true when each answered with the
  // plan worktree's three changes.
  const auto statuses = [&] {
    bool all = true;
    for (int i = 0; i < kOwn; ++i) {
      auto status = f.shell->runtime().block_on(broker::commands::plan_worktree_status_command(
          std::ref<platform::shell::Shell>(*f.shell), Fixture::plan_id(i)));
      all = all && status && status->changeCounts && status->changeCounts->modified == 2 &&
            status->changeCounts->untracked == 1;
    }
    return all;
  };
  pwf::against_floors(st, f.root / "recorder", "status_ms",
                      {"the recorded statuses failed", "a status did not answer with its changes",
                       "a bare git run ended otherwise than the statuses'"},
                      statuses, [&] { floor_commands(f); });
}
BENCHMARK(BM_StatusOfEveryPlanWorktree)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
