// The sidecar spawn service's refusals on a real runtime state, and the
// lifecycle and roster commands as the page sees them through zorva-harness.

#include "broker/commands/shell_lifecycle/lifecycle_commands.hpp"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "broker/core/lifecycle.hpp"
#include "broker/core/service.hpp"
#include "broker/process_test_support.hpp"
#include "fixtures/program_files.hpp"
#include "harness/harness_client.hpp"
#include "harness/keyring_session.hpp"
#include "harness/stepped_harness.hpp"
#include "storage/memory_root_secret.hpp"

namespace {

namespace fs = std::filesystem;
using broker::commands::BrokerStateMutex;
using broker::commands::SidecarLaunchRequest;
using nlohmann::json;
namespace service = broker::commands::service;

// Holds a runtime state in process, with no sidecar host and one registered entry, shell, that
// allows exactly one argument list. No session is bound and no grant issued, so the tests can add
// the conditions for a spawn one by one and see which refusal comes first.
class SidecarSpawn : public ::testing::Test {
 protected:
  void SetUp() override {
    // The second argument is empty, so this state has no sidecar host program. The stores share
    // keyring_, through which a test can make their loads fail.
    auto built = broker::commands::build_shared_runtime_state(
        dir_.path() / "state", std::nullopt,
        [keyring = keyring_] { return std::make_unique<storage::memory_root_secret::MemoryRootSecretStore>(keyring); });
    ASSERT_TRUE(built) << built.error().code();
    state_ = *built;
    // The entry points at a copy of the shell inside the test's own folder, so the registered
    // program is a file that belongs to this test alone.
    fs::copy_file("/bin/sh", dir_.path() / "sh");
    auto state = state_->lock();
    ASSERT_TRUE(
        state->registry.register_executable({"shell", "byo_approved", std::nullopt, (dir_.path() / "sh").string(),
                                             std::vector<std::string>{"-c", "exec sleep 30"}}));
  }

  // Folds both results into one string so that a test can compare them directly: the reason for a
  // refusal, or the word pid for a start. A process that does start is left to the supervisor.
  std::string outcome(const SidecarLaunchRequest& request) {
    auto spawned = service::sidecar_spawn(*state_, request);
    return spawned ? "pid" : spawned.error().reason;
  }

  // The grant's scope names a registry entry, and a spawn needs one that matches its session and
  // entry. Takes the state's lock itself, so the test calls it without holding a guard.
  void grant(std::string entry) {
    broker::grants::IssueGrantInput in;
    in.accountRef = "acct";
    in.deviceRef = "dev";
    in.planWorkspaceRef = "plan";
    in.action = "process_spawn";
    in.resourceScope = {"process_group", std::move(entry)};
    in.persistence = "session";
    in.issuedAt = "2020-01-01T00:00:00.000Z";
    in.expiresAt = "2099-01-01T00:00:00.000Z";
    auto state = state_->lock();
    ASSERT_TRUE(state->with_broker([&](broker::grants::GrantBroker& b) { return b.issue(in).has_value(); }));
  }

  zorva_test::TempDir dir_;
  std::shared_ptr<storage::memory_root_secret::MemoryKeyring> keyring_ =
      std::make_shared<storage::memory_root_secret::MemoryKeyring>();
  std::shared_ptr<BrokerStateMutex> state_;
};

TEST_F(SidecarSpawn, RefusesBeforeStartingAnythingAndStartsOnlyWhatTheEntryAndAGrantAllow) {
  const SidecarLaunchRequest allowed{"shell", std::vector<std::string>{"-c", "exec sleep 30"}};
  // No grant exists yet either, but the missing session is what gets reported, so that check comes
  // first.
  EXPECT_EQ(outcome(allowed), "broker_context_unestablished");
  // The guard is a temporary that ends with this statement, so the lock is free again when the
  // service is called below.
  state_->lock()->shell_context = broker::commands::ShellSessionContext{"acct", "dev", "plan"};

  // No grant exists for any row, so the first four show that the entry and its arguments are
  // checked before grants are. The arguments must match exactly: a capital C or one leading space
  // is refused. The last row is well formed and fails for want of a grant alone.
  const struct {
    SidecarLaunchRequest request;
    std::string reason;
  } refusals[] = {
      {{"missing", std::nullopt}, "registry_entry_not_registered"},
      {{"missing", std::vector<std::string>{"-c"}}, "registry_entry_not_registered"},
      {{"shell", std::vector<std::string>{"-C"}}, "sidecar_argument_not_allowed"},
      {{"shell", std::vector<std::string>{"-c", " exec sleep 30"}}, "sidecar_argument_not_allowed"},
      {allowed, "no_live_grant_matches_dispatch_scope"},
  };
  for (const auto& r : refusals) EXPECT_EQ(outcome(r.request), r.reason) << r.request.entryId;
  EXPECT_TRUE(state_->lock()->supervisor.tracked_pids().empty());

  grant("shell");
  auto spawned = service::sidecar_spawn(*state_, allowed);
  ASSERT_TRUE(spawned) << spawned.error().reason;
  EXPECT_EQ(state_->lock()->supervisor.tracked_pids(), std::vector<std::uint32_t>{spawned->pid});
  // The group id equals the process id, so the sidecar leads a group of its own and can be
  // signalled together with its children.
  auto facts = broker::process_facts::read(static_cast<pid_t>(spawned->pid));
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->group, static_cast<pid_t>(spawned->pid));
  // It carries the installation's agent mark, by which a later run's
  // crash recovery knows it.
  const std::string mark = state_->lock()->agent_mark;
  // Polled because the environment shown for a process is replaced when it executes a program. The
  // shell here executes sleep in its place, and the mark has to be inherited across that step.
  EXPECT_TRUE(zorva_test::eventually([&] {
    return broker::process_facts::environment_entry(static_cast<pid_t>(spawned->pid),
                                                    broker::lifecycle::kAgentMarkVariable,
                                                    mark) == broker::process_facts::EnvironmentEntry::present;
  }));

  // The same request that was just granted is refused after the close, so a closed supervisor
  // starts nothing more even while the grant is still valid.
  auto closed = state_->lock()->supervisor.close();
  EXPECT_EQ(closed.terminatedPids, std::vector<std::uint32_t>{spawned->pid});
  EXPECT_EQ(outcome(allowed), "supervisor_already_terminated");
}

// A sweep counts (for the work that lets go of the mutex and must notice
// it) only once it ends the session: one that the store's failure turns
// back before then leaves the session bound and the counts as they were,
// and the same sweep counts once it goes through. Only a revocation counts
// as an erase.
TEST_F(SidecarSpawn, ASweepTurnedBackEarlyIsNotCounted) {
  using broker::lifecycle::LifecycleEvent;
  using storage::memory_root_secret::Operation;
  // Both events run on one state, so each round takes its own starting counts instead of assuming
  // zero.
  for (const auto event : {LifecycleEvent::sign_out, LifecycleEvent::device_revocation}) {
    SCOPED_TRACE(std::string(broker::lifecycle::revocation_reason(event)));
    // Reads both counters under a single lock, so the pair belongs to one moment.
    const auto counts = [&] {
      auto state = state_->lock();
      return std::make_pair(state->lifecycle_sweeps, state->device_erasures);
    };
    {
      auto state = state_->lock();
      // Set again in each round, because the sweep that went through in the round before has ended
      // the session.
      state->shell_context = broker::commands::ShellSessionContext{"acct", "dev", "plan"};
      state->repository_setup_context = broker::repository::RepositorySetupContext{"acct", "dev"};
      // Drops the custodian's open session, so the sweep has to load from the store again and
      // meets the failure set below. With the session still open, the failing load might not be
      // reached.
      state->custodian->discard_session();
    }
    const auto before = counts();
    keyring_->set_failing(Operation::Load, true);  // the store cannot be opened
    auto turned_back = service::shell_lifecycle(*state_, event, 10);
    // Switched back right after the call and before the checks, since the second sweep needs a
    // working store.
    keyring_->set_failing(Operation::Load, false);
    ASSERT_FALSE(turned_back) << "the sweep went through";
    EXPECT_TRUE(state_->lock()->shell_context) << "the session was ended";
    EXPECT_EQ(counts(), before);

    auto swept = service::shell_lifecycle(*state_, event, 10);
    ASSERT_TRUE(swept) << swept.error().reason;
    EXPECT_FALSE(state_->lock()->shell_context);
    const bool erases = event == LifecycleEvent::device_revocation;
    // The sweep count rises by one for both events, the erase count for a revocation alone. From 1
    // and 0, for example, a sign-out would give 2 and 0 and a revocation 2 and 1.
    EXPECT_EQ(counts(), std::make_pair(before.first + 1, before.second + (erases ? 1 : 0)));
  }
}

TEST(SidecarLaunchRequestArgument, ArgumentsMayBeLeftOutButNoOtherMemberIsAccepted) {
  auto bare = base::json::read_text<SidecarLaunchRequest>(R"({"entryId":"x"})");
  ASSERT_TRUE(bare);
  // Arguments that were left out read as no value, which stays distinct from an empty list.
  EXPECT_FALSE(bare->arguments);
  EXPECT_FALSE(base::json::read_text<SidecarLaunchRequest>(R"({"entryId":"x","cwd":"/"})"));
}

// ---------------------------------------------------------------------------
// Through zorva-harness, one call at a time.

class LifecycleCommandsHarness {
 public:
  // The child is the with-keyring.sh wrapper, which runs the harness inside a new process group.
  // Its pid is therefore the group's id and not the harness's own, which harness_pid looks up. If
  // the spawn fails, child_ stays empty and calls answer with empty text, so the test fails at its
  // first comparison.
  explicit LifecycleCommandsHarness(const zorva_test::HarnessHome& home) {
    platform::process::Command command;
    command.program = "/bin/sh";
    command.args = {std::string(zorva_test::fixture_src_dir()) + "/with-keyring.sh", "--keep-home",
                    zorva_test::harness_binary()};
    command.new_process_group = true;
    command.environment = home.environment();
    command.environment["ZORVA_HARNESS_SIDECAR_HOST"] = zorva_test::sidecar_host_binary();
    command.stdin_mode = platform::process::Input::pipe();
    command.stdout_sink = platform::process::OutputSink::capture(0);
    auto child = platform::process::spawn(command);
    if (child) child_.emplace(std::move(*child));
  }
  ~LifecycleCommandsHarness() {
    if (child_) {
      // Closing stdin asks the harness to end by itself, as no more calls can come. It is
      // terminated only if it is still running after 20 seconds.
      child_->close_stdin();
      if (!child_->wait(std::chrono::seconds(20))) (void)child_->terminate(std::chrono::seconds(5));
    }
  }
  pid_t group() const { return child_ ? child_->pid() : -1; }

  // The settlement line's text without its id (members in their order).
  std::string call(const std::string& cmd, const json& args) {
    const int id = ++next_id_;
    if (!child_) return "";
    const std::string line = json{{"cmd", cmd}, {"args", args}, {"id", id}}.dump() + "\n";
    if (!child_->write_stdin(line, std::chrono::seconds(10))) return "";
    // For id 3 the prefix is {"id":3, and the line {"id":3,"ok":true,"value":null} is returned as
    // {"ok":true,"value":null}. The comma in the prefix keeps id 1 from matching the reply to id
    // 12.
    const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
    // Other output may come before the reply, so up to 100 lines are read and those without the
    // prefix are dropped. The 60 seconds apply to each read and not to the whole call.
    for (int lines = 0; lines < 100; ++lines) {
      auto read = child_->read_line(platform::process::Child::Stream::out, std::chrono::seconds(60), 1 << 20);
      if (!read) {
        // Only a timeout is reported to the watch, because then the harness may still be there to
        // look at. Any other read error just ends the call with empty text.
        if (read.error().kind == platform::process::ProcessError::Kind::timed_out) {
          watch_.report(child_->pid(), "zorva-harness: " + cmd + " did not settle within 60 s");
        }
        return "";
      }
      if (read->starts_with(prefix)) return "{" + read->substr(prefix.size());
    }
    return "";
  }

  // A test seam line of zorva-harness; its answer's text.
  std::string seam(const json& line) {
    // Seam lines carry no id, so the next line that starts with seam is taken as the answer. This
    // holds as long as one seam request is out at a time; other lines read on the way are dropped.
    if (!child_ || !child_->write_stdin(line.dump() + "\n", std::chrono::seconds(10))) return "";
    for (int lines = 0; lines < 100; ++lines) {
      auto read = child_->read_line(platform::process::Child::Stream::out, std::chrono::seconds(60), 1 << 20);
      if (!read) return "";
      if (read->starts_with("{\"seam\":")) return *read;
    }
    return "";
  }

 private:
  std::optional<platform::process::Child> child_;
  int next_id_ = 0;
  zorva_test::UnsettledWatch watch_;
};

// The zorva-harness process of the run led by `group`.
pid_t harness_pid(pid_t group) {
  // The group also holds the wrapper and whatever it started, so a match needs both the group and
  // the program's name. Returns -1 when there is none, which callers must check before they use
  // the result.
  pid_t found = -1;
  if (DIR* dir = ::opendir("/proc")) {
    while (const dirent* e = ::readdir(dir)) {
      // Entries of /proc that are not processes, such as self, convert to 0 and are skipped.
      const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 0) continue;
      // A process may end between the listing and the read.
      std::string stat;
      try {
        stat = zorva_test::read_whole_file(fs::path("/proc") / e->d_name / "stat");
      } catch (const std::exception&) {
        continue;
      }
      auto facts = broker::process_facts::read(pid);
      // The kernel puts the program's name in parentheses in stat and cuts it at 15 characters.
      // zorva-harness has 13, so it appears in full.
      if (facts && facts->group == group && stat.find("(zorva-harness)") != std::string::npos) found = pid;
    }
    ::closedir(dir);
  }
  return found;
}

// Ends, with the test, whatever of these group leaders a failing step left
// running.
struct LifecycleLeftovers {
  // Every pid put here must lead its own process group, since the destructor signals the group and
  // not the single process.
  std::vector<pid_t> pids;
  ~LifecycleLeftovers() {
    for (const pid_t pid : pids) {
      // The test for a pid above 1 is essential: negated, 1 would address every process the user
      // may signal, and 0 would address the test's own group.
      if (pid > 1 && !zorva_test::process_gone(pid)) (void)::kill(-pid, SIGKILL);
    }
  }
};

const json kBind = {{"request", {{"accountRef", "acct"}, {"deviceRef", "dev"}, {"planWorkspaceRef", "plan"}}}};

TEST(LifecycleCommandsHarness, AnIdleSweepReportsNothingDoneAndTheContextMustBeBoundAgain) {
  zorva_test::HarnessHome home;
  LifecycleCommandsHarness harness(home);
  ASSERT_EQ(harness.call("zorva_local_shell_session_bind", kBind),
            R"({"ok":true,"value":{"revokedGrants":0,"browserSessionsClosed":0}})");
  EXPECT_EQ(harness.call("zorva_local_registry_list", json::object()),
            R"({"ok":true,"value":["lae_bundled_sidecar_host"]})");
  // Near misses of a valid name: one without its last letter, one in another case, and an empty
  // one. The registry call after the loop still answers, so a refused event leaves the session
  // bound.
  for (const std::string refused : {"workspace_close", "Workspace_Closed", ""}) {
    EXPECT_EQ(harness.call("zorva_local_shell_lifecycle", {{"event", refused}}),
              R"({"ok":false,"error":{"reason":"lifecycle_event_unknown"}})");
  }
  EXPECT_EQ(harness.call("zorva_local_registry_list", json::object()),
            R"({"ok":true,"value":["lae_bundled_sidecar_host"]})");
  // The page says workspace_closed while the report says workspace-close; the two sets of names
  // are not interchangeable.
  EXPECT_EQ(harness.call("zorva_local_shell_lifecycle", {{"event", "workspace_closed"}}),
            R"({"ok":true,"value":{"event":"workspace-close","revokedGrants":0,)"
            R"("supervision":{"terminatedPids":[],"survivedPids":[]},"erasedNamespaceKeys":[],)"
            R"("sweptOrphanPids":[],"browserSessionsClosed":0,"browserCleanupFailures":[]}})");
  // The same call worked before the sweep, so this refusal shows that the sweep ended the session
  // even though it had nothing to clean up.
  EXPECT_EQ(harness.call("zorva_local_registry_list", json::object()),
            R"({"ok":false,"error":{"reason":"broker_context_unestablished"}})");
  // A pid must be unsigned, so -1 fails while the arguments are being read. Just the first 31
  // characters are compared, enough to tell this error from a refusal with a reason.
  EXPECT_EQ(harness.call("zorva_local_report_agent_roster", {{"pids", json::array({-1})}}).substr(0, 31),
            R"({"ok":false,"error":"invalid ar)");
}

TEST(LifecycleCommandsHarness, CrashRecoveryEndsAStubbornAgentAndNeverTouchesOtherProcesses) {
  zorva_test::HarnessHome home;
  LifecycleCommandsHarness harness(home);
  zorva_test::TempDir dir;
  // Waiting for this first reply makes sure that the harness is up before its process is looked
  // for.
  ASSERT_EQ(harness.call("zorva_local_report_agent_roster", {{"pids", json::array()}}), R"({"ok":true,"value":null})");
  const pid_t app = harness_pid(harness.group());
  ASSERT_GT(app, 1);

  // Ids that must never be signalled: 0 and 1, 4294967295, which is -1 as a signed 32-bit pid, the
  // application itself and the leader of its group. The report is accepted, yet the sweep that
  // follows ends nothing.
  const json screened = json::array({0, 1, 4294967295u, app, harness.group()});
  ASSERT_EQ(harness.call("zorva_local_report_agent_roster", {{"pids", screened}}), R"({"ok":true,"value":null})");
  EXPECT_EQ(harness.call("zorva_local_shell_lifecycle", {{"event", "crash_recovered"}}),
            R"({"ok":true,"value":{"event":"crash-recovery","revokedGrants":0,)"
            R"("supervision":{"terminatedPids":[],"survivedPids":[]},"erasedNamespaceKeys":[],)"
            R"("sweptOrphanPids":[],"browserSessionsClosed":0,"browserCleanupFailures":[]}})");

  // The application starts a registered executable (a shell of its own),
  // which starts the agent in a session of its own and ends at once: the
  // agent no longer descends from the application, as after a crash, and
  // is known only by the mark it inherited.
  const fs::path agent_shell = dir.path() / "agent-shell";
  fs::copy_file("/bin/sh", agent_shell);
  const auto log = dir.path() / "victim.log";
  const auto pid_file = dir.path() / "victim.pid";
  // setsid executes the script in its own process here, because a background job of a
  // non-interactive shell does not lead a group. The pid that $! writes is thus the agent's own,
  // and the agent leads its own session and group.
  const std::string start_agent = "/usr/bin/setsid /bin/sh " + std::string(zorva_test::fixture_src_dir()) +
                                  "/signal_victim.sh " + log.string() + " </dev/null >/dev/null 2>&1 & echo $! >" +
                                  pid_file.string();
  // Bound only after the crash recovery above, since such a sweep ends the session.
  ASSERT_EQ(harness.call("zorva_local_shell_session_bind", kBind).substr(0, 11), R"({"ok":true,)");
  ASSERT_EQ(harness.seam({{"repositorySetup", {{"accountRef", "acct"}, {"deviceRef", "dev"}}}}), R"({"seam":"ok"})");
  ASSERT_EQ(harness
                .call("zorva_local_executable_register", {{"request",
                                                           {{"entryId", "agent"},
                                                            {"source", "byo_approved"},
                                                            {"executablePath", agent_shell.string()},
                                                            {"allowedArguments", {"-c", start_agent}}}}})
                .substr(0, 11),
            R"({"ok":true,)");
  // The scope's value is the entry id used in the registration and in the spawn request; with
  // another value the spawn would find no matching grant.
  ASSERT_EQ(
      harness
          .call("zorva_local_broker_issue_grant", {{"input",
                                                    {{"action", "process_spawn"},
                                                     {"resourceScope", {{"kind", "process_group"}, {"value", "agent"}}},
                                                     {"persistence", "session"},
                                                     {"issuedAt", "2024-01-01T00:00:00.000Z"},
                                                     {"expiresAt", "2099-01-01T00:00:00.000Z"}}}})
          .substr(0, 11),
      R"({"ok":true,)");
  ASSERT_EQ(
      harness
          .call("zorva_local_sidecar_spawn", {{"request", {{"entryId", "agent"}, {"arguments", {"-c", start_agent}}}}})
          .substr(0, 11),
      R"({"ok":true,)");
  // Waits for the agent's ready line as well as for the pid file. The closing newline shows that
  // the number was written in full, so a partly written pid is not parsed.
  ASSERT_TRUE(zorva_test::eventually([&] {
    return zorva_test::read_whole_file(log) == "ready\n" && zorva_test::read_whole_file(pid_file).ends_with("\n");
  }));
  const pid_t victim = static_cast<pid_t>(std::stoi(zorva_test::read_whole_file(pid_file)));
  ASSERT_GT(victim, 1);
  LifecycleLeftovers leftovers{{victim}};
  // The starting shell may take a moment to end. Until it has, the agent still descends from the
  // application and the case after a crash is not yet reached.
  ASSERT_TRUE(zorva_test::eventually([&] { return !broker::process_facts::descends_from(victim, app); }));
  // Any other process of the user that the page names is left alone.
  auto unrelated = zorva_test::start_in_own_group({"/usr/bin/setsid", "/bin/sleep", "60"}, false, false);
  ASSERT_TRUE(unrelated);

  // The page names three ids, but the sweep must list the victim alone: being on the roster is not
  // enough to have a process ended.
  const json reported = json::array({0, unrelated->pid(), victim});
  ASSERT_EQ(harness.call("zorva_local_report_agent_roster", {{"pids", reported}}), R"({"ok":true,"value":null})");
  const std::string swept = harness.call("zorva_local_shell_lifecycle", {{"event", "crash_recovered"}});
  EXPECT_NE(swept.find("\"sweptOrphanPids\":[" + std::to_string(victim) + "]"), std::string::npos) << swept;
  // It ignored SIGTERM, so SIGKILL ended it.
  EXPECT_TRUE(zorva_test::eventually([&] { return zorva_test::process_gone(victim); }));
  // The TERM line shows that the agent received SIGTERM and lived on to write it, so the gentler
  // signal came first.
  EXPECT_EQ(zorva_test::read_whole_file(log), "ready\nTERM\n");
  // try_wait gives an empty optional while the process is still running, so no value here means
  // that it was left alone.
  EXPECT_FALSE(unrelated->try_wait().value().has_value()) << "a process the application cannot vouch for was ended";
  EXPECT_NE(zorva_test::read_whole_file(home.log_file())
                .find("tamsel_zorva_orphan_sweep not_swept pid=" + std::to_string(unrelated->pid()) +
                      " reason=not_an_agent_of_this_application\n"),
            std::string::npos);
  // The roster went with the sweep: the next one has nothing to do.
  EXPECT_NE(harness.call("zorva_local_shell_lifecycle", {{"event", "crash_recovered"}}).find("\"sweptOrphanPids\":[]"),
            std::string::npos);
  EXPECT_EQ(harness.call("zorva_local_registry_list", json::object()),
            R"({"ok":false,"error":{"reason":"broker_context_unestablished"}})");
}

// An executable file of `text`.
void write_lifecycle_agent_script(const fs::path& path, const std::string& text) {
  // The stream is a temporary, so the file is written and closed within this statement. Linux
  // refuses to execute a file that is still open for writing.
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

TEST(LifecycleCommandsHarness, AfterACrashTheNextRunEndsItsNativeShellAndNodeAgentsAndNoOtherProcess) {
  zorva_test::HarnessHome home;
  // One Secret Service for both runs, so the second opens the first one's
  // vaults (and roster) after the crash.
  zorva_test::KeyringSession keyring(home.environment());
  ASSERT_FALSE(keyring.bus_address().empty()) << "no Secret Service";
  auto env = home.environment();
  // Both runs are pointed at this bus and started with Keyring::none, so they use the shared
  // Secret Service and do not bring up one of their own.
  env["DBUS_SESSION_BUS_ADDRESS"] = keyring.bus_address();
  env["ZORVA_HARNESS_SIDECAR_HOST"] = zorva_test::sidecar_host_binary();

  // Three agents as the page would start them: a native program and two run
  // by an interpreter (a shell and Node), which keeps running as the
  // process.
  zorva_test::TempDir dir;
  const fs::path native = dir.path() / "native-agent";
  fs::copy_file("/bin/sleep", native);
  const fs::path shell = dir.path() / "shell-agent";
  write_lifecycle_agent_script(shell, "#!/bin/sh\nwhile :; do sleep 1; done\n");
  const fs::path node = dir.path() / "node-agent";
  write_lifecycle_agent_script(node, "#!/usr/bin/node\nsetInterval(() => {}, 1000);\n");
  // For a script, the exe link names the interpreter and not the script file. The values assume
  // that sh is dash and that Node is at /usr/bin/node. The native path is made canonical because
  // the link shows the resolved path.
  const struct {
    std::string entry;
    fs::path program;
    json arguments;
    std::string interpreter;  // what /proc/<pid>/exe shows
  } agents[] = {
      {"native", native, json::array({"600"}), fs::canonical(native).string()},
      {"shell", shell, json::array(), "/usr/bin/dash"},
      {"node", node, json::array(), "/usr/bin/node"},
  };

  std::vector<std::uint32_t> agent_pids;
  std::optional<platform::process::Child> unrelated;
  LifecycleLeftovers leftovers;
  {
    zorva_test::SteppedHarness h(env, {}, zorva_test::Keyring::none);
    ASSERT_TRUE(h.started());
    ASSERT_EQ(h.settled("zorva_local_shell_session_bind", kBind).substr(0, 11), R"({"ok":true,)");
    // The pair is set up before the entries are registered, as registration belongs to the account
    // and device bound at that time.
    ASSERT_TRUE(h.send({{"repositorySetup", {{"accountRef", "acct"}, {"deviceRef", "dev"}}}}));
    ASSERT_EQ(h.wait_for(R"({"seam")"), R"({"seam":"ok"})");
    for (const auto& agent : agents) {
      SCOPED_TRACE(agent.entry);
      ASSERT_EQ(h.settled("zorva_local_executable_register", {{"request",
                                                               {{"entryId", agent.entry},
                                                                {"source", "byo_approved"},
                                                                {"executablePath", agent.program.string()},
                                                                {"allowedArguments", agent.arguments}}}})
                    .substr(0, 11),
                R"({"ok":true,)");
      ASSERT_EQ(h.settled("zorva_local_broker_issue_grant",
                          {{"input",
                            {{"action", "process_spawn"},
                             {"resourceScope", {{"kind", "process_group"}, {"value", agent.entry}}},
                             {"persistence", "session"},
                             {"issuedAt", "2024-01-01T00:00:00.000Z"},
                             {"expiresAt", "2099-01-01T00:00:00.000Z"}}}})
                    .substr(0, 11),
                R"({"ok":true,)");
      const json spawned = json::parse(h.settled(
          "zorva_local_sidecar_spawn", {{"request", {{"entryId", agent.entry}, {"arguments", agent.arguments}}}}));
      ASSERT_EQ(spawned["ok"], true) << spawned;
      const auto pid = spawned["value"]["pid"].get<std::uint32_t>();
      // Right after the spawn, the link can still show the program that forked the child. Waiting
      // for the expected one means that the crash comes only once the agent really runs. A failed
      // read gives an empty path and is simply tried again.
      ASSERT_TRUE(zorva_test::eventually([&] {
        std::error_code ec;
        return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == agent.interpreter;
      }));
      agent_pids.push_back(pid);
      leftovers.pids.push_back(static_cast<pid_t>(pid));
    }
    // A process of the user's own that the page names too.
    unrelated = zorva_test::start_in_own_group({"/usr/bin/setsid", "/bin/sleep", "600"}, false, false);
    ASSERT_TRUE(unrelated);
    // The unrelated process goes last, so the roster without it has the order in which the swept
    // pids are expected later.
    std::vector<std::uint32_t> roster = agent_pids;
    roster.push_back(static_cast<std::uint32_t>(unrelated->pid()));
    // The next run gets no roster from the page, so what it sweeps must come from what this call
    // stored.
    ASSERT_EQ(h.settled("zorva_local_report_agent_roster", {{"pids", roster}}), R"({"ok":true,"value":null})");

    // The crash: nothing of the application is left to descend from.
    ASSERT_EQ(::kill(h.pid(), SIGKILL), 0);
    const auto ended = h.ended();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->signal_number, SIGKILL);
  }
  // Every agent outlived the crash and carries the same mark.
  std::string mark;
  for (const std::uint32_t pid : agent_pids) {
    ASSERT_FALSE(zorva_test::process_gone(static_cast<pid_t>(pid))) << pid;
    // Entries in environ are separated by NUL bytes, with none before the first. Putting one in
    // front lets a search for NUL plus the name find the first entry too, and keeps it from
    // matching the tail of a longer name.
    const std::string environ_text =
        std::string(1, '\0') + zorva_test::read_whole_file("/proc/" + std::to_string(pid) + "/environ");
    const std::string name = std::string(broker::lifecycle::kAgentMarkVariable) + "=";
    const auto at = environ_text.find(std::string(1, '\0') + name);
    ASSERT_NE(at, std::string::npos) << pid;
    // The offset skips the NUL and the name with its equals sign, so the 32 characters taken are
    // the start of the value.
    const std::string value = environ_text.substr(at + 1 + name.size(), 32);
    // The first agent's value becomes the reference for the others. It is also what the log is
    // searched for at the end.
    if (mark.empty()) mark = value;
    EXPECT_EQ(value, mark) << pid;
  }

  // Uses the same environment, hence the same home and Secret Service, so this run opens the state
  // that the killed one left behind.
  zorva_test::SteppedHarness next(env, {}, zorva_test::Keyring::none);
  ASSERT_TRUE(next.started());
  const json swept = json::parse(next.settled("zorva_local_shell_lifecycle", {{"event", "crash_recovered"}}));
  ASSERT_EQ(swept["ok"], true) << swept;
  // JSON arrays compare in order, so the sweep must report the agents in the order of the roster
  // and must leave out the unrelated process.
  EXPECT_EQ(swept["value"]["sweptOrphanPids"], json(agent_pids));
  for (const std::uint32_t pid : agent_pids) {
    EXPECT_TRUE(zorva_test::eventually([&] { return zorva_test::process_gone(static_cast<pid_t>(pid)); })) << pid;
  }
  EXPECT_FALSE(unrelated->try_wait().value().has_value()) << "a process the application cannot vouch for was ended";
  EXPECT_NE(zorva_test::read_whole_file(home.log_file())
                .find("tamsel_zorva_orphan_sweep not_swept pid=" + std::to_string(unrelated->pid()) +
                      " reason=not_an_agent_of_this_application\n"),
            std::string::npos);
  EXPECT_EQ(zorva_test::read_whole_file(home.log_file()).find(mark), std::string::npos) << "the mark reached the log";
  (void)unrelated->kill();
  (void)unrelated->wait(std::chrono::seconds(10));
}

// After a device revocation the application goes on: an agent it starts
// then and the roster the page reports then are what the next start's
// crash recovery finds, as for any agent before it.
TEST(LifecycleCommandsHarness, AnAgentStartedAfterADeviceRevocationIsEndedAfterTheNextCrash) {
  zorva_test::HarnessHome home;
  zorva_test::KeyringSession keyring(home.environment());
  ASSERT_FALSE(keyring.bus_address().empty()) << "no Secret Service";
  auto env = home.environment();
  env["DBUS_SESSION_BUS_ADDRESS"] = keyring.bus_address();
  env["ZORVA_HARNESS_SIDECAR_HOST"] = zorva_test::sidecar_host_binary();
  zorva_test::TempDir dir;
  const fs::path native = dir.path() / "native-agent";
  fs::copy_file("/bin/sleep", native);

  std::uint32_t agent = 0;
  std::optional<platform::process::Child> unrelated;
  LifecycleLeftovers leftovers;
  {
    zorva_test::SteppedHarness h(env, {}, zorva_test::Keyring::none);
    ASSERT_TRUE(h.started());
    ASSERT_EQ(h.settled("zorva_local_shell_session_bind", kBind).substr(0, 11), R"({"ok":true,)");
    const json revoked = json::parse(h.settled("zorva_local_shell_lifecycle", {{"event", "device_revoked"}}));
    ASSERT_EQ(revoked["ok"], true) << revoked;
    // Makes sure that something was really erased, so the steps after it run on storage that had
    // to be set up again.
    ASSERT_FALSE(revoked["value"]["erasedNamespaceKeys"].empty()) << revoked;

    // The revocation ended the session, so the pair has to be bound again before an entry can be
    // registered or a grant issued.
    ASSERT_EQ(h.settled("zorva_local_shell_session_bind", kBind).substr(0, 11), R"({"ok":true,)");
    ASSERT_TRUE(h.send({{"repositorySetup", {{"accountRef", "acct"}, {"deviceRef", "dev"}}}}));
    ASSERT_EQ(h.wait_for(R"({"seam")"), R"({"seam":"ok"})");
    ASSERT_EQ(h.settled("zorva_local_executable_register", {{"request",
                                                             {{"entryId", "native"},
                                                              {"source", "byo_approved"},
                                                              {"executablePath", native.string()},
                                                              {"allowedArguments", {"600"}}}}})
                  .substr(0, 11),
              R"({"ok":true,)");
    ASSERT_EQ(h.settled("zorva_local_broker_issue_grant",
                        {{"input",
                          {{"action", "process_spawn"},
                           {"resourceScope", {{"kind", "process_group"}, {"value", "native"}}},
                           {"persistence", "session"},
                           {"issuedAt", "2024-01-01T00:00:00.000Z"},
                           {"expiresAt", "2099-01-01T00:00:00.000Z"}}}})
                  .substr(0, 11),
              R"({"ok":true,)");
    const json spawned = json::parse(
        h.settled("zorva_local_sidecar_spawn", {{"request", {{"entryId", "native"}, {"arguments", {"600"}}}}}));
    ASSERT_EQ(spawned["ok"], true) << spawned;
    agent = spawned["value"]["pid"].get<std::uint32_t>();
    // Noted as soon as the pid is known, so the agent is ended with the test even if a later step
    // fails.
    leftovers.pids.push_back(static_cast<pid_t>(agent));
    ASSERT_TRUE(zorva_test::eventually([&] {
      std::error_code ec;
      return fs::read_symlink("/proc/" + std::to_string(agent) + "/exe", ec) == fs::canonical(native);
    }));
    unrelated = zorva_test::start_in_own_group({"/usr/bin/setsid", "/bin/sleep", "600"}, false, false);
    ASSERT_TRUE(unrelated);
    const std::vector<std::uint32_t> roster = {agent, static_cast<std::uint32_t>(unrelated->pid())};
    // This roster is reported after the erase, so the next run can find the agent only if the
    // application stored it again.
    ASSERT_EQ(h.settled("zorva_local_report_agent_roster", {{"pids", roster}}), R"({"ok":true,"value":null})");

    ASSERT_EQ(::kill(h.pid(), SIGKILL), 0);
    const auto ended = h.ended();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->signal_number, SIGKILL);
  }
  // If the agent had died along with the harness, the sweep below would have nothing to end and
  // would prove nothing.
  ASSERT_FALSE(zorva_test::process_gone(static_cast<pid_t>(agent))) << "the agent did not outlive the crash";

  zorva_test::SteppedHarness next(env, {}, zorva_test::Keyring::none);
  ASSERT_TRUE(next.started());
  const json swept = json::parse(next.settled("zorva_local_shell_lifecycle", {{"event", "crash_recovered"}}));
  ASSERT_EQ(swept["ok"], true) << swept;
  // Exactly one pid is expected, although the stored roster has two: the unrelated process was not
  // started by the application.
  EXPECT_EQ(swept["value"]["sweptOrphanPids"], json::array({agent}));
  EXPECT_TRUE(zorva_test::eventually([&] { return zorva_test::process_gone(static_cast<pid_t>(agent)); }));
  EXPECT_FALSE(unrelated->try_wait().value().has_value()) << "a process the application cannot vouch for was ended";
  EXPECT_NE(zorva_test::read_whole_file(home.log_file())
                .find("tamsel_zorva_orphan_sweep not_swept pid=" + std::to_string(unrelated->pid()) +
                      " reason=not_an_agent_of_this_application\n"),
            std::string::npos);
  (void)unrelated->kill();
  (void)unrelated->wait(std::chrono::seconds(10));
}

TEST(LifecycleCommandsHarness, DeviceRevocationErasesEveryNamespace) {
  zorva_test::HarnessHome home;
  const fs::path state_dir = home.data_home() / "com.tamselzorva.app" / "state";
  std::vector<std::string> before;
  {
    LifecycleCommandsHarness harness(home);
    // An id of 0 gives the sweep nothing to end; the call is made so that the broker's vault
    // exists before the folders are listed.
    ASSERT_EQ(harness.call("zorva_local_report_agent_roster", {{"pids", json::array({0})}}),
              R"({"ok":true,"value":null})");
    for (const auto& entry : fs::directory_iterator(state_dir)) {
      if (entry.is_directory()) before.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified, while the reply's keys are compared as an ordered list, so
    // the names are sorted first.
    std::sort(before.begin(), before.end());
    ASSERT_GE(before.size(), 2u);  // the bootstrap vault and the broker's
    auto revoked = json::parse(harness.call("zorva_local_shell_lifecycle", {{"event", "device_revoked"}}));
    EXPECT_EQ(revoked["value"]["event"], "device-revocation");
    EXPECT_EQ(revoked["value"]["erasedNamespaceKeys"], json(before));
  }
  // Checked after the harness has been shut down, so a folder that was written again while it
  // closed would be noticed as well.
  for (const auto& name : before) EXPECT_FALSE(fs::exists(state_dir / name)) << name;
  // The next start makes a new installation.
  LifecycleCommandsHarness again(home);
  EXPECT_EQ(again.call("zorva_local_report_agent_roster", {{"pids", json::array()}}), R"({"ok":true,"value":null})");
  std::size_t vaults = 0;
  // Adds 1 for a folder and 0 for anything else, so plain files in the state directory are not
  // counted.
  for (const auto& entry : fs::directory_iterator(state_dir)) vaults += entry.is_directory();
  EXPECT_GE(vaults, 2u);
}

}  // namespace
