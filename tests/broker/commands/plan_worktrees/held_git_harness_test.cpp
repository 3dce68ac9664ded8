// A hardened git that never ends, through zorva-harness: the fake git is
// told to block (as git does on a checkout's named pipe swapped in after the
// check) while the plan worktree status reads the worktree's changes. It
// blocks only that call: the repository inspection, readiness, the registry
// list and a grant command each settle meanwhile, before it. And it
// ends with the application: once the harness is killed, no git it started
// is left running.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "broker/core/runtime_state.hpp"
#include "broker/git/repository.hpp"
#include "broker/git/worktree_catalog.hpp"
#include "broker/plan_worktrees/plan_worktree.hpp"
#include "broker/state/custodian.hpp"
#include "harness/harness_client.hpp"
#include "harness/keyring_session.hpp"
#include "harness/stepped_harness.hpp"
#include "storage/memory_root_secret.hpp"
#include "support/async.hpp"
#include "support/repo_builder.hpp"
#include "test_paths.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace pw = broker::plan_worktree;
namespace wc = broker::worktree_catalog;
using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kHeldAccount = "acct-1";
const std::string kHeldDevice = "device_1";
const std::string kHeldWorkspace = "ws-1";
const std::string kHeldPlan = "plan-1";
const std::string kHeldHandle = "repo_" + std::string(32, '0');
const std::string kHeldNow = "2026-12-14T22:00:00.000Z";

// The pids of the fake git runs that logged "blocked <pid>", in order.
std::vector<pid_t> held_git_pids(const fs::path& log) {
  std::vector<pid_t> pids;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("blocked ")) pids.push_back(static_cast<pid_t>(std::stol(line.substr(8))));
  }
  return pids;
}

// Waits (bounded) for the log to hold more than `seen` blocked runs.
std::vector<pid_t> held_git_wait_for_block(const fs::path& log, std::size_t seen) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    auto pids = held_git_pids(log);
    if (pids.size() > seen) return pids;
    std::this_thread::sleep_for(10ms);
  }
  return held_git_pids(log);
}

// Parent and state of a process, none when it is gone.
struct HeldProc {
  pid_t parent = 0;
  char state = '?';
};
std::optional<HeldProc> held_proc(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 4 >= text.size()) return std::nullopt;
  HeldProc p;
  p.state = text[close + 2];
  p.parent = static_cast<pid_t>(std::stol(text.substr(close + 4)));
  return p;
}

// Gone, or dead and only waiting for whoever adopted it to collect it.
bool held_gone(pid_t pid) {
  const auto p = held_proc(pid);
  return !p || p->state == 'Z' || p->state == 'X';
}

class HeldGitViaHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(keyring_.bus_address().empty()) << "no Secret Service";
    // Real git makes the checkout and its worktree before the fake stands in.
    repo_.emplace(home_.root.path() / "repo");
    repo_->commit("a.txt", "a\n", "first");
    const wc::WorktreeCatalog catalog(scratch_.path() / "catalog");
    wc::PlanWorktreeCreateSpec spec{
        repo_->dir().string(), "proj", "main", "Plan", "plan-a", "tamsel/plan-" + std::string(32, 'a'), repo_->head()};
    auto created = larkel_test::run_async(catalog.create(spec));
    ASSERT_TRUE(created) << created.error().text();

    // The records, made by the real writers in a scratch store.
    auto keyring = std::make_shared<storage::memory_root_secret::MemoryKeyring>();
    auto built = broker::commands::build_shared_runtime_state(scratch_.path() / "state", std::nullopt, [keyring] {
      return std::make_unique<storage::memory_root_secret::MemoryRootSecretStore>(keyring);
    });
    ASSERT_TRUE(built);
    seed_ = *built;
    pw::PlanWorktreeRecordV1 r;
    r.planWorktreeId = "pwt_" + std::string(32, 'a');
    r.accountRef = kHeldAccount;
    r.deviceRef = kHeldDevice;
    r.repositoryHandleId = kHeldHandle;
    r.planId = kHeldPlan;
    r.label = "Plan";
    r.lifecycle = pw::PlanWorktreeLifecycle::ready;
    r.acceptedSource.acceptedRevisionId = "rev-1";
    r.acceptedSource.planWorkspaceId = kHeldWorkspace;
    r.acceptedSource.snapshotReference = "snap-1";
    r.acceptedSource.baselineCommit = spec.base_commit;
    r.acceptedSource.baselineTree = std::string(40, 'b');
    r.acceptedSource.acceptedAt = kHeldNow;
    r.physical = pw::physical_from(*created);
    r.sourcePublication = pw::SourcePublicationV1{std::string(pw::kPublicationContract), "snap-1", "world-1", kHeldNow};
    r.createdAt = r.updatedAt = kHeldNow;
    {
      auto guard = seed_->lock();
      ASSERT_TRUE(pw::store_record(*guard->custodian, r));
      ASSERT_TRUE(broker::repository::store_repository_selection(
          *guard->custodian, {std::string(broker::repository::kMappingContract), kHeldHandle, kHeldAccount, kHeldDevice,
                              fs::canonical(repo_->dir()).string()}));
    }

    auto env = home_.environment();
    env["DBUS_SESSION_BUS_ADDRESS"] = keyring_.bus_address();
    env["PATH"] = std::string(zorva_test::fake_git_dir()) + ":/usr/bin:/bin";
    env["LARKEL_FAKE_GIT_LOG"] = log().string();
    // A held run that outlives its caller: only the application's own way
    // of ending its git may end it.
    env["LARKEL_FAKE_GIT_DO"] = "hold:" + release().string();
    // Readiness would hash an installed browser: no browser, so that only
    // a wait behind the held git could make it slow.
    env["ZORVA_HARNESS_BROWSER_CANDIDATES"] = "";
    h_.emplace(env, std::vector<std::string>{}, zorva_test::Keyring::none);
    ASSERT_TRUE(h_->started());
    ASSERT_EQ(
        call(
            "zorva_local_shell_session_bind",
            {{"request",
              {{"accountRef", kHeldAccount}, {"deviceRef", kHeldDevice}, {"planWorkspaceRef", kHeldWorkspace}}}})["ok"],
        true);
    ASSERT_TRUE(h_->send({{"repositorySetup", {{"accountRef", kHeldAccount}, {"deviceRef", kHeldDevice}}}}));
    ASSERT_EQ(h_->wait_for(R"({"seam")"), R"({"seam":"ok"})");
    forward("workspace", pw::record_key({kHeldAccount, kHeldDevice, kHeldHandle, kHeldPlan}));
    forward("account", broker::repository::mapping_key(kHeldHandle));
    // The vaults open on first use: done before anything is timed.
    ASSERT_EQ(call("zorva_local_readiness", json::object())["ok"], true);
  }

  void TearDown() override {
    // Whatever the outcome, no fake is left waiting.
    std::ofstream(release()) << "";
  }

  fs::path log() const { return scratch_.path() / "git.log"; }
  fs::path release() const { return scratch_.path() / "release"; }

  void forward(const std::string& space, const std::string& key) {
    auto stored = seed_->lock()->custodian->get(space, key);
    ASSERT_TRUE(stored) << key;
    const json record = {{"contractVersion", stored->contract_version},
                         {"namespace", stored->namespace_},
                         {"key", stored->key},
                         {"ciphertextBase64", stored->ciphertext_base64},
                         {"contentHash", stored->content_hash},
                         {"updatedAt", stored->updated_at},
                         {"revision", stored->revision}};
    ASSERT_TRUE(h_->send({{"custodianPut", record}}));
    ASSERT_EQ(h_->wait_for(R"({"seam")"), R"({"seam":"ok"})");
  }

  json call(const std::string& cmd, const json& args) { return zorva_test::parsed(h_->settled(cmd, args)); }

  zorva_test::HarnessHome home_;
  zorva_test::KeyringSession keyring_{home_.environment()};
  zorva_test::TempDir scratch_;
  std::optional<larkel_test::RepoBuilder> repo_;
  std::shared_ptr<broker::commands::BrokerStateMutex> seed_;
  std::optional<zorva_test::SteppedHarness> h_;
};

TEST_F(HeldGitViaHarness, AGitThatNeverEndsHoldsOnlyItsOwnCallAndEndsWithTheApplication) {
  // The status reads the worktree's changes through git, which now blocks.
  const int status = h_->start("zorva_local_plan_worktree_status", {{"planId", kHeldPlan}});
  ASSERT_GT(status, 0);
  auto held = held_git_wait_for_block(log(), 0);
  ASSERT_FALSE(held.empty()) << "git never started";

  struct Unrelated {
    const char* cmd;
    json args;
  };
  const Unrelated unrelated[] = {
      {"zorva_local_repository_inspect", {{"repository_handle_id", kHeldHandle}}},
      {"zorva_local_readiness", json::object()},
      {"zorva_local_registry_list", json::object()},
      {"zorva_local_broker_revoke_grant", {{"grant_id", "lgr_unknown"}, {"reason", "test"}}},
  };
  // The git stays blocked until the release below, so a call that waited
  // for it could not settle before the status: no clock is needed to tell.
  for (const auto& u : unrelated) {
    const json settled = call(u.cmd, u.args);
    ASSERT_TRUE(settled.is_object()) << u.cmd << " never settled";
    EXPECT_FALSE(h_->settlement_seen(status)) << u.cmd << " settled only after the held status";
    if (std::string_view(u.cmd) == "zorva_local_repository_inspect") {
      EXPECT_EQ(settled, json({{"ok", true}, {"value", {{"origin", nullptr}, {"languages", json::array()}}}}));
    }
  }

  // Released, the held call finishes (git answered nothing usable: the
  // status comes without the live counts).
  std::ofstream(release()) << "";
  const json finished = zorva_test::parsed(h_->wait_for("{\"id\":" + std::to_string(status) + ","));
  EXPECT_EQ(finished["ok"], true) << finished;
  EXPECT_EQ(finished["value"]["changeCounts"], nullptr) << finished;

  // Held again, then the application dies as in a crash: its git goes too.
  fs::remove(release());
  const std::size_t before = held_git_pids(log()).size();
  ASSERT_GT(h_->start("zorva_local_plan_worktree_status", {{"planId", kHeldPlan}}), 0);
  held = held_git_wait_for_block(log(), before);
  ASSERT_GT(held.size(), before) << "git never started";
  const auto first = held_proc(held[before]);
  ASSERT_TRUE(first);
  const pid_t application = first->parent;
  ASSERT_EQ(fs::read_symlink("/proc/" + std::to_string(application) + "/exe").filename(),
            fs::path(zorva_test::harness_binary()).filename());
  ASSERT_EQ(::kill(application, SIGKILL), 0);
  const auto end = std::chrono::steady_clock::now() + 10s;
  const auto all_gone = [&] {
    for (std::size_t i = before; i < held.size(); ++i) {
      if (!held_gone(held[i])) return false;
    }
    return true;
  };
  while (!all_gone() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  for (std::size_t i = before; i < held.size(); ++i) {
    EXPECT_TRUE(held_gone(held[i])) << "git " << held[i] << " outlived the application";
    if (!held_gone(held[i])) ::kill(held[i], SIGKILL);
  }
}

}  // namespace
