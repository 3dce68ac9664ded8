// The browser session commands and the browser part of readiness as the
// page sees them through zorva-harness, with the fake browser
// (tests/fixtures/fake_browser.cpp) as the only candidate; and what the
// application does while a launch waits for its browser to come up.

#include "broker/commands/browser/browser_service.hpp"

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/hash.hpp"
#include "harness/harness_client.hpp"
#include "harness/held_git.hpp"
#include "harness/stepped_harness.hpp"
#include "platform/process.hpp"
#include "test_paths.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zorva_test::HarnessHome;
using zorva_test::SteppedHarness;

const std::string kBrowserServiceFakeBrowser = std::string(zorva_test::fixture_bin_dir()) + "/fake_browser";

using zorva_test::read_whole_file;

json bind() { return {{"request", {{"accountRef", "acct"}, {"deviceRef", "dev"}, {"planWorkspaceRef", "plan"}}}}; }

json browser_grant() {
  return {{"input",
           {{"action", "browser_control"},
            {"resourceScope", {{"kind", "browser_origin"}, {"value", "plan"}}},
            {"persistence", "session"},
            {"issuedAt", "2024-01-01T00:00:00.000Z"},
            {"expiresAt", "2099-01-01T00:00:00.000Z"}}}};
}

// The profile folders under the state folder of a harness run.
std::vector<fs::path> profile_folders(const HarnessHome& home) {
  std::vector<fs::path> found;
  const fs::path state = home.data_home() / "com.tamselzorva.app" / "state";
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(state, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory() && it->path().parent_path().filename() == "chromium-sessions") {
      found.push_back(it->path());
    }
  }
  return found;
}

struct BrowserRun {
  HarnessHome home;
  zorva_test::TempDir files;
  platform::process::Environment env;

  explicit BrowserRun(const std::string& candidates) {
    std::ofstream(files.path() / "behaviour") << "ok\n";
    env = home.environment();
    env["ZORVA_HARNESS_BROWSER_CANDIDATES"] = candidates;
    env["FAKE_BROWSER_BEHAVIOUR"] = (files.path() / "behaviour").string();
    env["FAKE_BROWSER_RECORD"] = (files.path() / "record").string();
  }
  fs::path record() const { return files.path() / "record"; }
};

TEST(BrowserCommandsHarness, LaunchAttestAndCloseAsThePageSeesThem) {
  BrowserRun run("/nonexistent/chrome\n" + kBrowserServiceFakeBrowser + "\n");
  SteppedHarness h(run.env);
  ASSERT_TRUE(h.started());

  const json readiness = json::parse(h.settled("zorva_local_readiness", json::object()));
  EXPECT_EQ(readiness["value"]["browser"], json({{"status", "ready"}}));

  // Nothing is started without a bound context or without a grant.
  EXPECT_EQ(h.settled("zorva_local_browser_launch_session", json::object()),
            R"({"ok":false,"error":{"reason":"broker_context_unestablished"}})");
  ASSERT_EQ(h.settled("zorva_local_shell_session_bind", bind()),
            R"({"ok":true,"value":{"revokedGrants":0,"browserSessionsClosed":0}})");
  EXPECT_EQ(h.settled("zorva_local_browser_launch_session", json::object()),
            R"({"ok":false,"error":{"reason":"no_live_grant_matches_dispatch_scope"}})");
  EXPECT_FALSE(fs::exists(run.record()));
  EXPECT_TRUE(profile_folders(run.home).empty());

  ASSERT_TRUE(json::parse(h.settled("zorva_local_broker_issue_grant", browser_grant()))["ok"]);
  const std::string launched = h.settled("zorva_local_browser_launch_session", json::object());
  static const std::regex shape(
      R"re(\{"ok":true,"value":\{"sessionId":"sess_[0-9a-f]{32}","identity":\{"executableSha256":"sha256:[0-9a-f]{64}",)re"
      R"re("cdpWebsocketPath":"/devtools/browser/0b5e4f2c-6d1a-4f55-9a43-0c1d2e3f4a5b","cdpPort":[1-9][0-9]*,)re"
      R"re("profileDirName":"p[0-9a-f]{24}"\}\}\})re");
  ASSERT_TRUE(std::regex_match(launched, shape)) << launched;
  const json value = json::parse(launched)["value"];
  EXPECT_EQ(value["identity"]["executableSha256"],
            "sha256:" + base::sha256_hex(read_whole_file(kBrowserServiceFakeBrowser)));
  const auto profiles = profile_folders(run.home);
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0].filename(), value["identity"]["profileDirName"].get<std::string>());
  EXPECT_NE(read_whole_file(run.record()).find("--user-data-dir=" + profiles[0].string() + "\n"), std::string::npos);

  const json close = {{"session_id", value["sessionId"]}};
  EXPECT_EQ(h.settled("zorva_local_browser_close_session", close),
            R"({"ok":true,"value":{"terminated":true,"profileRemoved":true}})");
  EXPECT_TRUE(profile_folders(run.home).empty());
  EXPECT_EQ(h.settled("zorva_local_browser_close_session", close),
            R"({"ok":false,"error":{"reason":"browser_session_unknown"}})");

  // A session whose profile folder was deleted behind the broker's back.
  const json again = json::parse(h.settled("zorva_local_browser_launch_session", json::object()));
  ASSERT_TRUE(again["ok"]) << again;
  for (const fs::path& profile : profile_folders(run.home)) fs::remove_all(profile);
  EXPECT_EQ(h.settled("zorva_local_browser_close_session", {{"session_id", again["value"]["sessionId"]}}),
            R"({"ok":true,"value":{"terminated":true,"profileRemoved":true}})");
}

TEST(BrowserCommandsHarness, NoBrowserInstalled) {
  BrowserRun run("/nonexistent/chrome");
  SteppedHarness h(run.env);
  ASSERT_TRUE(h.started());
  const json readiness = json::parse(h.settled("zorva_local_readiness", json::object()));
  EXPECT_EQ(readiness["value"]["browser"],
            json({{"status", "setup_required"}, {"reasonCode", "browser_discovery_failed"}}));
  ASSERT_TRUE(json::parse(h.settled("zorva_local_shell_session_bind", bind()))["ok"]);
  ASSERT_TRUE(json::parse(h.settled("zorva_local_broker_issue_grant", browser_grant()))["ok"]);
  EXPECT_EQ(h.settled("zorva_local_browser_launch_session", json::object()),
            R"({"ok":false,"error":{"reason":"browser_discovery_failed"}})");
  EXPECT_TRUE(profile_folders(run.home).empty());
  EXPECT_EQ(h.settled("zorva_local_browser_close_session", {{"session_id", 5}}),
            R"({"ok":false,"error":"invalid args `session_id` for command `zorva_local_browser_close_session`: )"
            R"(invalid type: integer `5`, expected a string"})");
}

// A launch whose browser does not come up until the test lets it: the fake
// browser waits for a release file before it announces its port.
struct HeldBrowserRun : BrowserRun {
  explicit HeldBrowserRun(const std::string& candidates) : BrowserRun(candidates) {
    std::ofstream(files.path() / "behaviour", std::ios::trunc) << "held\n";
    env["FAKE_BROWSER_RELEASE"] = release().string();
  }
  ~HeldBrowserRun() { let_go(); }
  HeldBrowserRun(const HeldBrowserRun&) = delete;
  HeldBrowserRun& operator=(const HeldBrowserRun&) = delete;

  fs::path release() const { return files.path() / "release"; }
  void let_go() const { std::ofstream(release()) << "go\n"; }

  // The process id of the browser started after `seen` others, once it
  // runs (-1: none came within a bound that catches only a launch that
  // never starts one).
  pid_t browser_started(std::size_t seen = 0) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      std::istringstream in(read_whole_file(record()));
      std::size_t count = 0;
      for (std::string line; std::getline(in, line);) {
        if (line.starts_with("pid ") && ++count > seen) return static_cast<pid_t>(std::stol(line.substr(4)));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
};

// The settlement of a call started earlier, without its id.
json browser_settlement(SteppedHarness& h, int id) {
  const std::string line = h.wait_for("{\"id\":" + std::to_string(id) + ",");
  json settled = json::parse(line, nullptr, false);
  if (settled.is_object()) settled.erase("id");
  return settled;
}

TEST(BrowserLaunchLiveness, OtherCommandsAnswerWhileABrowserComesUp) {
  HeldBrowserRun run(kBrowserServiceFakeBrowser);
  SteppedHarness h(run.env);
  ASSERT_TRUE(h.started());
  ASSERT_TRUE(json::parse(h.settled("zorva_local_shell_session_bind", bind()))["ok"]);
  ASSERT_TRUE(json::parse(h.settled("zorva_local_broker_issue_grant", browser_grant()))["ok"]);
  // The vaults open on first use: done before anything is timed.
  ASSERT_TRUE(json::parse(h.settled("zorva_local_readiness", json::object()))["ok"]);

  const int launch = h.start("zorva_local_browser_launch_session", json::object());
  ASSERT_GT(launch, 0);
  ASSERT_GT(run.browser_started(), 1) << "no browser was started";
  EXPECT_TRUE(zorva_test::unrelated_commands_settle(h, launch));
  EXPECT_EQ(h.settled("zorva_local_browser_close_session", {{"session_id", "sess_unknown"}}),
            R"({"ok":false,"error":{"reason":"browser_session_unknown"}})");

  // Once up, the browser becomes a session as it always did (the grant
  // revoked meanwhile had authorised the launch before).
  run.let_go();
  const json launched = browser_settlement(h, launch);
  ASSERT_EQ(launched["ok"], true) << launched;
  EXPECT_EQ(h.settled("zorva_local_browser_close_session", {{"session_id", launched["value"]["sessionId"]}}),
            R"({"ok":true,"value":{"terminated":true,"profileRemoved":true}})");
}

TEST(BrowserLaunchLiveness, ASweepOrABindDuringALaunchEndsItsBrowser) {
  HeldBrowserRun run(kBrowserServiceFakeBrowser);
  SteppedHarness h(run.env);
  ASSERT_TRUE(h.started());
  struct Ending {
    const char* cmd;
    json args;
  };
  // A bind to the very same context ends every browser too: the launch
  // cannot tell by the context alone that it was ended.
  const Ending endings[] = {
      {"zorva_local_shell_lifecycle", {{"event", "workspace_closed"}}},
      {"zorva_local_shell_session_bind", bind()},
      {"zorva_local_shell_lifecycle", {{"event", "crash_recovered"}}},
      // Last: it erases the device's stored state, and nothing of the
      // launch may come back in the erased folders.
      {"zorva_local_shell_lifecycle", {{"event", "device_revoked"}}},
  };
  std::size_t browsers = 0;
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.cmd);
    ASSERT_TRUE(json::parse(h.settled("zorva_local_shell_session_bind", bind()))["ok"]);
    ASSERT_TRUE(json::parse(h.settled("zorva_local_broker_issue_grant", browser_grant()))["ok"]);
    const int launch = h.start("zorva_local_browser_launch_session", json::object());
    ASSERT_GT(launch, 0);
    const pid_t browser = run.browser_started(browsers++);
    ASSERT_GT(browser, 1) << "no browser was started";

    const json ended = json::parse(h.settled(ending.cmd, ending.args));
    EXPECT_EQ(ended["ok"], true) << ended;
    // The launch registers nothing: it ends its browser and answers as a
    // launch after the sweep would.
    EXPECT_EQ(browser_settlement(h, launch),
              json::parse(R"({"ok":false,"error":{"reason":"broker_context_unestablished"}})"));
    EXPECT_FALSE(platform::process::is_alive(browser)) << "the browser outlived its launch";
    EXPECT_TRUE(profile_folders(run.home).empty());
    if (std::string_view(ending.cmd) == "zorva_local_shell_lifecycle" && ending.args["event"] == "device_revoked") {
      EXPECT_TRUE(fs::is_empty(run.home.data_home() / "com.tamselzorva.app" / "state"))
          << "a folder came back in the erased state folder";
    }
  }

  // Later launches are not ended by the sweeps before them.
  run.let_go();
  ASSERT_TRUE(json::parse(h.settled("zorva_local_shell_session_bind", bind()))["ok"]);
  ASSERT_TRUE(json::parse(h.settled("zorva_local_broker_issue_grant", browser_grant()))["ok"]);
  const json launched = json::parse(h.settled("zorva_local_browser_launch_session", json::object()));
  ASSERT_EQ(launched["ok"], true) << launched;
  const json swept = json::parse(h.settled("zorva_local_shell_lifecycle", {{"event", "workspace_closed"}}));
  EXPECT_EQ(swept["value"]["browserSessionsClosed"], 1) << swept;
  EXPECT_TRUE(profile_folders(run.home).empty());
}

TEST(BrowserLaunchLiveness, ABrowserFileReplacedDuringItsLaunchIsRefused) {
  zorva_test::TempDir installed;
  const fs::path chrome = installed.path() / "chrome";
  fs::copy_file(kBrowserServiceFakeBrowser, chrome);
  HeldBrowserRun run(chrome.string());
  SteppedHarness h(run.env);
  ASSERT_TRUE(h.started());
  ASSERT_TRUE(json::parse(h.settled("zorva_local_shell_session_bind", bind()))["ok"]);
  ASSERT_TRUE(json::parse(h.settled("zorva_local_broker_issue_grant", browser_grant()))["ok"]);

  const int launch = h.start("zorva_local_browser_launch_session", json::object());
  ASSERT_GT(launch, 0);
  const pid_t browser = run.browser_started();
  ASSERT_GT(browser, 1) << "no browser was started";
  // Same bytes, another file: not the one that was hashed and started.
  fs::copy_file(kBrowserServiceFakeBrowser, installed.path() / "chrome.new");
  fs::rename(installed.path() / "chrome.new", chrome);
  run.let_go();

  EXPECT_EQ(browser_settlement(h, launch),
            json::parse(R"({"ok":false,"error":{"reason":"browser_discovery_failed"}})"));
  EXPECT_FALSE(platform::process::is_alive(browser)) << "the refused browser was left running";
  EXPECT_TRUE(profile_folders(run.home).empty());

  // The file in place now is hashed and started afresh.
  const json launched = json::parse(h.settled("zorva_local_browser_launch_session", json::object()));
  ASSERT_EQ(launched["ok"], true) << launched;
  EXPECT_EQ(launched["value"]["identity"]["executableSha256"], "sha256:" + base::sha256_hex(read_whole_file(chrome)));
  EXPECT_EQ(h.settled("zorva_local_browser_close_session", {{"session_id", launched["value"]["sessionId"]}}),
            R"({"ok":true,"value":{"terminated":true,"profileRemoved":true}})");
}

}  // namespace
