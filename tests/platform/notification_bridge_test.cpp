// The desktop notification bridge against fake_notification_service on a
// private session bus, and the body preview.

#include "platform/notification_bridge.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/notification_doubles.hpp"
#include "notifications/macos.hpp"
#include "notifications/macos/platform.hpp"
#include "platform/fd.hpp"

namespace {

using nlohmann::json;
using platform::notification_bridge::Bridge;
using platform::notification_bridge::Options;
using platform::notification_bridge::zorva_plain_preview;

// The accepted form is "sha256:" and 64 lower-case hex digits; the same length with upper-case 'A'
// is refused further down.
const std::string kId = "sha256:" + std::string(64, 'a');
const std::string kOtherId = "sha256:" + std::string(64, 'b');

// The activation callback is a plain function: it reaches the queue the
// current test owns.
notifications::macos::ActivationQueue* g_notification_bridge_queue = nullptr;
// Drops activations that arrive while no fixture has set the queue, as in the readiness tests,
// which pass this callback without owning one.
void test_activated(const char* id) {
  if (g_notification_bridge_queue != nullptr && id != nullptr) g_notification_bridge_queue->activated(id);
}

// A new bridge is at generation 0, so passing 0 means "current" until the first invalidation.
notifications::PreparedNotification prepared(const std::string& id, std::string body, bool sound,
                                             std::uint64_t generation) {
  return {id, "Build finished", std::move(body), sound, generation};
}

// A submission waited for on another thread, as the blocking pool would.
std::future<bool> submit_async(Bridge& bridge, notifications::PreparedNotification n) {
  // The bridge is captured by reference and must outlive the task. The future returned by
  // std::async waits in its destructor, so declaring it after the bridge in the test is enough.
  return std::async(std::launch::async,
                    [&bridge, n = std::move(n)] { return notifications::macos::platform::submit(n, bridge); });
}

// Gives each test a private bus, a fake notification server on it and an activation queue. A
// notification goes from submit through the bridge to the fake, whose recorded calls the test
// reads as JSON. Activations come back the other way: from the fake's signal to the bridge,
// test_activated, the global queue pointer, queue_ and its sink, which stores them in sunk_.
class NotificationBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a missing daemon shows up as
    // this message and not as odd results later.
    ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start";
    ASSERT_TRUE(fake_.ready()) << "fake_notification_service did not start";
    g_notification_bridge_queue = &queue_;
    queue_.set_sink([this](std::string id) {
      // The test thread polls sunk_ while activations may still be arriving, hence the lock here
      // and in sunk().
      std::lock_guard lock(mutex_);
      sunk_.push_back(std::move(id));
    });
  }
  // Bridges are local to the test bodies and are already destroyed here, so none can still call
  // back when the pointer is cleared.
  void TearDown() override { g_notification_bridge_queue = nullptr; }

  std::unique_ptr<Bridge> ready_bridge(std::chrono::milliseconds call_timeout = std::chrono::seconds(5)) {
    Options options;
    options.bus_address = bus_.address();
    options.call_timeout = call_timeout;
    auto bridge = std::make_unique<Bridge>(options);
    // The callback is handed over before the server is asked, so no activation can come before it.
    bridge->initialize(&test_activated);
    bridge->ask_server();
    // Waiting for this call means the question has reached the fake before the test goes on. It is
    // an EXPECT because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(fake_.next_call_of("GetServerInformation").is_object());
    return bridge;
  }
  std::vector<std::string> sunk() {
    std::lock_guard lock(mutex_);
    return sunk_;
  }

  zorva_test::PrivateSessionBus bus_;
  // Connects to the address of bus_, which must therefore be declared first.
  zorva_test::FakeNotificationService fake_{bus_.address()};
  notifications::macos::ActivationQueue queue_;
  std::mutex mutex_;
  std::vector<std::string> sunk_;
};

TEST_F(NotificationBridge, PostsWhatItWasGivenAndReplacesTheSameIdentifier) {
  auto bridge = ready_bridge();
  ASSERT_TRUE(bridge->ready());
  // 0 is the answer with a working server; the tests below get 2 where the server is missing or
  // fails.
  EXPECT_EQ(notifications::macos::platform::permission(false, *bridge), 0);

  ASSERT_TRUE(notifications::macos::platform::submit(prepared(kId, "**Done** <in> 3 & 4", true, 0), *bridge));
  json notify = fake_.next_call_of("Notify");
  EXPECT_EQ(notify["appName"], "Tamsel Zorva");
  EXPECT_EQ(notify["summary"], "Build finished");
  // "**Done** <in> 3 & 4" loses its bold markers and the tag, while the bare ampersand stays.
  EXPECT_EQ(notify["body"], "Done 3 & 4") << "the preview, not escaped: the server reads no markup";
  EXPECT_EQ(notify["actions"], json::array({"default", "Open"}));
  EXPECT_EQ(notify["hints"], (json{{"desktop-entry", "com.tamselzorva.app"}, {"sound-name", "message-new-instant"}}));
  // In the notification protocol 0 means that nothing is replaced and a new notification opens.
  EXPECT_EQ(notify["replacesId"], 0);
  const auto first = notify["id"].get<std::uint32_t>();

  // Same identifier again, without sound, on a server that reads markup.
  ASSERT_TRUE(fake_.command("caps actions body body-markup"));
  // The preview is made first and escaped afterwards: "< 2" is not taken for a tag, and the markup
  // characters that remain become entities. The new capabilities count for a bridge that has
  // already posted.
  ASSERT_TRUE(notifications::macos::platform::submit(prepared(kId, "3 > 2 && 1 < 2", false, 0), *bridge));
  notify = fake_.next_call_of("Notify");
  EXPECT_EQ(notify["body"], "3 &gt; 2 &amp;&amp; 1 &lt; 2");
  EXPECT_EQ(notify["hints"], (json{{"desktop-entry", "com.tamselzorva.app"}, {"suppress-sound", true}}));
  // The bridge remembers the server's number for each identifier and passes it on, so the second
  // post takes the place of the first.
  EXPECT_EQ(notify["replacesId"], first);

  // What the adapter refuses never reaches the server.
  for (const auto& refused : {prepared("sha256:" + std::string(64, 'A'), "x", false, 0),
                              notifications::PreparedNotification{kId, std::string(97, 't'), "x", false, 0},
                              notifications::PreparedNotification{kId, "t", std::string(262145, 'b'), false, 0},
                              prepared(kId, std::string("nul\0inside", 10), false, 0)}) {
    // The four are refused for an upper-case digest, a title of 97 characters, a body of 262145
    // bytes (256 KiB plus one) and a NUL inside the body.
    EXPECT_FALSE(notifications::macos::platform::submit(refused, *bridge));
  }
  // Removing it closes it; removing what was never posted asks nothing.
  notifications::macos::platform::remove({kOtherId, kId}, *bridge);
  // next_call takes the very next call of whatever kind, so anything recorded for the refused
  // posts or for the unknown kOtherId would fail this comparison.
  EXPECT_EQ(fake_.next_call(), (json{{"method", "CloseNotification"}, {"id", first}}));
  bridge->remove(kId.c_str());
  bridge->flush();
  ASSERT_TRUE(notifications::macos::platform::submit(prepared(kOtherId, "next", false, 0), *bridge));
  EXPECT_EQ(fake_.next_call_of("Notify")["replacesId"], 0) << "no CloseNotification came in between";
}

TEST_F(NotificationBridge, InvalidationWinsOverEverySubmissionInFlight) {
  // The short call time-out keeps the stalled case below from taking the default five seconds.
  auto bridge = ready_bridge(std::chrono::milliseconds(500));

  // A stale generation: 2 without asking the server anything.
  bridge->invalidate();
  // The submission carries generation 0 while the bridge has moved on to 1.
  EXPECT_FALSE(notifications::macos::platform::submit(prepared(kId, "x", false, 0), *bridge));

  // Held Notify, then an invalidation: 2, and the notification is closed.
  const std::uint64_t generation = bridge->generation();
  ASSERT_TRUE(fake_.command("hold Notify"));
  bridge->flush();
  // submit waits for the held reply, so it needs its own thread while this one invalidates and
  // releases.
  auto held = submit_async(*bridge, prepared(kId, "x", false, generation));
  // Waiting for Notify proves that the call is under way. An invalidation before that point would
  // only repeat the stale case above.
  const json notify = fake_.next_call_of("Notify");
  ASSERT_TRUE(notify.is_object());
  bridge->invalidate();
  fake_.send("release");
  // The server accepted the notification, but the generation changed before its reply, so the
  // submission still counts as failed.
  EXPECT_FALSE(held.get());
  EXPECT_EQ(fake_.next_call_of("CloseNotification")["id"], notify["id"]);

  // A server that stalls: 2 once the call's time-out has passed.
  ASSERT_TRUE(fake_.command("hold GetCapabilities"));
  bridge->flush();
  auto stalled = submit_async(*bridge, prepared(kId, "x", false, bridge->generation()));
  // Ten seconds is far above the 500 ms time-out, so only a submission that really hangs fails
  // here.
  ASSERT_EQ(stalled.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(stalled.get());
  ASSERT_TRUE(fake_.command("fail GetCapabilities"));
  EXPECT_EQ(notifications::macos::platform::permission(true, *bridge), 2);
  fake_.send("release");

  // A posted notification is withdrawn by the next invalidation.
  ASSERT_TRUE(notifications::macos::platform::submit(prepared(kOtherId, "y", false, bridge->generation()), *bridge));
  // The number is kept because the invalidation must close exactly this notification.
  const auto posted = fake_.next_call_of("Notify")["id"];
  bridge->invalidate();
  EXPECT_EQ(fake_.next_call_of("CloseNotification")["id"], posted);
}

TEST_F(NotificationBridge, OnlyOpeningANotificationActivatesIt) {
  auto bridge = ready_bridge();
  ASSERT_TRUE(notifications::macos::platform::submit(prepared(kId, "x", false, 0), *bridge));
  const auto first = fake_.next_call_of("Notify")["id"].get<std::uint32_t>();
  ASSERT_TRUE(notifications::macos::platform::submit(prepared(kOtherId, "y", false, 0), *bridge));
  const auto second = fake_.next_call_of("Notify")["id"].get<std::uint32_t>();

  // Of these four signals only the third may activate anything: the first names another action,
  // the second is a dismissal and the last uses a number the bridge never received.
  fake_.send("invoke " + std::to_string(first) + " other-action");
  fake_.send("dismiss " + std::to_string(second));
  fake_.send("invoke " + std::to_string(first) + " default");
  fake_.send("invoke 999 default");
  // Signals arrive asynchronously, so the test polls every 10 ms and gives up after ten seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (sunk().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  bridge->flush();
  // The exact comparison also rules out a second entry from the other action, the dismissal or
  // number 999.
  EXPECT_EQ(sunk(), std::vector<std::string>{kId});
  // Delivery to the sink does not empty the queue: take() still returns the identifier.
  EXPECT_EQ(queue_.take(), std::vector<std::string>{kId});

  // The dismissed one is forgotten: a new post of it opens a new one.
  ASSERT_TRUE(notifications::macos::platform::submit(prepared(kOtherId, "z", false, 0), *bridge));
  EXPECT_EQ(fake_.next_call_of("Notify")["replacesId"], 0);
}

TEST(NotificationBridgeReadiness, NotReadyWithoutAServer) {
  // A running bus on which no notification service is registered.
  zorva_test::PrivateSessionBus empty_bus;
  ASSERT_FALSE(empty_bus.address().empty());
  // Nothing exists at this path, so connecting fails at once.
  const std::string missing = "unix:path=/nonexistent/zorva-no-bus";
  // A socket that is listened on but never answers: connecting would wait
  // for ever without the bound.
  zorva_test::TempDir dir;
  const std::string silent_path = (dir.path() / "silent").string();
  platform::Fd silent(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", silent_path.c_str());
  ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // The kernel completes connections to a listening Unix socket even though nobody accepts them,
  // so the client gets through and then waits for a reply that never comes.
  ASSERT_EQ(::listen(silent.get(), 4), 0);
  for (const std::string& address :
       {missing, empty_bus.address(), "unix:path=" + silent_path, std::string("autolaunch:")}) {
    Options options;
    options.bus_address = address;
    // Bounds that wait, so the silent socket costs a fraction of a second.
    options.probe_timeout = std::chrono::milliseconds(300);
    Bridge bridge(options);
    bridge.initialize(&test_activated);
    EXPECT_FALSE(bridge.ready()) << address;
    EXPECT_EQ(notifications::macos::platform::permission(true, bridge), 2) << address;
    EXPECT_FALSE(notifications::macos::platform::submit(prepared(kId, "x", false, 0), bridge)) << address;
    bridge.invalidate();
    // Each address gets a new bridge, so one invalidation takes the count from 0 to 1 even without
    // a server.
    EXPECT_EQ(bridge.generation(), 1u) << "invalidation still counts";
  }
}

TEST(NotificationBridgeReadiness, TheServerIsAskedWhenToldOrWhenACallNeedsIt) {
  // Initialization alone never reaches for the bus: a bus socket that is
  // listened on has no connection waiting once the bridge has ended (its
  // end waits for a question in flight).
  zorva_test::TempDir dir;
  const std::string socket_path = (dir.path() / "bus").string();
  // SOCK_NONBLOCK makes accept4 below return -1 at once when no connection waits; without it the
  // passing case would block.
  platform::Fd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", socket_path.c_str());
  ASSERT_EQ(::bind(listening.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(listening.get(), 4), 0);
  {
    // The inner scope destroys the bridge before the socket is examined.
    Options options;
    options.bus_address = "unix:path=" + socket_path;
    options.probe_timeout = std::chrono::milliseconds(300);
    Bridge bridge(options);
    bridge.initialize(&test_activated);
    bridge.flush();
  }
  // A connection made by the bridge would still be in the backlog, even if closed since, and would
  // be accepted here.
  platform::Fd accepted(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_LT(accepted.get(), 0) << "initialization connected to the bus";

  // Told to ask, or by the first call that needs the answer: the server is
  // asked and the bridge is ready.
  zorva_test::PrivateSessionBus bus;
  ASSERT_FALSE(bus.address().empty());
  zorva_test::FakeNotificationService fake(bus.address());
  ASSERT_TRUE(fake.ready());
  // Each round uses a new bridge, so the second cannot rely on the answer from the first.
  for (const bool told : {true, false}) {
    SCOPED_TRACE(told);
    Options options;
    options.bus_address = bus.address();
    Bridge bridge(options);
    bridge.initialize(&test_activated);
    if (told) {
      bridge.ask_server();
    } else {
      // permission has to ask the server itself here, since nothing has told the bridge to.
      EXPECT_EQ(notifications::macos::platform::permission(false, bridge), 0);
    }
    // Takes one question off the fake's record in each round, so the second round needs a question
    // of its own.
    EXPECT_TRUE(fake.next_call_of("GetServerInformation").is_object());
    EXPECT_TRUE(bridge.ready());
  }
}

TEST(NotificationPreview, CleansAndBounds) {
  // Two code points of four bytes each that must be kept or dropped together.
  const std::string hand = "\U0001F44B\U0001F3FD";  // one composed character, 8 bytes
  const std::string ellipsis = "\u2026";
  auto times = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string name;
    std::string body;
    std::string preview;
  };
  // Two limits apply: 240 characters, and 1,021 bytes before an ellipsis of three more, 1,024 in
  // all. 240 four-byte characters are only 960 bytes, so there the character limit decides. For
  // the hands the byte limit does: 127 take 1,016 bytes and a 128th would make 1,024. Five letters
  // after 127 hands reach 1,021 and pass whole; a sixth is cut and the ellipsis added. The
  // malformed literal is split because "\xffb" would be read as one escape.
  const std::vector<Case> cases = {
      {"240 characters", times("a", 240), times("a", 240)},
      {"241 characters", times("a", 241), times("a", 240) + ellipsis},
      {"400 three-byte characters", times("\u20ac", 400), times("\u20ac", 240) + ellipsis},
      {"300 four-byte characters", times("\U0001F600", 300), times("\U0001F600", 240) + ellipsis},
      {"200 hands", times(hand, 200), times(hand, 127) + ellipsis},
      {"1,021 bytes", times(hand, 127) + "abcde", times(hand, 127) + "abcde"},
      {"1,022 bytes", times(hand, 127) + "abcdef", times(hand, 127) + "abcde" + ellipsis},
      {"heading, quotation, bold and link", "# Heading\n\n> **Bold** and [the link](x)", "Heading Bold and the link"},
      {"image and tags", "<p>see ![alt text](i.png)</p><br/>", "see alt text"},
      {"list bullets", "- one\n* two\n+ three", "one two three"},
      {"right-to-left override and tab", "a \u202E b\tc", "a b c"},
      {"markers only", " **__~~``\n\t ", ""},
      {"malformed UTF-8",
       "a\xff"
       "b",
       "a\uFFFDb"},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the name tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(zorva_plain_preview(c.body), c.preview) << c.name;
}

}  // namespace
