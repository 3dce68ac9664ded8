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
#include "broker/local_execution/local_execution.hpp"
#include "broker/plan_worktrees/plan_worktree.hpp"
#include "plain_floor.hpp"
#include "platform/headless_shell.hpp"
#include "platform/process.hpp"
#include "storage/memory_root_secret.hpp"

namespace {

namespace fs = std::filesystem;
namespace pw = broker::plan_worktree;
namespace wc = broker::worktree_catalog;
namespace le = broker::local_execution;
namespace process = platform::process;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 5000;
constexpr int kAhead = 20;
const std::string kAccount = "acct-1";
const std::string kDevice = "device_1";
const std::string kWorkspace = "ws-1";
const std::string kPlan = "plan-1";
const std::string kHandle = "repo_" + std::string(32, '0');
const std::string kPwt = "pwt_" + std::string(32, 'a');
const std::string kBranch = "tamsel/plan-" + std::string(32, 'a');
const std::string kNow = "2026-12-14T22:00:00.000Z";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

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
  wc::PlanWorktreePhysical physical;
  std::unique_ptr<platform::shell::HeadlessShell> shell;
  std::shared_ptr<broker::commands::BrokerStateMutex> state;

  Fixture() {
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_AUTHOR_NAME", "Bench", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "bench@example.invalid", 1);
    ::setenv("GIT_COMMITTER_NAME", "Bench", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "bench@example.invalid", 1);
    const char* base = std::getenv("ZORVA_BENCH_DIR");
    std::string tmpl = std::string(base ? base : "/tmp") + "/plan-preflight-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = fs::canonical(tmpl);
    repo = root / "repo";
    fs::create_directories(repo);
    git(repo, {"init", "-q", "-b", "main"});
    for (int i = 0; i < kFiles; ++i) {
      const fs::path file = repo / ("dir" + std::to_string(i % 50)) / ("file" + std::to_string(i) + ".txt");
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

    // The plan worktree, made by the catalog, 20 commits ahead.
    const wc::WorktreeCatalog catalog(root / "state");
    wc::PlanWorktreeCreateSpec spec{repo.string(), "bench", "main", "Plan", "plan-a", kBranch, baseline};
    boost::asio::io_context ctx;
    std::optional<wc::Result<wc::PlanWorktreePhysical>> created;
    auto run = [&]() -> boost::asio::awaitable<void> {
      auto create = catalog.create(std::move(spec));
      created = co_await std::move(create);
    };
    boost::asio::co_spawn(ctx, run(), boost::asio::detached);
    ctx.run();
    if (!created || !*created) std::abort();
    physical = **created;
    for (int i = 0; i < kAhead; ++i) {
      std::ofstream(fs::path(physical.worktree_path) / ("dir" + std::to_string(i)) /
                    ("file" + std::to_string(i) + ".txt"))
          << "plan change " << i << "\n";
      git(physical.worktree_path, {"commit", "-q", "-a", "-m", "plan " + std::to_string(i)});
    }
    store_record_and_settled_lane();
  }
  ~Fixture() {
    state.reset();
    shell.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  void store_record_and_settled_lane() {
    pw::PlanWorktreeRecordV1 r;
    r.planWorktreeId = kPwt;
    r.accountRef = kAccount;
    r.deviceRef = kDevice;
    r.repositoryHandleId = kHandle;
    r.planId = kPlan;
    r.label = "Plan";
    r.lifecycle = pw::PlanWorktreeLifecycle::ready;
    r.acceptedSource.acceptedRevisionId = "rev-1";
    r.acceptedSource.planWorkspaceId = kWorkspace;
    r.acceptedSource.snapshotReference = "snap-1";
    r.acceptedSource.baselineCommit = baseline;
    r.acceptedSource.baselineTree = std::string(40, 'b');
    r.acceptedSource.acceptedAt = kNow;
    r.physical = pw::physical_from(physical);
    r.sourcePublication = pw::SourcePublicationV1{std::string(pw::kPublicationContract), "snap-1", "world-1", kNow};
    r.createdAt = r.updatedAt = kNow;

    le::ZorvaLocalExecutionBindingV1 b;
    b.accountId = kAccount;
    b.deviceId = kDevice;
    b.planId = kPlan;
    b.acceptedRevisionId = "rev-1";
    b.planWorkspaceId = kWorkspace;
    b.repositoryConnectionId = "conn-1";
    b.repositoryHandleId = kHandle;
    b.directConversationId = "conv-1";
    b.localRuntimeReleaseId = "rel-1";
    b.draftFingerprint = "sha256:" + std::string(64, 'a');
    auto started = le::build_started_receipt(b, *le::mint_hex_id(le::kLanePrefix), *le::mint_hex_id(le::kReceiptPrefix),
                                             1000, std::string(le::kEmptyEvidenceDigest));
    if (!started) std::abort();
    auto ended = *started;
    ended.receiptId = *le::mint_hex_id(le::kReceiptPrefix);
    ended.kind = le::LocalExecutionKind::completed;
    ended.sequence = 1;
    ended.predecessorReceiptId = started->receiptId;
    ended.cleanupComplete = true;

    auto guard = state->lock();
    if (!pw::store_record(*guard->custodian, r) ||
        !le::retain_workspace_lifecycle_receipt(*guard->custodian, kAccount, kDevice, b, *started, kNow) ||
        !le::retain_workspace_lifecycle_receipt(*guard->custodian, kAccount, kDevice, b, ended, kNow)) {
      std::abort();
    }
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
  bool recorded_ok = false;
  const auto runs = plain_floor::GitRecorder(f.root / "recorder").record([&] { recorded_ok = preflight(); });
  if (!recorded_ok || runs.empty()) {
    st.SkipWithError("the recorded preflight failed");
    return;
  }
  double preflight_total = 0;
  double floor_total = 0;
  double plain_total = 0;
  for (auto _ : st) {
    const auto t0 = Clock::now();
    const bool available = preflight();
    const auto t1 = Clock::now();
    if (!available) {
      st.SkipWithError("the preflight was not available with 20 commits ahead");
      break;
    }
    const auto t2 = Clock::now();
    floor_commands(f, target, source);
    const auto t3 = Clock::now();
    if (!plain_floor::run_all(runs)) {
      st.SkipWithError("a bare git run ended otherwise than the preflight's");
      break;
    }
    const auto t4 = Clock::now();
    preflight_total += ms(t1 - t0);
    floor_total += ms(t3 - t2);
    plain_total += ms(t4 - t3);
  }
  st.counters["preflight_ms"] = preflight_total / static_cast<double>(st.iterations());
  st.counters["floor_ms"] = floor_total / static_cast<double>(st.iterations());
  st.counters["ratio"] = floor_total > 0 ? preflight_total / floor_total : 0;
  st.counters["plain_ms"] = plain_total / static_cast<double>(st.iterations());
  st.counters["plain_ratio"] = plain_total > 0 ? preflight_total / plain_total : 0;
  st.counters["git_runs"] = static_cast<double>(runs.size());
}
BENCHMARK(BM_IntegratePreflight)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
