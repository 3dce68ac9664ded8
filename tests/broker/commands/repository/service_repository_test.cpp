// The repository set-up bind in process, on a runtime state with a live
// sidecar host, a grant, a bound shell session and a registry holding a saved
// and an unsaved entry: what a bind of the same pair keeps and what a bind of
// another pair ends.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker/commands/registry/registry_commands.hpp"
#include "broker/commands/repository/repository_commands.hpp"
#include "broker/core/service.hpp"
#include "broker/process_test_support.hpp"
#include "fixtures/program_files.hpp"
#include "harness/harness_client.hpp"
#include "storage/memory_root_secret.hpp"

namespace {

namespace fs = std::filesystem;
using broker::commands::BrokerStateMutex;
using broker::commands::ShellSessionContext;

// Set-up leaves acct/dev bound with a shell session and a live grant for that pair, so a test only
// has to bind again and look at what is left. The pair is bound first, because the later steps
// write straight into the state that this bind prepared.
class RepositorySetupBind : public ::testing::Test {
 protected:
  void SetUp() override {
    // The factory captures the shared keyring by value, so every store it makes works on the same
    // in-memory keyring.
    auto built = broker::commands::build_shared_runtime_state(
        dir_.path() / "state", zorva_test::copy_elf(dir_.path() / "host"),
        [keyring = keyring_] { return std::make_unique<storage::memory_root_secret::MemoryRootSecretStore>(keyring); });
    ASSERT_TRUE(built) << built.error().code();
    state_ = *built;
    tool_ = zorva_test::copy_elf(dir_.path() / "tool");
    scratch_ = zorva_test::copy_elf(dir_.path() / "scratch");
    ASSERT_TRUE(bind("acct", "dev"));
    auto state = state_->lock();
    state->shell_context = ShellSessionContext{"acct", "dev", "plan"};
    broker::grants::IssueGrantInput in;
    in.accountRef = "acct";
    in.deviceRef = "dev";
    in.planWorkspaceRef = "plan";
    in.action = "repository_read";
    in.resourceScope = {"repository", "r/a"};
    in.persistence = "device";
    in.issuedAt = "2024-01-01T00:00:00.000Z";
    in.expiresAt = "2099-01-01T00:00:00.000Z";
    auto grant = state->with_broker([&](broker::grants::GrantBroker& broker) { return broker.issue(in); });
    ASSERT_TRUE(grant);
    grant_id_ = grant->grantId;
  }

  // Records a refusal as a non-fatal failure and also returns the outcome, so that a caller can
  // stop on it. The streamed reason is evaluated only when the expectation fails, so error() is
  // not read on a successful bind.
  bool bind(const std::string& account, const std::string& device) {
    auto bound = broker::commands::service::repository_setup_bind(*state_, {account, device});
    EXPECT_TRUE(bound) << bound.error().reason;
    return static_cast<bool>(bound);
  }

  // A saved entry for the pair bound now, an entry only in the live
  // registry, and a live sidecar host that exits on its close envelope;
  // returns the host's process id.
  pid_t arm() {
    auto saved = broker::commands::service::executable_register(
        *state_, {"tool", "byo_approved", std::nullopt, tool_.string(), std::nullopt});
    EXPECT_TRUE(saved) << saved.error().reason;
    auto state = state_->lock();
    EXPECT_TRUE(state->registry.register_executable(
        {"scratch", "byo_approved", std::nullopt, scratch_.string(), std::nullopt}));
    // The shell blocks in read until its piped stdin yields a line or closes, so the host stays
    // alive until the bind ends it.
    auto host = zorva_test::start_in_own_group({"/bin/sh", "-c", "IFS= read -r line"}, /*piped_stdin=*/true);
    EXPECT_TRUE(host);
    // EXPECT_TRUE does not leave the function, so this return keeps a failed start from being
    // dereferenced. The -1 then stops the test at its check for a pid above 0.
    if (!host) return -1;
    const pid_t pid = host->pid();
    state->local_sessions.live() =
        broker::session::LocalHostSession{"sess-1", {"acct", "dev", "plan"}, std::move(*host)};
    return pid;
  }

  // A revoked grant can still be found, with revokedAt set, so a missing record and a revoked one
  // both count as not live.
  bool grant_live() {
    auto state = state_->lock();
    auto record = state->with_broker([&](broker::grants::GrantBroker& broker) { return broker.find(grant_id_); });
    return record && !record->revokedAt;
  }

  zorva_test::TempDir dir_;
  std::shared_ptr<storage::memory_root_secret::MemoryKeyring> keyring_ =
      std::make_shared<storage::memory_root_secret::MemoryKeyring>();
  std::shared_ptr<BrokerStateMutex> state_;
  fs::path tool_;
  fs::path scratch_;
  std::string grant_id_;
};

TEST_F(RepositorySetupBind, TheSamePairKeepsTheShellSessionAnotherPairEndsItBothEndTheHostAndRebuildTheRegistry) {
  // The rows share one state and their order matters: the bind of dev leaves the session and grant
  // in place, and the bind of dev2 needs them there to show that it ends them.
  const struct {
    std::string name;
    std::string device;
    bool shell_kept;
    std::vector<std::string> entries;
  } cases[] = {
      {"the same pair", "dev", true, {"lae_bundled_sidecar_host", "tool"}},
      {"another pair", "dev2", false, {"lae_bundled_sidecar_host"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t host = arm();
    ASSERT_GT(host, 0);
    ASSERT_TRUE(bind("acct", c.device));
    EXPECT_TRUE(zorva_test::process_gone(host)) << "the sidecar host was ended";
    {
      auto state = state_->lock();
      EXPECT_FALSE(state->local_sessions.live());
      // scratch is missing in both rows because it was never saved. tool returns for dev but not
      // for dev2, as it was saved under acct/dev.
      EXPECT_EQ(state->registry.entry_id_list(), c.entries) << "unsaved entries go, the pair's saved ones return";
      EXPECT_EQ(state->repository_setup_context, (broker::repository::RepositorySetupContext{"acct", c.device}));
      if (c.shell_kept) {
        EXPECT_EQ(state->shell_context, (ShellSessionContext{"acct", "dev", "plan"}));
      } else {
        EXPECT_FALSE(state->shell_context);
      }
    }
    EXPECT_EQ(grant_live(), c.shell_kept);
  }
}

TEST_F(RepositorySetupBind, ALaneInProgressKeepsAnotherPairOutAndChangesNothing) {
  {
    auto state = state_->lock();
    state->active_lane = broker::local_execution::ActiveLane{};
    state->active_lane->laneId = "lane_1";
  }
  // Calls the service directly, since the fixture's bind would record the expected refusal as a
  // failure.
  auto refused = broker::commands::service::repository_setup_bind(*state_, {"acct", "dev2"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().reason, "local_execution_lane_active");
  {
    auto state = state_->lock();
    EXPECT_EQ(state->shell_context, (ShellSessionContext{"acct", "dev", "plan"}));
    EXPECT_EQ(state->repository_setup_context, (broker::repository::RepositorySetupContext{"acct", "dev"}));
    EXPECT_TRUE(state->active_lane);
  }
  EXPECT_TRUE(grant_live());
  // The same pair is no switch: the lane does not stand in its way.
  EXPECT_TRUE(bind("acct", "dev"));
}

}  // namespace
