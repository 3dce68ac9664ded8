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
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "broker/git/worktree_catalog.hpp"
#include "taking_turns.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace wc = broker::worktree_catalog;

constexpr int kFiles = 2000;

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

std::string head_of(const fs::path& repo) {
  std::string cmd = "git -C '" + repo.string() + "' rev-parse HEAD";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) std::abort();
  char buf[128] = {};
  const bool ok = std::fgets(buf, sizeof buf, p) != nullptr;
  ::pclose(p);
  if (!ok) std::abort();
  std::string out(buf);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

struct Fixture {
  fs::path root;
  fs::path repo;
  std::string commit;
  std::optional<wc::WorktreeCatalog> catalog;

  Fixture() {
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_AUTHOR_NAME", "Bench", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "bench@example.invalid", 1);
    ::setenv("GIT_COMMITTER_NAME", "Bench", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "bench@example.invalid", 1);
    const char* base = std::getenv("ZORVA_BENCH_DIR");
    std::string tmpl = std::string(base ? base : "/tmp") + "/worktree-catalog-bench-XXXXXX";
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
    commit = head_of(repo);
    catalog.emplace(root / "state");
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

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

void BM_CatalogCreate(benchmark::State& state) {
  Fixture& f = fixture();
  static int n = 0;
  for (auto _ : state) {
    const std::string slug = "plan-" + std::to_string(n++);
    wc::PlanWorktreeCreateSpec spec{f.repo.string(), "bench", "main", slug, slug, "plan/" + slug, f.commit};
    boost::asio::io_context ctx;
    std::optional<wc::Result<wc::PlanWorktreePhysical>> outcome;
    auto run = [&]() -> boost::asio::awaitable<void> {
      auto create = f.catalog->create(std::move(spec));
      outcome = co_await std::move(create);
    };
    boost::asio::co_spawn(ctx, run(), boost::asio::detached);
    ctx.run();
    state.PauseTiming();
    if (!outcome || !*outcome) {
      static std::string why;
      why = outcome ? std::string((*outcome).error().text()) : std::string("create did not finish");
      state.SkipWithError(why.c_str());
      break;
    }
    f.undo((*outcome)->worktree_path, (*outcome)->branch);
    state.ResumeTiming();
  }
}

void BM_BareWorktreeAdd(benchmark::State& state) {
  Fixture& f = fixture();
  static int n = 0;
  for (auto _ : state) {
    const std::string branch = "bare-" + std::to_string(n++);
    const fs::path path = f.root / "bare" / branch;
    if (!git(f.repo, {"worktree", "add", "-q", "-b", branch, "--", path.string(), f.commit})) {
      state.SkipWithError("git worktree add failed");
      break;
    }
    state.PauseTiming();
    f.undo(path, branch);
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
  static int n = 0;
  const std::string slug = "blocks-plan-" + std::to_string(n++);
  wc::PlanWorktreeCreateSpec spec{f.repo.string(), "bench", "main", slug, slug, "plan/" + slug, f.commit};
  boost::asio::io_context ctx;
  std::optional<wc::Result<wc::PlanWorktreePhysical>> outcome;
  auto run = [&]() -> boost::asio::awaitable<void> {
    auto create = f.catalog->create(std::move(spec));
    outcome = co_await std::move(create);
  };
  boost::asio::co_spawn(ctx, run(), boost::asio::detached);
  ctx.run();
  if (!outcome || !*outcome) {
    why = outcome ? std::string((*outcome).error().text()) : std::string("create did not finish");
    return false;
  }
  made.push_back({(*outcome)->worktree_path, (*outcome)->branch});
  return true;
}

bool bare_add(Fixture& f, std::vector<Made>& made) {
  static int n = 0;
  const std::string branch = "blocks-bare-" + std::to_string(n++);
  const fs::path path = f.root / "bare" / branch;
  if (!git(f.repo, {"worktree", "add", "-q", "-b", branch, "--", path.string(), f.commit})) return false;
  made.push_back({path, branch});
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
    for (const Made& m : made) f.undo(m.path, m.branch);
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
