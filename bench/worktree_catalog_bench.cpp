// Plan worktree creation through the catalog (hardened, screened, no set-up
// script, no include file) on a repository of 2,000 tracked files, against a
// bare "git worktree add -b" of the same commit on the same repository in
// the same run. Target: the catalog's create costs at most 1.5x the bare add,
// the counter ratio of BM_CatalogCreateVersusBareAdd, which runs both in
// alternating blocks of calls (bench/taking_turns.hpp); the two single
// benchmarks show each side alone.
//
// Each call makes one worktree on a fresh branch; removing it again is
// outside the timed region. The folder is $ZORVA_BENCH_DIR when set, else
// /tmp: compare the two figures of one run, never across runs.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "broker/git/worktree_catalog.hpp"
#include "large_repository.hpp"
#include "taking_turns.hpp"

namespace {

namespace fs = std::filesystem;
namespace lr = large_repository;
namespace wc = broker::worktree_catalog;

constexpr int kFiles = 2000;

struct Fixture {
  lr::TempFolder folder{"worktree-catalog-bench"};
  fs::path root = folder.path();
  fs::path repo = root / "repo";
  std::string commit = lr::make_spread(repo, kFiles, 40);
  wc::WorktreeCatalog catalog{root / "state"};

  // A plan worktree named `slug` made by the catalog at the commit.
  wc::Result<wc::PlanWorktreePhysical> create(const std::string& slug) const {
    return lr::run_to_end([&] {
      return catalog.create(
          wc::PlanWorktreeCreateSpec{repo.string(), "bench", "main", slug, slug, "plan/" + slug, commit});
    });
  }
};

// Made once for all benchmarks.
Fixture& fixture() {
  lr::use_fixed_identity();
  static Fixture f;
  return f;
}

void BM_CatalogCreate(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    const auto outcome = f.create(lr::next_round(f.root, "plan-").name);
    state.PauseTiming();
    if (!outcome) {
      static std::string why;
      why = std::string(outcome.error().text());
      state.SkipWithError(why.c_str());
      break;
    }
    lr::undo(f.repo, outcome->worktree_path, outcome->branch);
    state.ResumeTiming();
  }
}

void BM_BareWorktreeAdd(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    const lr::Round round = lr::next_round(f.root, "plan-");
    if (!lr::bare_add(f.repo, round, f.commit)) {
      state.SkipWithError("git worktree add failed");
      break;
    }
    state.PauseTiming();
    lr::undo(f.repo, round.bare_path, round.bare_branch);
    state.ResumeTiming();
  }
}

// A worktree a block made, removed before the next block starts.
struct Made {
  fs::path path;
  std::string branch;
};

// One catalog create; its worktree is added to `made`, or the reason it failed
// to `why`.
bool catalog_create(Fixture& f, std::vector<Made>& made, std::string& why) {
  const auto outcome = f.create(lr::next_round(f.root, "blocks-plan-").name);
  if (!outcome) {
    why = std::string(outcome.error().text());
    return false;
  }
  made.push_back({outcome->worktree_path, outcome->branch});
  return true;
}

bool bare_add(Fixture& f, std::vector<Made>& made) {
  const lr::Round round = lr::next_round(f.root, "blocks-plan-");
  if (!lr::bare_add(f.repo, round, f.commit)) return false;
  made.push_back({round.bare_path, round.bare_branch});
  return true;
}

// The catalog's create and the bare add in alternating blocks, each block
// starting from the repository without the worktrees of the last; their
// mean times and the ratio.
void BM_CatalogCreateVersusBareAdd(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<Made> made;
  std::string why = "git worktree add failed";
  const auto undo_made = [&] {
    for (const Made& m : made) lr::undo(f.repo, m.path, m.branch);
    made.clear();
  };
  taking_turns::Blocks blocks(5);
  for (auto _ : state) {
    if (!blocks.run([&] { return catalog_create(f, made, why); }, [&] { return bare_add(f, made); }, undo_made)) {
      static std::string reason;
      reason = why;
      state.SkipWithError(reason.c_str());
      break;
    }
    state.SetIterationTime(blocks.last_round_seconds());
  }
  undo_made();
  state.counters["catalog_ms"] = blocks.a_mean<std::milli>();
  state.counters["bare_ms"] = blocks.b_mean<std::milli>();
  state.counters["ratio"] = blocks.ratio();
}

BENCHMARK(BM_CatalogCreate)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BareWorktreeAdd)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CatalogCreateVersusBareAdd)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
