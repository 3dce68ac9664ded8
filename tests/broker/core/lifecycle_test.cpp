// Lifecycle sweeps and the agent process roster on a real runtime state (an
// in-memory keyring): what each event leaves behind, and which roster ids
// the crash-recovery sweep may signal.

#include "broker/core/lifecycle.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/json_writer.hpp"
#include "base/time.hpp"
#include "broker/commands/shell_lifecycle/lifecycle_commands.hpp"
#include "broker/core/service.hpp"
#include "broker/process_test_support.hpp"
#include "fixtures/program_files.hpp"
#include "harness/harness_client.hpp"
#include "storage/memory_root_secret.hpp"

namespace {

namespace fs = std::filesystem;
using broker::commands::BrokerStateMutex;
using broker::lifecycle::LifecycleEvent;
namespace service = broker::commands::service;

// Each test gets a runtime state of its own in a temporary folder, with the keyring kept in
// memory. The two contexts are filled in before every test so that a sweep has something to
// forget.
class LifecycleSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda holds its own reference to the keyring, so every store made through it shares the
    // same keys.
    auto built = broker::commands::build_shared_runtime_state(
        dir_.path() / "state", zorva_test::copy_elf(dir_.path() / "host"),
        [keyring = keyring_] { return std::make_unique<storage::memory_root_secret::MemoryRootSecretStore>(keyring); });
    // A fatal failure here makes GoogleTest skip the test body, so no test runs with a null
    // `state_`.
    ASSERT_TRUE(built) << built.error().code();
    state_ = *built;
    auto state = state_->lock();
    state->shell_context = broker::commands::ShellSessionContext{"acct", "dev", "plan"};
    state->repository_setup_context = broker::repository::RepositorySetupContext{"acct", "dev"};
  }

  // Gives the decoded text of a record in the "sessions" namespace, or nothing when there is no
  // such record. It takes the state lock itself, so a test must let go of its own lock before
  // calling it.
  std::optional<std::string> stored(std::string_view key) {
    auto state = state_->lock();
    auto record = state->custodian->get("sessions", key);
    if (!record) return std::nullopt;
    auto bytes = broker::custodian::decode_base64(record->ciphertext_base64);
    return std::string(bytes->begin(), bytes->end());
  }

  // Members are destroyed in reverse order, so the state goes before the folder that holds its
  // files.
  zorva_test::TempDir dir_;
  std::shared_ptr<storage::memory_root_secret::MemoryKeyring> keyring_ =
      std::make_shared<storage::memory_root_secret::MemoryKeyring>();
  std::shared_ptr<BrokerStateMutex> state_;
};

TEST_F(LifecycleSweep, TheRosterIsReplacedWholeAndAnEmptyReportDeletesIt) {
  auto victim = zorva_test::start_in_own_group({"/bin/sleep", "30"});
  ASSERT_TRUE(victim);
  const auto pid = static_cast<std::uint32_t>(victim->pid());
  // An empty report with no roster stored yet must also succeed, and must not leave an empty
  // record behind.
  ASSERT_TRUE(service::report_agent_roster(*state_, {}));
  EXPECT_FALSE(stored("agent-process-roster"));

  // The roster is stored as reported, with the repeated id and the 0 still in it. Sorting out ids
  // that must not be signalled is left to the sweep.
  ASSERT_TRUE(service::report_agent_roster(*state_, {pid, pid, 0}));
  EXPECT_EQ(stored("agent-process-roster"), "{\"pids\":[" + std::to_string(pid) + "," + std::to_string(pid) + ",0]}");
  ASSERT_TRUE(service::report_agent_roster(*state_, {pid}));
  {
    // The lock sits in a block of its own because `stored` below takes it again.
    auto state = state_->lock();
    EXPECT_EQ(state->custodian->get("sessions", "agent-process-roster")->revision, 1u);
  }
  // Beside it: this boot and the start time of each live id.
  auto identity = base::json::read_text<broker::lifecycle::RosterIdentity>(*stored("agent-process-roster-identity"));
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->bootId, broker::process_facts::boot_id());
  // The latest report held just one id, so one entry is expected; its start time must match what
  // the system says of the live process.
  ASSERT_EQ(identity->processes.size(), 1u);
  EXPECT_EQ(identity->processes[0].startTime, broker::process_facts::read(victim->pid())->start_time);

  ASSERT_TRUE(service::report_agent_roster(*state_, {}));
  // The roster and its identity record must go together, since start times without their roster
  // would describe nothing.
  EXPECT_FALSE(stored("agent-process-roster"));
  EXPECT_FALSE(stored("agent-process-roster-identity"));
}

TEST_F(LifecycleSweep, CrashRecoverySignalsOnlyRosterIdsThatStillNameTheReportedProcess) {
  // Each victim writes to its own log, which later shows which signals reached it.
  const auto log = dir_.path() / "stubborn.log";
  const auto other_log = dir_.path() / "other.log";
  auto stubborn = zorva_test::start_victim(log);
  auto other = zorva_test::start_victim(other_log);
  ASSERT_TRUE(stubborn && other);
  const auto stubborn_pid = static_cast<std::uint32_t>(stubborn->pid());
  const auto other_pid = static_cast<std::uint32_t>(other->pid());
  // The first ids are ones that must never reach kill(): 0 means the caller's whole process group,
  // 1 is init, and 4294967295 turns into -1 as a pid_t, which means every process the user may
  // signal. This process and its group leader follow. Only the last two ids are victims, and one
  // of those is made stale below.
  ASSERT_TRUE(
      service::report_agent_roster(*state_, {0, 1, 4294967295u, static_cast<std::uint32_t>(::getpid()),
                                             static_cast<std::uint32_t>(::getpgrp()), other_pid, stubborn_pid}));
  {
    // As if `other`'s id had been taken by another process since the report.
    auto state = state_->lock();
    auto record = state->custodian->get("sessions", "agent-process-roster-identity");
    auto bytes = broker::custodian::decode_base64(record->ciphertext_base64);
    auto identity =
        *base::json::read_text<broker::lifecycle::RosterIdentity>(std::string(bytes->begin(), bytes->end()));
    // Only the entry of `other` moves, by 1, so its recorded start time no longer fits the live
    // process. The entry of `stubborn` gets 0 added and still matches.
    for (auto& p : identity.processes) p.startTime += p.pid == other_pid ? 1 : 0;
    ASSERT_TRUE(state->custodian->put(broker::custodian::EncryptedStoreRecord::for_payload(
        "sessions", "agent-process-roster-identity", base::json::to_json(identity), record->revision + 1)));
  }

  auto report = service::shell_lifecycle(*state_, LifecycleEvent::crash_recovery, /*orphan_probes=*/300);
  ASSERT_TRUE(report) << report.error().reason;
  EXPECT_EQ(report->event, "crash-recovery");
  // Of the seven reported ids only `stubborn` may be listed; `other` is alive but fails the start
  // time comparison.
  EXPECT_EQ(report->sweptOrphanPids, std::vector<std::uint32_t>{stubborn_pid});
  EXPECT_TRUE(report->erasedNamespaceKeys.empty());
  auto ended = stubborn->wait(std::chrono::seconds(5));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->signal_number, SIGKILL);
  // The log shows that SIGTERM arrived and the victim lived on, and the exit status above shows
  // that SIGKILL ended it. Waiting for its end first means the log is complete when read.
  EXPECT_EQ(zorva_test::read_whole_file(log), "ready\nTERM\n");
  EXPECT_EQ(zorva_test::read_whole_file(other_log), "ready\n");
  // An empty result means the process has not exited, so `other` was spared and not just missing
  // from the report.
  EXPECT_FALSE(other->try_wait().value().has_value());
  EXPECT_FALSE(stored("agent-process-roster"));
  EXPECT_FALSE(stored("agent-process-roster-identity"));
}

// A process of the user that this process did not start: its starter
// exits at once, so it is left to init. `environment` is its environment
// besides PATH. Its id, or 0.
pid_t start_detached(const std::string& program, const platform::process::Environment& environment = {}) {
  platform::process::Command command;
  command.program = "/bin/sh";
  // With `sh -c`, the first argument after the script becomes `$0`, so the program's path needs no
  // quoting inside the script. The background process gets /dev/null for its output, so it doesn't
  // hold the captured pipe open, and `echo $!` prints its id.
  command.args = {"-c", "\"$0\" 60 >/dev/null 2>&1 & echo $!", program};
  command.environment = environment;
  // Set after the copy, so this PATH wins over one in `environment`.
  command.environment["PATH"] = "/usr/bin:/bin";
  command.new_process_group = true;
  command.stdin_mode = platform::process::Input::null();
  command.stdout_sink = platform::process::OutputSink::capture(0);
  auto starter = platform::process::spawn(command);
  if (!starter) return 0;
  auto line = starter->read_line(platform::process::Child::Stream::out, std::chrono::seconds(10), 32);
  (void)starter->wait(std::chrono::seconds(10));
  // The 0 for a missing line is caught by the caller's check that each id is greater than 1.
  return line ? static_cast<pid_t>(std::stoi(*line)) : 0;
}

TEST_F(LifecycleSweep, CrashRecoveryEndsOnlyProcessesTheApplicationCanVouchFor) {
  // None of these descends from this process; only the one whose environment
  // carries this installation's mark may be ended. Running a registered
  // executable vouches for nothing: the user may run it too.
  const std::string mark = state_->lock()->agent_mark;
  // The wrong mark used below has 32 characters too, so it differs from the real one in value and
  // not in length.
  ASSERT_EQ(mark.size(), 32u);
  const std::string variable(broker::lifecycle::kAgentMarkVariable);
  const fs::path agent = dir_.path() / "agent";
  // A copy gives the registered program a path of its own, while the unrelated process runs
  // /bin/sleep itself.
  fs::copy_file("/bin/sleep", agent);
  {
    auto state = state_->lock();
    ASSERT_TRUE(
        state->registry.register_executable({"agent", "byo_approved", std::nullopt, agent.string(), std::nullopt}));
  }
  const pid_t marked = start_detached("/bin/sleep", {{variable, mark}});
  const pid_t registered = start_detached(agent.string());
  const pid_t wrong_mark = start_detached(agent.string(), {{variable, std::string(32, '0')}});
  const pid_t unrelated = start_detached("/bin/sleep");
  for (const pid_t pid : {marked, registered, wrong_mark, unrelated}) {
    ASSERT_GT(pid, 1);
    // Being a descendant is enough to be swept, as the grandchild below shows. If one of these
    // descended from the test, its result would say nothing about the mark.
    ASSERT_FALSE(broker::process_facts::descends_from(pid, ::getpid()));
  }
  // And one this process started, through a child of its own.
  auto starter =
      zorva_test::start_in_own_group({"/bin/sh", "-c", "/bin/sleep 60 >/dev/null 2>&1 & echo $!; exec sleep 60"});
  ASSERT_TRUE(starter);
  // The shell prints the id of its background child and then becomes a sleep through `exec`. It
  // thus stays alive as the parent, and the grandchild keeps its line of descent to this process.
  auto grandchild_line = starter->read_line(platform::process::Child::Stream::out, std::chrono::seconds(10), 32);
  ASSERT_TRUE(grandchild_line);
  const pid_t grandchild = static_cast<pid_t>(std::stoi(*grandchild_line));

  const auto id = [](pid_t pid) { return static_cast<std::uint32_t>(pid); };
  ASSERT_TRUE(service::report_agent_roster(
      *state_, {id(unrelated), id(registered), id(marked), id(wrong_mark), id(grandchild)}));
  auto report = service::shell_lifecycle(*state_, LifecycleEvent::crash_recovery, /*orphan_probes=*/3000);
  ASSERT_TRUE(report) << report.error().reason;
  // Swept ids come in roster order: the report lists unrelated, registered, marked, wrong mark,
  // grandchild, which leaves marked and then grandchild.
  EXPECT_EQ(report->sweptOrphanPids, (std::vector<std::uint32_t>{id(marked), id(grandchild)}));
  // The marked process is not a child of this one and cannot be waited for, so its end is polled.
  EXPECT_TRUE(zorva_test::eventually([&] { return zorva_test::process_gone(marked); }));
  // The sweep must leave these three running, so the test ends them itself once each is checked.
  for (const pid_t pid : {registered, wrong_mark, unrelated}) {
    EXPECT_FALSE(zorva_test::process_gone(pid)) << pid;
    ::kill(pid, SIGKILL);
  }
}

// These stand outside the test because the default arguments of the `seen` lambda cannot use the
// test's local variables.
constexpr std::uint64_t kRosterScreenReported = 4242;
constexpr uid_t kRosterScreenUser = 1000;

TEST(RosterScreen, EndsOnlyTheReportedProcessAndOnlyWhenTheApplicationVouchesForIt) {
  using broker::lifecycle::ObservedRosterProcess;
  using broker::lifecycle::RosterScreen;
  using broker::process_facts::EnvironmentEntry;
  using namespace std::string_literals;
  const std::string variable(broker::lifecycle::kAgentMarkVariable);
  const std::string mark(32, 'c');
  const std::uint64_t reported = kRosterScreenReported;
  const uid_t user = kRosterScreenUser;
  // The environment as /proc gives it; none: it cannot be read.
  const auto seen = [&](std::optional<std::string> environ_bytes, std::uint64_t start_time = kRosterScreenReported,
                        bool descends = false, uid_t owner = kRosterScreenUser, bool zombie = false) {
    ObservedRosterProcess o;
    broker::process_facts::Facts facts;
    facts.start_time = start_time;
    facts.owner = owner;
    facts.zombie = zombie;
    o.facts = facts;
    o.descends_from_application = descends;
    // No bytes at all means unreadable, which is kept apart from an environment that was read and
    // lacks the variable.
    o.mark = environ_bytes ? broker::process_facts::find_environment_entry(*environ_bytes, variable, mark)
                           : EnvironmentEntry::unreadable;
    return o;
  };
  // The `s` suffix keeps the zero bytes that separate entries: "PATH=/bin\0"s has 10 characters,
  // while a plain literal would be cut to 9 and run into the next entry.
  const std::string right = "PATH=/bin\0"s + variable + "=" + mark + "\0HOME=/h\0"s;
  const std::string wrong = "PATH=/bin\0"s + variable + "=" + std::string(32, 'd') + "\0"s;
  const std::string absent = "PATH=/bin\0HOME=/h\0"s;
  // Identity outranks vouching: a descendant or a rightly marked process with another start time
  // is `not_the_reported`, never `sweep`. The start time is tried both one above and one below the
  // reported one, so a mere ordering test would not pass.
  const struct {
    const char* what;
    ObservedRosterProcess seen;
    RosterScreen screen;
  } cases[] = {
      {"the mark with the right value", seen(right), RosterScreen::sweep},
      {"the mark with a wrong value", seen(wrong), RosterScreen::not_vouched},
      {"no mark", seen(absent), RosterScreen::not_vouched},
      {"an environment that cannot be read", seen(std::nullopt), RosterScreen::not_vouched},
      {"the right mark, another start time", seen(right, reported + 1), RosterScreen::not_the_reported},
      {"a descendant, another start time", seen(absent, reported - 1, true), RosterScreen::not_the_reported},
      {"the right mark, another user's", seen(right, reported, false, user + 1), RosterScreen::not_the_reported},
      {"the right mark, ended", seen(right, reported, false, user, true), RosterScreen::not_the_reported},
      {"a descendant without the mark", seen(absent, reported, true), RosterScreen::sweep},
      {"a descendant whose environment cannot be read", seen(std::nullopt, reported, true), RosterScreen::sweep},
      {"no such process", ObservedRosterProcess{}, RosterScreen::not_the_reported},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(broker::lifecycle::screen_roster_process(reported, user, c.seen), c.screen) << c.what;
  }
}

TEST_F(LifecycleSweep, EverySweepForgetsTheContextsAndRenewsTheSupervisor) {
  {
    auto state = state_->lock();
    ASSERT_TRUE(state->registry.register_executable(
        {"tool", "byo_approved", std::nullopt, zorva_test::copy_elf(dir_.path() / "tool").string(), std::nullopt}));
    // Gives the first sweep one supervised process to end.
    ASSERT_TRUE(state->supervisor.spawn({"/bin/sleep", {"/bin/sleep", "30"}, {}}));
  }
  const struct {
    LifecycleEvent event;
    std::string text;
  } events[] = {{LifecycleEvent::workspace_close, "workspace-close"},
                {LifecycleEvent::sign_out, "sign-out"},
                {LifecycleEvent::crash_recovery, "crash-recovery"},
                {LifecycleEvent::device_revocation, "device-revocation"}};
  bool first = true;
  for (const auto& e : events) {
    auto report = service::shell_lifecycle(*state_, e.event, 10);
    ASSERT_TRUE(report) << e.text << ": " << report.error().reason;
    EXPECT_EQ(report->event, e.text);
    // Only the first sweep finds the process spawned above; the later ones start from a renewed
    // supervisor and must report 0.
    EXPECT_EQ(report->supervision.terminatedPids.size(), first ? 1u : 0u) << e.text;
    // Both sides are booleans: the list of erased keys must be empty for every event but device
    // revocation, and must not be empty for that one.
    EXPECT_EQ(report->erasedNamespaceKeys.empty(), e.event != LifecycleEvent::device_revocation) << e.text;
    first = false;
    // Taken after the sweep has returned and released at the end of each round, before the next
    // sweep needs the state.
    auto state = state_->lock();
    EXPECT_FALSE(state->shell_context) << e.text;
    EXPECT_FALSE(state->repository_setup_context) << e.text;
    // The executable registered as "tool" is gone, while the bundled host's entry is there after
    // every sweep.
    EXPECT_EQ(state->registry.entry_id_list(), std::vector<std::string>{"lae_bundled_sidecar_host"}) << e.text;
    // A supervisor left in its terminated state would show here.
    EXPECT_FALSE(state->supervisor.terminated()) << e.text;
  }
  // Pins the whole JSON text, including key order and the empty lists, which are written out and
  // not left out. It also shows that a sweep still works after device revocation.
  EXPECT_EQ(base::json::to_json(*service::shell_lifecycle(*state_, LifecycleEvent::workspace_close, 10)),
            R"({"event":"workspace-close","revokedGrants":0,"supervision":{"terminatedPids":[],"survivedPids":[]},)"
            R"("erasedNamespaceKeys":[],"sweptOrphanPids":[],"browserSessionsClosed":0,"browserCleanupFailures":[]})");
}

TEST(LifecycleReport, CountsAndNamesBrowserCleanupFailuresInCloseOrder) {
  zorva_test::TempDir dir;
  auto keyring = std::make_shared<storage::memory_root_secret::MemoryKeyring>();
  broker::custodian::EncryptedStateCustodian custodian(
      "owner", dir.path(), std::make_unique<storage::memory_root_secret::MemoryRootSecretStore>(keyring));
  broker::grants::GrantBroker grants(base::now_epoch_millis, "b");
  broker::supervisor::SidecarSupervisor supervisor;
  auto report =
      broker::lifecycle::handle_lifecycle_event(LifecycleEvent::workspace_close, grants, supervisor, custodian, [] {
        // The flags tell whether termination was confirmed and whether the profile was cleaned up;
        // the last value is the reason for a failed cleanup, if known.
        return std::vector<broker::lifecycle::ClosedBrowserSession>{
            {"sess_a", true, true, std::nullopt},
            {"sess_b", false, false, "browser_profile_cleanup_failed"},
            {"sess_c", true, false, std::nullopt},
            {"sess_d", false, true, std::nullopt}};
      });
  ASSERT_TRUE(report);
  // Only "sess_a" counts as closed. "sess_c" and "sess_d" each have one flag set, and one is not
  // enough.
  EXPECT_EQ(report->browserSessionsClosed, 1u);
  // One session can give two entries, termination first, as "sess_b" does. Its own reason is used
  // for the cleanup, while "sess_c" has none and gets the general `profile_cleanup_failed`.
  EXPECT_EQ(report->browserCleanupFailures,
            (std::vector<std::string>{"sess_b:termination_unconfirmed", "sess_b:browser_profile_cleanup_failed",
                                      "sess_c:profile_cleanup_failed", "sess_d:termination_unconfirmed"}));
}

}  // namespace
