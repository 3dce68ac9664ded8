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
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "broker/commands/plan_worktrees/plan_worktree_action_commands.hpp"
#include "broker/commands/session/session.hpp"
#include "broker/core/runtime_state.hpp"
#include "broker/core/service.hpp"
#include "broker/git/worktree_catalog.hpp"
#include "broker/plan_worktrees/plan_worktree.hpp"
#include "plain_floor.hpp"
#include "platform/headless_shell.hpp"
#include "platform/process.hpp"
#include "storage/memory_root_secret.hpp"

namespace {

namespace fs = std::filesystem;
namespace pw = broker::plan_worktree;
namespace wc = broker::worktree_catalog;
namespace process = platform::process;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 1000;
constexpr int kOwn = static_cast<int>(pw::kMaxListedRecords);
constexpr int kEarlierDevice = 100 - kOwn;
const std::string kAccount = "acct-1";
const std::string kDevice = "device_1";
const std::string kEarlier = "device_0";
const std::string kWorkspace = "ws-1";
const std::string kHandle = "repo_" + std::string(32, '0');
const std::string kNow = "2026-12-14T22:00:00.000Z";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string hex32(int i) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (int k = 31; k >= 0 && i > 0; --k, i /= 16) out[static_cast<std::size_t>(k)] = kHex[i % 16];
  return out;
}

process::Command git_in(const fs::path& dir, std::vector<std::string> args) {
  process::Command c;
  c.program = "git";
  c.args = std::move(args);
  c.environment = process::current_environment();
  c.working_directory = dir;
  c.stdout_sink = process::OutputSink::capture(1 << 26);
  c.stderr_sink = process::OutputSink::null();
  return c;
}

std::string git(const fs::path& dir, std::vector<std::string> args) {
  auto run = process::run(git_in(dir, std::move(args)), std::chrono::seconds(120));
  if (!run || !run->status.success()) std::abort();
  std::string out = run->stdout_data;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

struct Fixture {
  fs::path root;
  fs::path repo;
  std::string baseline;
  std::vector<wc::PlanWorktreePhysical> worktrees;
  std::unique_ptr<platform::shell::HeadlessShell> shell;
  std::shared_ptr<broker::commands::BrokerStateMutex> state;

  Fixture() {
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_AUTHOR_NAME", "Bench", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "bench@example.invalid", 1);
    ::setenv("GIT_COMMITTER_NAME", "Bench", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "bench@example.invalid", 1);
    const char* base = std::getenv("ZORVA_BENCH_DIR");
    std::string tmpl = std::string(base ? base : "/tmp") + "/plan-status-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = fs::canonical(tmpl);
    repo = root / "repo";
    fs::create_directories(repo);
    git(repo, {"init", "-q", "-b", "main"});
    for (int i = 0; i < kFiles; ++i) {
      const fs::path file = repo / ("dir" + std::to_string(i % 20)) / ("file" + std::to_string(i) + ".txt");
      fs::create_directories(file.parent_path());
      std::ofstream(file) << "content of file " << i << "\n";
    }
    git(repo, {"add", "-A"});
    git(repo, {"commit", "-q", "-m", "files"});
    baseline = git(repo, {"rev-parse", "HEAD"});

    platform::shell::HeadlessShell::Options options;
    options.platform_paths = false;
    shell = std::make_unique<platform::shell::HeadlessShell>(platform::shell::ShellParts{}, options);
    auto keys = std::make_shared<storage::memory_root_secret::MemoryKeyring>();
    state = *broker::commands::build_shared_runtime_state(root / "state", std::nullopt, [keys] {
      return std::make_unique<storage::memory_root_secret::MemoryRootSecretStore>(keys);
    });
    shell->managed().manage(state);
    if (!broker::commands::service::shell_session_bind(*state, {kAccount, kDevice, kWorkspace})) std::abort();

    const wc::WorktreeCatalog catalog(root / "state");
    for (int i = 0; i < kOwn; ++i) {
      wc::PlanWorktreeCreateSpec spec{repo.string(),
                                      "bench",
                                      "main",
                                      "Plan " + std::to_string(i),
                                      "plan-" + std::to_string(i),
                                      "tamsel/plan-" + hex32(i + 1),
                                      baseline};
      boost::asio::io_context ctx;
      std::optional<wc::Result<wc::PlanWorktreePhysical>> created;
      auto run = [&]() -> boost::asio::awaitable<void> {
        auto create = catalog.create(std::move(spec));
        created = co_await std::move(create);
      };
      boost::asio::co_spawn(ctx, run(), boost::asio::detached);
      ctx.run();
      if (!created || !*created) std::abort();
      const fs::path folder = (*created)->worktree_path;
      std::ofstream(folder / "dir1" / "file1.txt") << "changed by plan " << i << "\n";
      std::ofstream(folder / ("dir" + std::to_string(i % 20)) / "notes.md") << "notes of plan " << i << "\n";
      std::ofstream(folder / "dir2" / "file2.txt") << "changed as well\n";
      worktrees.push_back(**created);
    }
    for (int i = 0; i < kOwn; ++i) store_record(kDevice, i, worktrees[static_cast<std::size_t>(i)]);
    for (int i = 0; i < kEarlierDevice; ++i) store_record(kEarlier, kOwn + i, worktrees[static_cast<std::size_t>(i)]);
  }
  ~Fixture() {
    state.reset();
    shell.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  static std::string plan_id(int i) { return "plan-" + std::to_string(i); }

  void store_record(const std::string& device, int i, const wc::PlanWorktreePhysical& physical) {
    pw::PlanWorktreeRecordV1 r;
    r.planWorktreeId = "pwt_" + hex32(i + 1);
    r.accountRef = kAccount;
    r.deviceRef = device;
    r.repositoryHandleId = kHandle;
    r.planId = plan_id(i);
    r.label = "Plan " + std::to_string(i);
    r.lifecycle = pw::PlanWorktreeLifecycle::ready;
    r.acceptedSource.acceptedRevisionId = "rev-" + std::to_string(i);
    r.acceptedSource.planWorkspaceId = kWorkspace;
    r.acceptedSource.snapshotReference = "snap-" + std::to_string(i);
    r.acceptedSource.baselineCommit = baseline;
    r.acceptedSource.baselineTree = std::string(40, 'b');
    r.acceptedSource.acceptedAt = kNow;
    r.physical = pw::physical_from(physical);
    r.sourcePublication =
        pw::SourcePublicationV1{std::string(pw::kPublicationContract), "snap-" + std::to_string(i), "world-1", kNow};
    r.createdAt = r.updatedAt = kNow;
    auto guard = state->lock();
    if (!pw::store_record(*guard->custodian, r)) std::abort();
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
  bool recorded_ok = false;
  const auto runs = plain_floor::GitRecorder(f.root / "recorder").record([&] { recorded_ok = statuses(); });
  if (!recorded_ok || runs.empty()) {
    st.SkipWithError("the recorded statuses failed");
    return;
  }
  double status_total = 0;
  double floor_total = 0;
  double plain_total = 0;
  for (auto _ : st) {
    const auto t0 = Clock::now();
    const bool answered = statuses();
    const auto t1 = Clock::now();
    if (!answered) {
      st.SkipWithError("a status did not answer with its changes");
      break;
    }
    floor_commands(f);
    const auto t2 = Clock::now();
    if (!plain_floor::run_all(runs)) {
      st.SkipWithError("a bare git run ended otherwise than the statuses'");
      break;
    }
    const auto t3 = Clock::now();
    status_total += ms(t1 - t0);
    floor_total += ms(t2 - t1);
    plain_total += ms(t3 - t2);
  }
  const double n = static_cast<double>(st.iterations());
  st.counters["status_ms"] = status_total / n;
  st.counters["floor_ms"] = floor_total / n;
  st.counters["ratio"] = floor_total > 0 ? status_total / floor_total : 0;
  st.counters["plain_ms"] = plain_total / n;
  st.counters["plain_ratio"] = plain_total > 0 ? status_total / plain_total : 0;
  st.counters["git_runs"] = static_cast<double>(runs.size());
}
BENCHMARK(BM_StatusOfEveryPlanWorktree)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
