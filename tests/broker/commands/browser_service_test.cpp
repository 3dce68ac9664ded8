// The browser session commands and the browser part of readiness as the
// page sees them through zorva-harness, with the fake browser
// (tests/fixtures/fake_browser.cpp) as the only candidate.

#include "broker/commands/browser_service.hpp"

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/hash.hpp"
#include "harness/harness_client.hpp"
#include "harness/stepped_harness.hpp"
#include "test_paths.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zorva_test::HarnessHome;
using zorva_test::SteppedHarness;

const std::string kBrowserServiceFakeBrowser = std::string(zorva_test::fixture_bin_dir()) + "/fake_browser";

using zorva_test::read_whole_file;

// The planWorkspaceRef "plan" is the same value that browser_grant() puts in its resource scope,
// so change both together.
json bind() {
  return {{"request", {{"accountRef", "acct"}, {"deviceRef", "dev"}, {"planWorkspaceRef", "plan"}}}};
}

// The window runs from 2024 to 2099 so that the grant is already issued and not yet expired
// whenever the test runs.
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
  // With the error_code overloads a missing state folder yields an empty result instead of an
  // exception, which lets the tests ask for profiles before anything has been launched.
  for (auto it = fs::recursive_directory_iterator(state, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Matching on the parent's name picks only the direct children of a chromium-sessions folder,
    // at whatever depth it lies; folders inside a profile are walked but not counted.
    if (it->is_directory() && it->path().parent_path().filename() == "chromium-sessions") {
      found.push_back(it->path());
    }
  }
  return found;
}

// Holds the folders and environment of one run. Declare it before the SteppedHarness, so that the
// harness is destroyed first and the temporary folders outlive it.
struct BrowserRun {
  HarnessHome home;
  zorva_test::TempDir files;
  platform::process::Environment env;

  explicit BrowserRun(const std::string& candidates) {
    // The temporary stream closes at the end of this statement, so the behaviour is on disk before
    // a harness can be started with this environment.
    std::ofstream(files.path() / "behaviour") << "ok\n";
    env = home.environment();
    env["ZORVA_HARNESS_BROWSER_CANDIDATES"] = candidates;
    env["FAKE_BROWSER_BEHAVIOUR"] = (files.path() / "behaviour").string();
    env["FAKE_BROWSER_RECORD"] = (files.path() / "record").string();
  }
  // The launch test reads this path in two ways: its absence shows that no browser was started,
  // and its text shows the arguments the browser received.
  fs::path record() const { return files.path() / "record"; }
};

TEST(BrowserCommandsHarness, LaunchAttestAndCloseAsThePageSeesThem) {
  // Candidates are separated by newlines. The first path does not exist, so a ready status and a
  // launch both depend on discovery going on to the second.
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
  // Both refusals must come before any side effect: no browser process has written its record and
  // no profile folder has been made.
  EXPECT_FALSE(fs::exists(run.record()));
  EXPECT_TRUE(profile_folders(run.home).empty());

  ASSERT_TRUE(json::parse(h.settled("zorva_local_broker_issue_grant", browser_grant()))["ok"]);
  const std::string launched = h.settled("zorva_local_browser_launch_session", json::object());
  // The pattern is matched against the raw reply, so it also fixes the member order; random
  // identifiers are checked only by prefix and hex length, and the port must not start with zero.
  static const std::regex shape(
      R"re(\{"ok":true,"value":\{"sessionId":"sess_[0-9a-f]{32}","identity":\{"executableSha256":"sha256:[0-9a-f]{64}",)re"
      R"re("cdpWebsocketPath":"/devtools/browser/0b5e4f2c-6d1a-4f55-9a43-0c1d2e3f4a5b","cdpPort":[1-9][0-9]*,)re"
      R"re("profileDirName":"p[0-9a-f]{24}"\}\}\})re");
  ASSERT_TRUE(std::regex_match(launched, shape)) << launched;
  const json value = json::parse(launched)["value"];
  // The digest is recomputed from the fixture's bytes, which ties the reported identity to the
  // executable that was really chosen.
  EXPECT_EQ(value["identity"]["executableSha256"], "sha256:" + base::sha256_hex(read_whole_file(kBrowserServiceFakeBrowser)));
  const auto profiles = profile_folders(run.home);
  // This must be fatal, because the lines below index profiles[0].
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0].filename(), value["identity"]["profileDirName"].get<std::string>());
  // The trailing newline makes the match end exactly at the profile path, so a longer path with
  // the same beginning would not pass.
  EXPECT_NE(read_whole_file(run.record()).find("--user-data-dir=" + profiles[0].string() + "\n"), std::string::npos);

  const json close = {{"session_id", value["sessionId"]}};
  EXPECT_EQ(h.settled("zorva_local_browser_close_session", close),
            R"({"ok":true,"value":{"terminated":true,"profileRemoved":true}})");
  EXPECT_TRUE(profile_folders(run.home).empty());
  // Closing forgets the session, so repeating the same request is an error and not a second
  // success.
  EXPECT_EQ(h.settled("zorva_local_browser_close_session", close),
            R"({"ok":false,"error":{"reason":"browser_session_unknown"}})");

  // A session whose profile folder was deleted behind the broker's back.
  const json again = json::parse(h.settled("zorva_local_browser_launch_session", json::object()));
  // No new grant is issued here: the one from before the first launch still covers a second.
  ASSERT_TRUE(again["ok"]) << again;
  for (const fs::path& profile : profile_folders(run.home)) fs::remove_all(profile);
  // profileRemoved reports that the folder is gone, even if the close found nothing left to
  // delete.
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
  // With context and grant both in place, the refusal below can only come from discovery.
  ASSERT_TRUE(json::parse(h.settled("zorva_local_shell_session_bind", bind()))["ok"]);
  ASSERT_TRUE(json::parse(h.settled("zorva_local_broker_issue_grant", browser_grant()))["ok"]);
  EXPECT_EQ(h.settled("zorva_local_browser_launch_session", json::object()),
            R"({"ok":false,"error":{"reason":"browser_discovery_failed"}})");
  EXPECT_TRUE(profile_folders(run.home).empty());
  // A wrongly typed argument gives a plain string as the error, not an object with a reason.
  EXPECT_EQ(h.settled("zorva_local_browser_close_session", {{"session_id", 5}}),
            R"({"ok":false,"error":"invalid args `session_id` for command `zorva_local_browser_close_session`: )"
            R"(invalid type: integer `5`, expected a string"})");
}

}  // namespace
