// The lane reader against the Node daemon double (fake-runtime/daemon.js with
// lanes.js), started the way the application starts a daemon: through the
// fake launcher's "ensure".

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "fixtures/fake_daemon_control.hpp"
#include "kavri_daemon/launcher.hpp"
#include "kavri_daemon/launcher_support.hpp"
#include "kavri_lanes/reader.hpp"
#include "zorva_lane_receipts/wire.hpp"

// A namespace of its own: the using-directive below must not reach the
// other test files compiled in the same unit.
namespace kavri_lanes_reader_node_double_test {
namespace {

using namespace kavri_lanes::reader;
using namespace std::chrono_literals;
using json = nlohmann::json;
using verb = boost::beast::http::verb;
namespace launcher = kavri_daemon::launcher;
namespace observe = zorva_lane_receipts::observe;
namespace wire = zorva_lane_receipts::wire;
template <class T>
using Task = boost::asio::awaitable<T>;

// Bounds short enough that silence and noise end soon, for the rows that
// wait for them to run out; each still leaves a loaded machine seconds for
// the frames that do come.
Bounds quick() {
  Bounds b;
  b.connect = 10s;
  b.frame = 2s;
  b.overall = 6s;
  return b;
}

// Bounds for reads where every frame comes: they only end a test that hangs.
Bounds patient() {
  Bounds b;
  b.connect = 60s;
  b.frame = 60s;
  b.overall = 120s;
  return b;
}

// Polls from the calling thread every 10 ms. The condition is tried at least once, and false means
// that 60 seconds went by without it.
bool reader_node_double_eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Each test starts with ensure(), which launches the daemon and sets the port that control() and
// connections() need. The helpers ending in _now then run one reader coroutine to its end on rt_,
// so the test body reads as plain steps. Standard error is captured around the whole test.
class LaneNodeDouble : public ::testing::Test {
 protected:
  // Standard error is the application's log file: after the run it must not
  // hold a daemon password, plain or escaped.
  void SetUp() override { ::testing::internal::CaptureStderr(); }
  void TearDown() override {
    const std::string log = ::testing::internal::GetCapturedStderr();
    std::vector<std::string> secrets = scripted_;
    // Besides the scripted passwords, the one in the daemon's own state is checked, which covers
    // the tests that let the launcher choose it.
    if (const auto state = fake_.daemon()) secrets.push_back((*state)["password"].get<std::string>());
    for (const std::string& secret : secrets) {
      EXPECT_EQ(log.find(secret), std::string::npos) << "the log holds a daemon password";
      const std::string escaped = json(secret).dump();
      // dump() puts quotes around the text and substr takes them off again: pa"ss\word is looked
      // for as pa\"ss\\word, the form it would have inside a logged JSON frame.
      EXPECT_EQ(log.find(escaped.substr(1, escaped.size() - 2)), std::string::npos);
    }
  }

  // Runs the fake launcher's "ensure" (which starts the daemon) and returns
  // the endpoint the application would build from its answer. A scripted
  // password is reported by the launcher and expected by the daemon.
  std::shared_ptr<Endpoint> ensure(const std::optional<std::string>& password = std::nullopt) {
    if (password) {
      // Has to be scripted before the launcher runs below, since the launcher's answer carries the
      // password.
      fake_.script("ensure", {{"password", *password}});
      scripted_.push_back(*password);
    }
    auto command = launcher::launcher_command(fake_.home(), launcher::DaemonOp::ensure, fake_.root() / "project");
    EXPECT_TRUE(command);
    auto output = launcher::run_launcher(*command);
    EXPECT_TRUE(output);
    auto ensured = launcher::parse_ensured(*output);
    EXPECT_TRUE(ensured) << *output;
    const auto state = fake_.daemon();
    EXPECT_TRUE(state);
    port_ = (*state)["port"].get<std::uint16_t>();
    // The daemon learns the scripted password after its start, because the control call needs the
    // port just read. A connection opened before this line could meet a different password.
    if (password) control("/control/lanes/password", {{"password", *password}});
    return std::make_shared<Endpoint>(Endpoint{"ws://" + ensured->listen + "/ws", std::move(ensured->password)});
  }

  json control(const std::string& path, const json& body = json::object(), verb method = verb::post) {
    auto answer = zorva_test::daemon_control(port_, method, path, body);
    EXPECT_TRUE(answer) << path;
    // A failed call is already recorded as a test failure; the caller gets a null JSON value in
    // place of an answer.
    return answer.value_or(json());
  }
  json connections() { return control("/control/lanes/connections", json::object(), verb::get); }

  base::Expected<Connection, std::string> open_now(std::shared_ptr<Endpoint> endpoint, Bounds bounds) {
    // The lambda captures nothing and takes its arguments by value. Parameters are kept in the
    // coroutine's frame, so the endpoint lives until open() is done, whereas captures would live
    // in the lambda object.
    auto task = [](std::shared_ptr<Endpoint> e, Bounds b) -> Task<base::Expected<Connection, std::string>> {
      co_return co_await open(*e, b);
    };
    return rt_.block_on(task(std::move(endpoint), bounds));
  }
  base::Expected<std::optional<AgentFacts>, std::string> read_now(std::shared_ptr<Endpoint> endpoint, std::string agent,
                                                                  Bounds bounds) {
    auto task = [](std::shared_ptr<Endpoint> e, std::string a,
                   Bounds b) -> Task<base::Expected<std::optional<AgentFacts>, std::string>> {
      co_return co_await read_agent(*e, std::move(a), b);
    };
    return rt_.block_on(task(std::move(endpoint), std::move(agent), bounds));
  }
  base::Expected<json, std::string> subscribe_now(Connection& connection, std::string agent) {
    // The connection goes in as a pointer because it stays the caller's. That holds since block_on
    // doesn't return before the coroutine has ended.
    auto task = [](Connection* c, std::string a) -> Task<base::Expected<json, std::string>> {
      // The same id goes into the frame and into ask(), which picks out the reply by it.
      const std::string rid = request_id();
      co_return co_await ask(*c, wire::subscribe_timeline(a, rid), wire::kSubscriptionResponse, rid);
    };
    return rt_.block_on(task(&connection, std::move(agent)));
  }

  // Declared before rt_ and therefore destroyed after it, so the runtime is gone before the fake
  // daemon's side is taken down.
  zorva_test::FakeRuntime fake_;
  base::Runtime rt_{base::Runtime::Options{.worker_threads = 2}};
  // Zero until ensure() has run; control() can't reach a daemon before that.
  std::uint16_t port_ = 0;
  std::vector<std::string> scripted_;
};

TEST_F(LaneNodeDouble, HelloCarriesAPasswordWithQuoteAndBackslashAsValidJson) {
  auto endpoint = ensure(R"(pa"ss\word)");
  auto opened = open_now(endpoint, patient());
  ASSERT_TRUE(opened) << opened.error();  // the double parsed it and found the password equal

  const json frames = control("/control/frames", json::object(), verb::get);
  ASSERT_FALSE(frames.empty());
  const std::string hello = frames[0]["text"];
  // The hello is compared as text, not as parsed JSON, so key order and escaping count. In the
  // pattern each backslash is doubled again: pa\\"ss\\\\word matches pa\"ss\\word on the wire. The
  // 24 hex digits are the one part left free.
  EXPECT_TRUE(
      std::regex_match(hello, std::regex(R"(\{"auth":\{"kind":"password","password":"pa\\"ss\\\\word"\},)"
                                         R"("clientId":"tamsel-desktop-receipts-rx_[0-9a-f]{24}","clientType":"cli",)"
                                         R"("protocolVersion":1,"type":"hello"\})")))
      << hello;

  // The same daemon refuses another password.
  auto wrong = std::make_shared<Endpoint>(Endpoint{endpoint->url, base::SecretBytes::from_string("pa\"ss")});
  // The wrong password is the beginning of the right one, so a comparison that stopped at the
  // shorter length would let it in.
  auto refused = open_now(wrong, patient());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kRefused);
}

TEST_F(LaneNodeDouble, ReadAgentSkipsAnotherRequestIdAndReadsTheTable) {
  auto endpoint = ensure();
  control(
      "/control/lanes/agents",
      {{"live", {{"agent", {{"cwd", "/w/live"}, {"provider", "claude"}, {"archivedAt", nullptr}, {"status", "idle"}}}}},
       {"done",
        {{"agent",
          {{"cwd", "/w/done"},
           {"provider", "codex"},
           {"archivedAt", "2026-12-15T00:00:00.000Z"},
           {"status", "closed"}}}}},
       {"odd", {{"agent", {{"cwd", "/w"}, {"provider", "pi"}, {"archivedAt", 3}}}}},
       {"nocwd", {{"agent", {{"provider", "pi"}}}}},
       {"refused", {{"error", "gone"}, {"agent", {{"cwd", "/w"}, {"provider", "pi"}}}}},
       {"null", {{"agent", nullptr}}}});
  // Makes the double use another request id for the agent read. The rows still expect their own
  // agent's facts, so the reader has to pass over such a reply.
  control("/control/lanes/behave", {{"on", "fetch_agent_request"}, {"do", "other-id"}});

  // An archivedAt of null means not archived and a text means archived; the number 3 is an error.
  // For "refused" the error wins although an agent is present. A null agent and an unknown id both
  // succeed with no agent.
  const struct {
    const char* agent;
    std::string outcome;
  } rows[] = {
      {"live", "/w/live claude archived=0 closed=0"},
      {"done", "/w/done codex archived=1 closed=1"},
      {"odd", "the agent's archivedAt is malformed"},
      {"nocwd", "the agent has no cwd"},
      {"refused", "the daemon refused the agent read"},
      {"null", "no agent"},
      {"unknown", "no agent"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.agent);
    auto got = read_now(endpoint, row.agent, patient());
    std::string outcome;
    if (!got) {
      outcome = got.error();
    } else if (!got->has_value()) {
      outcome = "no agent";
    } else {
      const AgentFacts& f = **got;
      // to_string turns the flags into 0 or 1, which lets one string per row cover all four facts.
      outcome =
          f.cwd + " " + f.provider + " archived=" + std::to_string(f.archived) + " closed=" + std::to_string(f.closed);
    }
    EXPECT_EQ(outcome, row.outcome);
  }
  // Every read closed its connection.
  ASSERT_TRUE(reader_node_double_eventually([&] {
    // Each read opens its own connection, so seven rows must leave seven entries, each with a
    // closing noted. Polled, because the double may note the last closing after the read has
    // returned.
    const json all = connections();
    return all.size() == std::size(rows) &&
           std::all_of(all.begin(), all.end(), [](const json& c) { return !c["closed"].is_null(); });
  })) << connections().dump();
}

TEST_F(LaneNodeDouble, EveryScriptedEndingGivesItsText) {
  auto endpoint = ensure();
  Bounds small = quick();
  // The limit becomes 1,048,576 bytes, and the oversized row asks the double for 1,048,577, the
  // smallest size that is over it.
  small.max_message = 1 << 20;
  // The same behaviour is tried before and after the hello is accepted. Silence and noise give a
  // different text in each phase, while a rejection and a close give the same one.
  const struct {
    const char* on;
    const char* how;
    std::string_view text;
  } rows[] = {
      {"hello", "silence", kNotAccepted},
      {"hello", "noise", kNotAccepted},
      {"hello", "reject", kRefused},
      {"hello", "close", kClosed},
      {"fetch_agent_request", "silence", kNoAnswer},
      {"fetch_agent_request", "noise", kNoAnswer},
      {"fetch_agent_request", "reject", kRefused},
      {"fetch_agent_request", "close", kClosed},
      {"fetch_agent_request", "oversized", kClosed},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.on) + " " + row.how);
    // Clears what the previous row scripted, so that a behaviour set for the hello can't also act
    // on the agent read rows.
    control("/control/lanes/reset");
    control("/control/lanes/behave", {{"on", row.on}, {"do", row.how}, {"bytes", small.max_message + 1}});
    // Endless noise is cut by the overall bound (no frame bound would ever
    // run out): the read ending at all is the check.
    auto got = read_now(endpoint, "a", small);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), row.text);
  }
}

TEST_F(LaneNodeDouble, WatchFollowsTimelinePushesAndItsSocketClosesWhenDropped) {
  auto endpoint = ensure();
  auto opened = open_now(endpoint, patient());
  ASSERT_TRUE(opened) << opened.error();
  // Subscribing comes before start_watch, because the watch takes the connection over and the test
  // can't ask on it afterwards.
  auto subscribed = subscribe_now(*opened, "ag");
  ASSERT_TRUE(subscribed) << subscribed.error();
  EXPECT_EQ((*subscribed)["agentIds"], json::array({"ag"}));

  auto shared = std::make_shared<SharedObserver>("ag");
  std::optional<Watch> watch;
  // The observer is shared between the test and the watch's task, while the connection is moved
  // into the task, which then owns the socket.
  watch.emplace(Watch{shared, start_watch(std::move(*opened), shared)});
  const json pushed =
      control("/control/lanes/timeline",
              {{"agentId", "ag"},
               {"epoch", "e1"},
               {"events", json::array({{{"type", "turn_started"}, {"turnId", "t1"}},
                                       {{"type", "timeline"}, {"turnId", "t1"}, {"item", {{"text", "hi"}}}},
                                       {{"type", "turn_completed"}, {"turnId", "t1"}}})}});
  // The double counts the connections it pushed to: one, the subscription made above.
  EXPECT_EQ(pushed["connections"], 1);
  ASSERT_TRUE(reader_node_double_eventually([&] {
    // The watch's task feeds the observer from the runtime, so each look at it takes the lock.
    std::lock_guard lock(shared->mutex);
    return shared->observer.verdict().outcome == observe::VerdictOutcome::completed;
  }));
  {
    std::lock_guard lock(shared->mutex);
    const auto verdict = shared->observer.verdict();
    EXPECT_EQ(verdict.turn_id, "t1");
    EXPECT_EQ(verdict.epoch, "e1");
    ASSERT_TRUE(verdict.rows.has_value());
    // The rows hold the timeline item alone; the start and the completion of the turn shape the
    // verdict but add no row.
    EXPECT_EQ(*verdict.rows, (std::vector<json>{json{{"text", "hi"}}}));
  }
  // A completed turn doesn't end the watch: the socket stays open until the watch is dropped.
  EXPECT_TRUE(connections()[0]["closed"].is_null());

  watch.reset();
  ASSERT_TRUE(reader_node_double_eventually([&] { return !connections()[0]["closed"].is_null(); }))
      << connections().dump();
  std::lock_guard lock(shared->mutex);
  // A watch dropped from this side leaves the observer Intact, with no sign of a lost connection.
  EXPECT_EQ(shared->observer.state(), observe::State::Intact);
}

}  // namespace
}  // namespace kavri_lanes_reader_node_double_test
