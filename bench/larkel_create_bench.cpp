// Workspace creation: create_workspace_with_rollback (no set-up script, no
// include file, no freshening) on a repository of 2,000 tracked files,
// against a bare "git worktree add -b" of the same commit on the same
// repository in the same run. Target: the create costs at most 1.3x the
// bare add, checked on the interleaved benchmark's ratio.
//
// Each iteration makes one worktree on a fresh branch; removing it again is
// outside the measured time. The folder is $ZORVA_BENCH_DIR when set, else
// /tmp: compare the two figures of one run, never across runs.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "larkel_storage/db.hpp"
#include "larkel_storage/repositories/project.hpp"
#include "larkel_worktree_ops/create.hpp"
#include "larkel_worktree_ops/locator.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace ops = larkel_worktree_ops;

constexpr int kFiles = 2000;

// Runs git with the arguments in `cwd`, output to the null device; true on
// exit code 0.
bool git(const fs::path& cwd, std::vector<std::string> args) {
  args.insert(args.begin(), "git");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid;
  const int rc = ::posix_spawnp(&pid, "git", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Fixture {
  fs::path root;
  fs::path repo;
  std::string commit;
  std::optional<larkel_storage::db::Db> db;
  larkel_core::project::Project project;
  std::optional<ops::locator::HostDerivedLocator> locator;

  Fixture() {
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_AUTHOR_NAME", "Bench", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "bench@example.invalid", 1);
    ::setenv("GIT_COMMITTER_NAME", "Bench", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "bench@example.invalid", 1);
    const char* base = std::getenv("ZORVA_BENCH_DIR");
    std::string tmpl = std::string(base ? base : "/tmp") + "/larkel-create-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    repo = root / "repo";
    fs::create_directories(repo);
    if (!git(repo, {"init", "-q", "-b", "main"})) std::abort();
    for (int i = 0; i < kFiles; ++i) {
      const fs::path file = repo / ("dir" + std::to_string(i % 40)) / ("file" + std::to_string(i) + ".txt");
      fs::create_directories(file.parent_path());
      std::ofstream(file) << "content of file " << i << "\n";
    }
    if (!git(repo, {"add", "-A"}) || !git(repo, {"commit", "-q", "-m", "files"})) std::abort();
    auto opened = larkel_storage::db::open(root / "ws.db");
    if (!opened) std::abort();
    db.emplace(std::move(*opened));
    auto p = larkel_storage::repositories::project::ProjectRepo(*db).insert("bench", repo.string(), "main");
    if (!p) std::abort();
    project = *p;
    locator.emplace(root / "data");
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Removes the worktree and its branch again.
  void undo(const fs::path& path, const std::string& branch) const {
    if (!git(repo, {"worktree", "remove", "--force", "--", path.string()}) ||
        !git(repo, {"branch", "-D", "--", branch})) {
      std::abort();
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

using Clock = std::chrono::steady_clock;

// One workspace created (and removed again, outside the time): its time, or
// none when the create failed (the benchmark then stops with the reason).
std::optional<Clock::duration> create_one(benchmark::State& state, Fixture& f) {
  // Rows stay behind, so slugs are unique across the runs of the program.
  static int n = 0;
  const std::string slug = "ws-" + std::to_string(n++);
  const fs::path path = *f.locator->locate(f.project, slug);
  ops::Provision provision;
  provision.setup_mode = ops::SetupDecision::Skip;
  provision.blocking = [](std::function<void()> job) { std::thread(std::move(job)).detach(); };
  boost::asio::io_context ctx;
  std::optional<ops::CreateOutcome> outcome;
  auto run = [&]() -> boost::asio::awaitable<void> {
    // Built outside the co_await: GCC 12 destroys braced temporaries
    // inside a co_await expression twice.
    auto create = ops::create_workspace_with_rollback(f.project, slug, slug,
                                                      ops::CreateBase{ops::CreateBase::NewBranch{slug, std::nullopt}},
                                                      path, *f.locator, *f.db, std::move(provision));
    outcome = co_await std::move(create);
  };
  const auto start = Clock::now();
  boost::asio::co_spawn(ctx, run(), boost::asio::detached);
  ctx.run();
  const auto took = Clock::now() - start;
  if (!outcome || !outcome->is<ops::CreateOutcome::Created>()) {
    // SkipWithError keeps the pointer: the text must outlive the run.
    static std::string why;
    const auto* failed = outcome ? outcome->as<ops::CreateOutcome::Failed>() : nullptr;
    const auto* insert = outcome ? outcome->as<ops::CreateOutcome::InsertFailed>() : nullptr;
    why = failed   ? failed->message
          : insert ? larkel_storage::error::debug_string(insert->error)
                   : std::string("create failed");
    state.SkipWithError(why.c_str());
    return std::nullopt;
  }
  f.undo(path, slug);
  return took;
}

// One bare worktree add (removed again, outside the time).
std::optional<Clock::duration> bare_add_one(benchmark::State& state, Fixture& f) {
  static int n = 0;
  const std::string branch = "bare-" + std::to_string(n++);
  const fs::path path = f.root / "bare" / branch;
  const auto start = Clock::now();
  const bool added = git(f.repo, {"worktree", "add", "-q", "-b", branch, "--", path.string(), "main"});
  const auto took = Clock::now() - start;
  if (!added) {
    state.SkipWithError("git worktree add failed");
    return std::nullopt;
  }
  f.undo(path, branch);
  return took;
}

void BM_CreateWorkspace(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    const auto took = create_one(state, f);
    if (!took) break;
    state.SetIterationTime(std::chrono::duration<double>(*took).count());
  }
}

void BM_BareWorktreeAdd(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    const auto took = bare_add_one(state, f);
    if (!took) break;
    state.SetIterationTime(std::chrono::duration<double>(*took).count());
  }
}

// Both in one loop, taking turns at going first, so that drift in the speed
// of the machine and its disk (which the two runs above each see at a
// different moment) hits both alike; the goal is checked on this ratio of
// mean times.
void BM_CreateVersusBareInterleaved(benchmark::State& state) {
  Fixture& f = fixture();
  Clock::duration create_time{}, bare_time{};
  bool create_first = true;
  for (auto _ : state) {
    const auto first = create_first ? create_one(state, f) : bare_add_one(state, f);
    if (!first) break;
    const auto second = create_first ? bare_add_one(state, f) : create_one(state, f);
    if (!second) break;
    (create_first ? create_time : bare_time) += *first;
    (create_first ? bare_time : create_time) += *second;
    state.SetIterationTime(std::chrono::duration<double>(*first + *second).count());
    create_first = !create_first;
  }
  const double n = static_cast<double>(state.iterations());
  if (n == 0 || bare_time == Clock::duration::zero()) return;
  const double create_ms = std::chrono::duration<double, std::milli>(create_time).count() / n;
  const double bare_ms = std::chrono::duration<double, std::milli>(bare_time).count() / n;
  state.counters["create_ms"] = create_ms;
  state.counters["bare_ms"] = bare_ms;
  state.counters["ratio"] = create_ms / bare_ms;
}

BENCHMARK(BM_CreateWorkspace)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);
BENCHMARK(BM_BareWorktreeAdd)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);
BENCHMARK(BM_CreateVersusBareInterleaved)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(4.0);

}  // namespace

BENCHMARK_MAIN();
