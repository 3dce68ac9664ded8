// The harness helpers' watchdog: a call that has not settled within its
// bound has every thread's stack of the zorva-harness process dumped into the
// test output before the helper gives up on it, and the run goes on.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "harness/harness_client.hpp"
#include "harness/stepped_harness.hpp"

namespace {

TEST(HarnessWatchdog, AnUnsettledCallDumpsEveryThreadOfTheHarness) {
  zorva_test::HarnessHome home;
  zorva_test::SteppedHarness h(home);
  ASSERT_TRUE(h.started());
  const nlohmann::json bind = {{"request", {{"accountRef", "acct"}, {"deviceRef", "dev"}}}};
  ASSERT_EQ(h.settled("zorva_local_repository_setup_bind", bind), R"({"ok":true,"value":{"status":"bound"}})");

  // The folder dialog stays open, so the pick does not settle.
  ASSERT_TRUE(h.send({{"dialog", "hold"}}));
  h.set_bound(std::chrono::seconds(2));
  EXPECT_EQ(h.call("zorva_local_repository_pick", nlohmann::json::object()), "");
  const std::string dump = h.stack_dump();
  EXPECT_NE(dump.find("---- threads of zorva-harness, pid "), std::string::npos) << dump;
  // gdb's listing: the threads by name, then each one's frames.
  EXPECT_NE(dump.find("\"zorva-harness\""), std::string::npos) << dump;
  EXPECT_NE(dump.find("\nThread 1 "), std::string::npos) << dump;
  EXPECT_NE(dump.find(" in main"), std::string::npos) << dump;
  EXPECT_NE(dump.find("harness/main.cpp:"), std::string::npos) << dump;

  // The harness was only looked at: answering the dialog settles the pick.
  h.set_bound(std::chrono::seconds(60));
  ASSERT_TRUE(h.send({{"dialog", "cancel"}}));
  EXPECT_EQ(h.wait_for("{\"id\":2,"), R"({"id":2,"ok":true,"value":{"status":"cancelled"}})");
}

// A one-shot run ends only once its calls have settled; a sign-in whose
// browser never calls back does not, so the run outlives its time-out and is
// dumped before it is stopped, its output so far kept.
TEST(HarnessWatchdog, AOneShotRunThatOutlivesItsTimeOutIsDumpedBeforeItIsStopped) {
  zorva_test::HarnessHome home;
  auto env = home.environment();
  env["ZORVA_HARNESS_OPENER"] = "/bin/true";
  const auto run =
      zorva_test::run_harness(env, {R"({"cmd":"zorva_native_auth_begin","id":1})"}, {}, std::chrono::seconds(10));
  EXPECT_TRUE(run.timed_out);
  EXPECT_NE(run.stack_dump.find("---- threads of zorva-harness, pid "), std::string::npos) << run.stack_dump;
  EXPECT_NE(run.stack_dump.find(" in main"), std::string::npos) << run.stack_dump;
  ASSERT_FALSE(run.lines.empty());
  EXPECT_TRUE(run.lines.front().contains("ready")) << run.texts.front();
  EXPECT_EQ(run.settled(1), nullptr);
}

}  // namespace
