// What users wait for on a large checkout (50,000 tracked files, see
// large_repository.hpp), each against the bare git steps that give the same
// result, in one loop taking turns at going first (taking_turns.hpp), so
// that drift of the machine hits both alike. Goals: ratio at most 1.3.
//
// - BM_CatalogCreateVersusBareAdd: a plan worktree made by the worktree
//   catalog vs "git worktree add -b" of the same commit; both are removed
//   again outside the time.
// - BM_StatusOfEightPlanWorktreesVersusBare: the status command of each of
//   8 plan worktrees (made by the catalog, each with two files changed and
//   one untracked) vs one bare "git status --porcelain=v1 -z
//   --untracked-files=all" in each.
// - BM_IntegrateMergeVersusBareMerge: the merge itself, the integration's
//   apply stage after its inputs were prepared outside the time, vs a bare
//   "git merge --no-ff --no-edit" of the same branch into the same main
//   commit with the integration's record kept as durably: the apply stores
//   two records before the merge (its pending intent, the plan worktree
//   "integrating") and two after (the settled intent, the record "ready"
//   again), so the bare side appends and flushes four records of the same
//   size to a plain file at the same points. A flush after a merge waits for
//   what the merge wrote to reach the disk; without those four the bare
//   merge left that wait to whoever flushed next, the apply of the next
//   turn. merge_only_ratio (no goal) is the apply against the bare merge
//   alone. The checkout is reset to main's commit outside the time after
//   each. command_ratio (no goal) is the whole integrate command (inputs
//   with their preflight, the library's merge preflight, apply) against the
//   bare merge with its records.
//
// The folder is $ZORVA_BENCH_DIR when set, else /tmp.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "broker/commands/plan_worktrees/plan_worktree_action_commands.hpp"
#include "broker/core/service.hpp"
#include "broker/git/worktree_catalog.hpp"
#include "broker/plan_worktrees/plan_worktree.hpp"
#include "large_repository.hpp"
#include "plain_floor.hpp"
#include "plan_worktree_fixture.hpp"
#include "platform/headless_shell.hpp"
#include "taking_turns.hpp"

namespace {

namespace fs = std::filesystem;
namespace lr = large_repository;
namespace pw = broker::plan_worktree;
namespace wc = broker::worktree_catalog;
namespace service = broker::commands::service;

namespace pwf = plan_worktree_fixture;
using pwf::hex32;

constexpr int kPlans = 8;

std::string plan_id(int i) { return "plan-" + std::to_string(i); }
std::string plan_worktree_id(int i) { return "pwt_" + hex32(i + 1); }

// ---------------------------------------------------------------------------
// Creation.

struct CreateFixture {
  lr::TempFolder folder{"large-create-bench"};
  fs::path repo = folder.path() / "repo";
  std::string commit = lr::make(repo);
  wc::WorktreeCatalog catalog{folder.path() / "state"};
};

// Made once for all repetitions.
CreateFixture& create_fixture() {
  lr::use_fixed_identity();
  static CreateFixture f;
  return f;
}

void BM_CatalogCreateVersusBareAdd(benchmark::State& st) {
  CreateFixture& f = create_fixture();
  taking_turns::Pair turns;
  std::optional<std::string> failure;
  for (auto _ : st) {
    const lr::Round round = lr::next_round(f.folder.path(), "plan-");
    const std::string& slug = round.name;
    std::optional<wc::PlanWorktreePhysical> made;
    bool added = false;
    turns.run(
        [&] {
          auto created = lr::run_to_end([&] {
            return f.catalog.create({f.repo.string(), "bench", "main", slug, slug, "plan/" + slug, f.commit});
          });
          if (created) {
            made = std::move(*created);
          } else {
            failure = std::string(created.error().text());
          }
        },
        [&] { added = lr::bare_add(f.repo, round, f.commit); });
    if (!made || !added) {
      static std::string why;
      why = failure ? "catalog create failed: " + *failure : std::string("git worktree add failed");
      st.SkipWithError(why.c_str());
      return;
    }
    st.PauseTiming();
    lr::undo(f.repo, made->worktree_path, made->branch);
    lr::undo(f.repo, round.bare_path, round.bare_branch);
    st.ResumeTiming();
  }
  turns.report_ms(st, "create_ms", "bare_ms");
}
BENCHMARK(BM_CatalogCreateVersusBareAdd)->Iterations(4)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Plan worktrees with their records: statuses and the integration.

struct PlanFixture {
  lr::TempFolder folder{"large-plan-bench"};
  fs::path repo = folder.path() / "repo";
  std::string baseline = lr::make(repo);
  std::vector<wc::PlanWorktreePhysical> worktrees;
  pwf::BoundBroker broker{folder.path() / "state"};
  platform::shell::HeadlessShell* shell = broker.shell.get();
  broker::commands::BrokerStateMutex* state = broker.state.get();
  // Main's commit before any merge, which every merge starts from.
  std::string main_before;

  PlanFixture() {
    const wc::WorktreeCatalog catalog(folder.path() / "state");
    for (int i = 0; i < kPlans; ++i) {
      auto created = pwf::create(catalog, {repo.string(), "bench", "main", "Plan " + std::to_string(i), plan_id(i),
                                           "tamsel/plan-" + hex32(i + 1), baseline});
      const fs::path wt = created.worktree_path;
      if (i == 0) {
        // The plan to integrate: two commits of its own, nothing uncommitted.
        for (int k = 0; k < 2; ++k) {
          std::ofstream(wt / lr::file_path(k * 997)) << "changed by the plan " << k << "\n";
          lr::git_or_abort(wt, {"commit", "-q", "-a", "-m", "plan change " + std::to_string(k)});
        }
      } else {
        std::ofstream(wt / lr::file_path(i)) << "changed by plan " << i << "\n";
        std::ofstream(wt / lr::file_path(40000 + i)) << "changed as well\n";
        std::ofstream(wt / fs::path(lr::file_path(i)).parent_path() / "notes.md") << "notes of plan " << i << "\n";
      }
      worktrees.push_back(std::move(created));
      const std::string n = std::to_string(i);
      pwf::store_record(*state, {plan_worktree_id(i), pwf::kDevice, plan_id(i), "Plan " + n, "rev-" + n, "snap-" + n},
                        baseline, worktrees.back());
    }
    // The first plan's lane started and completed: nothing holds it back
    // from an integration.
    pwf::settle_lane(*state, plan_id(0), "rev-0");
    // Main moves on as well, so that every merge makes a merge commit.
    std::ofstream(repo / lr::file_path(49999)) << "changed on main\n";
    lr::git_or_abort(repo, {"commit", "-q", "-a", "-m", "main change"});
    main_before = lr::git_text(repo, {"rev-parse", "HEAD"});
  }
  // Main back at its commit before the merge.
  void reset_main() const { lr::git_or_abort(repo, {"reset", "-q", "--hard", main_before}); }

  // The digest of a fresh integrate preflight of the first plan.
  std::optional<std::string> preflight_digest() const {
    auto answer = shell->runtime().block_on(broker::commands::plan_worktree_preflight_command(
        std::ref<platform::shell::Shell>(*shell), plan_id(0), plan_worktree_id(0),
        pw::PlanWorktreePreflightAction::integrate, std::string("main")));
    if (!answer || !answer->available || !answer->preflightDigest) return std::nullopt;
    return answer->preflightDigest;
  }
};

PlanFixture& plan_fixture() {
  lr::use_fixed_identity();
  static PlanFixture f;
  return f;
}

void BM_StatusOfEightPlanWorktreesVersusBare(benchmark::State& st) {
  PlanFixture& f = plan_fixture();
  taking_turns::Pair turns;
  bool answered = true;
  bool bare_ok = true;
  for (auto _ : st) {
    turns.run(
        [&] {
          for (int i = 0; i < kPlans; ++i) {
            auto status = f.shell->runtime().block_on(
                broker::commands::plan_worktree_status_command(std::ref<platform::shell::Shell>(*f.shell), plan_id(i)));
            answered = answered && status && status->changeCounts;
          }
        },
        [&] {
          for (const auto& w : f.worktrees) {
            std::string out;
            bare_ok = bare_ok &&
                      lr::run_git(w.worktree_path, {"status", "--porcelain=v1", "-z", "--untracked-files=all"}, &out);
            benchmark::DoNotOptimize(out);
          }
        });
    if (!answered || !bare_ok) {
      st.SkipWithError(answered ? "a bare git status failed" : "a status did not answer with its changes");
      return;
    }
  }
  turns.report_ms(st, "status_ms", "bare_ms");
}
BENCHMARK(BM_StatusOfEightPlanWorktreesVersusBare)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_IntegrateMergeVersusBareMerge(benchmark::State& st) {
  PlanFixture& f = plan_fixture();
  using Clock = std::chrono::steady_clock;
  const std::string branch = f.worktrees[0].branch;
  // Taking turns at going first, as taking_turns::Pair does, with only the
  // merges in the time.
  bool apply_first = true;
  Clock::duration apply_time{};
  Clock::duration bare_time{};
  Clock::duration merge_time{};
  Clock::duration command_time{};
  // A stored plan worktree record is about this size.
  const plain_floor::DurableLog records(f.folder.path() / "bare-records.log");
  const std::string record(1024, 'r');
  // The integration's inputs, prepared as the command prepares them.
  const auto inputs = [&]() -> std::optional<service::PlanWorktreeIntegration> {
    const auto digest = f.preflight_digest();
    if (!digest) return std::nullopt;
    auto prepared =
        service::plan_worktree_integrate_inputs(*f.state, plan_id(0), plan_worktree_id(0), "main", *digest, true);
    if (!prepared) return std::nullopt;
    auto* plan = std::get_if<service::PlanWorktreeIntegration>(&*prepared);
    if (plan == nullptr) return std::nullopt;
    return std::move(*plan);
  };
  const auto merged = [](const service::IntegrateApplyResult& outcome) {
    return outcome && std::holds_alternative<wc::IntegrateApplyOutcome::Merged>(outcome->v);
  };
  for (auto _ : st) {
    st.PauseTiming();
    const auto plan = inputs();
    st.ResumeTiming();
    if (!plan) {
      st.SkipWithError("the integration's inputs were refused");
      return;
    }
    // Each side resets main after itself, outside the time.
    const auto apply = [&] {
      const auto t0 = Clock::now();
      auto outcome = service::plan_worktree_integrate_apply(*f.state, *plan);
      apply_time += Clock::now() - t0;
      f.reset_main();
      return outcome && merged(*outcome);
    };
    const auto bare = [&] {
      const auto t0 = Clock::now();
      bool ok = records.append(record) && records.append(record);
      const auto m0 = Clock::now();
      ok = lr::run_git(f.repo, {"merge", "--no-ff", "--no-edit", "-q", branch}) && ok;
      merge_time += Clock::now() - m0;
      ok = records.append(record) && records.append(record) && ok;
      bare_time += Clock::now() - t0;
      f.reset_main();
      return ok;
    };
    const bool applied = apply_first ? apply() : bare();
    const bool other = apply_first ? bare() : apply();
    const bool both = applied && other;
    apply_first = !apply_first;
    if (!both) {
      st.SkipWithError("the integration or the bare merge did not merge");
      return;
    }
    // The whole command, from a fresh preflight's digest.
    st.PauseTiming();
    const auto digest = f.preflight_digest();
    st.ResumeTiming();
    if (!digest) {
      st.SkipWithError("the preflight was not available");
      return;
    }
    const auto t0 = Clock::now();
    auto reply = f.shell->runtime().block_on(broker::commands::plan_worktree_integrate_command(
        std::ref<platform::shell::Shell>(*f.shell), plan_id(0), plan_worktree_id(0), "main", *digest, true));
    command_time += Clock::now() - t0;
    if (!reply || reply->status != pw::PlanWorktreeActionStatus::applied) {
      st.SkipWithError("the integrate command did not apply");
      return;
    }
    st.PauseTiming();
    f.reset_main();
    st.ResumeTiming();
  }
  const double count = static_cast<double>(st.iterations());
  const auto mean_ms = [&](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count() / count; };
  const double bare_ms = mean_ms(bare_time);
  const double command_ms = mean_ms(command_time);
  st.counters["apply_ms"] = mean_ms(apply_time);
  st.counters["bare_ms"] = bare_ms;
  st.counters["ratio"] = mean_ms(apply_time) / bare_ms;
  st.counters["merge_only_ms"] = mean_ms(merge_time);
  st.counters["merge_only_ratio"] = mean_ms(apply_time) / mean_ms(merge_time);
  st.counters["command_ms"] = command_ms;
  st.counters["command_ratio"] = command_ms / bare_ms;
}
BENCHMARK(BM_IntegrateMergeVersusBareMerge)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
