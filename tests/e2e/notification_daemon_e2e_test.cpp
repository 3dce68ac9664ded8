// The desktop notification bridge against a real notification daemon
// (dunst) on a virtual display and a private session bus, driven by dunstctl.

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/virtual_display.hpp"
#include "fixtures/notification_doubles.hpp"
#include "notifications/macos.hpp"
#include "notifications/macos/platform.hpp"
#include "platform/notification_bridge.hpp"

namespace {

using platform::notification_bridge::Bridge;

// The bridge takes a bare function pointer, which cannot carry the fixture, so the callback finds
// the current test's queue here. Null outside a running test, when activations are dropped.
notifications::macos::ActivationQueue* g_queue = nullptr;
void daemon_activated(const char* id) {
  if (g_queue != nullptr && id != nullptr) g_queue->activated(id);
}

// Polls `check` every 50 ms for at most `bound`.
template <class Check>
bool notification_daemon_e2e_eventually(Check check, std::chrono::seconds bound = std::chrono::seconds(10)) {
  // The bound limits when a new attempt may start, not how long one attempt takes: a check through
  // dunstctl may itself run up to 10 s.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last look, for a condition that came true during the final sleep; it also means a zero
  // bound still checks once.
  return check();
}

// Starts display, bus and daemon in that order, since each needs the one before. A fatal failure
// in SetUp skips the test body but still runs TearDown.
class RealNotificationDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    display_ = x_.start();
    ASSERT_FALSE(display_.empty()) << "Xvfb did not start";
    env_ = {{"PATH", "/usr/bin:/bin"},
            {"DISPLAY", display_},
            {"HOME", (home_.root() / "home").string()},
            {"XDG_CONFIG_HOME", (home_.root() / "config").string()},
            {"XDG_RUNTIME_DIR", (home_.root() / "runtime").string()}};
    bus_.emplace(env_);
    ASSERT_FALSE(bus_->address().empty()) << "dbus-daemon did not start";
    // Must come before the daemon's command copies env_; dunstctl reads the same map, so both end
    // up on the private bus.
    env_["DBUS_SESSION_BUS_ADDRESS"] = bus_->address();

    // An empty configuration: the daemon's defaults, nothing of the user's.
    const auto config = home_.root() / "config" / "dunstrc";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // dunst reads it.
    std::ofstream(config) << "[global]\n";
    platform::process::Command dunst;
    dunst.program = "/usr/bin/dunst";
    dunst.args = {"-config", config.string()};
    dunst.environment = env_;
    dunst.new_process_group = true;
    auto child = platform::process::spawn(dunst);
    ASSERT_TRUE(child) << "dunst did not start";
    dunst_.emplace(std::move(*child));
    // A successful spawn only means the process exists; a query that succeeds shows the daemon is
    // on the bus and answering.
    ASSERT_TRUE(notification_daemon_e2e_eventually([&] {
      return dunstctl({"count", "displayed"}).has_value();
    })) << "dunst never answered";

    g_queue = &queue_;
    queue_.set_sink([this](std::string id) {
      std::lock_guard lock(mutex_);
      sunk_.push_back(std::move(id));
    });
  }
  void TearDown() override {
    g_queue = nullptr;
    // Empty when SetUp failed before the daemon was spawned.
    if (dunst_) (void)dunst_->terminate(std::chrono::seconds(5));
  }

  // dunstctl's output without the line end, or none when it failed.
  std::optional<std::string> dunstctl(const std::vector<std::string>& args) {
    platform::process::Command command;
    command.program = "/usr/bin/dunstctl";
    command.args = args;
    command.environment = env_;
    command.stdout_sink = platform::process::OutputSink::capture(4096);
    command.stderr_sink = platform::process::OutputSink::capture(4096);
    auto run = platform::process::run(command, std::chrono::seconds(10));
    if (!run || !run->status.success()) return std::nullopt;
    std::string out = run->stdout_data;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }
  // A failed query gives "?", so it can never be mistaken for a count of "0".
  std::string displayed() { return dunstctl({"count", "displayed"}).value_or("?"); }
  std::vector<std::string> sunk() {
    std::lock_guard lock(mutex_);
    return sunk_;
  }

  // Members are destroyed in reverse order, so the child and bus handles go before the home folder
  // and the display they use.
  zorva_test::VirtualDisplay x_;
  zorva_test::TempHome home_;
  std::string display_;
  platform::process::Environment env_;
  std::optional<zorva_test::PrivateSessionBus> bus_;
  std::optional<platform::process::Child> dunst_;
  notifications::macos::ActivationQueue queue_;
  // Guards sunk_, which the sink fills while the test body polls it.
  std::mutex mutex_;
  std::vector<std::string> sunk_;
};

TEST_F(RealNotificationDaemon, PostOpenAndWithdraw) {
  platform::notification_bridge::Options options;
  // Passed explicitly because env_ is only handed to child processes, not set in this one.
  options.bus_address = bus_->address();
  Bridge bridge(options);
  bridge.initialize(&daemon_activated);
  ASSERT_TRUE(bridge.ready());
  EXPECT_EQ(notifications::macos::platform::permission(false, bridge), 0);

  const std::string first = "sha256:" + std::string(64, 'e');
  ASSERT_TRUE(notifications::macos::platform::submit({first, "Review ready", "**Plan** 3 is ready", true, 0}, bridge));
  // An accepted submit does not prove the popup is up yet, so the daemon's own count is polled.
  EXPECT_TRUE(notification_daemon_e2e_eventually([&] { return displayed() == "1"; })) << displayed();

  // Opening it reaches the sink and the queue with its identifier.
  ASSERT_TRUE(dunstctl({"action", "0"}));
  EXPECT_TRUE(notification_daemon_e2e_eventually([&] { return !sunk().empty(); }));
  EXPECT_EQ(sunk(), std::vector<std::string>{first});
  // The sink does not consume the activation: the queue still holds it for take().
  EXPECT_EQ(queue_.take(), std::vector<std::string>{first});

  // Invalidation withdraws whatever is still shown.
  const std::string second = "sha256:" + std::string(64, 'f');
  ASSERT_TRUE(notifications::macos::platform::submit({second, "Work completed", "done", false, 0}, bridge));
  // Any real count will do, because the first notification may or may not still be shown beside
  // the second.
  EXPECT_TRUE(notification_daemon_e2e_eventually([&] { return displayed() != "0" && displayed() != "?"; }));
  bridge.invalidate();
  EXPECT_TRUE(notification_daemon_e2e_eventually([&] { return displayed() == "0"; })) << displayed();
  EXPECT_FALSE(notifications::macos::platform::submit({second, "Again", "x", false, 0}, bridge))
      << "the old generation posts nothing";
}

}  // namespace
