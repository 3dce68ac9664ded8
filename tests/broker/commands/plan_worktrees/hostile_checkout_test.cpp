// A checkout whose git folder holds a named pipe where git opens its first
// files (the configuration, HEAD, a loose ref), through every entry point
// that runs git on a user's checkout or an agent's worktree: the plan
// worktree's integration and removal, the repository inspection and the lane
// worktree diff. Real git builds the checkout and the catalog's worktree;
// then a fake git that records its runs stands in, and must record none (a
// real git would wait in open() for ever).

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker/command_table/dispatch.hpp"
#include "broker/commands/call_capture.hpp"
#include "broker/commands/session/session.hpp"
#include "broker/core/runtime_state.hpp"
#include "broker/core/service.hpp"
#include "broker/git/repository.hpp"
#include "broker/git/worktree_catalog.hpp"
#include "broker/local_execution/local_execution.hpp"
#include "broker/plan_worktrees/plan_worktree.hpp"
#include "fixtures/hostile_repo.hpp"
#include "harness/harness_client.hpp"
#include "kavri_lanes/reader.hpp"
#include "platform/headless_shell.hpp"
#include "storage/memory_root_secret.hpp"
#include "support/async.hpp"
#include "support/repo_builder.hpp"
#include "test_paths.hpp"

namespace {

namespace fs = std::filesystem;
namespace pw = broker::plan_worktree;
namespace le = broker::local_execution;
namespace wc = broker::worktree_catalog;
namespace service = broker::commands::service;
using nlohmann::json;

// These values tie the seeded data together: the session, the plan record, both receipts and the
// repository selection carry the same account and device, and the entries below look the plan up
// by the same ids. If one of them changed in a single place, a command could miss its record and
// answer for a reason that has nothing to do with the pipe.
const std::string kHostileAccount = "acct-1";
const std::string kHostileDevice = "device_1";
const std::string kHostileWorkspace = "ws-1";
const std::string kHostilePlan = "plan-1";
const std::string kHostileHandle = "repo_" + std::string(32, '0');
const std::string kHostilePwt = "pwt_" + std::string(32, 'a');
const std::string kHostileBranch = "tamsel/plan-" + std::string(32, 'a');
const std::string kHostileNow = "2026-12-14T22:00:00.000Z";

// One checkout with a plan worktree made by the catalog, its ready record
// and the plan's settled lane, in a broker state of its own.
class HostileCheckoutWorld {
 public:
  // Setup failures throw, since gtest's fatal assertions return from their function and cannot be
  // used in a constructor. The order matters: the catalog has to create the worktree before the
  // record can take its physical facts, and building both needs the real git, so a world must be
  // complete before a test puts another git first in PATH.
  HostileCheckoutWorld() {
    auto keyring = std::make_shared<storage::memory_root_secret::MemoryKeyring>();
    // The lambda holds the keyring by shared pointer, so each secret store it makes is given the
    // same in-memory keyring.
    auto built = broker::commands::build_shared_runtime_state(dir_.path() / "state", std::nullopt, [keyring] {
      return std::make_unique<storage::memory_root_secret::MemoryRootSecretStore>(keyring);
    });
    if (!built) throw std::runtime_error("no broker state");
    state_ = *built;
    // Commands are dispatched with only the shell and the invocation, so the state is handed to
    // the shell here. The world keeps its own pointer for seeding and for looking at the store
    // afterwards.
    shell_.managed().manage(state_);
    if (!service::shell_session_bind(*state_, {kHostileAccount, kHostileDevice, kHostileWorkspace})) {
      throw std::runtime_error("no shell session");
    }

    repo_ = std::make_unique<larkel_test::RepoBuilder>(fs::canonical(dir_.path()) / "repo");
    repo_->commit("a.txt", "a\n", "first");
    const std::string baseline = repo_->head();
    const wc::WorktreeCatalog catalog(dir_.path() / "state");
    wc::PlanWorktreeCreateSpec spec{repo_->dir().string(), "proj", "main", "Plan", "plan-a", kHostileBranch, baseline};
    auto created = larkel_test::run_async(catalog.create(spec));
    if (!created) throw std::runtime_error(std::string(created.error().text()));
    worktree_ = created->worktree_path;

    pw::PlanWorktreeRecordV1 r;
    r.planWorktreeId = kHostilePwt;
    r.accountRef = kHostileAccount;
    r.deviceRef = kHostileDevice;
    r.repositoryHandleId = kHostileHandle;
    r.planId = kHostilePlan;
    r.label = "Plan";
    r.lifecycle = pw::PlanWorktreeLifecycle::ready;
    r.acceptedSource.acceptedRevisionId = "rev-1";
    r.acceptedSource.planWorkspaceId = kHostileWorkspace;
    r.acceptedSource.snapshotReference = "snap-1";
    r.acceptedSource.baselineCommit = baseline;
    r.acceptedSource.baselineTree = std::string(40, 'b');
    r.acceptedSource.acceptedAt = kHostileNow;
    r.physical = pw::physical_from(*created);
    r.sourcePublication =
        pw::SourcePublicationV1{std::string(pw::kPublicationContract), "snap-1", "world-1", kHostileNow};
    r.createdAt = r.updatedAt = kHostileNow;

    le::ZorvaLocalExecutionBindingV1 b;
    b.accountId = kHostileAccount;
    b.deviceId = kHostileDevice;
    b.planId = kHostilePlan;
    b.acceptedRevisionId = "rev-1";
    b.planWorkspaceId = kHostileWorkspace;
    b.repositoryConnectionId = "conn-1";
    b.repositoryHandleId = kHostileHandle;
    b.directConversationId = "conv-1";
    b.localRuntimeReleaseId = "rel-1";
    b.draftFingerprint = "sha256:" + std::string(64, 'a');
    auto started = le::build_started_receipt(b, *le::mint_hex_id(le::kLanePrefix), *le::mint_hex_id(le::kReceiptPrefix),
                                             1000, std::string(le::kEmptyEvidenceDigest));
    if (!started) throw std::runtime_error("no receipt");
    // The end receipt begins as a copy, so it keeps the lane and the binding of the start. It then
    // gets its own id, sequence 1 and the start's id as predecessor, which links the two into one
    // chain. With cleanupComplete set the lane counts as settled, so an unfinished lane cannot be
    // the reason for a refusal.
    auto ended = *started;
    ended.receiptId = *le::mint_hex_id(le::kReceiptPrefix);
    ended.kind = le::LocalExecutionKind::completed;
    ended.sequence = 1;
    ended.predecessorReceiptId = started->receiptId;
    ended.cleanupComplete = true;

    auto guard = state_->lock();
    auto& custodian = *guard->custodian;
    // The chain of && stops at the first write that fails, and the throw below reports it. The
    // start receipt goes in before the end that names it as predecessor. The repository selection
    // ties the handle to the checkout's folder, which the inspection needs because it is called
    // with the handle alone.
    const bool seeded =
        pw::store_record(custodian, r).has_value() &&
        le::retain_workspace_lifecycle_receipt(custodian, kHostileAccount, kHostileDevice, b, *started, kHostileNow)
            .has_value() &&
        le::retain_workspace_lifecycle_receipt(custodian, kHostileAccount, kHostileDevice, b, ended, kHostileNow)
            .has_value() &&
        broker::repository::store_repository_selection(
            custodian, {std::string(broker::repository::kMappingContract), kHostileHandle, kHostileAccount,
                        kHostileDevice, repo_->dir().string()})
            .has_value();
    if (!seeded) throw std::runtime_error("records not stored");
    guard->repository_setup_context = broker::repository::RepositorySetupContext{kHostileAccount, kHostileDevice};
  }

  const fs::path& folder() const { return dir_.path(); }
  // This is the main checkout's git folder. A linked worktree shares its config and refs but has a
  // HEAD of its own under .git/worktrees, so a pipe at HEAD here does not replace the HEAD of
  // worktree().
  fs::path git_folder() const { return repo_->dir() / ".git"; }
  const fs::path& worktree() const { return worktree_; }
  broker::commands::BrokerStateMutex& state() { return *state_; }

  // Runs one command through the dispatcher and waits for its answer. A command that is not
  // dispatched or never settles is recorded as a failure, and an empty Settled comes back so that
  // the caller's checks can go on without reading an empty optional.
  zorva_test::Settled call(const std::string& command, json args) {
    zorva_test::CallCapture capture;
    auto inv = capture.invocation(command, std::move(args));
    EXPECT_TRUE(broker::command_table::command_dispatcher(shell_, inv));
    auto settled = capture.wait();
    EXPECT_TRUE(settled) << command << " never settled";
    return settled.value_or(zorva_test::Settled{});
  }

 private:
  // Members are destroyed in reverse order, so the folder, declared first, outlives the shell, the
  // state and the repository that work inside it.
  zorva_test::TempDir dir_;
  platform::shell::HeadlessShell shell_{platform::shell::ShellParts{}, [] {
                                          platform::shell::HeadlessShell::Options o;
                                          o.platform_paths = false;
                                          return o;
                                        }()};
  std::shared_ptr<broker::commands::BrokerStateMutex> state_;
  std::unique_ptr<larkel_test::RepoBuilder> repo_;
  fs::path worktree_;
};

// The number of runs the fake git recorded in `log`.
std::size_t hostile_fake_runs(const fs::path& log) {
  // A log that was never created yields no lines, so the count is 0 both when git was not started
  // and when the fake was not found. The last part of the test below tells these two apart.
  std::ifstream in(log);
  std::size_t runs = 0;
  std::string line;
  while (std::getline(in, line)) runs += line.starts_with("pid ") ? 1 : 0;
  return runs;
}

// The check is a function because the entries answer in different shapes: a failed call, a
// successful call with a refused status, a plain report, or an empty optional.
struct HostileEntry {
  const char* name;
  // Checks the entry's answer for a checkout it must refuse.
  std::function<void(HostileCheckoutWorld&)> refuses;
};

const std::vector<HostileEntry>& hostile_entries() {
  static const std::vector<HostileEntry> entries = {
      {"integrate",
       [](HostileCheckoutWorld& w) {
         const auto settled = w.call("zorva_local_plan_worktree_integrate", {{"planId", kHostilePlan},
                                                                             {"planWorktreeId", kHostilePwt},
                                                                             {"targetBranch", "main"},
                                                                             {"preflightDigest", std::string(64, '0')},
                                                                             {"confirm", true}});
         // Integration rejects the call itself: ok is false and the value holds nothing but the
         // reason. No preflight ran first, so this reason also shows that the git folder is judged
         // before the digest is compared.
         EXPECT_FALSE(settled.ok);
         EXPECT_EQ(settled.value, json({{"reason", "plan_worktree_git_untrusted"}}));
       }},
      {"remove",
       [](HostileCheckoutWorld& w) {
         const auto settled = w.call("zorva_local_plan_worktree_remove", {{"planId", kHostilePlan},
                                                                          {"planWorktreeId", kHostilePwt},
                                                                          {"preflightDigest", std::string(64, '0')},
                                                                          {"confirm", true}});
         // Removal answers with a successful call whose status is refused, unlike integration
         // above, so ok alone would not show the refusal.
         EXPECT_TRUE(settled.ok) << settled.value;
         EXPECT_EQ(settled.value["status"], "refused");
         EXPECT_EQ(settled.value["reason"], "plan_worktree_git_untrusted");
         EXPECT_EQ(settled.value["worktree"], nullptr);
         // Refused before anything was written.
         auto guard = w.state().lock();
         auto intent =
             pw::load_intent(*guard->custodian, {kHostileAccount, kHostileDevice, kHostileHandle, kHostilePlan},
                             pw::PlanWorktreeIntentKind::remove_physical);
         // The outer result says that the store could be read, the inner optional that it holds no
         // removal intent. Without the first check a failed read could pass for an absent intent.
         ASSERT_TRUE(intent);
         EXPECT_FALSE(intent->has_value());
       }},
      {"repository inspect",
       [](HostileCheckoutWorld& w) {
         // Reads the checkout's files itself, never through git: what it
         // cannot read simply is not reported.
         const auto settled = w.call("zorva_local_repository_inspect", {{"repository_handle_id", kHostileHandle}});
         EXPECT_TRUE(settled.ok) << settled.value;
         // All three pipes must give this same answer: the test adds no remote, and the only
         // committed file is a.txt, which is reported as no language.
         EXPECT_EQ(settled.value, json({{"origin", nullptr}, {"languages", json::array()}}));
       }},
      {"lane worktree diff",
       [](HostileCheckoutWorld& w) { EXPECT_EQ(kavri_lanes::reader::worktree_diff(w.worktree()), std::nullopt); }},
  };
  return entries;
}

// Three pipe places times four entries make twelve cases, each in a world of its own, because a
// pipe left in the git folder would spoil the next case.
TEST(HostileCheckout, APipeWhereGitOpensItsFilesIsRefusedBeforeGitStarts) {
  struct Pipe {
    const char* name;
    const char* at;  // in the checkout's git folder
  };
  const Pipe pipes[] = {
      {"config a pipe", "config"}, {"HEAD a pipe", "HEAD"}, {"a pipe under refs/heads", "refs/heads/pipe"}};
  for (const auto& pipe : pipes) {
    for (const auto& entry : hostile_entries()) {
      SCOPED_TRACE(std::string(entry.name) + ", " + pipe.name);
      HostileCheckoutWorld world;
      const fs::path at = world.git_folder() / pipe.at;
      std::error_code ec;
      // mkfifo fails when the name exists, so the regular config or HEAD has to go first. At
      // refs/heads/pipe there is nothing to remove, which is fine. The error code is not read
      // because a removal that failed shows up in the assertion on mkfifo.
      fs::remove(at, ec);
      ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
      const fs::path log = world.folder() / "git.log";
      zorva_test::HostileScopedEnv env;
      // The fake's folder goes in front, so a lookup of git finds it first while other programs
      // are still found in the rest of PATH.
      env.set("PATH", std::string(zorva_test::fake_git_dir()) + ":" + std::getenv("PATH"));
      env.set("LARKEL_FAKE_GIT_LOG", log.string());
      entry.refuses(world);
      // The right answer could also be given after git had been started, so the runs are counted
      // as well.
      EXPECT_EQ(hostile_fake_runs(log), 0u);
    }
  }

  // The fake does stand in for git: the same diff on an ordinary checkout
  // reaches it.
  HostileCheckoutWorld world;
  const fs::path log = world.folder() / "git.log";
  zorva_test::HostileScopedEnv env;
  env.set("PATH", std::string(zorva_test::fake_git_dir()) + ":" + std::getenv("PATH"));
  env.set("LARKEL_FAKE_GIT_LOG", log.string());
  (void)kavri_lanes::reader::worktree_diff(world.worktree());
  // The environment is set just as in the loop but no pipe is made, so a count above 0 shows that
  // the zeros there mean git was not started.
  EXPECT_GT(hostile_fake_runs(log), 0u);
}

}  // namespace
