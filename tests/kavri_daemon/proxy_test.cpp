#include "kavri_daemon/proxy.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "fixtures/ws_daemon_double.hpp"

// A namespace of its own: the using-directive below must not reach the
// other test files compiled in the same unit.
namespace kavri_daemon_proxy_test {
namespace {

using namespace kavri_daemon::proxy;
using zorva_test::WsDaemonDouble;
using namespace std::chrono_literals;

// The page's end of a streaming channel: every message, in order.
class PageSink : public platform::shell::ChannelSink {
 public:
  bool send(std::string json_text) override {
    // The proxy's coroutine calls this while the test thread may sit in wait(), so the push and
    // the waiter's size check share one mutex.
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(json_text));
    cv_.notify_all();
    return true;
  }
  // Waits (bounded) until `n` messages arrived; returns what arrived.
  std::vector<std::string> wait(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before the first sleep, so messages that came earlier count. On a
    // timeout the shorter list is returned, and the caller's comparison then shows what is
    // missing.
    cv_.wait_for(lock, limit, [&] { return messages_.size() >= n; });
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> messages_;
};

// One proxy connection run on a runtime, with a flag for its end.
struct Proxied {
  std::shared_ptr<PageSink> page = std::make_shared<PageSink>();
  OutboundSender sender;
  // Shared with the coroutine instead of being a plain member: a failed ASSERT can destroy this
  // struct while the connection still runs, and the later store must still have a target.
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);

  Proxied(base::Runtime& rt, const std::string& url, std::string_view password = "PW") {
    // The struct keeps the sending end for itself, so resetting this member is how a test ends the
    // queue.
    sender = std::make_shared<OutboundQueue>();
    // The receiver is taken from the queue before the task is spawned, so frames sent right after
    // construction wait in the queue even if the connection isn't open yet.
    auto task =
        run(url, base::SecretBytes::from_string(password), sender->receiver(), platform::shell::Channel(page), ended);
    rt.spawn(std::move(task));
  }
  // Static, with parameters taken by value: they live in the coroutine's own frame, so nothing
  // here depends on the Proxied object or on the constructor's arguments, which are gone by the
  // time it resumes.
  static boost::asio::awaitable<void> run(std::string url, base::SecretBytes password, OutboundReceiver receiver,
                                          platform::shell::Channel channel, std::shared_ptr<std::atomic<bool>> ended) {
    co_await run_connection(std::move(url), std::move(password), std::move(receiver), std::move(channel));
    // Set after run_connection has returned, so wait_end() proves that the whole coroutine ran to
    // its end, not just that a close reached the page.
    ended->store(true);
  }
  // ASSERT_TRUE returns from this helper, not from the test: a refused send is recorded as a
  // failure, but the test body goes on.
  void text(std::string t) const { ASSERT_TRUE(sender->send(Text{std::move(t)})); }
  bool wait_end(std::chrono::milliseconds limit = 10s) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ended->load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    // Loaded once more after the loop, so an end that came during the last sleep still counts.
    return ended->load();
  }
};

// The first message the page gets once the daemon's socket is open, even when its first frame is
// then refused. An unreachable daemon never produces it.
constexpr const char* kOpen = R"({"kind":"open"})";

TEST(KavriProxyHello, RuleAndRewrite) {
  const struct {
    const char* page;
    const char* out;  // the rewritten hello, or the refusal reason
    bool passes;
  } cases[] = {
      {R"( {"type":"hello","z":1,"auth":"x","a":{"c":1,"b":2}} )",
       R"({"a":{"b":2,"c":1},"auth":{"kind":"password","password":"PW"},"type":"hello","z":1})", true},
      {R"({"type":"hello","n":1,"n":2,"é":"\u00e9","b":[{"y":1,"x":2}]})",
       R"({"auth":{"kind":"password","password":"PW"},"b":[{"x":2,"y":1}],"n":2,"type":"hello","é":"é"})", true},
      {"not json", "the first frame isn't JSON", false},
      {R"({"type":"hello"} {})", "the first frame isn't JSON", false},
      {R"(["hello"])", "the first frame isn't an object", false},
      {R"("hello")", "the first frame isn't an object", false},
      {R"({"type":"Hello"})", "the first frame isn't a hello", false},
      {R"({"type":1})", "the first frame isn't a hello", false},
      {R"({"kind":"hello"})", "the first frame isn't a hello", false},
      {R"({"type":"hello","routed":null})", "the hello asks to be a hub", false},
      {R"({"type":"hello","producer":false})", "the hello asks to be a hub", false},
  };
  for (const auto& c : cases) {
    auto r = authorize_hello(c.page, "PW");
    // Must be fatal, because the next line reads the value or the error according to the expected
    // result.
    ASSERT_EQ(r.has_value(), c.passes) << c.page;
    EXPECT_EQ(c.passes ? *r : r.error(), c.out) << c.page;
  }
  // Nesting deep enough to exhaust a stack while writing is refused, not fatal.
  const std::string deep = R"({"type":"hello","d":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // The error text shows which step refused it: 100,000 nested arrays get past the JSON, object
  // and hello checks and fail at the writing.
  EXPECT_EQ(authorize_hello(deep, "PW").error(), "the hello couldn't be written");

  // A hello spelled with escapes is still one.
  for (const char* text : {R"( {"type":"hello","x":[1]} )", R"({"type":"hell\u006f"})", R"({"typ\u0065":"hello"})"}) {
    EXPECT_TRUE(is_hello(text)) << text;
  }
  // The type must be a string at the top level of an object: a bare word, another case, a hello
  // inside an array and an array as the type all fail.
  for (const char* text : {"hello", R"({"type":"Hello"})", R"([{"type":"hello"}])", R"({"type":["hello"]})"}) {
    EXPECT_FALSE(is_hello(text)) << text;
  }
}

TEST(KavriProxy, RelaysBothWaysAfterTheAuthorizedHello) {
  base::Runtime rt;
  WsDaemonDouble daemon;
  Proxied p(rt, daemon.url());
  p.text(R"({"type":"hello","z":1,"auth":"x","a":{"c":1,"b":2}})");
  // After the hello, text needn't be JSON and isn't rewritten; the later comparisons expect these
  // frames byte for byte.
  p.text("not json, relayed as is");
  p.text(R"({"type":"other"})");
  ASSERT_TRUE(p.sender->send(Binary{{0, 1, 2, 255}}));

  auto hello = daemon.message(0);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->data, R"({"a":{"b":2,"c":1},"auth":{"kind":"password","password":"PW"},"type":"hello","z":1})");
  // Waits for the last of the four frames first. They arrive in order, so the earlier ones are
  // there as well.
  ASSERT_TRUE(daemon.message(3));
  EXPECT_EQ(daemon.message(1)->data, "not json, relayed as is");
  EXPECT_EQ(daemon.message(2)->data, R"({"type":"other"})");
  EXPECT_FALSE(daemon.message(3)->text);
  // The length is given because the first byte is zero, which would otherwise end the string at
  // once.
  EXPECT_EQ(daemon.message(3)->data, std::string("\0\1\2\xff", 4));

  daemon.send_text("from the daemon");
  daemon.ping();  // answered by the socket, nothing for the page
  // The bytes 00 FE give the bit groups 000000, 001111 and 111000, which are A, P and 4 in base64;
  // one = pads the result to AP4=.
  daemon.send_binary(std::string("\0\xfe", 2));
  daemon.close(4000, "done here");
  // Open, text, binary and close make four. A message caused by the ping would shift the list and
  // fail the comparison.
  const auto seen = p.page->wait(4);
  EXPECT_EQ(seen, (std::vector<std::string>{kOpen, R"({"kind":"text","data":"from the daemon"})",
                                            R"({"kind":"binary","base64":"AP4="})",
                                            R"({"kind":"close","code":4000,"reason":"done here"})"}));
  EXPECT_TRUE(p.wait_end());
  EXPECT_FALSE(p.sender->send(Text{"after the end"}));  // the receiving end is gone
}

// A close with a status passes on unchanged. The other two get codes that stand for something
// missing: 1005 when the close frame has no status, 1006 when the connection ends without a close
// frame.
TEST(KavriProxy, EndsOfTheDaemonSide) {
  const struct {
    const char* name;
    std::function<void(WsDaemonDouble&)> move;
    const char* page_close;
  } cases[] = {
      {"close with status", [](WsDaemonDouble& d) { d.close(4100, "bye"); },
       R"({"kind":"close","code":4100,"reason":"bye"})"},
      {"close without status", [](WsDaemonDouble& d) { d.close(0); }, R"({"kind":"close","code":1005,"reason":""})"},
      {"tcp drop", [](WsDaemonDouble& d) { d.drop(); },
       R"({"kind":"close","code":1006,"reason":"the runtime went away"})"},
  };
  base::Runtime rt;
  for (const auto& c : cases) {
    WsDaemonDouble daemon;
    Proxied p(rt, daemon.url());
    p.text(R"({"type":"hello"})");
    // The hello's arrival proves that the relay is running, so the move below ends an open
    // connection and not one still connecting.
    ASSERT_TRUE(daemon.message(0)) << c.name;
    c.move(daemon);
    EXPECT_EQ(p.page->wait(2), (std::vector<std::string>{kOpen, c.page_close})) << c.name;
    EXPECT_TRUE(p.wait_end()) << c.name;
  }
}

// Three kinds of ending share this table: a frame the proxy refuses (4401), a Close sent by the
// page, and the end of the queue. The code 1000 also serves as the mark of the last kind.
TEST(KavriProxy, EndsOfThePageSide) {
  const struct {
    const char* name;
    std::vector<std::string> first;  // texts the page sends ("#bin" for a binary frame)
    std::optional<Close> close;
    std::uint16_t code;
    const char* reason;
    std::size_t daemon_messages;
  } cases[] = {
      {"not JSON", {"nope"}, std::nullopt, 4401, "the first frame isn't JSON", 0},
      {"array", {"[1]"}, std::nullopt, 4401, "the first frame isn't an object", 0},
      {"binary first", {"#bin"}, std::nullopt, 4401, "the first frame isn't a hello", 0},
      {"hub", {R"({"type":"hello","routed":null})"}, std::nullopt, 4401, "the hello asks to be a hub", 0},
      {"second hello",
       {R"({"type":"hello"})", R"({"type":"hello","again":1})"},
       std::nullopt,
       4401,
       "a second hello",
       1},
      {"page close", {R"({"type":"hello"})"}, Close{3000, "leaving"}, 3000, "leaving", 1},
      {"queue ended", {R"({"type":"hello"})"}, std::nullopt, 1000, "", 1},
  };
  base::Runtime rt;
  for (const auto& c : cases) {
    WsDaemonDouble daemon;
    Proxied p(rt, daemon.url());
    for (const auto& f : c.first) {
      if (f == "#bin") {
        ASSERT_TRUE(p.sender->send(Binary{{1}}));
      } else {
        p.text(f);
      }
    }
    if (c.close) {
      ASSERT_TRUE(p.sender->send(*c.close));
    } else if (c.code == 1000) {
      // The hello must have reached the daemon before the queue ends, so that the expected count
      // of one message is certain.
      ASSERT_TRUE(daemon.message(0));
      p.sender.reset();  // the last sending end goes
    }
    const std::string page_close =
        R"({"kind":"close","code":)" + std::to_string(c.code) + R"(,"reason":")" + c.reason + R"("})";
    // Open comes first even for a refused first frame, because the frame is judged after the
    // daemon's socket has opened.
    EXPECT_EQ(p.page->wait(2), (std::vector<std::string>{kOpen, page_close})) << c.name;
    auto closed = daemon.closed();
    ASSERT_TRUE(closed) << c.name;
    EXPECT_TRUE(closed->frame) << c.name;
    EXPECT_EQ(closed->code, c.code == 1000 ? 0 : c.code) << c.name;  // the queue's end sends no status
    EXPECT_EQ(closed->reason, c.reason) << c.name;
    // Read after the daemon saw the close, so no frame can still be on its way. A refused first
    // frame leaves the count at 0; a second hello leaves it at 1, the first one.
    EXPECT_EQ(daemon.message_count(), c.daemon_messages) << c.name;
    EXPECT_TRUE(p.wait_end()) << c.name;
  }
}

TEST(KavriProxy, AnUnreachableDaemonGetsErrorThenClose) {
  const std::string unreachable = R"({"kind":"error","message":"The project's agent runtime isn't answering."})";
  const std::string close = R"({"kind":"close","code":1006,"reason":"unreachable"})";
  base::Runtime rt;
  std::string closed_port;
  {
    // Borrows a port that was just in use and lets it go at the end of the scope, so the URL is
    // well formed but nothing listens there.
    WsDaemonDouble gone;
    closed_port = gone.url();
  }
  Proxied refused(rt, closed_port);
  // Sent while the connection fails: queued and dropped, or refused when the
  // failure came first (a refused loopback connection can fail before this
  // line runs). Either way the page sees only the error and the close.
  (void)refused.sender->send(Text{R"({"type":"hello"})"});
  EXPECT_EQ(refused.page->wait(2), (std::vector<std::string>{unreachable, close}));
  EXPECT_TRUE(refused.wait_end());

  WsDaemonDouble forbidding;
  // Here TCP connects and the WebSocket handshake fails. The page can't tell this from a refused
  // connection: it gets the same two messages and no open.
  forbidding.refuse_handshakes(true);
  Proxied forbidden(rt, forbidding.url());
  EXPECT_EQ(forbidden.page->wait(2), (std::vector<std::string>{unreachable, close}));
  EXPECT_TRUE(forbidden.wait_end());
  EXPECT_EQ(forbidding.connections(), 0u);
}

}  // namespace
}  // namespace kavri_daemon_proxy_test

namespace kavri_daemon_proxy_test {
namespace {

// Frames queued from several threads while the connection relays (its loop
// parks only after one more look at the queue): none is lost or stalls, and
// each thread's frames keep their order.
TEST(KavriProxy, FramesQueuedFromManyThreadsAllArriveInOrder) {
  base::Runtime rt;
  WsDaemonDouble daemon;
  Proxied p(rt, daemon.url());
  p.text(R"({"type":"hello"})");
  // The hello has to be message 0. Were the threads started before it was queued, one of their
  // frames could come first and be refused.
  ASSERT_TRUE(daemon.message(0));
  constexpr int kThreads = 4;
  constexpr int kEach = 300;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        ASSERT_TRUE(p.sender->send(Text{std::to_string(t) + ":" + std::to_string(i)}));
        if (i % 50 == 0) std::this_thread::sleep_for(1ms);  // let the loop park now and then
      }
    });
  }
  for (auto& s : senders) s.join();
  // The hello has index 0, so 4 times 300 frames fill indexes 1 to 1200, and the arrival of number
  // 1200 means that none is missing.
  ASSERT_TRUE(daemon.message(kThreads * kEach)) << "only " << daemon.message_count() << " arrived";
  std::vector<int> next(kThreads, 0);
  for (int n = 1; n <= kThreads * kEach; ++n) {
    const std::string data = daemon.message(n)->data;
    const int t = std::stoi(data.substr(0, data.find(':')));
    // next[t] is the number due from thread t. Threads may interleave freely: 2:0, 0:0, 2:1
    // passes, while 2:1 before 2:0 fails, as does a repeated frame.
    EXPECT_EQ(data, std::to_string(t) + ":" + std::to_string(next[t]++));
  }
}

}  // namespace
}  // namespace kavri_daemon_proxy_test
