// A planning lane end to end through zorva-harness: a repository picked, its
// daemon ensured by the fake launcher (the Node daemon double on loopback),
// then create, record, the timeline, settle and the lane's end. Afterwards
// the application's log must not hold the daemon password.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "fixtures/fake_daemon_control.hpp"
#include "harness/harness_client.hpp"
#include "harness/stepped_harness.hpp"
#include "kavri_daemon/launcher_support.hpp"
#include "platform/process.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace beast_http = boost::beast::http;
using json = nlohmann::json;
using namespace std::chrono_literals;

using zorva_test::parsed;

// Drives a fresh harness process up to the point where a repository handle and a daemon exist, so
// a test body starts with handle_ and port_ filled. Tests use two channels: call sends commands to
// the harness, while control speaks HTTP to the daemon double and sets up what the harness will
// later read from it.
class LaneHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = home_.environment();
    fs::create_directories(home_.home() / ".tamsel" / "tools");
    zorva_test::FakeRuntime::write_manifest(home_.home() / ".tamsel" / "tools" / "bundled-runtime.json",
                                            zorva_test::FakeRuntime::node().string(),
                                            zorva_test::FakeRuntime::cli().string());
    // Has to be in env_ before h_ is built on the next line, because the harness receives the
    // environment at construction.
    env_["ZORVA_FAKE_RUNTIME_DIR"] = fake_.script_dir().string();
    h_.emplace(env_);
    ASSERT_TRUE(h_->started());
    ASSERT_TRUE(h_->send({{"repositorySetup", {{"accountRef", "acct"}, {"deviceRef", "dev"}}}}));
    // Waits for the acknowledgement, so the pick below is not sent before the harness has taken
    // the account and device.
    ASSERT_EQ(h_->line_starting("{\"seam\""), R"({"seam":"ok"})");
    // The root is canonicalised because later checks compare the working folder as an exact
    // string. "project" is appended afterwards, since canonical needs a path that exists and this
    // folder is created on the next line.
    checkout_ = fs::canonical(home_.root.path()) / "project";
    fs::create_directories(checkout_ / ".git");
    std::ofstream(checkout_ / ".git" / "config") << "[core]\n\tbare = false\n";
    ASSERT_TRUE(h_->send({{"dialog", {{"path", checkout_.string()}}}}));
    const json picked = parsed(h_->settled("zorva_local_repository_pick", json::object()));
    ASSERT_EQ(picked["ok"], true) << picked;
    handle_ = picked["value"]["repositoryHandleId"];
    const json ensured = call("zorva_kavri_daemon_ensure", {{"request", {{"repositoryHandleId", handle_}}}});
    ASSERT_EQ(ensured["ok"], true) << ensured;
    // The double publishes its port and password once the launcher has started it, so this can be
    // read after the ensure succeeded and not earlier.
    const auto daemon = fake_.daemon();
    ASSERT_TRUE(daemon);
    port_ = (*daemon)["port"].get<std::uint16_t>();
    password_ = (*daemon)["password"].get<std::string>();
  }
  void TearDown() override {
    // Ends the harness before the log is read, so lines written during its shutdown are searched
    // too.
    h_.reset();
    ASSERT_TRUE(fs::exists(home_.log_file()));
    std::ifstream in(home_.log_file(), std::ios::binary);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An empty password would be found at position 0 of any log and be reported as a leak. This
    // check separates that case, which arises when SetUp stops early, from a real find.
    ASSERT_FALSE(password_.empty());
    EXPECT_EQ(log.find(password_), std::string::npos) << "the log holds the daemon password";
  }

  json call(const std::string& cmd, const json& args, const std::string& window = "main") {
    return parsed(h_->settled(cmd, args, window));
  }
  // A failed exchange becomes a null json. Iterating null visits nothing, so the polling loop at
  // the end of the test simply tries again.
  json control(const std::string& path, const json& body = json::object(),
               beast_http::verb method = beast_http::verb::post) {
    return zorva_test::daemon_control(port_, method, "/control/lanes/" + path, body).value_or(json());
  }
  // One argument sets two fields that must agree: without a time the agent is idle with a null
  // archivedAt, with one it is closed.
  json agent(std::optional<std::string> archived_at) {
    return {{"agent",
             {{"cwd", checkout_.string()},
              {"provider", "claude"},
              {"archivedAt", archived_at ? json(*archived_at) : json()},
              {"status", archived_at ? "closed" : "idle"}}}};
  }

  // fake_ and home_ stand before h_ because members are destroyed in reverse order: the harness
  // must go before the runtime and home folder it uses.
  zorva_test::FakeRuntime fake_;
  zorva_test::HarnessHome home_;
  platform::process::Environment env_;
  std::optional<zorva_test::SteppedHarness> h_;
  fs::path checkout_;
  std::string handle_;
  std::uint16_t port_ = 0;
  std::string password_;
};

TEST_F(LaneHarness, PlanningLaneFromCreationToSettle) {
  const json created =
      call("zorva_kavri_create_resolve",
           {{"request", {{"repositoryHandleId", handle_}, {"purpose", "product_planning"}, {"harnessId", "claude"}}}});
  ASSERT_EQ(created["ok"], true) << created;
  EXPECT_EQ(created["value"]["cwd"], checkout_.string());
  const std::string resolution = created["value"]["resolutionId"];

  // Recording fetches the agent from the daemon, so the double must know s-1 before the record
  // call.
  control("agents", {{"s-1", agent(std::nullopt)}});
  const json request = {{"sessionId", "s-1"},
                        {"repositoryHandleId", handle_},
                        {"purpose", "product_planning"},
                        {"resolutionId", resolution}};
  EXPECT_EQ(call("zorva_kavri_lane_record", {{"request", request}}), (json{{"ok", true}, {"value", json::object()}}));

  // The timeline reaches the broker's watch: one subscribed connection.
  const json pushed = control("timeline", {{"agentId", "s-1"},
                                           {"epoch", "e1"},
                                           {"events",
                                            {{{"type", "turn_started"}, {"turnId", "t1"}},
                                             {{"type", "timeline"}, {"turnId", "t1"}, {"item", {{"text", "hi"}}}},
                                             {{"type", "turn_completed"}, {"turnId", "t1"}}}}});
  EXPECT_EQ(pushed["connections"], 1) << pushed;
  const json open = call("zorva_kavri_lanes_open", {{"request", {{"repositoryHandleId", handle_}}}});
  ASSERT_EQ(open["ok"], true) << open;
  ASSERT_EQ(open["value"]["lanes"].size(), 1u);
  EXPECT_EQ(open["value"]["lanes"][0]["sessionId"], "s-1");

  // The agent must be archived before the settle, otherwise cleanupComplete would be false. The
  // receipt is null because a planning lane has no receipt lane.
  control("agents", {{"s-1", agent("2026-01-01T00:00:00.000Z")}});
  EXPECT_EQ(call("zorva_kavri_lane_settle", {{"request", {{"sessionId", "s-1"}}}}),
            (json{{"ok", true}, {"value", {{"cleanupComplete", true}, {"receipt", nullptr}}}}));
  // Once the lane is gone the lookup still succeeds, with a null handle instead of an error.
  EXPECT_EQ(call("zorva_kavri_session_repository", {{"request", {{"sessionId", "s-1"}}}}),
            (json{{"ok", true}, {"value", {{"repositoryHandleId", nullptr}}}}));

  // The watch's socket closes once the lane is settled.
  bool closed = false;
  // At most 500 rounds with a 20 ms pause, so about 10 seconds plus the time of the requests.
  for (int i = 0; i < 500 && !closed; ++i) {
    const json all = control("connections", json::object(), beast_http::verb::get);
    for (const auto& c : all) {
      const auto& subscribed = c.value("subscribed", json::array());
      // Both conditions are needed: connections opened just to fetch the agent also close, but
      // they never subscribed to s-1 and must not count.
      if (std::find(subscribed.begin(), subscribed.end(), json("s-1")) != subscribed.end() && !c["closed"].is_null()) {
        closed = true;
      }
    }
    if (!closed) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(closed);
}

}  // namespace
