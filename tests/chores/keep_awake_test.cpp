// The keep-awake command as the page sees it through zorva-harness, against
// a fake logind (tests/fixtures/fake_logind.cpp) on a private message bus
// named by DBUS_SYSTEM_BUS_ADDRESS.

#include "chores/keep_awake.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "harness/harness_client.hpp"
#include "harness/stepped_harness.hpp"
#include "platform/process.hpp"
#include "test_paths.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::process::Child;
using zorva_test::HarnessHome;
using zorva_test::SteppedHarness;
using zorva_test::TempDir;

// An upper limit for each wait on a child process or on the record, not an expected duration; the
// waits end as soon as the awaited text appears.
constexpr auto kKeepAwakeBound = std::chrono::seconds(20);
// What one Inhibit call adds to the record, less the newline. The tests compare the whole record
// with it, so a change to the wording of the request has to be made here too.
const std::string kInhibit = "Inhibit idle|Tamsel Zorva|Tamsel Zorva agents are running|block";

using zorva_test::read_whole_file;

// A private dbus-daemon with the fake logind on it.
class FakeLogind {
 public:
  // Starts the bus first and then the fake, which needs the bus's address as an argument. A
  // failure at any step returns early with ready_ still false, so a test has to assert ready()
  // before it uses address().
  explicit FakeLogind(const std::string& mode) {
    platform::process::Command bus;
    bus.program = "dbus-daemon";
    bus.args = {"--session", "--nofork", "--print-address", "--address=unix:path=" + (dir_.path() / "bus").string()};
    bus.environment = {{"PATH", "/usr/bin:/bin"}};
    bus.new_process_group = true;
    bus.stdout_sink = platform::process::OutputSink::capture(0);
    auto daemon = platform::process::spawn(bus);
    if (!daemon) return;
    bus_.emplace(std::move(*daemon));
    // The --print-address option makes dbus-daemon write its address as a line on standard output.
    // Reading it both yields the address to hand on and holds the fake back until the bus has one.
    auto address = bus_->read_line(Child::Stream::out, kKeepAwakeBound, 4096);
    if (!address) return;
    address_ = *address;

    platform::process::Command fake;
    fake.program = std::string(zorva_test::fixture_bin_dir()) + "/fake_logind";
    fake.args = {address_, record().string(), mode};
    fake.new_process_group = true;
    fake.stdout_sink = platform::process::OutputSink::capture(0);
    auto logind = platform::process::spawn(fake);
    if (!logind) return;
    logind_.emplace(std::move(*logind));
    // Only the exact line "ready" counts. Other output, or silence until the bound, leaves ready_
    // false, so no test goes on with a fake that has not reported in.
    auto ready = logind_->read_line(Child::Stream::out, kKeepAwakeBound, 64);
    ready_ = ready && *ready == "ready";
  }
  // The fake ends before the bus it is connected to. Either child may be missing after an early
  // return in the constructor, hence the checks, and the results are dropped because a destructor
  // has nobody to report them to.
  ~FakeLogind() {
    if (logind_) (void)logind_->terminate(std::chrono::seconds(5));
    if (bus_) (void)bus_->terminate(std::chrono::seconds(5));
  }

  bool ready() const { return ready_; }
  const std::string& address() const { return address_; }
  fs::path record() const { return dir_.path() / "record"; }
  std::string calls() const { return read_whole_file(record()); }
  // Waits (bounded) until the record holds `text`.
  bool await(const std::string& text) const {
    // The record is written by another process, so a change shows up there at some later moment.
    // The file is read afresh every 10 ms, and a time-out gives false, leaving the failure to the
    // caller's expectation.
    const auto deadline = std::chrono::steady_clock::now() + kKeepAwakeBound;
    while (std::chrono::steady_clock::now() < deadline) {
      // The search covers the whole record, so text written before the call matches at once. It
      // cannot tell a second "released" from the first.
      if (calls().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  // Declared first and so destroyed last: the bus socket and the record lie in this folder, and
  // both children have been terminated by the time it goes.
  TempDir dir_;
  std::optional<Child> bus_;
  std::optional<Child> logind_;
  std::string address_;
  bool ready_ = false;
};

json awake(const json& value) { return {{"request", value}}; }

// Replies are compared as text, so the order of the keys and the lack of spaces matter as well as
// the values.
const std::string kHeld = R"({"ok":true,"value":{"held":true}})";
const std::string kNotHeld = R"({"ok":true,"value":{"held":false}})";

// Walks one harness through nothing held, held, refused requests, released and held again. The
// record is compared whole after the main steps, so an extra or a missing call to logind shows up
// as well as a wrong reply.
TEST(KeepAwakeHarness, OneAssertionHeldAndReleasedByClosingIt) {
  FakeLogind logind("ok");
  ASSERT_TRUE(logind.ready());
  HarnessHome home;
  auto env = home.environment();
  env["DBUS_SYSTEM_BUS_ADDRESS"] = logind.address();
  SteppedHarness h(env);
  ASSERT_TRUE(h.started());

  // Nothing held, nothing asked of logind.
  EXPECT_EQ(h.settled("zorva_keep_awake_set", awake({{"awake", false}})), kNotHeld);
  EXPECT_EQ(h.settled("zorva_keep_awake_set", awake({{"awake", true}})), kHeld);
  // The one-element array [true] is accepted as the same request as {"awake": true}. As the
  // assertion is already held, it adds no second Inhibit line to the record.
  EXPECT_EQ(h.settled("zorva_keep_awake_set", awake(json::array({true}))), kHeld);
  EXPECT_EQ(logind.calls(), kInhibit + "\n");

  // Another window: refused, the assertion stays; bad arguments are refused
  // before the window is looked at.
  EXPECT_EQ(h.settled("zorva_keep_awake_set", awake({{"awake", false}}), "zorva-billing"),
            R"({"ok":false,"error":{"code":"not_allowed","message":"Only the app's main window can do that."}})");
  // The three are a string in place of the boolean, an unknown extra field and an array one
  // element too long. They come from the window that was just refused, yet their error is a plain
  // string and not the not_allowed object, which shows that the arguments are judged first.
  for (const json& bad : {json{{"awake", "false"}}, json{{"awake", false}, {"extra", 1}}, json::array({false, true})}) {
    const json settled = json::parse(h.settled("zorva_keep_awake_set", awake(bad), "zorva-billing"));
    EXPECT_FALSE(settled["ok"]) << bad;
    EXPECT_TRUE(settled["error"].is_string()) << settled;
  }
  EXPECT_EQ(logind.calls(), kInhibit + "\n");

  EXPECT_EQ(h.settled("zorva_keep_awake_set", awake({{"awake", false}})), kNotHeld);
  // The reply can arrive before logind notices the closed pipe. Without this wait the next Inhibit
  // could be recorded ahead of "released", and the exact comparison below would fail now and then.
  EXPECT_TRUE(logind.await("released\n"));  // logind sees its pipe end
  EXPECT_EQ(h.settled("zorva_keep_awake_set", awake({{"awake", true}})), kHeld);
  EXPECT_EQ(logind.calls(), kInhibit + "\nreleased\n" + kInhibit + "\n");
}

TEST(KeepAwakeHarness, RefusedStalledOrNoBusIsNotHeld) {
  struct Case {
    const char* mode;  // a fake logind's, or "no bus"
    // How many Inhibit lines the record must hold at the end: two for "refuse", because both
    // requests reach logind, one for "stall", which is asked only once, and none without a bus.
    int inhibit_calls;
  };
  for (const Case c : {Case{"refuse", 2}, Case{"stall", 1}, Case{"no bus", 0}}) {
    SCOPED_TRACE(c.mode);
    const std::string_view mode = c.mode;
    // Empty in the "no bus" case. It is declared before the harness and so outlives it, which
    // keeps the bus up until the harness has ended.
    std::optional<FakeLogind> logind;
    HarnessHome home;
    auto env = home.environment();
    if (mode == "no bus") {
      // Nothing creates a socket at this path in the fresh home, so connecting fails without any
      // bus process.
      env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + (home.root.path() / "no-bus").string();
    } else {
      logind.emplace(c.mode);
      ASSERT_TRUE(logind->ready());
      env["DBUS_SYSTEM_BUS_ADDRESS"] = logind->address();
    }
    SteppedHarness h(env);
    ASSERT_TRUE(h.started());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(h.settled("zorva_keep_awake_set", awake({{"awake", true}})), kNotHeld);
    // A stalled logind costs the full time-out per request, so this case makes only one. The lower
    // limit of 1900 ms leaves a little room below the 2 s and still proves that the reply was
    // waited for.
    if (mode == "stall") {
      // Given up after the 2 s time-out, not waited on for good.
      EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1900));
    } else {
      // A refusal is tried again by the next call.
      EXPECT_EQ(h.settled("zorva_keep_awake_set", awake({{"awake", true}})), kNotHeld);
    }
    if (logind) {
      std::string expected;
      for (int i = 0; i < c.inhibit_calls; ++i) expected += kInhibit + "\n";
      EXPECT_EQ(logind->calls(), expected);
    }
  }
}

}  // namespace
