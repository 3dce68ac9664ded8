// The proxy commands as the page uses them, through zorva-harness: a
// repository bound and picked, its daemon ensured by the fake launcher (a real
// node daemon on loopback), then connect, send and disconnect, with the
// daemon's side scripted through its control route. After each run the
// application's log must not hold the daemon password.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "broker/commands/kavri_daemon/kavri_daemon_commands.hpp"
#include "fixtures/fake_daemon_control.hpp"
#include "fixtures/ws_daemon_double.hpp"
#include "harness/harness_client.hpp"
#include "harness/stepped_harness.hpp"
#include "kavri_daemon/launcher_support.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace beast_http = boost::beast::http;
using json = nlohmann::json;
using namespace std::chrono_literals;

using zorva_test::parsed;

// The whole reply is compared, so a refusal that carries another member or a different wording
// fails the test too.
json proxy_commands_failure(const std::string& code, const std::string& message) {
  return {{"ok", false}, {"error", {{"code", code}, {"message", message}}}};
}
// What send and disconnect answer on success. How a connection fares afterwards is told on its
// channel, not in this reply.
const json kNull = {{"ok", true}, {"value", nullptr}};
// The same wording covers a project key with no usable daemon, an unknown connection id and a
// connection that has already ended.
const std::string kNotRunning = "The project's agent runtime isn't running. Open the project again to start it.";

// The page's form of an end. The daemon's own record of it is written {"closed": code, "reason":
// ...}, so the two sides are compared separately.
json close_frame(int code, const std::string& reason) {
  return {{"kind", "close"}, {"code", code}, {"reason", reason}};
}

// Each test starts with two picked repositories, but only project a has its daemon ensured; a test
// that needs b ensures it itself. Tests then act as the page through call() and its wrappers, read
// the page's channel with next(), and see the daemon's side through control().
class KavriProxyHarness : public ::testing::Test {
 protected:
  // The order matters: the manifest and the environment must be in place before the harness
  // starts, the account and device before a pick, and a pick before ensure, which needs its
  // handle.
  void SetUp() override {
    env_ = home_.environment();
    fs::create_directories(home_.home() / ".tamsel" / "tools");
    zorva_test::FakeRuntime::write_manifest(home_.home() / ".tamsel" / "tools" / "bundled-runtime.json",
                                            zorva_test::FakeRuntime::node().string(),
                                            zorva_test::FakeRuntime::cli().string());
    env_["ZORVA_FAKE_RUNTIME_DIR"] = fake_.script_dir().string();
    h_.emplace(env_);
    // The fatal checks keep a test body from running on a half-built fixture, since gtest skips
    // the body after a fatal failure in SetUp.
    ASSERT_TRUE(h_->started());
    ASSERT_TRUE(h_->send({{"repositorySetup", {{"accountRef", "acct"}, {"deviceRef", "dev"}}}}));
    ASSERT_EQ(h_->line_starting("{\"seam\""), R"({"seam":"ok"})");
    handle_a_ = pick("project-a");
    handle_b_ = pick("project-b");
    ASSERT_FALSE(handle_a_.empty());
    ASSERT_FALSE(handle_b_.empty());
    key_a_ = ensure(handle_a_);
    ASSERT_TRUE(key_a_.starts_with("pd_")) << key_a_;
    // Read only after ensure, because it is the ensure that brings the daemon up and gives it a
    // port and password.
    const auto daemon = fake_.daemon();
    ASSERT_TRUE(daemon);
    port_ = (*daemon)["port"].get<std::uint16_t>();
    password_ = (*daemon)["password"].get<std::string>();
  }

  // The password check runs after each test of the fixture, so a new test gets it without doing
  // anything.
  void TearDown() override {
    // Every call has settled; the log holds everything the run wrote.
    h_.reset();
    // A missing file would read as an empty string and let the search below pass without having
    // looked at anything.
    ASSERT_TRUE(fs::exists(home_.log_file()));
    std::ifstream in(home_.log_file(), std::ios::binary);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const std::string& secret : secrets()) {
      EXPECT_EQ(log.find(secret), std::string::npos) << "the log holds a daemon password";
    }
  }
  // The first daemon's password, plus those a test scripted later.
  std::vector<std::string> secrets() const {
    std::vector<std::string> out{password_};
    out.insert(out.end(), extra_secrets_.begin(), extra_secrets_.end());
    return out;
  }

  // A checkout folder picked through the folder dialog; its handle.
  std::string pick(const std::string& name) {
    // The temporary root is resolved first, so the path handed to the dialog holds no symbolic
    // links from it.
    const fs::path checkout = fs::canonical(home_.root.path()) / name;
    fs::create_directories(checkout / ".git");
    std::ofstream(checkout / ".git" / "config") << "[core]\n\tbare = false\n";
    // The dialog's answer has to be set before the pick command runs, as the command takes its
    // folder from it. A failure gives "", which SetUp checks for.
    if (!h_->send({{"dialog", {{"path", checkout.string()}}}})) return "";
    const json picked = parsed(h_->settled("zorva_local_repository_pick", json::object()));
    if (picked["ok"] != true) return "";
    return picked["value"]["repositoryHandleId"];
  }
  // Returns the project key, or the whole reply as text on failure. That text begins with a brace,
  // so the callers' check for "pd_" fails and prints the reason.
  std::string ensure(const std::string& handle) {
    const json reply = call("zorva_kavri_daemon_ensure", {{"request", {{"repositoryHandleId", handle}}}});
    if (reply["ok"] != true) return reply.dump();
    return reply["value"]["projectKey"];
  }

  // Runs one command to its end and returns the parsed reply. The window defaults to the one
  // allowed to use these commands; tests of the window rule pass another.
  json call(const std::string& cmd, const json& args, const std::string& window = "main") {
    return parsed(h_->settled(cmd, args, window));
  }
  // Connects on channel `channel`; the connection id ("" on failure).
  std::string connect(const std::string& key, int channel) {
    const json reply = call("zorva_kavri_connect", {{"request", {{"projectKey", key}}}, {"channel", channel}});
    // The reply must hold the connection id and nothing else, so a further member counts as a
    // failure.
    if (reply["ok"] != true || reply["value"].size() != 1) return "";
    return reply["value"]["connectionId"];
  }
  json send_text(const std::string& id, const std::string& text) {
    return call("zorva_kavri_send", {{"request", {{"connectionId", id}, {"text", text}}}});
  }
  json send_base64(const std::string& id, const std::string& base64) {
    return call("zorva_kavri_send", {{"request", {{"connectionId", id}, {"base64", base64}}}});
  }
  // The next message on `channel`, or null when none came within the bound.
  json next(int channel) {
    // The comma after the number is part of the prefix, so that waiting on channel 1 doesn't pick
    // up a line of channel 10 or 11.
    const std::string line = h_->line_starting("{\"channel\":" + std::to_string(channel) + ",");
    if (line.empty()) return nullptr;
    return parsed(line)["message"];
  }

  // Talks to the daemon directly, past the application, on the port noted in SetUp. That still
  // works while the launcher is scripted to report another address.
  std::optional<json> control(beast_http::verb method, const std::string& path, const json& body = json::object()) {
    return zorva_test::daemon_control(port_, method, path, body);
  }
  // Without an answer this gives a null value, which matches none of the replies the tests expect.
  json move(const std::string& path, const json& body = json::object()) {
    return control(beast_http::verb::post, "/control/" + path, body).value_or(json());
  }
  // The daemon's received frames once there are at least n (bounded wait).
  json frames(std::size_t n) {
    json got = json::array();
    // Up to 500 tries 20 ms apart, so at least ten seconds before giving up. The list is returned
    // even when it is still short, and callers must check its size or content. With n = 0 the
    // first answer is returned without waiting.
    for (int i = 0; i < 500; ++i) {
      got = control(beast_http::verb::get, "/control/frames").value_or(json::array());
      if (got.size() >= n) break;
      std::this_thread::sleep_for(20ms);
    }
    return got;
  }
  // Waits until the daemon has no open connection.
  bool daemon_idle() {
    for (int i = 0; i < 500; ++i) {
      const auto state = control(beast_http::verb::get, "/control/state");
      // A control request that got no answer counts as not idle and is tried again.
      if (state && (*state)["connections"] == 0) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Written out by hand rather than built with the JSON library, because the frame is compared
  // byte for byte: "a", "auth", "type", "z", with "b" before "c" inside "a".
  std::string hello() const {
    return R"({"a":{"b":2,"c":1},"auth":{"kind":"password","password":")" + password_ + R"("},"type":"hello","z":1})";
  }
  // What the daemon gets for the page's {"type":"hello"}.
  std::string plain_hello() const {
    return R"({"auth":{"kind":"password","password":")" + password_ + R"("},"type":"hello"})";
  }
  // A connection that sent its hello and is relaying; the daemon has seen
  // `seen` frames by then.
  std::string relaying(int channel, std::size_t& seen) {
    // The steps are checked one by one, and "" is returned at the first that fails. The daemon
    // keeps one list of frames across connections, so the caller's count is raised for the hello
    // and must be raised again for the record of the end.
    const std::string id = connect(key_a_, channel);
    if (id.empty() || next(channel) != json{{"kind", "open"}}) return "";
    if (send_text(id, R"({"type":"hello"})") != kNull) return "";
    seen += 1;
    if (frames(seen).size() < seen) return "";
    return id;
  }

  zorva_test::FakeRuntime fake_;
  zorva_test::HarnessHome home_;
  platform::process::Environment env_;
  // Optional because the harness can only be built once env_ is complete, and has to be gone
  // before TearDown reads the log.
  std::optional<zorva_test::SteppedHarness> h_;
  std::string handle_a_, handle_b_, key_a_;
  std::uint16_t port_ = 0;
  std::string password_;
  // A test that scripts another password must add it here, or the search of the log won't cover
  // it.
  std::vector<std::string> extra_secrets_;
};

// One connection is followed from its opening to its end, so the frame counts below build on each
// other: five frames at first, then one accepted from the table, one echoed, and the close as the
// eighth.
TEST_F(KavriProxyHarness, TheHelloGetsThePasswordAndFramesPassBothWays) {
  const std::string id = connect(key_a_, 1);
  // An id is "pc_" and 32 lowercase hex digits, 3 + 32 = 35 characters. The search starts at 3 to
  // skip the prefix, whose "p" and "_" aren't hex digits.
  ASSERT_TRUE(id.size() == 35 && id.starts_with("pc_") &&
              id.find_first_not_of("0123456789abcdef", 3) == std::string::npos)
      << id;
  // The inner parentheses are needed: without them the macro would split its arguments at the
  // commas within the braces.
  EXPECT_EQ(next(1), (json{{"kind", "open"}}));

  // The page's hello: its own "auth" replaced, members sorted at every level,
  // no white space.
  EXPECT_EQ(send_text(id, R"({"type":"hello","z":1,"auth":"x","a":{"c":1,"b":2}})"), kNull);
  // Later frames pass byte for byte; an empty base64 is an empty binary frame.
  EXPECT_EQ(send_text(id, R"( {"type":"note"} )"), kNull);
  // Only the first frame has to be JSON; after the hello, text is passed on unread as far as its
  // syntax goes.
  EXPECT_EQ(send_text(id, "not json {"), kNull);
  EXPECT_EQ(send_base64(id, "AAEC/w=="), kNull);
  EXPECT_EQ(send_base64(id, ""), kNull);
  EXPECT_EQ(frames(5), (json{{{"text", hello()}},
                             {{"text", R"( {"type":"note"} )"}},
                             {{"text", "not json {"}},
                             {{"binary", "AAEC/w=="}},
                             {{"binary", ""}}}));

  // The frame checks come before the connection lookup.
  struct Row {
    json request;
    json reply;
  };
  // Null counts as absent, so two nulls are refused just like a request with neither member.
  const json either = proxy_commands_failure("invalid", "A frame is either text or binary.");
  const json unreadable = proxy_commands_failure("invalid", "That frame couldn't be read.");
  const Row rows[] = {
      {{{"connectionId", id}, {"base64", "AAE"}}, unreadable},   // no padding
      {{{"connectionId", id}, {"base64", "AB=="}}, unreadable},  // trailing bits set
      {{{"connectionId", id}, {"base64", "AA-_"}}, unreadable},  // URL-safe alphabet
      {{{"connectionId", id}, {"text", "t"}, {"base64", "AA=="}}, either},
      {{{"connectionId", id}}, either},
      {{{"connectionId", id}, {"text", nullptr}, {"base64", nullptr}}, either},
      {{{"connectionId", "pc_unknown"}, {"text", "t"}, {"base64", "AA=="}}, either},
      {{{"connectionId", "pc_unknown"}, {"text", "t"}}, proxy_commands_failure("not_running", kNotRunning)},
      {json::array({id, nullptr, "AA=="}), kNull},
  };
  // Rows with "pc_unknown" show the order: with both members set the frame is refused, with text
  // alone the missing connection is. The last row gives the request as an array, whose places
  // stand for the id, the text and the base64, and is the one that gets sent.
  for (const Row& row : rows) EXPECT_EQ(call("zorva_kavri_send", {{"request", row.request}}), row.reply) << row.request;
  EXPECT_EQ(frames(6).back(), (json{{"binary", "AA=="}}));

  // The daemon's frames reach the page; its ping does not.
  ASSERT_EQ(move("send", {{"text", "from the daemon"}}), (json{{"connections", 1}}));
  EXPECT_EQ(next(1), (json{{"kind", "text"}, {"data", "from the daemon"}}));
  // Sent between two data frames on purpose: had the ping reached the page, the next message read
  // would be that and not the binary frame.
  ASSERT_EQ(move("send", {{"ping", "p"}}), (json{{"connections", 1}}));
  ASSERT_EQ(move("send", {{"binary", "AP8="}}), (json{{"connections", 1}}));
  EXPECT_EQ(next(1), (json{{"kind", "binary"}, {"base64", "AP8="}}));
  ASSERT_EQ(move("echo", {{"on", true}}), (json{{"echo", true}}));
  // Text outside ASCII has to survive both directions, and the echo checks them in one go.
  EXPECT_EQ(send_text(id, "ü and back"), kNull);
  EXPECT_EQ(next(1), (json{{"kind", "text"}, {"data", "ü and back"}}));

  // A second hello ends the connection on both sides; sends then fail.
  EXPECT_EQ(send_text(id, R"({"type":"hello"})"), kNull);
  EXPECT_EQ(next(1), close_frame(4401, "a second hello"));
  EXPECT_EQ(frames(8).back(), (json{{"closed", 4401}, {"reason", "a second hello"}}));
  EXPECT_EQ(send_text(id, "late"), proxy_commands_failure("not_running", kNotRunning));
  // Disconnecting a connection that has already ended is no error, so the page needn't know which
  // side was first.
  EXPECT_EQ(call("zorva_kavri_disconnect", {{"request", {{"connectionId", id}}}}), kNull);
}

// Each row gets its own connection, because the first bad frame ends it. The same code and reason
// must reach both the page and the daemon.
TEST_F(KavriProxyHarness, AFirstFrameThatBreaksTheHelloRuleCloses4401) {
  struct Row {
    bool binary;
    std::string frame;
    std::string reason;
  };
  // Arrays nested 600 deep are valid JSON, so this hello gets past the syntax check and is refused
  // at a later step, with a reason of its own.
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  // The type is matched with its case, text after the object makes the frame invalid, and "routed"
  // is refused by its mere presence, even when null.
  const Row rows[] = {
      {false, "hello", "the first frame isn't JSON"},
      {false, R"({"type":"hello"} x)", "the first frame isn't JSON"},
      {false, "[1]", "the first frame isn't an object"},
      {false, R"({"type":"Hello"})", "the first frame isn't a hello"},
      {false, R"({"kind":"hello"})", "the first frame isn't a hello"},
      {false, R"({"type":"hello","routed":null})", "the hello asks to be a hub"},
      {false, R"({"type":"hello","producer":{}})", "the hello asks to be a hub"},
      {false, R"({"type":"hello","x":)" + deep + "}", "the hello couldn't be written"},
      {true, "AA==", "the first frame isn't a hello"},
  };
  int channel = 10;
  std::size_t seen = 0;
  for (const Row& row : rows) {
    const std::string id = connect(key_a_, ++channel);
    ASSERT_FALSE(id.empty()) << row.frame;
    ASSERT_EQ(next(channel), (json{{"kind", "open"}}));
    // The send succeeds for a bad frame as well, so a caller learns of the refusal only from the
    // channel.
    EXPECT_EQ(row.binary ? send_base64(id, row.frame) : send_text(id, row.frame), kNull);
    EXPECT_EQ(next(channel), close_frame(4401, row.reason)) << row.frame;
    seen += 1;
    EXPECT_EQ(frames(seen).back(), (json{{"closed", 4401}, {"reason", row.reason}})) << row.frame;
  }
  // Nothing but the closes reached the daemon.
  EXPECT_EQ(frames(seen).size(), seen);
}

// First the ends the daemon makes, then those the page asks for. Both loops share the channel and
// frame counters, since the daemon's list goes on growing.
TEST_F(KavriProxyHarness, EachEndReachesThePageWithItsCodeAndReason) {
  std::size_t seen = 0;
  int channel = 20;
  struct DaemonEnd {
    std::string move;
    json body;
    json page;
  };
  // A close without a code is reported as 1005 with no reason; a connection dropped without a
  // close gets 1006 and a reason the application supplies.
  const DaemonEnd daemon_ends[] = {
      {"close", {{"code", 4000}, {"reason", "bye"}}, close_frame(4000, "bye")},
      {"close", json::object(), close_frame(1005, "")},
      {"drop", json::object(), close_frame(1006, "the runtime went away")},
  };
  for (const DaemonEnd& end : daemon_ends) {
    const std::string id = relaying(++channel, seen);
    ASSERT_FALSE(id.empty()) << end.page;
    ASSERT_EQ(move(end.move, end.body), (json{{"connections", 1}}));
    EXPECT_EQ(next(channel), end.page);
    EXPECT_EQ(send_text(id, "after the end"), proxy_commands_failure("not_running", kNotRunning)) << end.page;
    // The next round expects its move to reach exactly one connection, so the old one must be gone
    // from the daemon first.
    ASSERT_TRUE(daemon_idle());
    seen += 1;  // the daemon's own record of the end
  }

  struct PageEnd {
    json request;  // without the connection id
    int code;
    std::string reason;
  };
  // Codes from 3000 to 4999 are passed on and others become 1000: 2999 and 5000 lie just outside,
  // 3000 and 4999 are the bounds. The reason is kept even when the code is replaced, and a null or
  // absent one becomes empty.
  const PageEnd page_ends[] = {
      {{{"code", 2999}, {"reason", "r"}}, 1000, "r"},
      {{{"code", 3000}, {"reason", "r"}}, 3000, "r"},
      {{{"code", 4999}}, 4999, ""},
      {{{"code", 5000}}, 1000, ""},
      {{{"code", 1001}, {"reason", nullptr}}, 1000, ""},
      {json::object(), 1000, ""},
  };
  for (const PageEnd& end : page_ends) {
    const std::string id = relaying(++channel, seen);
    ASSERT_FALSE(id.empty()) << end.request;
    // Copied because the id is known only after the connection is made, while the table is
    // constant.
    json request = end.request;
    request["connectionId"] = id;
    EXPECT_EQ(call("zorva_kavri_disconnect", {{"request", request}}), kNull);
    // Out of the table at once, whatever the proxy is doing.
    EXPECT_EQ(send_text(id, "after the end"), proxy_commands_failure("not_running", kNotRunning));
    // The page gets the close message for an end it asked for as well, with the code actually used
    // and not the one it gave.
    EXPECT_EQ(next(channel), close_frame(end.code, end.reason)) << end.request;
    seen += 1;
    EXPECT_EQ(frames(seen).back(), (json{{"closed", end.code}, {"reason", end.reason}})) << end.request;
    ASSERT_TRUE(daemon_idle());
  }
  EXPECT_EQ(call("zorva_kavri_disconnect", {{"request", {{"connectionId", "pc_unknown"}, {"code", 3000}}}}), kNull);
  // The array form again, here with the id, the code and the reason in that order.
  EXPECT_EQ(call("zorva_kavri_disconnect", {{"request", json::array({"pc_unknown", nullptr, nullptr})}}), kNull);
}

TEST_F(KavriProxyHarness, AnUnreachableDaemonGivesAnErrorThenUnreachable) {
  // A port nothing listens on: taken, then let go.
  std::uint16_t closed = 0;
  {
    boost::asio::io_context io;
    // Port 0 lets the system choose a free port. The acceptor closes at the end of the block,
    // after which a connection to that port is refused.
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed = acceptor.local_endpoint().port();
  }
  const json error = {{"kind", "error"}, {"message", "The project's agent runtime isn't answering."}};
  fake_.script("ensure", {{"listen", "127.0.0.1:" + std::to_string(closed)}});
  // The key stays the same though the address changed, so it can't be derived from where the
  // daemon listens.
  ASSERT_EQ(ensure(handle_a_), key_a_);
  std::string id = connect(key_a_, 1);
  // Connect hands out an id before the daemon has been reached. The failure follows on the
  // channel, as an error and then a close, in that order.
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(next(1), error);
  EXPECT_EQ(next(1), close_frame(1006, "unreachable"));
  EXPECT_EQ(send_text(id, R"({"type":"hello"})"), proxy_commands_failure("not_running", kNotRunning));

  // A daemon that answers the handshake with 403.
  fake_.unscript("ensure");
  // The earlier address stays in use until an ensure replaces it, so dropping the script alone
  // wouldn't be enough.
  ASSERT_EQ(ensure(handle_a_), key_a_);
  ASSERT_EQ(move("refuse", {{"on", true}}), (json{{"refuse", true}}));
  id = connect(key_a_, 2);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(next(2), error);
  EXPECT_EQ(next(2), close_frame(1006, "unreachable"));
  EXPECT_EQ(frames(0), json::array());

  // No daemon registered for the key (or a key never ensured): refused
  // before any connection exists.
  EXPECT_EQ(call("zorva_kavri_connect",
                 {{"request", {{"projectKey", "pd_00000000000000000000000000000000"}}}, {"channel", 3}}),
            proxy_commands_failure("not_running", kNotRunning));
}

// Both projects are served by the same fake daemon, so the frame counts cover a and b together.
TEST_F(KavriProxyHarness, EnsureKeepsOrRestartsOnlyThatProjectsConnections) {
  const std::string key_b = ensure(handle_b_);
  ASSERT_TRUE(key_b.starts_with("pd_") && key_b != key_a_) << key_b;
  const std::string a = connect(key_a_, 1);
  const std::string b = connect(key_b, 2);
  ASSERT_EQ(next(1), (json{{"kind", "open"}}));
  ASSERT_EQ(next(2), (json{{"kind", "open"}}));
  EXPECT_EQ(send_text(a, R"({"type":"hello","who":"a"})"), kNull);
  EXPECT_EQ(send_text(b, R"({"type":"hello","who":"b"})"), kNull);
  // Both hellos must have arrived before the numbers below can be relied on.
  ASSERT_EQ(frames(2).size(), 2u);

  // The same daemon again: nothing closed, one lease per project.
  ASSERT_EQ(ensure(handle_a_), key_a_);
  EXPECT_EQ(send_text(a, "still a"), kNull);
  EXPECT_EQ(frames(3).back(), (json{{"text", "still a"}}));
  // There were three ensures by now, two for a and one for b, yet only two leases may exist.
  std::size_t leases = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(fake_.clients())) ++leases;
  EXPECT_EQ(leases, 2u);

  // A new password: a's connections end with 1001, b's stay.
  extra_secrets_.push_back("rotated-9f4c2a7e51d6");
  // The launcher says it started nothing, and a's connection must still be ended, since it was
  // opened with the earlier password.
  fake_.script("ensure", {{"password", extra_secrets_.back()}, {"started", false}});
  ASSERT_EQ(ensure(handle_a_), key_a_);
  EXPECT_EQ(next(1), close_frame(1001, "the runtime restarted"));
  EXPECT_EQ(frames(4).back(), (json{{"closed", 1001}, {"reason", "the runtime restarted"}}));
  EXPECT_EQ(send_text(a, "gone"), proxy_commands_failure("not_running", kNotRunning));
  EXPECT_EQ(send_text(b, "still b"), kNull);
  EXPECT_EQ(frames(5).back(), (json{{"text", "still b"}}));

  // The next connection of a carries the new password in its hello.
  const std::string a2 = connect(key_a_, 3);
  ASSERT_EQ(next(3), (json{{"kind", "open"}}));
  EXPECT_EQ(send_text(a2, R"({"type":"hello"})"), kNull);
  EXPECT_EQ(
      frames(6).back(),
      (json{{"text", R"({"auth":{"kind":"password","password":")" + extra_secrets_.back() + R"("},"type":"hello"})"}}));

  // A stop whose launcher fails still closes the project's connections and
  // forgets it; b's connection stays.
  fake_.script("stop", {{"text", "not json"}});
  const json stopped = call("zorva_kavri_daemon_stop", {{"request", {{"projectKey", key_a_}}}});
  EXPECT_EQ(stopped["error"]["code"], "start_failed") << stopped;
  EXPECT_EQ(next(3), close_frame(1001, "the runtime was stopped"));
  // The key is refused although the stop reported an error: a failed stop must not leave the
  // project usable.
  EXPECT_EQ(call("zorva_kavri_connect", {{"request", {{"projectKey", key_a_}}}, {"channel", 4}}),
            proxy_commands_failure("not_running", kNotRunning));
  EXPECT_EQ(send_text(b, "b after the stop"), kNull);
  // The eighth frame, as the close of a's second connection was the seventh.
  EXPECT_EQ(frames(8).back(), (json{{"text", "b after the stop"}}));
}

TEST_F(KavriProxyHarness, OnlyTheMainWindowAndWellFormedRequests) {
  std::size_t seen = 0;
  const std::string id = relaying(1, seen);
  ASSERT_FALSE(id.empty());
  // Taken after the connection is relaying, so only launcher runs caused by the refused calls
  // would show.
  const std::size_t calls = fake_.calls().size();
  const json refused = proxy_commands_failure("not_allowed", "This window can't run agents.");
  // The window's name has to match exactly: another case, a longer name and an empty one are all
  // refused.
  for (const std::string window : {"Main", "mainx", ""}) {
    EXPECT_EQ(call("zorva_kavri_connect", {{"request", {{"projectKey", key_a_}}}, {"channel", 9}}, window), refused);
    EXPECT_EQ(call("zorva_kavri_send", {{"request", {{"connectionId", id}, {"text", "x"}}}}, window), refused);
    EXPECT_EQ(call("zorva_kavri_disconnect", {{"request", {{"connectionId", id}}}}, window), refused);
  }
  // Malformed arguments fail before the body, whatever the window.
  const json malformed[] = {
      {{"request", {{"connectionId", id}, {"code", 65536}}}},
      {{"request", {{"connectionId", id}, {"code", -1}}}},
      {{"request", {{"connectionId", id}, {"extra", 1}}}},
      {{"request", {{"code", 3000}}}},
  };
  for (const json& args : malformed) {
    const json reply = call("zorva_kavri_disconnect", args, "Main");
    // A refusal from the command body is an object with a code, while a request that can't be read
    // gives a plain string. The window here is one the body would refuse, so the string shows that
    // reading comes first.
    EXPECT_TRUE(reply["error"].is_string()) << reply;
  }
  EXPECT_TRUE(call("zorva_kavri_connect", {{"request", {{"projectKey", key_a_}}}})["error"].is_string());
  EXPECT_TRUE(call("zorva_kavri_send", {{"request", {{"connectionId", id}, {"text", 1}}}})["error"].is_string());

  // Nothing of the above ran the launcher, queued a frame or ended the
  // connection.
  EXPECT_EQ(fake_.calls().size(), calls);
  EXPECT_EQ(send_text(id, "still here"), kNull);
  // The whole list is compared, so a frame queued by one of the refused calls would show up in it.
  EXPECT_EQ(frames(2), (json{{{"text", plain_hello()}}, {{"text", "still here"}}}));
}

// In process: the daemon table filled by hand, the page a recording sink.
class RecordingPage : public platform::shell::ChannelSink {
 public:
  bool send(std::string json_text) override {
    // Messages can come from the runtime's worker threads while the test thread reads, hence the
    // lock in both methods and the copy that messages() returns.
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(json_text));
    return true;
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> messages_;
};

TEST(KavriProxyCommands, ConnectNeedsALoopbackDaemonAndTheEntryLastsAsLongAsTheTask) {
  namespace commands = kavri_daemon::commands;
  zorva_test::TempDir scratch;
  zorva_test::WsDaemonDouble daemon;
  // Declared after the scratch folder and the daemon, so it is destroyed before them.
  base::Runtime rt(base::Runtime::Options{.worker_threads = 2});
  auto table = std::make_shared<kavri_daemon::KavriDaemons>();
  const std::string port = std::to_string(daemon.port());
  // Refused are the any-address, port 0, an IPv4 loopback address in IPv6 form and a host name,
  // even one that usually means loopback. Only the last entry is a plain loopback address with a
  // real port.
  const std::vector<std::pair<std::string, std::string>> listens = {
      {"pd_any", "0.0.0.0:" + port},    {"pd_port0", "127.0.0.1:0"},    {"pd_mapped", "[::ffff:127.0.0.1]:" + port},
      {"pd_name", "localhost:" + port}, {"pd_ok", "127.0.0.1:" + port},
  };
  for (const auto& [key, listen] : listens) {
    auto lease = kavri_daemon::Lease::hold(scratch.path() / "clients", rt.executor());
    ASSERT_TRUE(lease);
    // The lease is moved into the entry, which owns it from then on.
    table->with_daemons([&](auto& map) {
      map.emplace(key, kavri_daemon::Daemon{scratch.path() / key, listen, base::SecretBytes::from_string("PW"),
                                            scratch.path() / "clients", std::move(*lease)});
    });
  }
  const commands::Context ctx{rt, table, {}};
  const auto connections = [&] { return table->with_connections([](auto& map) { return map.size(); }); };
  auto page = std::make_shared<RecordingPage>();
  const auto connect = [&](const std::string& key) {
    return rt.block_on(commands::connect(ctx, {"main"}, {key}, platform::shell::Channel(page)));
  };

  for (const auto& [key, listen] : listens) {
    if (key == "pd_ok") continue;
    const auto refused = connect(key);
    ASSERT_FALSE(refused) << listen;
    EXPECT_EQ(refused.error(), (kavri_daemon::KavriFailure{"not_running", kNotRunning})) << listen;
  }
  // A refusal leaves nothing behind: no entry in the table and no message to the page.
  EXPECT_EQ(connections(), 0u);
  EXPECT_TRUE(page->messages().empty());

  const auto opened = connect("pd_ok");
  ASSERT_TRUE(opened);
  EXPECT_EQ(connections(), 1u);
  commands::SendRequest hello{opened->connection_id, R"({"type":"hello"})", std::nullopt};
  ASSERT_TRUE(rt.block_on(commands::send(ctx, {"main"}, std::move(hello))));
  // The hello has to be at the daemon before the close, so that the close meets a connection that
  // is already relaying.
  ASSERT_TRUE(daemon.message(0));
  daemon.close(4000, "done");
  // The task took its entry out when it ended.
  for (int i = 0; i < 500 && connections() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(connections(), 0u);
  // Compared as raw text, so the order of the members is fixed as well.
  EXPECT_EQ(page->messages(),
            (std::vector<std::string>{R"({"kind":"open"})", R"({"kind":"close","code":4000,"reason":"done"})"}));
}

}  // namespace
