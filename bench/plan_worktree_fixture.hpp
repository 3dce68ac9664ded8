#pragma once
// The set-up the plan worktree benchmarks share: a repository of small
// tracked files, git through the process layer as the broker runs it, the
// broker bound to a shell session, plan worktrees made by the catalog, their
// records in the vault and a lane that started and completed.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "broker/commands/session/session.hpp"
#include "broker/core/runtime_state.hpp"
#include "broker/core/service.hpp"
#include "broker/git/worktree_catalog.hpp"
#include "broker/local_execution/local_execution.hpp"
#include "broker/plan_worktrees/plan_worktree.hpp"
#include "broker_fixture.hpp"
#include "large_repository.hpp"
#include "plain_floor.hpp"
#include "platform/process.hpp"

namespace plan_worktree_fixture {

namespace fs = std::filesystem;
namespace pw = broker::plan_worktree;
namespace wc = broker::worktree_catalog;
namespace le = broker::local_execution;
namespace process = platform::process;

inline const std::string kAccount = "acct-1";
inline const std::string kDevice = "device_1";
inline const std::string kWorkspace = "ws-1";
inline const std::string kHandle = "repo_" + std::string(32, '0');
inline const std::string kNow = "2026-12-14T22:00:00.000Z";

// `i` as 32 lower-case hex digits.
inline std::string hex32(int i) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (int k = 31; k >= 0 && i > 0; --k, i /= 16) out[static_cast<std::size_t>(k)] = kHex[i % 16];
  return out;
}

// git with `args` in `dir` through the process layer, its output captured
// up to `limit` bytes.
inline process::Command git_in(const fs::path& dir, std::vector<std::string> args, std::size_t limit = 1 << 26) {
  process::Command c;
  c.program = "git";
  c.args = std::move(args);
  c.environment = process::current_environment();
  c.working_directory = dir;
  c.stdout_sink = process::OutputSink::capture(limit);
  c.stderr_sink = process::OutputSink::null();
  return c;
}

// git's output with the line end taken off; aborts when git fails.
inline std::string git(const fs::path& dir, std::vector<std::string> args, std::size_t limit = 1 << 26) {
  auto run = process::run(git_in(dir, std::move(args), limit), std::chrono::seconds(120));
  if (!run || !run->status.success()) std::abort();
  std::string out = run->stdout_data;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Makes `repo` the repository of large_repository::make_spread; its
// commit. Every git run of the program from here on has the fixed identity
// of large_repository.hpp.
inline std::string make_repository(const fs::path& repo, int files, int folders) {
  large_repository::use_fixed_identity();
  return large_repository::make_spread(repo, files, folders);
}

// The broker kept in `state_dir`, bound to a shell session of the account,
// device and workspace above.
struct BoundBroker : bench_broker::BrokerShell {
  explicit BoundBroker(const fs::path& state_dir) : BrokerShell(state_dir) {
    if (!broker::commands::service::shell_session_bind(*state, {kAccount, kDevice, kWorkspace})) std::abort();
  }
};

// A temporary folder under $ZORVA_BENCH_DIR (else /tmp) named after
// `prefix`, holding the repository of make_repository at repo/ and the
// bound broker and the worktree catalog kept in state/.
struct BoundCheckout {
  large_repository::TempFolder folder;
  fs::path root = folder.path();
  fs::path repo = root / "repo";
  std::string baseline;
  BoundBroker broker{root / "state"};
  platform::shell::HeadlessShell* shell = broker.shell.get();
  wc::WorktreeCatalog catalog{root / "state"};

  BoundCheckout(const std::string& prefix, int files, int folders)
      : folder(prefix), baseline(make_repository(repo, files, folders)) {}
};

// One plan worktree made by `catalog`; aborts when the catalog refused.
inline wc::PlanWorktreePhysical create(const wc::WorktreeCatalog& catalog, wc::PlanWorktreeCreateSpec spec) {
  auto created = large_repository::run_to_end([&] { return catalog.create(std::move(spec)); });
  if (!created) std::abort();
  return std::move(*created);
}

// What tells one plan worktree record from another.
struct RecordNames {
  std::string plan_worktree_id;
  std::string device;
  std::string plan_id;
  std::string label;
  std::string revision;
  std::string snapshot;
};

// A ready plan worktree record of the account over `physical`, stored in the
// vault; aborts when the store failed.
inline void store_record(broker::commands::BrokerStateMutex& state, const RecordNames& names,
                         const std::string& baseline, const wc::PlanWorktreePhysical& physical) {
  pw::PlanWorktreeRecordV1 r;
  r.planWorktreeId = names.plan_worktree_id;
  r.accountRef = kAccount;
  r.deviceRef = names.device;
  r.repositoryHandleId = kHandle;
  r.planId = names.plan_id;
  r.label = names.label;
  r.lifecycle = pw::PlanWorktreeLifecycle::ready;
  r.acceptedSource.acceptedRevisionId = names.revision;
  r.acceptedSource.planWorkspaceId = kWorkspace;
  r.acceptedSource.snapshotReference = names.snapshot;
  r.acceptedSource.baselineCommit = baseline;
  r.acceptedSource.baselineTree = std::string(40, 'b');
  r.acceptedSource.acceptedAt = kNow;
  r.physical = pw::physical_from(physical);
  r.sourcePublication = pw::SourcePublicationV1{std::string(pw::kPublicationContract), names.snapshot, "world-1", kNow};
  r.createdAt = r.updatedAt = kNow;
  auto guard = state.lock();
  if (!pw::store_record(*guard->custodian, r)) std::abort();
}

// The lane of the plan at `revision` started and completed: nothing holds the
// plan back from an integration. Aborts when a receipt was not kept.
inline void settle_lane(broker::commands::BrokerStateMutex& state, const std::string& plan_id,
                        const std::string& revision) {
  le::ZorvaLocalExecutionBindingV1 b;
  b.accountId = kAccount;
  b.deviceId = kDevice;
  b.planId = plan_id;
  b.acceptedRevisionId = revision;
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
  auto guard = state.lock();
  if (!le::retain_workspace_lifecycle_receipt(*guard->custodian, kAccount, kDevice, b, *started, kNow) ||
      !le::retain_workspace_lifecycle_receipt(*guard->custodian, kAccount, kDevice, b, ended, kNow)) {
    std::abort();
  }
}

// What a run against the floors says when it stops.
struct FloorErrors {
  const char* recording_failed;  // the recorded run of the command failed
  const char* command_failed;    // a timed run of the command did not answer as it should
  const char* replay_failed;     // a bare git run ended otherwise than the command's
};

// `command` (true when it answered as it should) against its floors, in one
// loop: each iteration times the command, then `floor` (the git it needs run
// through the process layer), then the plain floor: every git run one
// command made, recorded once before the loop in `recorder`, run again bare.
// Counters: `counter` (the command's mean), floor_ms, ratio (the command
// over the floor), plain_ms, plain_ratio (the command over the plain
// floor) and git_runs.
template <class Command, class Floor>
void against_floors(benchmark::State& st, const fs::path& recorder, const char* counter, const FloorErrors& errors,
                    Command&& command, Floor&& floor) {
  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  bool recorded_ok = false;
  const auto runs = plain_floor::GitRecorder(recorder).record([&] { recorded_ok = command(); });
  if (!recorded_ok || runs.empty()) {
    st.SkipWithError(errors.recording_failed);
    return;
  }
  double command_total = 0;
  double floor_total = 0;
  double plain_total = 0;
  for (auto _ : st) {
    const auto t0 = Clock::now();
    const bool answered = command();
    const auto t1 = Clock::now();
    if (!answered) {
      st.SkipWithError(errors.command_failed);
      break;
    }
    const auto t2 = Clock::now();
    floor();
    const auto t3 = Clock::now();
    if (!plain_floor::run_all(runs)) {
      st.SkipWithError(errors.replay_failed);
      break;
    }
    const auto t4 = Clock::now();
    command_total += ms(t1 - t0);
    floor_total += ms(t3 - t2);
    plain_total += ms(t4 - t3);
  }
  const double n = static_cast<double>(st.iterations());
  st.counters[counter] = command_total / n;
  st.counters["floor_ms"] = floor_total / n;
  st.counters["ratio"] = floor_total > 0 ? command_total / floor_total : 0;
  st.counters["plain_ms"] = plain_total / n;
  st.counters["plain_ratio"] = plain_total > 0 ? command_total / plain_total : 0;
  st.counters["git_runs"] = static_cast<double>(runs.size());
}

}  // namespace plan_worktree_fixture
