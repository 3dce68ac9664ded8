// The WebKitGTK shell in a real window (tests/fixtures/webkit_shell_probe.cpp
// under a virtual X server): channel messages, event subscriptions, an event
// kept for the first page that subscribes, the end of a page's channels, no
// bridge for pages of other origins, and work that waits for the first page.

#include "platform/webkit_shell.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/virtual_display.hpp"
#include "test_paths.hpp"

namespace {

using nlohmann::json;

TEST(WebKitShellTest, ChannelsEventsAndTheBridgeInARealWindow) {
  zorva_test::VirtualDisplay x;
  const std::string display = x.start();
  ASSERT_FALSE(display.empty()) << "Xvfb did not start (run scripts/setup)";
  zorva_test::TempHome home;
  platform::process::Command probe;
  probe.program = std::string(zorva_test::fixture_bin_dir()) + "/webkit_shell_probe";
  probe.environment = home.environment(display);
  probe.environment["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (home.root() / "no-bus").string();
  probe.stdout_sink = platform::process::OutputSink::capture(1 << 20);
  probe.stderr_sink = platform::process::OutputSink::capture(1 << 20);
  auto out = platform::process::run(probe, std::chrono::seconds(90));
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->status.success()) << out->stdout_data << out->stderr_data;
  const json seen = json::parse(out->stdout_data, nullptr, false);
  ASSERT_TRUE(seen.is_object()) << out->stdout_data;

  // 200 messages sent from another thread arrive complete and in order.
  json expected_channel = json::array();
  for (int n = 0; n < 200; ++n) expected_channel.push_back(n);
  EXPECT_EQ(seen["channel"], expected_channel);
  // Only the event listened to reaches the page, emitted to every window or
  // to this one, and nothing after the listener is gone.
  EXPECT_EQ(seen["seen"], json::parse(R"([{"k":1},{"k":2}])"));
  // A pairing link routed before any page listened is kept, the latest one
  // only, for the first page that subscribes, and reaches it once.
  EXPECT_EQ(seen["kept"], json::parse(R"(["tamsel-zorva://pair#latest"])"));
  EXPECT_EQ(seen["kept_again"], json::array());
  // A channel of a page that has been reloaded delivers nothing.
  EXPECT_EQ(seen["stale"], false);
  // A message holding a NUL byte is refused whole, not read up to the NUL.
  EXPECT_EQ(seen["nul"], "A command call must be a JSON object with a command name.");
  // A window that shows another origin has no bridge at all.
  EXPECT_EQ(seen["plain"], "undefined");
  // Work queued for after the first page runs once a page has loaded, also
  // when it is queued after that.
  ASSERT_EQ(seen["after_first_page"].size(), 2u) << seen["after_first_page"];
  EXPECT_GE(seen["after_first_page"][0], 1);
  EXPECT_GE(seen["after_first_page"][1], 1);
}

}  // namespace
