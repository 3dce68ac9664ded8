// The sidecar host envelope on the wire, and closing the live host session
// with real hosts: one that exits on the close envelope, one that ignores it
// and SIGTERM, and processes left stranded by an earlier close.

#include "broker/executables/session.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include "broker/process_test_support.hpp"
#include "harness/harness_client.hpp"

// A namespace of its own: the using-directive below must not reach the
// other test files compiled in the same unit.
namespace broker_session_test {
namespace {

using namespace broker::session;
using broker::supervisor::Presence;
using broker::supervisor::RecordedProcess;

// The comparison is on raw text, not parsed JSON, so a changed member order, an added space or a
// missing final newline fails the test even when the JSON would mean the same.
TEST(HostCommandEnvelope, IsOneCompactLineWithItsMembersInOrder) {
  OpenCommand open;
  open.sessionHandle = "s1";
  open.sessionMode = "plan";
  open.repositoryPath = "/r";
  // The environment is given as Z then A but expected as A then Z, so its output order follows the
  // keys, not the order of insertion. The value q" also checks that a quote is escaped inside a
  // nested object.
  open.agent = {"e", "bundled", "Agent", "1.0", "/bin/a", "ab", {"--x", "y"}, {{"Z", "1"}, {"A", "q\""}}};
  open.modelProfile = {"route", "deep", "oauth", "none"};
  // This copy differs from open only in its executionBinding. The pair shows that an unset binding
  // leaves no member at all, while a set one is appended after modelProfile.
  OpenCommand bound = open;
  bound.executionBinding = broker::local_execution::ZorvaLocalExecutionBindingV1{1,    "a",  "d",  "p",   "rev", "pw",
                                                                                 "rc", "rh", "dc", "rel", "fp"};
  // The closing brace is left off on purpose: the unbound case adds just "}", and the bound case
  // adds the binding object first and then the brace.
  const std::string open_text =
      R"({"kind":"open","sessionHandle":"s1","sessionMode":"plan","repositoryPath":"/r",)"
      R"("agent":{"entryId":"e","source":"bundled","displayName":"Agent","versionLabel":"1.0",)"
      R"("executablePath":"/bin/a","executableSha256":"ab","arguments":["--x","y"],"environment":{"A":"q\"","Z":"1"}},)"
      R"("modelProfile":{"routeId":"route","reasoningClass":"deep","authClass":"oauth","apiKeyFallback":"none"})";
  // Unset optionals are not all written alike. A prompt without a cursor or reasoning effort omits
  // those members, while a permission decision without an option writes optionId as null. The
  // prompt text "hi\n" must come out with its newline escaped, because a raw one would split the
  // one-line envelope.
  const struct {
    HostCommand command;
    std::string json;
  } cases[] = {
      {CloseCommand{"s1"}, R"({"kind":"close","sessionHandle":"s1"})"},
      {CancelCommand{"s1"}, R"({"kind":"cancel","sessionHandle":"s1"})"},
      {PromptCommand{"s1", "p1", std::nullopt, "hi\n", std::nullopt},
       R"({"kind":"prompt","sessionHandle":"s1","promptId":"p1","text":"hi\n"})"},
      {PromptCommand{"s1", "p1", 7, "hi", "xhigh"},
       R"({"kind":"prompt","sessionHandle":"s1","promptId":"p1","conversationCursor":7,"text":"hi","reasoningEffort":"xhigh"})"},
      {PermissionDecisionCommand{"s1", "r1", std::nullopt},
       R"({"kind":"permission_decision","sessionHandle":"s1","permissionRequestId":"r1","optionId":null})"},
      {PermissionDecisionCommand{"s1", "r1", "allow"},
       R"({"kind":"permission_decision","sessionHandle":"s1","permissionRequestId":"r1","optionId":"allow"})"},
      {open, open_text + "}"},
      {bound, open_text + R"(,"executionBinding":{"dtoVersion":1,"accountId":"a","deviceId":"d","planId":"p",)"
                          R"("acceptedRevisionId":"rev","planWorkspaceId":"pw","repositoryConnectionId":"rc",)"
                          R"("repositoryHandleId":"rh","directConversationId":"dc","localRuntimeReleaseId":"rel",)"
                          R"("draftFingerprint":"fp"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(envelope_line({std::string(kProtocolVersion), "request_close", c.command}),
              R"({"protocolVersion":"zorva-sidecar-host.v1","requestId":"request_close","command":)" + c.json + "}\n");
  }
}

// Takes the child by value and moves it into the session, so callers must read the pid from their
// own handle before calling this.
LocalHostSession session_on(platform::process::Child host, std::string handle = "sess-1") {
  return LocalHostSession{std::move(handle), {"acct", "dev", std::nullopt}, std::move(host)};
}

TEST(LocalSessionRegistry, AnEmptyRegistryClosesAtOnce) {
  LocalSessionRegistry registry;
  EXPECT_TRUE(registry.close_all());
  EXPECT_TRUE(registry.stranded().empty());
}

// The shell takes the argument after the script as $0, which is how the output path gets in. IFS=
// and read -r keep blanks and backslashes as sent, so the file can be compared byte for byte.
TEST(LocalSessionRegistry, AHostThatExitsOnCloseGetsExactlyTheCloseEnvelope) {
  zorva_test::TempDir dir;
  const auto seen = dir.path() / "seen";
  // Records the line it reads, then exits like the shipped host does on
  // "close".
  auto host = zorva_test::start_in_own_group(
      {"/bin/sh", "-c", "IFS= read -r line; printf '%s\\n' \"$line\" > \"$0\"", seen.string()},
      /*piped_stdin=*/true);
  ASSERT_TRUE(host);
  const pid_t pid = host->pid();
  LocalSessionRegistry registry;
  // The quotes in the handle make the escaping visible on a real pipe: the host must receive
  // sess-\"1\" inside the JSON string.
  registry.live() = session_on(std::move(*host), "sess-\"1\"");
  EXPECT_TRUE(registry.close_all());
  EXPECT_FALSE(registry.live().has_value());
  EXPECT_TRUE(zorva_test::process_gone(pid));
  EXPECT_EQ(zorva_test::read_whole_file(seen),
            R"({"protocolVersion":"zorva-sidecar-host.v1","requestId":"request_close",)"
            R"("command":{"kind":"close","sessionHandle":"sess-\"1\""}})"
            "\n");

  // The shipped host in session mode ends on the envelope by itself.
  auto shipped = zorva_test::start_in_own_group({zorva_test::sidecar_host_binary()}, true);
  ASSERT_TRUE(shipped);
  const pid_t shipped_pid = shipped->pid();
  // The same registry is used again, so this also shows that a completed close leaves it able to
  // take and close another session.
  registry.live() = session_on(std::move(*shipped));
  EXPECT_TRUE(registry.close_all());
  EXPECT_TRUE(zorva_test::process_gone(shipped_pid));
}

TEST(LocalSessionRegistry, ADeafHostAndItsStubbornProcessAreKilled) {
  zorva_test::TempDir dir;
  const auto ready = dir.path() / "ready";
  const auto log = dir.path() / "victim";
  auto host = zorva_test::start_in_own_group(
      {"/bin/sh", std::string(zorva_test::fixture_src_dir()) + "/session_host_deaf.sh", ready.string()}, true);
  auto victim = zorva_test::start_victim(log);
  ASSERT_TRUE(host && victim);
  // Wait until the script reports ready before closing. Otherwise the close could arrive while the
  // shell is still starting, and the test would not exercise a host that ignores it.
  ASSERT_TRUE(zorva_test::eventually([&] { return zorva_test::read_whole_file(ready) == "ready\n"; }));
  const pid_t host_pid = host->pid();
  LocalHostSession session = session_on(std::move(*host));
  // The victim is started apart from the host, so the registry learns of it only through this
  // record in the session's process list.
  session.processes->lock()->push_back(*broker::supervisor::record_process(victim->pid()));

  LocalSessionRegistry registry;
  registry.live() = std::move(session);
  EXPECT_TRUE(registry.close_all(/*passes=*/200));
  EXPECT_TRUE(registry.stranded().empty());
  EXPECT_TRUE(zorva_test::process_gone(host_pid));
  auto ended = victim->wait(std::chrono::seconds(5));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->signal_number, SIGKILL);
  // The log shows the order of escalation: the victim noted a SIGTERM and kept running, and the
  // wait result above shows that SIGKILL is what ended it.
  EXPECT_EQ(zorva_test::read_whole_file(log), "ready\nTERM\n");
}

TEST(LocalSessionRegistry, AStrandedProcessThatCannotBeSignalledKeepsTheCleanupUnconfirmed) {
  auto listed = zorva_test::start_in_own_group({"/bin/sleep", "30"});
  auto host = zorva_test::start_in_own_group({zorva_test::sidecar_host_binary()}, true);
  ASSERT_TRUE(listed && host);
  const RecordedProcess recorded = *broker::supervisor::record_process(listed->pid());

  LocalSessionRegistry registry;
  // As if the listed process belonged to another user: signal 0 fails with
  // EPERM, so it counts as alive whatever is sent to it.
  registry.set_probe([&](const RecordedProcess& p) {
    return p == recorded ? Presence::alive_foreign : broker::supervisor::probe_recorded(p);
  });
  LocalHostSession session = session_on(std::move(*host));
  session.processes->lock()->push_back(recorded);
  registry.live() = std::move(session);
  // The probe never reports the process gone, so the passes run out, the close returns false and
  // the record stays in the stranded list.
  EXPECT_FALSE(registry.close_all(/*passes=*/50));
  EXPECT_EQ(registry.stranded(), std::vector<RecordedProcess>{recorded});

  // While it is stranded, a later session is left alone.
  auto next = zorva_test::start_in_own_group({zorva_test::sidecar_host_binary()}, true);
  ASSERT_TRUE(next);
  const pid_t next_pid = next->pid();
  registry.live() = session_on(std::move(*next), "sess-2");
  // The result is false again because of the old stranded record, not because of the new host,
  // which the next checks find still registered and running.
  EXPECT_FALSE(registry.close_all(50));
  ASSERT_TRUE(registry.live().has_value());
  EXPECT_FALSE(zorva_test::process_gone(next_pid));

  // Once the probe sees it gone (it was SIGKILLed), closing goes on.
  registry.set_probe({});
  // One call now does both jobs: it clears the stranded record and then closes the sess-2 session
  // that the previous call had left untouched.
  EXPECT_TRUE(registry.close_all(200));
  EXPECT_TRUE(registry.stranded().empty());
  EXPECT_FALSE(registry.live().has_value());
  EXPECT_TRUE(zorva_test::process_gone(next_pid));
}

}  // namespace
}  // namespace broker_session_test
