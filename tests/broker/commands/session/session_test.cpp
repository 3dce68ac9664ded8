// Shell session binding and readiness as the page sees them, through
// zorva-harness running as a real child process with a Secret Service of its
// own.

#include "broker/commands/session/session.hpp"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness/harness_client.hpp"
#include "harness/stepped_harness.hpp"
#include "test_support.hpp"

namespace {

using nlohmann::json;
using zorva_test::HarnessHome;
using zorva_test::run_harness;

// Builds one input line for the harness. The id comes back in the reply and is how a test finds
// the result of a given call in the run.
std::string commands_session_call(const std::string& cmd, const json& args, int id) {
  return json{{"cmd", cmd}, {"args", args}, {"id", id}}.dump();
}

json bind_request(const std::string& account, const std::string& device, const std::string& plan) {
  return {{"request", {{"accountRef", account}, {"deviceRef", device}, {"planWorkspaceRef", plan}}}};
}

using zorva_test::read_whole_file;

// The calls go through one harness run, and each reply is looked up by the id its call was given.
TEST(ShellSessionBindHarness, BindsReferencesOfOneTo256BytesAndRefusesOthers) {
  HarnessHome home;
  const std::string max(256, 'p');
  // Two bytes for the last character bring 254 up to 256. The value passes the length check and is
  // refused later for another reason, which tells the two checks apart.
  const std::string utf8_max = std::string(254, 'a') + "\xC3\xA9";  // 256 bytes, 255 characters
  json fourth_key = bind_request("acct", "dev", "plan");
  fourth_key["request"]["companyId"] = "c";
  const auto run = run_harness(
      home.environment(),
      {
          commands_session_call("zorva_local_shell_session_bind", bind_request("acct", "dev", "plan"), 1),
          commands_session_call("zorva_local_shell_session_bind", bind_request("acct", "dev", max), 2),
          commands_session_call("zorva_local_shell_session_bind", bind_request("acct", "dev", max + "p"), 3),
          commands_session_call("zorva_local_shell_session_bind", bind_request("acct", "dev", ""), 4),
          commands_session_call("zorva_local_shell_session_bind", bind_request("", "dev", "plan"), 5),
          commands_session_call("zorva_local_shell_session_bind", bind_request("acct", std::string(257, 'd'), "plan"),
                                6),
          commands_session_call("zorva_local_shell_session_bind", bind_request(utf8_max, "dev", "plan"), 7),
          commands_session_call("zorva_local_shell_session_bind", fourth_key, 8),
          commands_session_call("zorva_local_shell_session_bind", json::object(), 9),
          commands_session_call("zorva_local_shell_session_bind",
                                {{"request", {{"accountRef", "a"}, {"deviceRef", "d"}, {"planWorkspaceRef", 3}}}}, 10),
      });
  ASSERT_TRUE(run.status.success()) << run.stderr_text;
  // Compared as text, so the order of the members is checked too; the next expectation compares
  // parsed values, where order does not count.
  EXPECT_EQ(run.settled_text(1), R"({"id":1,"ok":true,"value":{"revokedGrants":0,"browserSessionsClosed":0}})");
  EXPECT_EQ(run.settled(2)["value"], (json{{"revokedGrants", 0}, {"browserSessionsClosed", 0}}));
  // A reference that cannot name the account's conversation records fails
  // the bind's one-time classification of older plans.
  EXPECT_EQ(run.settled(7)["error"], (json{{"reason", "product_conversation_invalid"}}));
  // Ids 3 and 6 carry 257 bytes, ids 4 and 5 an empty reference. Account, device and plan share
  // one reason, and the reply does not say which of them was at fault.
  for (int id : {3, 4, 5, 6}) {
    EXPECT_EQ(run.settled_text(id),
              "{\"id\":" + std::to_string(id) + R"(,"ok":false,"error":{"reason":"broker_identity_invalid"}})");
  }
  // An unknown key, a missing request and a wrong type fail while the arguments are being read, so
  // the error is a plain sentence and not an object with a reason.
  EXPECT_EQ(run.settled(8)["error"],
            "invalid args `request` for command `zorva_local_shell_session_bind`: unknown field "
            "`companyId`, expected one of `accountRef`, `deviceRef`, `planWorkspaceRef`");
  EXPECT_EQ(run.settled(9)["error"],
            "invalid args `request` for command `zorva_local_shell_session_bind`: command "
            "zorva_local_shell_session_bind missing required key request");
  EXPECT_EQ(run.settled(10)["error"],
            "invalid args `request` for command `zorva_local_shell_session_bind`: invalid type: "
            "integer `3`, expected a string");
}

TEST(LocalReadinessHarness, AFreshInstallationHasNoBrokerVaultYet) {
  HarnessHome home;
  auto env = home.environment();
  env["ZORVA_HARNESS_BROWSER_CANDIDATES"] = "";  // no Chromium-family browser installed
  // Counts the folders under state that hold a state.vault file, so a folder without one is left
  // out. The state folder has to exist, so this is called only once the harness has started.
  const auto vault_folders = [&] {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(home.data_home() / "com.tamselzorva.app" / "state")) {
      if (std::filesystem::exists(entry.path() / "state.vault")) ++count;
    }
    return count;
  };
  // Spells out the whole reply with just custody and the overall status left open. The browser and
  // agent host stay at setup_required throughout, so the two calls can differ only through the
  // vault.
  const auto report = [](std::string_view custody, std::string_view overall) {
    return R"({"ok":true,"value":{"contractVersion":"zorva-local.readiness.v1","overall":")" + std::string(overall) +
           R"(","broker":{"status":"ready"},"custody":{"status":")" + std::string(custody) +
           R"("},"browser":{"status":"setup_required","reasonCode":"browser_discovery_failed"},)"
           R"("agentHost":{"status":"setup_required","reasonCode":"registry_entry_not_registered"}}})";
  };
  // One call at a time: the bind's lane reconciliation opens the broker's
  // vault, so the order of the calls decides what readiness sees.
  zorva_test::SteppedHarness h(env);
  ASSERT_TRUE(h.started());
  EXPECT_EQ(h.settled("zorva_local_readiness", json::object()), report("unavailable", "unavailable"));
  // The set-up step made the installation identity in the bootstrap vault
  // only.
  EXPECT_EQ(vault_folders(), 1u);
  const std::string bound = h.settled("zorva_local_shell_session_bind", bind_request("a", "d", "p"));
  EXPECT_TRUE(bound.starts_with(R"({"ok":true,)")) << bound;
  // Custody is ready now, and the overall status moves from unavailable to setup_required because
  // the browser and agent host still need setting up. The extra argument shows that this command
  // accepts members it does not read.
  EXPECT_EQ(h.settled("zorva_local_readiness", {{"ignored", true}}), report("ready", "setup_required"));
  EXPECT_EQ(vault_folders(), 2u);
}

TEST(BrokerStateSetupHarness, NoSecretServiceEndsSetUpWithStatus101) {
  HarnessHome home;
  const auto run = run_harness(home.environment(), {commands_session_call("zorva_local_readiness", json::object(), 1)},
                               {}, std::chrono::seconds(60), zorva_test::Keyring::none);
  // The kind is checked before the code, so a death by signal is not mistaken for an exit with
  // status 101.
  EXPECT_EQ(run.status.kind, platform::process::ExitStatus::Kind::exited);
  EXPECT_EQ(run.status.exit_code, 101);
  EXPECT_TRUE(run.lines.empty()) << "no call is delivered";
  const std::string log = read_whole_file(home.log_file());
  // The line breaks on both sides make the message match only as a complete line of the log.
  EXPECT_NE(log.find("\nFailed to setup app: fail_closed:encrypted_local_store_unavailable\n"), std::string::npos)
      << log;
}

}  // namespace
