// The "integrate" preflight of a plan worktree, through its command body
// (the seed under the broker lock, then the unlocked git reads), against the
// same git commands run directly through the process layer on the same
// repository, in one run and interleaved, so that drift of the machine hits
// both alike. Target: preflight_ms / floor_ms at most 1.25.
//
// Beside them, the plain floor: every git run the preflight itself makes
// (recorded once, from a preflight before the measured ones), run again
// bare with posix_spawn, each in the folder it read and with the overlap it
// had (the preflight reads the plan worktree's changes alongside the
// checkout's): no process layer, no private git folders (the checkout's and
// the worktree's own repositories answer the same), no broker. It has no
// target: plain_ratio = preflight_ms / plain_ms shows how far the preflight
// is from the git it needs, and git_runs how many runs that is. 20
// iterations of three parts each keep the run as long as the 30 of two it
// had.
//
// The repository has 5,000 tracked files; the plan branch is 20 commits
// ahead of main, in a worktree made by the worktree catalog. The folder is
// $ZORVA_BENCH_DIR when set, else /tmp.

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
using pwf::git;
using pwf::git_in;

constexpr int kFiles = 5000;
constexpr int kAhead = 20;
const std::string kPlan = "plan-1";
const std::string kPwt = "pwt_" + std::string(32, 'a');
const std::string kBranch = "tamsel/plan-" + std::string(32, 'a');

struct Fixture : pwf::BoundCheckout {
  wc::PlanWorktreePhysical physical;

  Fixture() : BoundCheckout("plan-preflight-bench", kFiles, 50) {
    // The plan worktree, made by the catalog, 20 commits ahead.
    physical = pwf::create(catalog, {repo.string(), "bench", "main", "Plan", "plan-a", kBranch, baseline});
    for (int i = 0; i < kAhead; ++i) {
      std::ofstream(fs::path(physical.worktree_path) / ("dir" + std::to_string(i)) /
                    ("file" + std::to_string(i) + ".txt"))
          << "plan change " << i << "\n";
      git(physical.worktree_path, {"commit", "-q", "-a", "-m", "plan " + std::to_string(i)});
    }
    pwf::store_record(*broker.state, {kPwt, pwf::kDevice, kPlan, "Plan", "rev-1", "snap-1"}, baseline, physical);
    pwf::settle_lane(*broker.state, kPlan, "rev-1");
  }
};

// The git commands the preflight's answer rests on, as one would run them
// by hand: the checkout's state, current branch and both branch commits,
// how far apart they are, a trial merge, whether local changes touch what
// the plan changed, and the plan worktree's own changes.
void floor_commands(const Fixture& f, const std::string& target, const std::string& source) {
  const auto run = [](const process::Command& cmd) {
    auto out = process::run(cmd, std::chrono::seconds(120));
    if (!out || !out->status.success()) std::abort();
    return out->stdout_data;
  };
  const auto text = [&](std::vector<std::string> args) {
    std::string out = run(git_in(f.repo, std::move(args)));
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  };
  benchmark::DoNotOptimize(run(git_in(f.repo, {"status", "--porcelain"})));
  benchmark::DoNotOptimize(text({"rev-parse", "--abbrev-ref", "HEAD"}));
  benchmark::DoNotOptimize(text({"rev-parse", "--verify", "refs/heads/main^{commit}"}));
  benchmark::DoNotOptimize(text({"rev-parse", "--verify", "refs/heads/" + kBranch + "^{commit}"}));
  benchmark::DoNotOptimize(text({"rev-list", "--left-right", "--count", target + "..." + source}));
  const std::string merge_base = text({"merge-base", target, source});
  benchmark::DoNotOptimize(text({"merge-tree", merge_base, source, target}));
  benchmark::DoNotOptimize(text({"diff", "--cached", "--name-only", "-z"}));
  benchmark::DoNotOptimize(text({"merge-base", "HEAD", source}));
  benchmark::DoNotOptimize(text({"diff", "--name-only", "--no-renames", "-z", merge_base, source}));
  benchmark::DoNotOptimize(text({"diff", "--name-only", "--no-renames", "-z"}));
  benchmark::DoNotOptimize(text({"ls-files", "-z"}));
  benchmark::DoNotOptimize(text({"rev-parse", "HEAD"}));
  benchmark::DoNotOptimize(
      run(git_in(f.physical.worktree_path, {"status", "--porcelain=v1", "-z", "--untracked-files=all"})));
}

void BM_IntegratePreflight(benchmark::State& st) {
  Fixture f;
  const std::string target = git(f.repo, {"rev-parse", "main"});
  const std::string source = git(f.repo, {"rev-parse", kBranch});
  const auto preflight = [&] {
    auto answer = f.shell->runtime().block_on(broker::commands::plan_worktree_preflight_command(
        std::ref<platform::shell::Shell>(*f.shell), kPlan, kPwt, pw::PlanWorktreePreflightAction::integrate,
        std::string("main")));
    return answer && answer->available && answer->ahead == kAhead;
  };
  pwf::against_floors(st, f.root / "recorder", "preflight_ms",
                      {"the recorded preflight failed", "the preflight was not available with 20 commits ahead",
                       "a bare git run ended otherwise than the preflight's"},
                      preflight, [&] { floor_commands(f, target, source); });
}
BENCHMARK(BM_IntegratePreflight)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
