// One attested session of the real Chromium (Debian's package, installed by
// scripts/setup) under a virtual X server, launched and closed through
// zorva-harness exactly as the page would.

#include <unistd.h>
#include <algorithm>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/virtual_display.hpp"
#include "harness/harness_client.hpp"
#include "harness/stepped_harness.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kChromium = "/usr/lib/chromium/chromium";

TEST(BrowserE2e, RealChromiumIsAttestedAndClosed) {
  ASSERT_TRUE(fs::exists(kChromium)) << "Debian's chromium is missing: run scripts/setup";
  zorva_test::VirtualDisplay x;
  const std::string display = x.start();
  ASSERT_FALSE(display.empty());

  zorva_test::HarnessHome home;
  zorva_test::TempDir bin;
  // Chromium refuses to run its sandbox as root; the wrapper says so only
  // then. It execs, so the process the broker started is the browser.
  const fs::path wrapper = bin.path() / "chromium";
  std::ofstream(wrapper) << "#!/bin/sh\nexec " << kChromium << (::geteuid() == 0 ? " --no-sandbox" : "")
                         << " --disable-gpu --disable-dev-shm-usage --disable-extensions"
                            " --disable-background-networking --disable-component-update --disable-sync"
                            " --disable-default-apps --password-store=basic \"$@\"\n";
  fs::permissions(wrapper, fs::perms::owner_all);

  auto env = home.environment();
  env["DISPLAY"] = display;
  env["ZORVA_HARNESS_BROWSER_CANDIDATES"] = wrapper.string();
  zorva_test::SteppedHarness h(env);
  ASSERT_TRUE(h.started());
  ASSERT_TRUE(json::parse(
      h.settled("zorva_local_shell_session_bind",
                {{"request", {{"accountRef", "acct"}, {"deviceRef", "dev"}, {"planWorkspaceRef", "plan"}}}}))["ok"]);
  ASSERT_TRUE(json::parse(
      h.settled("zorva_local_broker_issue_grant", {{"input",
                                                    {{"action", "browser_control"},
                                                     {"resourceScope", {{"kind", "browser_origin"}, {"value", "plan"}}},
                                                     {"persistence", "session"},
                                                     {"issuedAt", "2024-01-01T00:00:00.000Z"},
                                                     {"expiresAt", "2099-01-01T00:00:00.000Z"}}}}))["ok"]);

  // A starting browser has a few seconds to write its port file and 2 more
  // to answer the probe; on a machine busy with other builds and tests a
  // first, cold start can take longer (each failed attempt has ended its
  // browser and removed its profile, and the next start is warm).
  const json slow_start[] = {{{"reason", "browser_cdp_probe_failed"}}, {{"reason", "browser_profile_unready"}}};
  json launched;
  for (int attempt = 0; attempt < 3; ++attempt) {
    launched = json::parse(h.settled("zorva_local_browser_launch_session", json::object()));
    if (launched["ok"] == true ||
        std::find(std::begin(slow_start), std::end(slow_start), launched["error"]) == std::end(slow_start)) {
      break;
    }
  }
  ASSERT_TRUE(launched["ok"]) << launched;
  const json identity = launched["value"]["identity"];
  EXPECT_TRUE(identity["cdpWebsocketPath"].get<std::string>().starts_with("/devtools/browser/"));
  EXPECT_GT(identity["cdpPort"].get<int>(), 0);

  EXPECT_EQ(h.settled("zorva_local_browser_close_session", {{"session_id", launched["value"]["sessionId"]}}),
            R"({"ok":true,"value":{"terminated":true,"profileRemoved":true}})");
}

}  // namespace
