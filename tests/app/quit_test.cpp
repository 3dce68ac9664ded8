// The application quits cleanly while everything that lives on its runtime
// is busy: a watched lane (its socket and strand), a daemon connection
// through the proxy, an attested browser session, an agent daemon started.
// On the sanitizer build a touch of freed memory at the quit ends the run
// with a report on standard error, which the set-up step has sent to the log.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "fixtures/fake_daemon_control.hpp"
#include "harness/harness_client.hpp"
#include "harness/stepped_harness.hpp"
#include "kavri_daemon/launcher_support.hpp"
#include "test_paths.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace beast_http = boost::beast::http;
using json = nlohmann::json;
using zorva_test::parsed;

class QuitWhileBusy : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = home_.environment();
    fs::create_directories(home_.home() / ".tamsel" / "tools");
    zorva_test::FakeRuntime::write_manifest(home_.home() / ".tamsel" / "tools" / "bundled-runtime.json",
                                            zorva_test::FakeRuntime::node().string(),
                                            zorva_test::FakeRuntime::cli().string());
    env_["ZORVA_FAKE_RUNTIME_DIR"] = fake_.script_dir().string();
    std::ofstream(browser_files_.path() / "behaviour") << "ok\n";
    env_["ZORVA_HARNESS_BROWSER_CANDIDATES"] = std::string(zorva_test::fixture_bin_dir()) + "/fake_browser\n";
    env_["FAKE_BROWSER_BEHAVIOUR"] = (browser_files_.path() / "behaviour").string();
    env_["FAKE_BROWSER_RECORD"] = (browser_files_.path() / "record").string();
  }

  json call(const std::string& cmd, const json& args) { return parsed(h_->settled(cmd, args)); }
  json control(const std::string& path, const json& body) {
    return zorva_test::daemon_control(port_, beast_http::verb::post, "/control/lanes/" + path, body).value_or(json());
  }

  zorva_test::FakeRuntime fake_;
  zorva_test::HarnessHome home_;
  zorva_test::TempDir browser_files_;
  platform::process::Environment env_;
  std::optional<zorva_test::SteppedHarness> h_;
  std::uint16_t port_ = 0;
};

TEST_F(QuitWhileBusy, EndsWithoutTouchingWhatItFreed) {
  h_.emplace(env_);
  ASSERT_TRUE(h_->started());
  const json bound = call("zorva_local_shell_session_bind",
                          {{"request", {{"accountRef", "acct"}, {"deviceRef", "dev"}, {"planWorkspaceRef", "plan"}}}});
  ASSERT_EQ(bound["ok"], true) << bound;
  ASSERT_TRUE(h_->send({{"repositorySetup", {{"accountRef", "acct"}, {"deviceRef", "dev"}}}}));
  ASSERT_EQ(h_->line_starting("{\"seam\""), R"({"seam":"ok"})");

  // A project with its daemon running.
  const fs::path checkout = fs::canonical(home_.root.path()) / "project";
  fs::create_directories(checkout / ".git");
  std::ofstream(checkout / ".git" / "config") << "[core]\n\tbare = false\n";
  ASSERT_TRUE(h_->send({{"dialog", {{"path", checkout.string()}}}}));
  const json picked = call("zorva_local_repository_pick", json::object());
  ASSERT_EQ(picked["ok"], true) << picked;
  const std::string handle = picked["value"]["repositoryHandleId"];
  const json ensured = call("zorva_kavri_daemon_ensure", {{"request", {{"repositoryHandleId", handle}}}});
  ASSERT_EQ(ensured["ok"], true) << ensured;
  const auto daemon = fake_.daemon();
  ASSERT_TRUE(daemon);
  port_ = (*daemon)["port"].get<std::uint16_t>();

  // The page's connection through the proxy, open.
  const json connected =
      call("zorva_kavri_connect", {{"request", {{"projectKey", ensured["value"]["projectKey"]}}}, {"channel", 1}});
  ASSERT_EQ(connected["ok"], true) << connected;

  // A recorded lane, watched: its timeline reaches the watch's connection.
  const json created =
      call("zorva_kavri_create_resolve",
           {{"request", {{"repositoryHandleId", handle}, {"purpose", "product_planning"}, {"harnessId", "claude"}}}});
  ASSERT_EQ(created["ok"], true) << created;
  control("agents", {{"s-1", {{"agent", {{"cwd", checkout.string()}, {"provider", "claude"}, {"status", "idle"}}}}}});
  const json recorded = call("zorva_kavri_lane_record", {{"request",
                                                          {{"sessionId", "s-1"},
                                                           {"repositoryHandleId", handle},
                                                           {"purpose", "product_planning"},
                                                           {"resolutionId", created["value"]["resolutionId"]}}}});
  ASSERT_EQ(recorded["ok"], true) << recorded;
  const json pushed = control(
      "timeline", {{"agentId", "s-1"}, {"epoch", "e1"}, {"events", {{{"type", "turn_started"}, {"turnId", "t1"}}}}});
  ASSERT_EQ(pushed["connections"], 1) << pushed;

  // An attested browser session, up.
  const json granted =
      call("zorva_local_broker_issue_grant", {{"input",
                                               {{"action", "browser_control"},
                                                {"resourceScope", {{"kind", "browser_origin"}, {"value", "plan"}}},
                                                {"persistence", "session"},
                                                {"issuedAt", "2024-01-01T00:00:00.000Z"},
                                                {"expiresAt", "2099-01-01T00:00:00.000Z"}}}});
  ASSERT_EQ(granted["ok"], true) << granted;
  const json launched = call("zorva_local_browser_launch_session", json::object());
  ASSERT_EQ(launched["ok"], true) << launched;

  // The end of input quits the application with all of it still in place.
  const auto ended = h_->ended();
  ASSERT_TRUE(ended);
  const std::string log = zorva_test::read_whole_file(home_.log_file());
  EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
  EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
  EXPECT_TRUE(ended->success()) << "exit " << ended->exit_code << ", signal " << ended->signal_number;
}

}  // namespace
