/*
 * Checks how plain C++ functions become commands. The fixture wraps small bodies with adapters,
 * indexes them by name and sends JSON calls through dispatch, while a capture records what
 * settles. Arguments are read in the order the adapters list them, and the body's result or
 * failure becomes the reply in the shape given at registration. The echo command also needs its
 * counter put under the shell's management before the call. Main-thread commands have settled when
 * dispatch returns, but task commands may settle later, so a test waits on the capture before it
 * reads the reply.
 */
#include "broker/commands/responder.hpp"

#include <atomic>
#include <stdexcept>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "broker/command_table/dispatch.hpp"
#include "broker/commands/call_capture.hpp"
#include "broker/core/failure.hpp"
#include "platform/headless_shell.hpp"

namespace {

using broker::commands::BrokerCommandFailure;
using broker::commands::CommandEntry;
using broker::commands::FailureShape;
using broker::commands::Runs;
namespace arg = broker::commands::arg;
using nlohmann::json;
using platform::shell::HeadlessShell;
using zorva_test::CallCapture;

// Reaches the echo body through the shell's managed state instead of the call's arguments. A reply
// with counterCalls 1 shows that the body got the registered object and raised its count.
struct Counter {
  std::atomic<int> calls{0};
};

struct Echo {
  std::string window;
  std::string a;
  std::optional<int> b;
  int counter_calls = 0;
};
// Sets the names used in the reply, which may differ from the members: counter_calls is written as
// counterCalls, the key that the tests compare.
constexpr auto json_record(base::json::Tag<Echo>) {
  return base::json::record<Echo>("Echo")
      .field("window", &Echo::window)
      .field("a", &Echo::a)
      .field("b", &Echo::b)
      .field("counterCalls", &Echo::counter_calls);
}

// Bodies.
std::atomic<int> g_body_runs{0};

base::Expected<Echo, BrokerCommandFailure> echo_body(platform::shell::Shell& /*app*/,
                                                     platform::shell::CallingWindow window,
                                                     std::shared_ptr<Counter> counter, std::string a,
                                                     std::optional<int> b) {
  // Counted before the refusal below, so a body that ran and failed still shows here, while a call
  // rejected during argument reading does not.
  ++g_body_runs;
  // This refusal returns before the managed counter is raised, so a failed call counts as a run of
  // the body but not in counterCalls.
  if (a == "fail") return base::unexpected(BrokerCommandFailure::of("echo_refused"));
  return Echo{window.label, a, b, ++counter->calls};
}

// Its error is a bare string, which the sentence shape hands to the page unchanged. Success
// carries no value and is settled as null.
base::Expected<void, std::string> sentence_body(std::string url) {
  if (url.empty()) return base::unexpected(std::string("Billing is unavailable here."));
  return {};
}

// No path returns; the int only gives the adapter a reply type to work with.
int throwing_body(std::string what) { throw std::runtime_error(what); }

base::Expected<void, BrokerCommandFailure> channel_body(platform::shell::Channel channel) {
  channel.send(json{{"kind", "open"}});
  channel.send(json{{"kind", "text"}, {"text", "hi"}});
  return {};
}

// The argument is taken by value, so it is kept in the coroutine's own frame and is still valid
// after the suspension. A reference could outlive the caller's string.
boost::asio::awaitable<base::Expected<std::vector<std::string>, BrokerCommandFailure>> task_body(std::string a) {
  // Posting to the coroutine's own executor queues the resumption, so the reply comes from a later
  // turn and not from the coroutine's first uninterrupted run.
  auto executor = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(executor, boost::asio::use_awaitable);  // suspend once
  if (a.empty()) co_return base::unexpected(BrokerCommandFailure::of("task_refused"));
  co_return std::vector<std::string>{a, a};
}

boost::asio::awaitable<void> void_task_body() { co_return; }

// A reply written ahead (as a blocking job writes it) goes to the page as the
// value it spells, not as a string; a failure still rejects.
boost::asio::awaitable<base::Expected<base::json::Written, BrokerCommandFailure>> written_task_body(std::string a) {
  if (a.empty()) co_return base::unexpected(BrokerCommandFailure::of("written_refused"));
  // For a = w the text is {"z":1,"a":["w",null]}. The argument is pasted in without escaping, so
  // callers must pass text that needs none.
  co_return base::json::Written{R"({"z":1,"a":[")" + a + R"(",null]})"};
}

boost::asio::awaitable<int> throwing_task_body() {
  throw std::runtime_error("lost");
  // Never reached, but its presence makes the function a coroutine, so the exception is raised
  // when the awaitable runs and not at the plain call.
  co_return 0;
}

class Responders : public testing::Test {
 protected:
  Responders() : shell_(platform::shell::ShellParts{}, options()) {
    // The argument readers stand in the order of echo_body's parameters: app, window, state, a, b.
    // That order also decides which failure is reported when several arguments are bad.
    commands_.push_back(broker::commands::on_main_thread<&echo_body>(
        "zorva_test_echo_inline", FailureShape::reason, arg::app(), arg::window(), arg::managed<Counter>("state"),
        arg::value<std::string>("a"), arg::value<std::optional<int>>("b")));
    commands_.push_back(broker::commands::on_main_thread<&sentence_body>(
        "zorva_test_sentence_cmd", FailureShape::sentence, arg::value<std::string>("url")));
    commands_.push_back(broker::commands::on_main_thread<&throwing_body>(
        "zorva_local_test_throws", FailureShape::reason, arg::value<std::string>("what")));
    // The same body and failure shape as the entry before it, under another name. The tests expect
    // a different reason for each, so the reply to a throw depends on the command's name as well
    // as on its shape.
    commands_.push_back(broker::commands::on_main_thread<&throwing_body>(
        "zorva_native_test_throws", FailureShape::reason, arg::value<std::string>("what")));
    commands_.push_back(broker::commands::on_main_thread<&throwing_body>(
        "zorva_kavri_test_throws", FailureShape::code_message, arg::value<std::string>("what")));
    commands_.push_back(broker::commands::on_main_thread<&channel_body>("zorva_test_channel_cmd", FailureShape::reason,
                                                                        arg::channel("channel")));
    commands_.push_back(broker::commands::as_task<&task_body>("zorva_test_task_command", FailureShape::reason,
                                                              arg::value<std::string>("a")));
    commands_.push_back(broker::commands::as_task<&void_task_body>("zorva_test_void_task_cmd", FailureShape::reason));
    commands_.push_back(broker::commands::as_task<&written_task_body>("zorva_test_written_task", FailureShape::reason,
                                                                      arg::value<std::string>("a")));
    commands_.push_back(
        broker::commands::as_task<&throwing_task_body>("zorva_local_task_throws", FailureShape::reason));
    // There is no body to derive anything from, so how the command runs is stated outright. Its
    // state argument names an object that no test registers, and a call still gets past it to the
    // request.
    commands_.push_back(broker::commands::not_built("zorva_test_not_built_cmd", FailureShape::code_message, Runs::task,
                                                    arg::window(), arg::managed_not_built("state"),
                                                    arg::value<json>("request")));
    auto index = broker::command_table::CommandIndex::build(commands_);
    // A non-fatal check, because the ASSERT macros return from the function they are in and cannot
    // be used in a constructor.
    EXPECT_TRUE(index) << index.error();
    index_.emplace(std::move(index).value());
  }

  HeadlessShell::Options options() {
    HeadlessShell::Options o;
    // The message arrives as a view, so it is copied before the callback returns. The mutex lets a
    // test read the list while messages may come from another thread.
    o.on_channel = [this](std::uint64_t id, std::string_view m) {
      std::lock_guard lock(channel_mutex_);
      channel_messages_.emplace_back(id, std::string(m));
    };
    return o;
  }

  // Runs one call to its end and checks that it settled exactly once. If no reply comes, the
  // failure is recorded and an empty result is returned, so the caller's own expectations still
  // run.
  zorva_test::Settled call(const std::string& name, json args, const std::string& window = "main") {
    CallCapture capture;
    auto inv = capture.invocation(name, std::move(args), window);
    EXPECT_TRUE(broker::command_table::dispatch(*index_, shell_, inv));
    auto settled = capture.wait();
    EXPECT_TRUE(settled.has_value()) << name << " never settled";
    EXPECT_EQ(capture.count(), 1);
    return settled.value_or(zorva_test::Settled{});
  }

  // Declared ahead of shell_, whose channel callback uses the mutex and the list. Members are
  // destroyed in reverse order, so both are still there while the shell is being torn down.
  std::mutex channel_mutex_;
  std::vector<std::pair<std::uint64_t, std::string>> channel_messages_;
  HeadlessShell shell_;
  std::vector<CommandEntry> commands_;
  std::optional<broker::command_table::CommandIndex> index_;
};

TEST_F(Responders, ReadsParametersInDeclarationOrderAndSettlesTheReply) {
  ASSERT_TRUE(shell_.managed().manage(std::make_shared<Counter>()));
  auto s = call("zorva_test_echo_inline", {{"a", "x"}, {"b", 7}}, "mcp-human_1");
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.value, (json{{"window", "mcp-human_1"}, {"a", "x"}, {"b", 7}, {"counterCalls", 1}}));

  // Optional values read as empty when absent or null.
  EXPECT_EQ(call("zorva_test_echo_inline", {{"a", "x"}}).value["b"], nullptr);
  EXPECT_EQ(call("zorva_test_echo_inline", {{"a", "x"}, {"b", nullptr}}).value["b"], nullptr);

  // A domain failure rejects with exactly {"reason": ...}.
  s = call("zorva_test_echo_inline", {{"a", "fail"}});
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.value, (json{{"reason", "echo_refused"}}));
}

TEST_F(Responders, TheFirstUnreadableParameterRejectsAndTheBodyNeverRuns) {
  // The run counter is global and other tests raise it too, so the final check compares with its
  // value at the start and not with zero.
  const int runs_before = g_body_runs;
  struct Case {
    json args;
    std::string error;
  };
  // Without the managed object, its failure comes first even when later
  // values are malformed too.
  auto s = call("zorva_test_echo_inline", {{"a", 5}});
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.value, "managed state `state` of command `zorva_test_echo_inline` was never registered");

  ASSERT_TRUE(shell_.managed().manage(std::make_shared<Counter>()));
  // A key in the wrong case counts as missing, and so does a key looked up in an array. With
  // {"a":5,"b":"x"} both values are bad but the error names a, because reading stops at the first
  // one.
  const std::vector<Case> cases = {
      {json::object(),
       "invalid args `a` for command `zorva_test_echo_inline`: command zorva_test_echo_inline "
       "missing required key a"},
      {{{"A", "x"}},
       "invalid args `a` for command `zorva_test_echo_inline`: command zorva_test_echo_inline "
       "missing required key a"},
      {{{"a", 5}, {"b", "x"}},
       "invalid args `a` for command `zorva_test_echo_inline`: invalid type: integer `5`, expected "
       "a string"},
      {{{"a", "x"}, {"b", 1.5}},
       "invalid args `b` for command `zorva_test_echo_inline`: invalid type: floating point `1.5`, "
       "expected i32"},
      {json::array({"x"}),
       "invalid args `a` for command `zorva_test_echo_inline`: command zorva_test_echo_inline "
       "missing required key a"},
  };
  for (const auto& c : cases) {
    s = call("zorva_test_echo_inline", c.args);
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.value, c.error) << c.args.dump();
  }
  EXPECT_EQ(g_body_runs, runs_before);
}

TEST_F(Responders, FailureShapesAndFaults) {
  auto s = call("zorva_test_sentence_cmd", {{"url", ""}});
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.value, "Billing is unavailable here.");
  s = call("zorva_test_sentence_cmd", {{"url", "https://example.invalid"}});
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.value, nullptr);

  // A body that throws still settles its call once, in its family's shape.
  EXPECT_EQ(call("zorva_local_test_throws", {{"what", "x"}}).value, (json{{"reason", "broker_command_unavailable"}}));
  EXPECT_EQ(call("zorva_native_test_throws", {{"what", "x"}}).value, (json{{"reason", "command_failed_unexpectedly"}}));
  // The thrown text, x, appears in none of these replies; the page gets a fixed reason or message
  // instead.
  EXPECT_EQ(call("zorva_kavri_test_throws", {{"what", "x"}}).value,
            (json{{"code", "unavailable"}, {"message", "Something went wrong. Try again."}}));
  EXPECT_EQ(call("zorva_local_task_throws", json::object()).value, (json{{"reason", "broker_command_unavailable"}}));
}

TEST_F(Responders, ChannelsAreNamedByTheirArgumentAndKeepOrder) {
  auto s = call("zorva_test_channel_cmd", {{"channel", "x"}});
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.value,
            "invalid args `channel` for command `zorva_test_channel_cmd`: invalid type: string "
            "\"x\", expected a channel id");
  s = call("zorva_test_channel_cmd", {{"channel", 42}});
  EXPECT_TRUE(s.ok);
  // The rejected call above sent nothing, so the list must hold exactly the two messages of the
  // second call, both under id 42 and in the order they were sent.
  std::lock_guard lock(channel_mutex_);
  EXPECT_THAT(channel_messages_, testing::ElementsAre(testing::Pair(42u, R"({"kind":"open"})"),
                                                      testing::Pair(42u, R"({"kind":"text","text":"hi"})")));
}

TEST_F(Responders, TaskCommandsSettleOffTheMainThread) {
  auto s = call("zorva_test_task_command", {{"a", "v"}});
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.value, json::array({"v", "v"}));
  // Compares the thread that settled the call with the one running the test, which is also the one
  // that called dispatch.
  EXPECT_NE(s.thread, std::this_thread::get_id());

  EXPECT_EQ(call("zorva_test_task_command", {{"a", ""}}).value, (json{{"reason", "task_refused"}}));
  EXPECT_EQ(call("zorva_test_void_task_cmd", json::object()).value, nullptr);
  s = call("zorva_test_written_task", {{"a", "w"}});
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.value, (json{{"z", 1}, {"a", json::array({"w", nullptr})}}));
  EXPECT_EQ(call("zorva_test_written_task", {{"a", ""}}).value, (json{{"reason", "written_refused"}}));

  // Many calls at once each settle exactly once.
  std::vector<CallCapture> captures(100);
  // All 100 calls are dispatched before the first wait, so they can overlap. The vector got its
  // full size up front and does not grow, so no capture moves while its call is in flight.
  for (auto& capture : captures) {
    auto inv = capture.invocation("zorva_test_task_command", {{"a", "z"}});
    ASSERT_TRUE(broker::command_table::dispatch(*index_, shell_, inv));
  }
  for (auto& capture : captures) {
    auto settled = capture.wait();
    ASSERT_TRUE(settled);
    EXPECT_TRUE(settled->ok);
    EXPECT_EQ(capture.count(), 1);
  }
}

TEST_F(Responders, NotBuiltCommandsReadTheirArgumentsThenSayUnavailable) {
  auto s = call("zorva_test_not_built_cmd", json::object());
  EXPECT_EQ(s.value,
            "invalid args `request` for command `zorva_test_not_built_cmd`: command "
            "zorva_test_not_built_cmd missing required key request");
  s = call("zorva_test_not_built_cmd", {{"request", {{"enabled", true}}}});
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.value, (json{{"code", "unavailable"}, {"message", "This command isn't available in this build."}}));
}

TEST_F(Responders, MainThreadCommandsSettleBeforeDispatchReturns) {
  ASSERT_TRUE(shell_.managed().manage(std::make_shared<Counter>()));
  CallCapture capture;
  auto inv = capture.invocation("zorva_test_echo_inline", {{"a", "x"}});
  ASSERT_TRUE(broker::command_table::dispatch(*index_, shell_, inv));
  // There is no wait here on purpose: the reply must already be counted when dispatch returns, and
  // the resolver must have nothing left to settle.
  EXPECT_EQ(capture.count(), 1);
  EXPECT_FALSE(inv.resolver.pending());
}

}  // namespace
