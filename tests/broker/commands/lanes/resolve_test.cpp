/*
 * Runs the lane exchange's read and write commands in process on a headless shell and checks both
 * their answers and what lands on disk. The fixture stores two resolution records, one for the
 * bound account and device and one for another device, in the broker state that the shell manages
 * next to a daemon table. Its helpers wrap each command in a coroutine and block on the shell's
 * runtime until it ends. The test is one sequence in which each stage builds on the folder, files
 * and daemon entry left by the stages before, so its steps cannot be reordered freely.
 */
#include "broker/commands/lanes/resolve.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "broker/core/runtime_state.hpp"
#include "broker/defects/defect_resolution.hpp"
#include "broker/git/repository.hpp"
#include "kavri_daemon/daemon.hpp"
#include "platform/headless_shell.hpp"
#include "storage/memory_root_secret.hpp"
#include "temp_folder.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace dr = broker::defect_resolution;
namespace resolve = kavri_lanes::resolve;

// The stored repository selection and both records carry this handle, which is what ties a
// resolution to the checkout folder.
const std::string kResolveHandle = "repo_" + std::string(32, '1');

using zorva_test::read_whole_file;

// A broker with a picked checkout, a stored resolution for it and the
// project's daemon in the table; the commands run as the page calls them.
class ResolveExchange : public ::testing::Test {
 protected:
  // The commands receive only the shell, the calling window and the request, so the state and the
  // daemon table have to be managed by the shell before any command runs.
  void SetUp() override {
    platform::shell::HeadlessShell::Options options;
    options.platform_paths = false;
    shell_ = std::make_unique<platform::shell::HeadlessShell>(platform::shell::ShellParts{}, std::move(options));
    auto state = broker::commands::build_shared_runtime_state(dir_.path() / "state", std::nullopt, [] {
      return std::make_unique<storage::memory_root_secret::MemoryRootSecretStore>();
    });
    ASSERT_TRUE(state);
    state_ = *state;
    ASSERT_TRUE(shell_->managed().manage(state_));
    ASSERT_TRUE(shell_->managed().manage(daemons_));

    // The checkout is only a folder with an empty .git folder inside; no real repository is
    // created for these commands.
    fs::create_directories(checkout_ / ".git");
    fs::create_directories(home_);
    record_ = make_record("acct", "dev");
    // This guard lives until the end of SetUp, so the stores below go through it instead of
    // locking the state a second time.
    auto guard = state_->lock();
    guard->repository_setup_context = broker::repository::RepositorySetupContext{"acct", "dev"};
    ASSERT_TRUE(broker::repository::store_repository_selection(
        *guard->custodian,
        {std::string(broker::repository::kMappingContract), kResolveHandle, "acct", "dev", checkout_.string()}));
    ASSERT_TRUE(dr::store_record(*guard->custodian, record_));
    // Differs from the first record in its device alone. The id is derived from the device too, so
    // this gives a second, stored id that the bound context must not reach.
    auto other = make_record("acct", "dev-2");
    ASSERT_TRUE(dr::store_record(*guard->custodian, other));
    other_id_ = other.resolution_id;
  }
  // Empties the table while the shell is still alive, since the lease in each entry was taken on
  // the shell's executor.
  void TearDown() override { stop_daemon(); }

  dr::DefectResolutionRecordV1 make_record(const std::string& account, const std::string& device) const {
    dr::DefectResolutionRecordV1 r;
    r.contract_version = std::string(dr::kContract);
    r.account_ref = account;
    r.device_ref = device;
    r.repository_handle_id = kResolveHandle;
    r.project_ref = "proj";
    r.group_id = "grp_" + std::string(32, '0');
    r.resolution_id = dr::resolution_id_for(account, device, kResolveHandle, "proj", r.group_id);
    r.repository_full_name = "owner/name";
    r.defect_ids = {"d-1"};
    r.worktree_path = (dir_.path() / "fix").string();
    // Skips the five characters of "dres_" and takes the next twelve, so
    // "dres_0123456789abcdef..." gives "tamsel/fix-0123456789ab".
    r.branch = "tamsel/fix-" + r.resolution_id.substr(5, 12);
    r.base_commit = std::string(40, 'a');
    r.catalog_workspace_id = "ws-1";
    r.repository_root = checkout_.string();
    r.created_at = r.updated_at = "2026-01-01T00:00:00.000Z";
    return r;
  }

  // Adds a table entry under the checkout's project key instead of launching a daemon process. The
  // entry takes over the lease, so clearing the map also lets the lease go.
  void start_daemon() {
    auto lease = kavri_daemon::Lease::hold(dir_.path() / "daemon" / "clients", shell_->runtime().executor());
    ASSERT_TRUE(lease);
    daemons_->with_daemons([&](kavri_daemon::KavriDaemons::DaemonMap& map) {
      map.emplace(kavri_daemon::project_key(checkout_),
                  kavri_daemon::Daemon{checkout_, "127.0.0.1:4321", base::SecretBytes::from_string("pw"),
                                       dir_.path() / "daemon" / "clients", std::move(*lease)});
    });
  }
  void stop_daemon() {
    daemons_->with_daemons([&](kavri_daemon::KavriDaemons::DaemonMap& map) { map.clear(); });
  }

  // The lambda captures the arguments by reference, which holds because block_on returns only once
  // the task has finished.
  base::Expected<resolve::ExchangeOps, std::string> read(const std::string& id, const std::string& window = "main") {
    // Arguments named first: GCC 12 destroys braced temporaries of a co_await twice.
    auto task = [&]() -> boost::asio::awaitable<base::Expected<resolve::ExchangeOps, std::string>> {
      platform::shell::CallingWindow calling{window};
      resolve::ExchangeReadRequest request{id};
      co_return co_await resolve::zorva_kavri_resolve_exchange_read(*shell_, std::move(calling), std::move(request));
    };
    return shell_->runtime().block_on(task());
  }
  base::Expected<resolve::ExchangeWritten, std::string> write(const std::string& id, const std::string& content,
                                                              std::optional<std::string> file,
                                                              const std::string& window = "main") {
    auto task = [&]() -> boost::asio::awaitable<base::Expected<resolve::ExchangeWritten, std::string>> {
      platform::shell::CallingWindow calling{window};
      resolve::ExchangeWriteRequest request{id, content, file};
      co_return co_await resolve::zorva_kavri_resolve_exchange_write(*shell_, std::move(calling), std::move(request));
    };
    return shell_->runtime().block_on(task());
  }
  // Works out the expected folder by itself, so a command that wrote elsewhere would fail the
  // comparisons.
  fs::path lane_dir() const { return home_ / "tamsel-lanes" / record_.resolution_id; }

  zorva_test::TempDir dir_;
  // Members are initialised in the order they are declared, so dir_ has to stay above the paths
  // built from it.
  fs::path checkout_ = dir_.path() / "checkout";
  fs::path home_ = dir_.path() / "daemon" / "home";
  std::unique_ptr<platform::shell::HeadlessShell> shell_;
  std::shared_ptr<broker::commands::BrokerStateMutex> state_;
  std::shared_ptr<kavri_daemon::KavriDaemons> daemons_ = std::make_shared<kavri_daemon::KavriDaemons>();
  dr::DefectResolutionRecordV1 record_;
  std::string other_id_;
};

TEST_F(ResolveExchange, ReadsAndWritesTheLaneFolder) {
  const std::string id = record_.resolution_id;
  // The id is valid and no daemon runs, yet the window is what gets refused: that check comes
  // first.
  EXPECT_EQ(read(id, "settings").error(), "local_session_kavri_not_allowed");
  EXPECT_EQ(write(id, "{}", std::nullopt, "settings").error(), "local_session_kavri_not_allowed");
  // The daemon is checked after the record.
  EXPECT_EQ(read("dres_" + std::string(32, 'A')).error(), "defect_resolution_not_found");
  // A stored record of another device gets the same answer as an unknown id.
  EXPECT_EQ(read(other_id_).error(), "defect_resolution_not_found");
  EXPECT_EQ(write(id, "{}", "verdicts.json").error(), "local_session_kavri_daemon_not_running");

  start_daemon();
  // Reading before the first write gives empty text and, as the next line checks, creates no
  // folder.
  EXPECT_EQ(read(id)->ops, "");
  EXPECT_FALSE(fs::exists(home_ / "tamsel-lanes"));

  // No file: "defects.json"; a bad name only after the record and home checks.
  ASSERT_TRUE(write(id, R"({"defects":[]})", std::nullopt));
  EXPECT_EQ(read_whole_file(lane_dir() / "defects.json"), R"({"defects":[]})");
  struct stat st {};
  ASSERT_EQ(::stat(lane_dir().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the folder is open to its owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Callers pass the bare name "verdicts"; the command adds ".json" itself, so a name with the
  // extension is refused.
  EXPECT_EQ(write(id, "{}", "verdicts.json").error(), "local_session_kavri_request_invalid");
  EXPECT_EQ(write(other_id_, "{}", "verdicts.json").error(), "defect_resolution_not_found");

  // Exactly 512 KiB, the largest size accepted for verdicts; one more byte is refused below and
  // must leave the earlier file as it was.
  const std::string verdicts(524'288, 'v');
  ASSERT_TRUE(write(id, verdicts, "verdicts"));
  EXPECT_EQ(read_whole_file(lane_dir() / "verdicts.json"), verdicts);
  EXPECT_EQ(write(id, verdicts + "v", "verdicts").error(), "local_session_kavri_exchange_too_large");
  EXPECT_EQ(read_whole_file(lane_dir() / "verdicts.json"), verdicts);
  // Defects may be twice as large: 1,048,576 bytes pass and 1,048,577 do not.
  EXPECT_EQ(write(id, std::string(1'048'577, 'd'), "defects").error(), "local_session_kavri_exchange_too_large");
  ASSERT_TRUE(write(id, std::string(1'048'576, 'd'), "defects"));

  { std::ofstream(lane_dir() / "ops.jsonl") << "{\"op\":1}\n"; }
  EXPECT_EQ(read(id)->ops, "{\"op\":1}\n");

  // The daemon stopped: refused although the folder is still there.
  stop_daemon();
  ASSERT_TRUE(fs::exists(lane_dir() / "ops.jsonl"));
  EXPECT_EQ(read(id).error(), "local_session_kavri_daemon_not_running");
  EXPECT_EQ(write(id, "{}", std::nullopt).error(), "local_session_kavri_daemon_not_running");

  // Without the repository set-up context nothing is found.
  state_->lock()->repository_setup_context.reset();
  // The daemon is still stopped here, so this answer also shows that the context is checked before
  // the daemon.
  EXPECT_EQ(read(id).error(), "defect_resolution_context_unavailable");
}

}  // namespace
