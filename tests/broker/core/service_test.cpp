// The broker command core in process: the real runner on the shell's
// runtime, the state lock and its guard, the context check, the set-up of the
// runtime state, and the bind and readiness commands through the real
// dispatcher, all over a state folder whose root secrets live in memory.

#include "broker/core/service.hpp"
#include "broker/commands/shell_lifecycle/lifecycle_commands.hpp"
#include "broker/core/lifecycle.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "broker/command_table/dispatch.hpp"
#include "broker/commands/call_capture.hpp"
#include "broker/core/runner.hpp"
#include "broker/core/runtime_state.hpp"
#include "harness/harness_client.hpp"
#include "platform/headless_shell.hpp"
#include "storage/memory_root_secret.hpp"
#include "storage/namespace.hpp"

namespace {

namespace fs = std::filesystem;
using broker::commands::BrokerCommandFailure;
using broker::commands::BrokerStateMutex;
using broker::commands::run_blocking_broker_command;
using nlohmann::json;
using ServiceResult = base::Expected<int, BrokerCommandFailure>;

// The fixture builds a runtime state over a temporary folder and an in-memory keyring and hands it
// to a headless shell. Test bodies then reach it through the blocking runner, and named commands
// through the dispatcher. Two things guard the state: a mutex, which a throw under the guard
// poisons for good, and the custodian's in-use mark, which the service lock sets and clears. The
// later tests need no shell: they build the state repeatedly over one folder and keyring, which
// stands for restarting the application. Waits are bounded by this limit, so a lost result fails a
// test instead of hanging it.
constexpr auto kWait = std::chrono::seconds(10);

// Each owner has its own folder, named by a key derived from the owner label. The tests use it for
// the "device-bootstrap" vault as well as for an installation's own vault.
fs::path vault_file(const fs::path& state_dir, std::string_view owner) {
  return state_dir / storage::namespace_::derive_namespace_key(owner, "local-store-v1") / "state.vault";
}

broker::commands::RootSecretStoreFactory service_memory_stores(
    std::shared_ptr<storage::memory_root_secret::MemoryKeyring> keyring) {
  // Each call makes a new store, but all share the captured keyring. Secrets therefore outlive a
  // single state, and a second build over the same folder can open what the first one wrote.
  return [keyring] { return std::make_unique<storage::memory_root_secret::MemoryRootSecretStore>(keyring); };
}

class BrokerCore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built =
        broker::commands::build_shared_runtime_state(state_dir(), std::nullopt, service_memory_stores(keyring_));
    ASSERT_TRUE(built) << built.error().code();
    state_ = *built;
    // The temporary guard is gone at the end of this statement, so the commands that follow can
    // take the lock. This plain lock also leaves the in-use mark alone, unlike the service lock,
    // so tests can look at the state while the mark is set.
    custodian_ = state_->lock()->custodian;
    // The runner finds the state through the shell, so this must happen before a test runs any
    // command.
    shell_.managed().manage(state_);
  }

  fs::path state_dir() const { return dir_.path() / "state"; }
  // The mark is atomic, so tests read and set it without taking the state lock.
  std::atomic<bool>& mark() { return custodian_->in_use_mark(); }

  // Runs `work` through the real runner and waits for its result.
  template <class Work>
  auto run(Work work) {
    // Blocks the test thread until the body has ended on the pool. Use start() when two jobs must
    // be in flight together.
    return shell_.runtime().block_on(run_blocking_broker_command(shell_, std::move(work)));
  }
  // Starts `work` through the real runner; the future has its result.
  template <class Work>
  auto start(Work work) {
    return boost::asio::co_spawn(shell_.runtime().executor(), run_blocking_broker_command(shell_, std::move(work)),
                                 boost::asio::use_future);
  }

  // A call through the real dispatcher, settled within the bound.
  zorva_test::Settled call(const std::string& command, json args) {
    zorva_test::CallCapture capture;
    auto inv = capture.invocation(command, std::move(args));
    // The dispatcher only reports that it knows the command; the answer arrives through the
    // capture.
    EXPECT_TRUE(broker::command_table::command_dispatcher(shell_, inv));
    auto settled = capture.wait();
    EXPECT_TRUE(settled) << command << " never settled";
    // An empty default result lets the caller's checks go on after a timeout without reading an
    // empty optional.
    return settled.value_or(zorva_test::Settled{});
  }
  // The defaults make a valid request; tests replace one reference to get a refused one.
  static json bind_args(std::string account = "acct", std::string plan = "plan-1") {
    return {{"request", {{"accountRef", account}, {"deviceRef", "dev"}, {"planWorkspaceRef", plan}}}};
  }

  // Declared first so that it is destroyed last, after the shell and the state that use files in
  // it.
  zorva_test::TempDir dir_;
  std::shared_ptr<storage::memory_root_secret::MemoryKeyring> keyring_ =
      std::make_shared<storage::memory_root_secret::MemoryKeyring>();
  platform::shell::HeadlessShell shell_{platform::shell::ShellParts{}, [] {
                                          platform::shell::HeadlessShell::Options o;
                                          // The state folder is passed to the build directly, so
                                          // the shell does not need the platform's own paths.
                                          o.platform_paths = false;
                                          return o;
                                        }()};
  std::shared_ptr<BrokerStateMutex> state_;
  std::shared_ptr<broker::custodian::EncryptedStateCustodian> custodian_;
};

// The value a failed command settles with: an object with the reason as its only member.
json reason(std::string_view text) { return json{{"reason", text}}; }

bool is_installation_id(const std::string& id) {
  // Exactly 32 lowercase hexadecimal digits. The agent mark has the same form, so the tests check
  // both with this.
  return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(BrokerCore, AThrowingBodyLosesItsJobAndPoisonsTheBrokerStateForGood) {
  auto faulty = [](BrokerStateMutex& mutex) -> ServiceResult {
    // The guard must be held when the exception leaves the body, because it is unwinding through
    // the guard that poisons the mutex.
    auto guard = broker::commands::service::lock(mutex);
    if (!guard) return base::unexpected(guard.error());
    throw std::runtime_error("unexpected");
  };
  // Captures only the run itself, so that the check below sees nothing but what the runner may
  // have written.
  testing::internal::CaptureStderr();
  auto result = run(faulty);
  const std::string logged = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result);
  // The exception does not reach the caller; it becomes the general reason for a job that gave no
  // result.
  EXPECT_EQ(result.error().reason, "broker_command_unavailable");
  EXPECT_EQ(logged, "") << "a lost job is not logged";
  EXPECT_TRUE(state_->is_poisoned());
  // Mark and poison are separate: the mark is cleared during unwinding, while the poison stays.
  EXPECT_FALSE(mark()) << "the guard cleared the mark on its way out";

  // Every broker command after it fails; a command that does not lock the
  // broker state is unaffected.
  for (int i = 0; i < 2; ++i) {
    auto bind = call("zorva_local_shell_session_bind", bind_args());
    EXPECT_FALSE(bind.ok);
    EXPECT_EQ(bind.value, reason("broker_state_poisoned"));
    auto readiness = call("zorva_local_readiness", json::object());
    EXPECT_FALSE(readiness.ok);
    EXPECT_EQ(readiness.value, reason("broker_state_poisoned"));
  }
  // This command writes its line to standard error, so the capture keeps it out of the test
  // output.
  testing::internal::CaptureStderr();
  auto logged_line =
      call("zorva_render_failure_log", {{"request", {{"name", "n"}, {"message", "m"}, {"componentStack", ""}}}});
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(logged_line.ok);
  EXPECT_FALSE(mark());
}

TEST_F(BrokerCore, AFaultOutsideAnyGuardLosesOnlyItsOwnJob) {
  // Throws before taking the lock, so no guard is unwound and the state has no reason to be
  // poisoned.
  auto faulty = [](BrokerStateMutex&) -> ServiceResult { throw std::runtime_error("before the lock"); };
  auto result = run(faulty);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().reason, "broker_command_unavailable");
  EXPECT_FALSE(state_->is_poisoned());
  // A command that needs the lock still works, which a poisoned state would refuse.
  EXPECT_TRUE(call("zorva_local_readiness", json::object()).ok);
}

TEST_F(BrokerCore, AContextRequiringServiceBeforeBindFailsAndLeavesTheMarkClear) {
  auto needs_context = [](BrokerStateMutex& mutex) -> ServiceResult {
    auto guard = broker::commands::service::lock(mutex);
    if (!guard) return base::unexpected(guard.error());
    // The check takes the guarded state, so the lock has to be held before it is called.
    auto context = broker::commands::service::require_context(**guard);
    if (!context) return base::unexpected(context.error());
    // Returning the length proves that the body got the bound context: "plan-12" has 7 characters.
    return static_cast<int>(context->plan_workspace_ref.size());
  };
  auto before = run(needs_context);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().reason, "broker_context_unestablished");
  // An early return with an error also goes through the guard, which clears the mark.
  EXPECT_FALSE(mark());

  auto bind = call("zorva_local_shell_session_bind", bind_args("acct", "plan-12"));
  EXPECT_TRUE(bind.ok);
  // Nothing was open before the first bind, so both counts are zero.
  EXPECT_EQ(bind.value, (json{{"revokedGrants", 0}, {"browserSessionsClosed", 0}}));
  auto after = run(needs_context);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, 7);
  // The state keeps its own context; the service got a copy.
  EXPECT_EQ(state_->lock()->shell_context, (broker::commands::ShellSessionContext{"acct", "dev", "plan-12"}));
}

TEST_F(BrokerCore, EveryBindReplacesTheContextWhateverItWas) {
  // The pairs cover a first bind, the same bind repeated, and a bind with both references changed.
  for (const auto& [account, plan] : {std::pair{"a", "p"}, std::pair{"a", "p"}, std::pair{"b", "q"}}) {
    auto bind = call("zorva_local_shell_session_bind", bind_args(account, plan));
    ASSERT_TRUE(bind.ok) << bind.value;
    EXPECT_EQ(state_->lock()->shell_context, (broker::commands::ShellSessionContext{account, "dev", plan}));
  }
  // A refused bind leaves the bound context as it was.
  EXPECT_FALSE(call("zorva_local_shell_session_bind", bind_args("", "z")).ok);
  EXPECT_EQ(state_->lock()->shell_context, (broker::commands::ShellSessionContext{"b", "dev", "q"}));
}

TEST_F(BrokerCore, AMarkAlreadySetFailsClosedAtOnceButReferencesAreCheckedFirst) {
  // Imitates a holder that has not cleared its mark. The mutex itself is free, so a command gets
  // the lock and then fails on the mark instead of waiting.
  mark() = true;
  const json fail_closed = reason("fail_closed:encrypted_local_store_unavailable");
  auto bind = call("zorva_local_shell_session_bind", bind_args());
  EXPECT_EQ(bind.value, fail_closed);
  auto readiness = call("zorva_local_readiness", json::object());
  EXPECT_EQ(readiness.value, fail_closed);
  // The reference check takes no lock, so it answers first.
  auto invalid = call("zorva_local_shell_session_bind", bind_args("acct", std::string(257, 'p')));
  EXPECT_EQ(invalid.value, reason("broker_identity_invalid"));
  // The mark belongs to whoever set it. If a refused attempt cleared it, the next command would
  // get in beside that holder.
  EXPECT_TRUE(mark()) << "a refused lock leaves the mark as it was";
  EXPECT_FALSE(state_->is_poisoned());
  EXPECT_FALSE(state_->lock()->shell_context);

  // Clearing the mark is enough to recover, unlike poison, which lasts as long as the state does.
  mark() = false;
  EXPECT_TRUE(call("zorva_local_shell_session_bind", bind_args()).ok);
}

TEST_F(BrokerCore, GuardsClearTheMarkBeforeTheyUnlock) {
  // Many holders in a row on several threads: none of them may ever find
  // the mark of the one before it still set.
  std::atomic<int> fail_closed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        // The guard lives for one pass of the loop, which gives 4 × 2000 = 8000 locks in quick
        // succession. If a guard unlocked before clearing its mark, another thread could take the
        // mutex in between, find the mark set and be counted here.
        auto guard = broker::commands::service::lock(*state_);
        if (!guard) ++fail_closed;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(fail_closed.load(), 0);
  EXPECT_FALSE(mark());
}

TEST_F(BrokerCore, TwoCommandsNeverOverlap) {
  std::promise<void> first_inside;
  std::promise<void> release_first;
  // A shared future can be copied into the job, so the job holds its own handle to the signal.
  auto released = release_first.get_future().share();
  std::atomic<bool> first_done{false};
  std::atomic<bool> second_saw_first_done{false};

  auto first = start([&, released](BrokerStateMutex& mutex) -> ServiceResult {
    auto guard = broker::commands::service::lock(mutex);
    if (!guard) return base::unexpected(guard.error());
    first_inside.set_value();
    // The wait is bounded so that a failed assertion in the test cannot keep the job inside the
    // lock for good. A result of 0 means that the release never came.
    if (released.wait_for(kWait) != std::future_status::ready) return 0;
    // Set while the guard is still held, so a second job that truly waited must see it as true.
    first_done = true;
    return 1;
  });
  // The second job may start only once the first holds the lock; otherwise it could get there
  // first and the test would prove nothing.
  ASSERT_EQ(first_inside.get_future().wait_for(kWait), std::future_status::ready);
  auto second = start([&](BrokerStateMutex& mutex) -> ServiceResult {
    auto guard = broker::commands::service::lock(mutex);
    if (!guard) return base::unexpected(guard.error());
    second_saw_first_done = first_done.load();
    return 2;
  });
  // Give the second command time to reach the lock: it must wait there.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release_first.set_value();
  ASSERT_EQ(first.wait_for(kWait), std::future_status::ready);
  ASSERT_EQ(second.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(*first.get(), 1);
  EXPECT_EQ(*second.get(), 2);
  // The timeout above shows only that the second job was late; this shows that it entered after
  // the first had finished its work.
  EXPECT_TRUE(second_saw_first_done);
}

TEST_F(BrokerCore, AJobHungOnALatchStopsNoOtherCommand) {
  // Blocking work outside the lock (a slow child process, say) holds its
  // own pool thread only.
  std::promise<void> release;
  auto released = release.get_future().share();
  std::vector<std::future<ServiceResult>> hung;
  for (int i = 0; i < 3; ++i) {
    // The body ignores the state and takes no lock, so these three jobs occupy pool threads only.
    hung.push_back(start([released](BrokerStateMutex&) -> ServiceResult {
      return released.wait_for(kWait) == std::future_status::ready ? 1 : 0;
    }));
  }
  auto bind = call("zorva_local_shell_session_bind", bind_args());
  EXPECT_TRUE(bind.ok) << bind.value;
  auto readiness = call("zorva_local_readiness", json::object());
  EXPECT_TRUE(readiness.ok) << readiness.value;
  // Checked without waiting: the jobs must still be pending, or the two commands would not have
  // been answered beside them.
  for (auto& job : hung) EXPECT_EQ(job.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  release.set_value();
  for (auto& job : hung) {
    ASSERT_EQ(job.wait_for(kWait), std::future_status::ready);
    // 1 means that the job was released; 0 would mean that it ran out of time.
    EXPECT_EQ(*job.get(), 1);
  }
}

TEST_F(BrokerCore, ACustodyFailureOfTheDomainWorkPassesUnchanged) {
  auto write_twice = [](BrokerStateMutex& mutex) -> ServiceResult {
    auto guard = broker::commands::service::lock(mutex);
    if (!guard) return base::unexpected(guard.error());
    using broker::custodian::EncryptedStoreRecord;
    auto& custodian = *(*guard)->custodian;
    // Revision 5 is stored first so that the write of revision 4 below is older than what the
    // vault holds.
    if (auto put = custodian.put(EncryptedStoreRecord::for_payload("account", "k", "{}", 5)); !put) {
      return base::unexpected(BrokerCommandFailure(put.error()));
    }
    auto older = custodian.put(EncryptedStoreRecord::for_payload("account", "k", "{}", 4));
    if (!older) return base::unexpected(BrokerCommandFailure(older.error()));
    return 0;
  };
  auto result = run(write_twice);
  ASSERT_FALSE(result);
  // The custodian's own reason reaches the caller; the runner does not replace it with its general
  // one.
  EXPECT_EQ(result.error().reason, "custody_revision_conflict");
  EXPECT_FALSE(mark());
  // An error that is returned, not thrown, leaves the state usable.
  EXPECT_FALSE(state_->is_poisoned());
}

TEST_F(BrokerCore, AJobDroppedBecauseThePoolStoppedIsUnavailable) {
  platform::shell::HeadlessShell::Options options;
  options.platform_paths = false;
  // A shell of its own, because its pool is shut down for good and the fixture's shell must keep
  // working. It shares the fixture's state.
  platform::shell::HeadlessShell stopped(platform::shell::ShellParts{}, std::move(options));
  stopped.managed().manage(state_);
  // Must come before the job is started, so that the pool has to refuse the job rather than finish
  // it.
  stopped.runtime().blocking().shutdown();
  bool ran = false;
  // The coroutine runs on this thread's own context, so the waiting side still works although the
  // shell's pool has stopped.
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io,
                                      run_blocking_broker_command(stopped,
                                                                  [&ran](BrokerStateMutex&) -> ServiceResult {
                                                                    ran = true;
                                                                    return 1;
                                                                  }),
                                      boost::asio::use_future);
  io.run_for(kWait);
  // No further wait is needed: the context has run until the coroutine ended or the time was up.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto result = future.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().reason, "broker_command_unavailable");
  // The job was dropped before it began; the reason alone would also fit a body that threw.
  EXPECT_FALSE(ran);
}

TEST_F(BrokerCore, ReadinessReportsTheBrokerVaultOnceItHoldsARecord) {
  // As on a computer without a Chromium-family browser.
  state_->lock()->browser_sessions.set_candidates({});
  // With no vault yet, custody is unavailable without a reason code, and that alone makes the
  // overall status unavailable.
  const json fresh = {{"contractVersion", "zorva-local.readiness.v1"},
                      {"overall", "unavailable"},
                      {"broker", {{"status", "ready"}}},
                      {"custody", {{"status", "unavailable"}}},
                      {"browser", {{"status", "setup_required"}, {"reasonCode", "browser_discovery_failed"}}},
                      {"agentHost", {{"status", "setup_required"}, {"reasonCode", "registry_entry_not_registered"}}}};
  auto before = call("zorva_local_readiness", json::object());
  ASSERT_TRUE(before.ok) << before.value;
  EXPECT_EQ(before.value, fresh);
  EXPECT_FALSE(fs::exists(vault_file(state_dir(), custodian_->owner_label()))) << "readiness writes nothing";

  {
    // The block ends the guard before the next call. The readiness command takes the same lock on
    // another thread and would wait for as long as this one were held.
    auto guard = state_->lock();
    ASSERT_TRUE(
        guard->custodian->put(broker::custodian::EncryptedStoreRecord::for_payload("workspace", "w", "{\"a\":1}", 0)));
  }
  auto after = call("zorva_local_readiness", json::object());
  ASSERT_TRUE(after.ok) << after.value;
  json ready = fresh;
  ready["custody"] = {{"status", "ready"}};
  // The overall status follows the worst part: custody is now ready, but the browser and the agent
  // host still need setting up.
  ready["overall"] = "setup_required";
  EXPECT_EQ(after.value, ready);

  // A vault whose key went missing is reported with the custody reason.
  custodian_->discard_session();
  // The keyring item has the same derived name as the vault's folder, so this removes the key of
  // exactly this vault.
  keyring_->erase_item(storage::namespace_::derive_namespace_key(custodian_->owner_label(), "local-store-v1"));
  auto lost_key = call("zorva_local_readiness", json::object());
  ASSERT_TRUE(lost_key.ok) << lost_key.value;
  // The file is still there but cannot be opened, so a reason code appears, unlike the state
  // without a vault.
  EXPECT_EQ(lost_key.value["custody"], (json{{"status", "unavailable"}, {"reasonCode", "custody_key_unavailable"}}));
  EXPECT_EQ(lost_key.value["overall"], "unavailable");

  // Looked at afresh on every call: a vault file replaced by a folder is no vault.
  const fs::path snapshot = vault_file(state_dir(), custodian_->owner_label());
  ASSERT_TRUE(fs::remove(snapshot));
  ASSERT_TRUE(fs::create_directory(snapshot));
  auto replaced = call("zorva_local_readiness", json::object());
  ASSERT_TRUE(replaced.ok) << replaced.value;
  // Equal to the first answer, with no custody reason: the path exists, but a folder there does
  // not count as a vault.
  EXPECT_EQ(replaced.value, fresh);
}

// ---------------------------------------------------------------------------
// Building the state.

TEST(BrokerRuntimeStateBuild, AnEmptyStateFolderGetsANewInstallationIdentity) {
  zorva_test::TempDir dir;
  auto keyring = std::make_shared<storage::memory_root_secret::MemoryKeyring>();
  auto built =
      broker::commands::build_shared_runtime_state(dir.path() / "state", std::nullopt, service_memory_stores(keyring));
  ASSERT_TRUE(built) << built.error().code();
  auto guard = (*built)->lock();
  EXPECT_FALSE(guard.poisoned());
  const std::string id = guard->custodian->owner_label();
  EXPECT_TRUE(is_installation_id(id)) << id;
  // A first start is not a fresh start in this sense; the flag is set when an unreadable vault had
  // to be set aside.
  EXPECT_FALSE(guard->installation_started_fresh);
  // The agent process mark is its own random value, not the identifier.
  const std::string mark = guard->agent_mark;
  EXPECT_TRUE(is_installation_id(mark)) << mark;
  EXPECT_NE(mark, id);
  EXPECT_EQ(guard->state_dir, dir.path() / "state");
  EXPECT_FALSE(guard->shell_context);
  EXPECT_FALSE(guard->repository_setup_context);
  EXPECT_FALSE(guard->custodian->in_use_mark());
  // The identity is kept in the vault of a fixed owner, because the installation's own vault can
  // only be found once the identity is known.
  EXPECT_TRUE(fs::exists(vault_file(dir.path() / "state", "device-bootstrap")));

  // The next start reads the same identity back.
  auto again =
      broker::commands::build_shared_runtime_state(dir.path() / "state", std::nullopt, service_memory_stores(keyring));
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->lock()->custodian->owner_label(), id);
  EXPECT_FALSE((*again)->lock()->installation_started_fresh);
  // The agent mark is stored like the identity, so it outlasts the process that made it.
  EXPECT_EQ((*again)->lock()->agent_mark, mark);
}

// A stored agent mark that cannot be read does not stop the start: the
// installation stays the same and gets a new mark, which the next start
// reads back.
TEST(BrokerRuntimeStateBuild, AnUnreadableAgentMarkIsReplacedAndTheStartGoesOn) {
  zorva_test::TempDir dir;
  auto keyring = std::make_shared<storage::memory_root_secret::MemoryKeyring>();
  const fs::path state = dir.path() / "state";
  auto first = broker::commands::build_shared_runtime_state(state, std::nullopt, service_memory_stores(keyring));
  ASSERT_TRUE(first);
  const std::string id = (*first)->lock()->custodian->owner_label();
  const std::string old_mark = (*first)->lock()->agent_mark;
  {
    // Opens the bootstrap vault directly, as the start does, to change a record behind the state's
    // back. The block ends this custodian before the next build.
    broker::custodian::EncryptedStateCustodian bootstrap(
        std::string(broker::custodian::kBootstrapOwner), state,
        std::make_unique<storage::memory_root_secret::MemoryRootSecretStore>(keyring));
    const auto stored = bootstrap.get("device", "agent-process-mark");
    ASSERT_TRUE(stored);
    // The record is intact and valid JSON; only the mark in it has the wrong form. The revision
    // goes up by one because the custodian refuses an older one.
    ASSERT_TRUE(bootstrap.put(broker::custodian::EncryptedStoreRecord::for_payload(
        "device", "agent-process-mark", R"({"mark":"not-a-mark"})", stored->revision + 1)));
  }

  testing::internal::CaptureStderr();
  auto second = broker::commands::build_shared_runtime_state(state, std::nullopt, service_memory_stores(keyring));
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(second) << second.error().code();
  const std::string mark = (*second)->lock()->agent_mark;
  EXPECT_EQ((*second)->lock()->custodian->owner_label(), id);
  // One bad record does not cost the installation its identity; that happens when the whole
  // bootstrap vault is unreadable.
  EXPECT_FALSE((*second)->lock()->installation_started_fresh);
  EXPECT_TRUE(is_installation_id(mark)) << mark;
  EXPECT_NE(mark, old_mark);
  EXPECT_NE(log.find("tamsel_zorva_agent_mark replaced reason=unreadable"), std::string::npos) << log;
  // The log tells that the mark was replaced and why, but not its value.
  EXPECT_EQ(log.find(mark), std::string::npos) << "the mark reached the log";

  auto third = broker::commands::build_shared_runtime_state(state, std::nullopt, service_memory_stores(keyring));
  ASSERT_TRUE(third);
  // Reading the same mark again shows that the replacement was stored, not just kept in memory.
  EXPECT_EQ((*third)->lock()->agent_mark, mark);
}

// A device revocation ends the installation: the running application goes
// on as a new one, with its agent mark kept. Nothing of it is on disk until
// something is stored; then the bootstrap vault names it, so the next start
// is that installation, finds what was stored (the roster) and vouches by
// the same mark.
TEST(BrokerRuntimeStateBuild, AfterADeviceRevocationTheNextStartIsTheInstallationThatWentOn) {
  zorva_test::TempDir dir;
  auto keyring = std::make_shared<storage::memory_root_secret::MemoryKeyring>();
  const fs::path state_dir = dir.path() / "state";
  auto built = broker::commands::build_shared_runtime_state(state_dir, std::nullopt, service_memory_stores(keyring));
  ASSERT_TRUE(built);
  const std::string erased_id = (*built)->lock()->custodian->owner_label();
  const std::string mark = (*built)->lock()->agent_mark;
  // Gives the old installation a stored record, so the revocation has a vault to erase and the
  // last check can tell the old roster from the new one.
  ASSERT_TRUE(broker::lifecycle::write_agent_roster(*(*built)->lock()->custodian, std::vector<std::uint32_t>{4242}));

  auto revoked =
      broker::commands::service::shell_lifecycle(**built, broker::lifecycle::LifecycleEvent::device_revocation, 10);
  ASSERT_TRUE(revoked) << revoked.error().reason;
  EXPECT_FALSE(revoked->erasedNamespaceKeys.empty());
  std::string next_id;
  {
    auto state = (*built)->lock();
    next_id = state->custodian->owner_label();
    EXPECT_TRUE(is_installation_id(next_id)) << next_id;
    EXPECT_NE(next_id, erased_id);
    EXPECT_EQ(state->agent_mark, mark);
    EXPECT_FALSE(state->custodian->in_use_mark());
  }
  // The new identity exists in memory only at this point, which is why the next step has to store
  // something.
  EXPECT_TRUE(fs::is_empty(state_dir)) << "a store came back in the erased state folder";

  ASSERT_TRUE(broker::commands::service::report_agent_roster(**built, {1, 2}));
  // One stored roster brings back both vaults: the bootstrap vault, which names the new
  // installation, and that installation's own, which holds the roster.
  EXPECT_TRUE(fs::exists(vault_file(state_dir, "device-bootstrap")));
  EXPECT_TRUE(fs::exists(vault_file(state_dir, next_id)));

  auto next = broker::commands::build_shared_runtime_state(state_dir, std::nullopt, service_memory_stores(keyring));
  ASSERT_TRUE(next) << next.error().code();
  auto state = (*next)->lock();
  EXPECT_EQ(state->custodian->owner_label(), next_id);
  // The start found a readable bootstrap vault, so it counts as an ordinary one.
  EXPECT_FALSE(state->installation_started_fresh);
  EXPECT_EQ(state->agent_mark, mark);
  const auto roster = state->custodian->get("sessions", "agent-process-roster");
  ASSERT_TRUE(roster) << roster.error().code();
  const auto bytes = broker::custodian::decode_base64(roster->ciphertext_base64);
  ASSERT_TRUE(bytes);
  // Only the new process numbers are there; the 4242 stored before the revocation is gone.
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), R"({"pids":[1,2]})");
}

TEST(BrokerRuntimeStateBuild, AnUnreadableBootstrapVaultIsSetAsideAndStartedFresh) {
  zorva_test::TempDir dir;
  auto keyring = std::make_shared<storage::memory_root_secret::MemoryKeyring>();
  const fs::path state = dir.path() / "state";
  auto first = broker::commands::build_shared_runtime_state(state, std::nullopt, service_memory_stores(keyring));
  ASSERT_TRUE(first);
  const std::string old_id = (*first)->lock()->custodian->owner_label();
  const std::string old_mark = (*first)->lock()->agent_mark;
  const fs::path vault = vault_file(state, "device-bootstrap");
  // Overwrites the file in place while the keyring still has its key, so the build fails on the
  // content and not on a missing secret.
  std::ofstream(vault, std::ios::binary | std::ios::trunc) << "not a vault";

  auto second = broker::commands::build_shared_runtime_state(state, std::nullopt, service_memory_stores(keyring));
  ASSERT_TRUE(second) << second.error().code();
  auto guard = (*second)->lock();
  // Tells the application that an earlier installation was given up; the build itself still
  // succeeds.
  EXPECT_TRUE(guard->installation_started_fresh);
  EXPECT_NE(guard->custodian->owner_label(), old_id);
  EXPECT_TRUE(is_installation_id(guard->custodian->owner_label()));
  EXPECT_TRUE(is_installation_id(guard->agent_mark));
  // The old mark was in the same vault as the identity, so both are replaced together.
  EXPECT_NE(guard->agent_mark, old_mark);
  std::vector<std::string> set_aside;
  for (const auto& entry : fs::directory_iterator(vault.parent_path())) {
    const std::string name = entry.path().filename().string();
    // The damaged file is renamed inside its own folder, not deleted, and the prefix leaves room
    // for a varying ending.
    if (name.starts_with("state.vault.unreadable-")) set_aside.push_back(name);
  }
  EXPECT_EQ(set_aside.size(), 1u);
}

TEST(BrokerRuntimeStateBuild, AnUnavailableKeyringEndsTheBuildWithItsCustodyReason) {
  zorva_test::TempDir dir;
  auto keyring = std::make_shared<storage::memory_root_secret::MemoryKeyring>();
  // Only loading a secret fails here, which the build needs before it can use the bootstrap vault.
  keyring->set_failing(storage::memory_root_secret::Operation::Load, true);
  auto built =
      broker::commands::build_shared_runtime_state(dir.path() / "state", std::nullopt, service_memory_stores(keyring));
  ASSERT_FALSE(built);
  // Unlike an unreadable vault, a keyring that does not answer ends the build. It may work again
  // later, so no new identity is started in place of the old one.
  EXPECT_EQ(built.error().code(), "fail_closed:encrypted_local_store_unavailable");
}

}  // namespace
