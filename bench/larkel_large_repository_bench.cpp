// The worktree library on a large checkout, each against the bare git step
// that gives the same result, in one loop taking turns at going first
// (taking_turns.hpp). Goals: ratio at most 1.3.
//
// - BM_CreateVersusBareAdd: create_workspace_with_rollback (no set-up
//   script, no include file, no freshening) on a repository of 50,000
//   tracked files (large_repository.hpp) vs "git worktree add -b" of the
//   same commit; both removed again outside the time.
// - BM_FindAmongThousandWorktreesVersusBareList: the listing entry of one
//   worktree found among 1,000 (Repository::worktree_at: one listing, every
//   entry's folder canonicalised) vs a bare "git worktree list --porcelain"
//   read to its end. The worktrees are made without a checkout on a
//   repository of one file: the listing reads git's worktree entries, not
//   the files.
//
// The folder is $ZORVA_BENCH_DIR when set, else /tmp.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "large_repository.hpp"
#include "larkel_git/repository.hpp"
#include "larkel_storage/db.hpp"
#include "larkel_storage/repositories/project.hpp"
#include "larkel_worktree_ops/create.hpp"
#include "larkel_worktree_ops/locator.hpp"
#include "taking_turns.hpp"

namespace {

namespace fs = std::filesystem;
namespace lr = large_repository;
namespace ops = larkel_worktree_ops;

constexpr int kWorktrees = 1000;

using lr::run_to_end;

struct CreateFixture {
  lr::TempFolder folder{"larkel-large-create-bench"};
  fs::path repo = folder.path() / "repo";
  std::string commit = lr::make(repo);
  std::optional<larkel_storage::db::Db> db;
  larkel_core::project::Project project;
  std::optional<ops::locator::HostDerivedLocator> locator;

  CreateFixture() {
    auto opened = larkel_storage::db::open(folder.path() / "ws.db");
    if (!opened) std::abort();
    db.emplace(std::move(*opened));
    auto p = larkel_storage::repositories::project::ProjectRepo(*db).insert("bench", repo.string(), "main");
    if (!p) std::abort();
    project = *p;
    locator.emplace(folder.path() / "data");
  }
};

// Made once for all repetitions.
CreateFixture& create_fixture() {
  lr::use_fixed_identity();
  static CreateFixture f;
  return f;
}

void BM_CreateVersusBareAdd(benchmark::State& st) {
  CreateFixture& f = create_fixture();
  taking_turns::Pair turns;
  for (auto _ : st) {
    const lr::Round round = lr::next_round(f.folder.path(), "ws-");
    const std::string& slug = round.name;
    const fs::path path = *f.locator->locate(f.project, slug);
    std::optional<ops::CreateOutcome> outcome;
    bool added = false;
    turns.run(
        [&] {
          ops::Provision provision;
          provision.setup_mode = ops::SetupDecision::Skip;
          provision.blocking = [](std::function<void()> job) { std::thread(std::move(job)).detach(); };
          outcome = run_to_end([&] {
            return ops::create_workspace_with_rollback(f.project, slug, slug,
                                                       ops::CreateBase{ops::CreateBase::NewBranch{slug, std::nullopt}},
                                                       path, *f.locator, *f.db, std::move(provision));
          });
        },
        [&] { added = lr::bare_add(f.repo, round, f.commit); });
    if (!outcome || !outcome->is<ops::CreateOutcome::Created>() || !added) {
      std::string why = added ? "the workspace create failed" : "git worktree add failed";
      if (outcome) {
        if (const auto* failed = std::get_if<ops::CreateOutcome::Failed>(&outcome->v)) why += ": " + failed->message;
      }
      st.SkipWithError(why.c_str());
      return;
    }
    st.PauseTiming();
    lr::undo(f.repo, path, slug);
    lr::undo(f.repo, round.bare_path, round.bare_branch);
    st.ResumeTiming();
  }
  turns.report_ms(st, "create_ms", "bare_ms");
}
BENCHMARK(BM_CreateVersusBareAdd)->Iterations(4)->Unit(benchmark::kMillisecond);

// A repository of one file with kWorktrees linked worktrees, made once.
struct FindFixture {
  lr::TempFolder folder{"larkel-find-bench"};
  fs::path repo = folder.path() / "repo";
  fs::path last;

  FindFixture() {
    fs::create_directories(repo);
    lr::git_or_abort(repo, {"init", "-q", "-b", "main"});
    std::ofstream(repo / "README") << "one file\n";
    lr::git_or_abort(repo, {"add", "-A"});
    lr::git_or_abort(repo, {"commit", "-q", "-m", "one file"});
    for (int i = 0; i < kWorktrees; ++i) {
      last = folder.path() / "worktrees" / ("wt-" + std::to_string(i));
      lr::git_or_abort(repo, {"worktree", "add", "-q", "--no-checkout", "-b", "wt-" + std::to_string(i), "--",
                              last.string(), "main"});
    }
  }
};

void BM_FindAmongThousandWorktreesVersusBareList(benchmark::State& st) {
  lr::use_fixed_identity();
  static FindFixture f;
  const fs::path& repo = f.repo;
  const fs::path& last = f.last;
  auto opened = run_to_end([&] { return larkel_git::repository::Repository::open(repo); });
  if (!opened) {
    st.SkipWithError("the repository did not open");
    return;
  }
  const auto repository = std::move(*opened);
  taking_turns::Pair turns;
  bool found = true;
  bool listed = true;
  for (auto _ : st) {
    turns.run(
        [&] {
          auto entry = run_to_end([&] { return repository.worktree_at(last); });
          found = found && entry.has_value();
        },
        [&] {
          std::string out;
          listed = listed && lr::run_git(repo, {"worktree", "list", "--porcelain"}, &out);
          benchmark::DoNotOptimize(out);
        });
    if (!found || !listed) {
      st.SkipWithError(found ? "git worktree list failed" : "the worktree was not found");
      return;
    }
  }
  turns.report_ms(st, "find_ms", "bare_ms");
}
BENCHMARK(BM_FindAmongThousandWorktreesVersusBareList)->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
