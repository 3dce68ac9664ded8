/*
 * Drives the lane reader against a WebSocket double whose frames the test sends by hand. A reader
 * call blocks until its coroutine ends, so it runs on a thread of its own behind a future while
 * the test thread plays the daemon: wait for the hello, answer it, wait for the request, answer
 * that, then collect the result. Later tests hand the open connection to a watch, which feeds a
 * SharedObserver guarded by its mutex, and check what a close from either side leaves there.
 */
#include "kavri_lanes/reader.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "base/random.hpp"
#include "base/runtime.hpp"
#include "fixtures/ws_daemon_double.hpp"

// A namespace of its own: the using-directive below must not reach the
// other test files compiled in the same unit.
namespace kavri_lanes_reader_test {
namespace {

using namespace kavri_lanes::reader;
using zorva_test::WsDaemonDouble;
using namespace std::chrono_literals;
namespace observe = zorva_lane_receipts::observe;

// The status server_info is what makes open() succeed; a frame with another status is passed over.
constexpr const char* kReaderAccepted = R"({"type":"session","message":{"payload":{"status":"server_info"}}})";

// Bounds short enough that silence and noise end soon, for the cases that
// wait for them to run out; each still leaves a loaded machine seconds for
// the frames that do come.
Bounds reader_quick() {
  Bounds b;
  b.connect = 10s;
  b.frame = 2s;
  b.overall = 6s;
  return b;
}

// Bounds for cases where every frame comes: they only end a test that hangs.
Bounds reader_patient() {
  Bounds b;
  b.connect = 60s;
  b.frame = 60s;
  b.overall = 120s;
  return b;
}

Endpoint endpoint_of(const WsDaemonDouble& daemon, std::string_view password = "pw") {
  return Endpoint{daemon.url(), base::SecretBytes::from_string(password)};
}

// Text passed as extra needs a trailing comma, since requestId follows it: "n":1, with the id rx_1
// gives the payload {"n":1,"requestId":"rx_1"}.
std::string reader_reply(std::string_view type, std::string_view request_id, std::string_view extra = "") {
  return std::string(R"({"type":"session","message":{"type":")") + std::string(type) + R"(","payload":{)" +
         std::string(extra) + R"("requestId":")" + std::string(request_id) + R"("}}})";
}

// One double serves every connection of a test. Where a test opens several, it ends or finishes
// with one before it starts the next, so that the double's moves and message indexes belong to the
// newest.
class LaneReader : public ::testing::Test {
 protected:
  base::Runtime rt{base::Runtime::Options{.worker_threads = 2}};
  WsDaemonDouble daemon;

  // Starts an open and waits until the double accepted its WebSocket, so
  // that the double's moves reach this connection.
  std::future<base::Expected<Connection, std::string>> start_open(Bounds bounds, std::string password = "pw") {
    // Counted before the thread starts; counted later, a fast connect could already be included
    // and the wait below would run to its limit.
    const std::size_t before = daemon.connections();
    auto started = std::async(std::launch::async, [this, bounds, password] {
      auto endpoint = std::make_shared<Endpoint>(endpoint_of(daemon, password));
      auto task = [](std::shared_ptr<Endpoint> e,
                     Bounds b) -> boost::asio::awaitable<base::Expected<Connection, std::string>> {
        co_return co_await open(*e, b);
      };
      return rt.block_on(task(endpoint, bounds));
    });
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (daemon.connections() == before && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    // A future from std::async waits in its destructor, so a test that leaves early still stays
    // until the open ends, at the latest by its bounds.
    return started;
  }

  // An open connection whose hello the double accepted.
  Connection opened(Bounds bounds) {
    auto pending = start_open(bounds);
    EXPECT_TRUE(daemon.message(0).has_value());
    // The acceptance goes out after the hello has arrived, the order in which a daemon would
    // answer.
    daemon.send_text(kReaderAccepted);
    EXPECT_EQ(pending.wait_for(60s), std::future_status::ready);
    auto result = pending.get();
    EXPECT_TRUE(result.has_value());
    return std::move(*result);
  }

  // Takes the connection by reference and uses it on another thread: the caller must keep it in
  // place, and leave it alone, until the future is ready.
  std::future<base::Expected<nlohmann::json, std::string>> start_ask(Connection& c, std::string text, std::string type,
                                                                     std::string rid) {
    return std::async(std::launch::async, [this, &c, text, type, rid] {
      auto task = [](Connection* conn, std::string t, std::string ty,
                     std::string r) -> boost::asio::awaitable<base::Expected<nlohmann::json, std::string>> {
        co_return co_await ask(*conn, std::move(t), ty, r);
      };
      return rt.block_on(task(&c, text, type, rid));
    });
  }
};

// Sends unrelated frames, one every 40 ms, until stopped; stopping does not
// wait for the next beat.
class Noise {
 public:
  explicit Noise(WsDaemonDouble& d)
      : stopped_(stop_.get_future()), thread_([this, &d] {
          // Sends once before the first wait, so even a Noise stopped at once has sent a frame.
          do {
            d.send_text(R"({"type":"session","message":{"type":"agent_stream","payload":{}}})");
          } while (stopped_.wait_for(40ms) != std::future_status::ready);
        }) {}
  ~Noise() {
    // Ends the wait between two beats. The join that follows makes sure that no frame is sent
    // through the double after this object is gone.
    stop_.set_value();
    thread_.join();
  }

 private:
  // The order of these members matters: the thread starts as soon as it is constructed and waits
  // on stopped_, so it has to come last.
  std::promise<void> stop_;
  std::future<void> stopped_;
  std::thread thread_;
};

TEST_F(LaneReader, HelloIsTheExactTemplateEvenForAPasswordWithQuoteAndBackslash) {
  // Quote, backslash and tab are characters that JSON must escape. The second column is the
  // password as it has to appear on the wire.
  const struct {
    const char* password;
    const char* escaped;
  } cases[] = {{"plain", "plain"}, {R"(pa"ss\word)", R"(pa\"ss\\word)"}, {"tab\there", R"(tab\there)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    auto pending = start_open(reader_patient(), c.password);
    // Each case opens a new connection on the same double, and index 0 is that connection's hello.
    auto hello = daemon.message(0);
    ASSERT_TRUE(hello.has_value());
    EXPECT_TRUE(hello->text);
    // The expected text goes into a pattern, so each quote and backslash in it gets one more
    // backslash: pa\"ss\\word becomes pa\\\"ss\\\\word and matches itself literally.
    const std::regex shape(std::string(R"(\{"auth":\{"kind":"password","password":")") +
                           std::regex_replace(c.escaped, std::regex(R"([\\"])"), R"(\$&)") +
                           R"("\},"clientId":"tamsel-desktop-receipts-rx_[0-9a-f]{24}","clientType":"cli",)"
                           R"("protocolVersion":1,"type":"hello"\})");
    EXPECT_TRUE(std::regex_match(hello->data, shape)) << hello->data;
    // The way back: parsing the frame must give the password as it was, with a real tab in the
    // third case.
    EXPECT_EQ(nlohmann::json::parse(hello->data)["auth"]["password"], std::string(c.password));
    daemon.send_text(kReaderAccepted);
    ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(pending.get().has_value());
  }
}

TEST_F(LaneReader, HelloAnswers) {
  enum class Move { accept, reject_after_other_status, close, drop, silence, noise };
  const struct {
    Move move;
    std::string_view want;  // empty: opened
  } cases[] = {
      {Move::accept, ""},
      {Move::reject_after_other_status, kRefused},
      {Move::close, kClosed},
      {Move::drop, kClosed},
      {Move::silence, kNotAccepted},
      {Move::noise, kNotAccepted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.move));
    // Taken before the open starts, so the time measured below can't be shorter than what the
    // reader itself waited.
    const auto begun = std::chrono::steady_clock::now();
    auto pending = start_open(c.move == Move::silence || c.move == Move::noise ? reader_quick() : reader_patient());
    ASSERT_TRUE(daemon.message(0).has_value());
    std::optional<Noise> noise;
    switch (c.move) {
      case Move::accept:
        // A text that isn't JSON, a binary frame and a ping come first. None of them may end the
        // wait for the acceptance.
        daemon.send_text("not json");
        daemon.send_binary("\x01");
        daemon.ping();
        daemon.send_text(kReaderAccepted);
        break;
      case Move::reject_after_other_status:
        // An unrelated status neither accepts nor refuses, so the reader must read on and find the
        // rejection behind it.
        daemon.send_text(R"({"type":"session","message":{"payload":{"status":"starting"}}})");
        daemon.send_text(R"({"type":"hello.rejected"})");
        break;
      case Move::close:
        daemon.close(1000, "bye");
        break;
      case Move::drop:
        daemon.drop();
        break;
      case Move::silence:
        break;
      case Move::noise:
        // With a frame every 40 ms the 2 second frame bound never runs out, which leaves the
        // overall bound of 6 seconds to end the open.
        noise.emplace(daemon);
        break;
    }
    ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
    auto result = pending.get();
    if (c.want.empty()) {
      EXPECT_TRUE(result.has_value());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.want);
    }
    // Endless noise still ends at the overall bound, not per frame.
    if (c.move == Move::noise) {
      EXPECT_GE(std::chrono::steady_clock::now() - begun, reader_quick().overall);
    }
  }
}

TEST_F(LaneReader, AskSkipsOtherRequestIdsAndTimelineFramesUntilItsReply) {
  Connection c = opened(reader_patient());
  const std::string rid = request_id();
  auto pending = start_ask(c, R"({"ask":1})", "fetch_agent_response", rid);
  auto sent = daemon.message(1);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->data, R"({"ask":1})");
  // Each of the first three frames misses something: the right type with another id, a stream
  // frame, and the right id with another type. The result n = 3 shows that type and id were both
  // matched.
  daemon.send_text(reader_reply("fetch_agent_response", "rx_000000000000000000000000", R"("n":1,)"));
  daemon.send_text(R"({"type":"session","message":{"type":"agent_stream","payload":{"agentId":"a"}}})");
  daemon.send_text(reader_reply("agent.timeline.set_subscription.response", rid, R"("n":2,)"));
  daemon.send_text(reader_reply("fetch_agent_response", rid, R"("n":3,)"));
  ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
  auto payload = pending.get();
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ((*payload)["n"], 3);
}

TEST_F(LaneReader, AskEndings) {
  enum class Move { reject, close, silence, noise, oversized };
  const struct {
    Move move;
    std::string_view want;
  } cases[] = {
      {Move::reject, kRefused}, {Move::close, kClosed},     {Move::silence, kNoAnswer},
      {Move::noise, kNoAnswer}, {Move::oversized, kClosed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.move));
    Bounds bounds = c.move == Move::silence || c.move == Move::noise ? reader_quick() : reader_patient();
    // Large enough for the acceptance and small enough to pass with a short reply: the oversized
    // case pads with 5000 characters.
    bounds.max_message = 4096;
    // Declared before the future, which is therefore destroyed first and waits for its thread
    // while the connection still exists.
    Connection conn = opened(bounds);
    auto pending = start_ask(conn, "{}", "fetch_agent_response", "rx_1");
    ASSERT_TRUE(daemon.message(1).has_value());
    std::optional<Noise> noise;
    switch (c.move) {
      case Move::reject:
        daemon.send_text(R"({"type":"hello.rejected"})");
        break;
      case Move::close:
        daemon.close(0);
        break;
      case Move::silence:
        break;
      case Move::noise:
        noise.emplace(daemon);
        break;
      case Move::oversized:
        // Type and id are right, so the size alone keeps this reply from being taken. It ends as
        // closed, not as an unanswered request.
        daemon.send_text(reader_reply("fetch_agent_response", "rx_1", "\"pad\":\"" + std::string(5000, 'x') + "\","));
        break;
    }
    ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
    auto result = pending.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.want);
  }
}

TEST_F(LaneReader, ReadAgentAsksWithAFreshIdAndClosesWithoutStatus) {
  auto pending = std::async(std::launch::async, [this] {
    auto endpoint = std::make_shared<Endpoint>(endpoint_of(daemon));
    auto task = [](std::shared_ptr<Endpoint> e)
        -> boost::asio::awaitable<base::Expected<std::optional<AgentFacts>, std::string>> {
      co_return co_await read_agent(*e, "agent-1", reader_patient());
    };
    return rt.block_on(task(endpoint));
  });
  ASSERT_TRUE(daemon.message(0).has_value());
  daemon.send_text(kReaderAccepted);
  auto fetch = daemon.message(1);
  ASSERT_TRUE(fetch.has_value());
  const auto request = nlohmann::json::parse(fetch->data);
  const std::string rid = request["message"]["requestId"];
  EXPECT_TRUE(std::regex_match(rid, std::regex("rx_[0-9a-f]{24}")));
  // Compared as exact text, with keys in sorted order; the id is random, so it is read from the
  // frame first and put back in here.
  EXPECT_EQ(fetch->data, R"({"message":{"agentId":"agent-1","requestId":")" + rid +
                             R"(","type":"fetch_agent_request"},"type":"session"})");
  daemon.send_text(
      reader_reply("fetch_agent_response", rid,
                   R"("agent":{"cwd":"/w","provider":"claude","archivedAt":"2026-01-01","status":"closed"},)"));
  ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
  auto facts = pending.get();
  ASSERT_TRUE(facts.has_value());
  ASSERT_TRUE(facts->has_value());
  EXPECT_EQ((*facts)->cwd, "/w");
  EXPECT_EQ((*facts)->provider, "claude");
  EXPECT_TRUE((*facts)->archived);
  EXPECT_TRUE((*facts)->closed);
  auto closed = daemon.closed();
  ASSERT_TRUE(closed.has_value());
  // A proper close frame was sent, and its code 0 is how the double reports a frame without a
  // status.
  EXPECT_TRUE(closed->frame);
  EXPECT_EQ(closed->code, 0);
}

TEST_F(LaneReader, UnreachableDaemonAndFailingRandomSource) {
  std::string url;
  {
    WsDaemonDouble gone;
    // The double is destroyed at the end of this scope, which leaves a URL where nothing listens
    // any more.
    url = gone.url();
  }
  auto endpoint = std::make_shared<Endpoint>(Endpoint{url, base::SecretBytes::from_string("pw")});
  auto task = [](std::shared_ptr<Endpoint> e) -> boost::asio::awaitable<base::Expected<Connection, std::string>> {
    co_return co_await open(*e, reader_quick());
  };
  auto result = rt.block_on(task(endpoint));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), kUnreachable);

  // The switch acts on the whole process, so it is set back right after the one call. A failing
  // source doesn't fail request_id(): the id keeps its shape, with 24 zeros.
  base::random::set_failure_for_testing(true);
  const std::string zeros = request_id();
  base::random::set_failure_for_testing(false);
  EXPECT_EQ(zeros, "rx_000000000000000000000000");
  EXPECT_NE(request_id(), request_id());
}

// The agent id matches the one the observers are made for. The three closing braces end the
// payload, the message and the frame.
std::string reader_stream(std::string_view event) {
  return std::string(
             R"({"type":"session","message":{"type":"agent_stream","payload":{"agentId":"ag","epoch":"e1","event":)") +
         std::string(event) + "}}}";
}

bool reader_eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST_F(LaneReader, WatchFeedsTheObserverAndTheDaemonsCloseLeavesItUnwatched) {
  auto shared = std::make_shared<SharedObserver>("ag");
  WatchTask task = start_watch(opened(reader_patient()), shared);
  daemon.send_text(reader_stream(R"({"type":"turn_started","turnId":"t1"})"));
  // A binary frame in the middle of a turn must be skipped without ending the watch or spoiling
  // the turn.
  daemon.send_binary("ignored");
  daemon.send_text(reader_stream(R"({"type":"timeline","turnId":"t1","item":{"text":"hi"}})"));
  daemon.send_text(reader_stream(R"({"type":"turn_completed","turnId":"t1"})"));
  ASSERT_TRUE(reader_eventually([&] {
    std::lock_guard lock(shared->mutex);
    return shared->observer.verdict().outcome == observe::VerdictOutcome::completed;
  }));
  {
    std::lock_guard lock(shared->mutex);
    const auto verdict = shared->observer.verdict();
    ASSERT_TRUE(verdict.rows.has_value());
    EXPECT_EQ(*verdict.rows, std::vector<nlohmann::json>{nlohmann::json::parse(R"({"text":"hi"})")});
    EXPECT_EQ(verdict.epoch, "e1");
  }
  daemon.close(1000);
  // The task ends by itself after the daemon's close. Its end is awaited first, so the state read
  // below is the final one.
  ASSERT_TRUE(reader_eventually([&] { return task.finished(); }));
  std::lock_guard lock(shared->mutex);
  EXPECT_EQ(shared->observer.state(), observe::State::Unwatched);
  // Once unwatched, the verdict names no turn, not even the one that had completed before the
  // close.
  EXPECT_FALSE(shared->observer.verdict().turn_id.has_value());
}

TEST_F(LaneReader, DroppingTheWatchClosesItsSocketWithoutBlocking) {
  auto shared = std::make_shared<SharedObserver>("ag");
  std::optional<Watch> watch;
  watch.emplace(Watch{shared, start_watch(opened(reader_patient()), shared)});
  daemon.send_text(reader_stream(R"({"type":"turn_started","turnId":"t1"})"));
  // A turn in the observer proves that the task has started reading, so the drop below hits a
  // watch in the middle of its work.
  ASSERT_TRUE(reader_eventually([&] {
    std::lock_guard lock(shared->mutex);
    return !shared->observer.turns().empty();
  }));
  {
    // The dropper holds the observer's lock: it must not wait for the task.
    std::lock_guard lock(shared->mutex);
    watch.reset();
  }
  // Waited for after the lock is released, so the task is free to take it while it winds down.
  auto closed = daemon.closed();
  ASSERT_TRUE(closed.has_value());
  std::lock_guard lock(shared->mutex);
  EXPECT_EQ(shared->observer.state(), observe::State::Intact);
}

TEST_F(LaneReader, StoppingAWatchRightAfterItStartsFromAnyThreadEndsItQuietly) {
  // A watch dropped at once, before or while its task first reads: from a
  // thread of the test, from a runtime worker and from a blocking-pool
  // thread. Every one closes its socket and the process lives on.
  enum class From { test_thread, runtime_worker, blocking_thread };
  // One observer serves all cycles and gets no event, so the final check sees whether any single
  // stop marked it.
  auto shared = std::make_shared<SharedObserver>("ag");
  // Every open must succeed here, on a loaded machine too: bounds that only
  // catch a hang.
  Bounds patient;
  patient.connect = 60s;
  patient.frame = 60s;
  patient.overall = 120s;
  // Taken modulo 3, this gives each of the three kinds of thread 500 stops, spread evenly over the
  // run.
  constexpr int kCycles = 1500;
  for (int i = 0; i < kCycles; ++i) {
    const auto from = static_cast<From>(i % 3);
    // Held by a pointer so that the lambdas below can carry it to another thread and reset() there
    // is what destroys the watch.
    auto task = std::make_shared<WatchTask>(start_watch(opened(patient), shared));
    switch (from) {
      case From::test_thread:
        task.reset();
        break;
      case From::runtime_worker:
        // The pointer is moved, not copied: the test thread keeps no reference, so the watch
        // really ends on the worker.
        boost::asio::post(rt.executor(), [task = std::move(task)]() mutable { task.reset(); });
        break;
      case From::blocking_thread:
        rt.blocking().submit([task = std::move(task)]() mutable { task.reset(); });
        break;
    }
    // Waiting for the close in each cycle also keeps connections from overlapping, so the next
    // open talks to the double alone.
    ASSERT_TRUE(daemon.closed(60s).has_value()) << "cycle " << i;
  }
  std::lock_guard lock(shared->mutex);
  EXPECT_EQ(shared->observer.state(), observe::State::Intact);
}

}  // namespace
}  // namespace kavri_lanes_reader_test
