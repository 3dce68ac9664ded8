/*
 * Drives the harness binary as a separate process and checks what comes out: settled lines, exit
 * status, stderr, the log file and, for control requests, what the control-plane double received.
 * Each run starts from a HarnessHome, whose environment is extended by with(), and is fed JSON
 * lines built by call(). Settlements are looked up by the id given to call(), so the checks don't
 * depend on the order in which calls settle. State carries from one run to the next only where a
 * test reuses the same home, as the damaged-vault test does.
 */
#include "broker/commands/auth/auth_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "fixtures/control_plane_double.hpp"
#include "harness/harness_client.hpp"
#include "platform/fs.hpp"

namespace {

using nlohmann::json;
using test_doubles::ControlPlaneDouble;
using zorva_test::HarnessHome;
using zorva_test::run_harness;

// dump() without an indent writes a single line and escapes control characters inside strings, so
// even the header value holding CR and LF in call 12 stays on one input line.
std::string call(const std::string& cmd, const json& args, int id) {
  return json{{"cmd", cmd}, {"args", args}, {"id", id}}.dump();
}

// Reads at most 16 MiB (16 << 20 bytes). A failed read gives an empty string rather than an error,
// so a search for expected text then fails with an empty log printed.
std::string read_text(const std::filesystem::path& path) {
  auto bytes = platform::fs::read_file(path, 16 << 20);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Takes env by value, so the caller's map stays as it was; a name already present is replaced, not
// duplicated.
platform::process::Environment with(platform::process::Environment env,
                                    const std::vector<std::pair<std::string, std::string>>& extra) {
  for (const auto& [name, value] : extra) env[name] = value;
  return env;
}

const std::string kTake = "zorva_native_auth_custody_set_aside_take";

TEST(AuthSetupHarness, UnusableAddressesStopSetUp) {
  struct Row {
    std::string variable, value;
  };
  // One defect per row: plain http, plain http on loopback, a query, a path beyond the issuer's
  // own, user info before the host, and a path on the control-plane URL.
  const Row rows[] = {
      {"TAMSEL_ZORVA_AUTH_ISSUER", "http://id.example/api/tamsel-auth"},
      {"TAMSEL_ZORVA_AUTH_ISSUER", "http://127.0.0.1:8080/api/tamsel-auth"},
      {"TAMSEL_ZORVA_AUTH_ISSUER", "https://id.example/api/tamsel-auth?x=1"},
      {"TAMSEL_ZORVA_AUTH_ISSUER", "https://id.example/api/tamsel-auth/more"},
      {"TAMSEL_ZORVA_AUTH_ISSUER", "https://user@id.example/api/tamsel-auth"},
      {"TAMSEL_ZORVA_CONTROL_PLANE_URL", "https://cp.example/api"},
  };
  // The runs are independent; run them side by side.
  std::vector<std::unique_ptr<HarnessHome>> homes;
  // Declared after homes, so it is destroyed first: a future from std::async waits for its task on
  // destruction, which keeps each home alive until its process has ended, even on an early exit.
  std::vector<std::future<zorva_test::HarnessRun>> runs;
  for (const auto& row : rows) {
    homes.push_back(std::make_unique<HarnessHome>());
    const auto env = with(homes.back()->environment(), {{row.variable, row.value}});
    // env is captured by copy because the loop's variable ends with the iteration. Without the
    // async policy the library could defer the runs and do them one by one inside get().
    runs.push_back(
        std::async(std::launch::async, [env] { return run_harness(env, {call(kTake, json::object(), 1)}); }));
  }
  // Index i ties together the row, its home and its run, so the three must be filled in the same
  // order.
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(rows[i].variable + "=" + rows[i].value);
    const auto run = runs[i].get();
    EXPECT_EQ(run.status.kind, platform::process::ExitStatus::Kind::exited);
    EXPECT_EQ(run.status.exit_code, 101);
    EXPECT_TRUE(run.lines.empty()) << "no call is delivered";
    const std::string log = read_text(homes[i]->log_file());
    // The newline in the search text requires the reason to end its line, so a log line that went
    // on to quote the rejected address would fail.
    EXPECT_NE(log.find("Failed to setup app: auth_configuration_invalid\n"), std::string::npos) << log;
  }
}

TEST(AuthSetupHarness, BlankOverrideTakesTheDefaultAndSetAsideIsReportedOnce) {
  HarnessHome home;
  const auto env = with(home.environment(), {{"TAMSEL_ZORVA_AUTH_ISSUER", "   "},
                                             {"TAMSEL_ZORVA_CONTROL_PLANE_URL", "https://cp.example//"}});
  const auto first = run_harness(env, {call(kTake, json::object(), 1)});
  ASSERT_TRUE(first.status.success()) << first.stderr_text;
  EXPECT_EQ(first.settled_text(1), R"({"id":1,"ok":true,"value":false})");

  // The bootstrap vault (the only vault so far) is damaged before the next
  // start, which sets it aside and starts the installation afresh.
  std::size_t damaged = 0;
  // The directory under state is found by scanning for one that holds state.vault, so its name
  // isn't assumed.
  for (const auto& entry : std::filesystem::directory_iterator(home.data_home() / "com.tamselzorva.app" / "state")) {
    const auto snapshot = entry.path() / "state.vault";
    if (!std::filesystem::exists(snapshot)) continue;
    // The temporary stream closes at the end of this statement, so the replaced content is on disk
    // before the second run starts.
    std::ofstream(snapshot, std::ios::binary | std::ios::trunc) << "not a vault";
    ++damaged;
  }
  // Guards the rest of the test: with nothing damaged, the second run would have nothing to set
  // aside.
  ASSERT_EQ(damaged, 1u);
  const auto issuer_env =
      with(home.environment(), {{"TAMSEL_ZORVA_AUTH_ISSUER", "https://id.example/api/tamsel-auth//"}});
  const auto second = run_harness(issuer_env, {call(kTake, json::object(), 1), call(kTake, {{"x", 1}}, 2)});
  ASSERT_TRUE(second.status.success()) << second.stderr_text;
  EXPECT_EQ(second.settled_text(1), R"({"id":1,"ok":true,"value":true})");
  // Call 1 consumed the report, so this one gets false; the extra argument x doesn't make it fail.
  EXPECT_EQ(second.settled_text(2), R"({"id":2,"ok":true,"value":false})");
}

// The page's own control-plane requests, through the harness against the
// control-plane double.
TEST(ControlRequestHarness, RequestsAsComposed) {
  ControlPlaneDouble cp;
  // Sits exactly on the bound. The same text serves both directions: a response of this size
  // passes (call 10) and one byte more fails (call 11), while a request body one byte longer is
  // refused (call 13).
  const std::string max_body(auth::control_plane::kProxyBodyBound, 'm');
  cp.script({{"route", "/"}, {"body", "root"}});
  cp.script({{"route", "/echo?q=1"}, {"method", "POST"}, {"status", 201}, {"body", "made \u00e9"}});
  cp.script({{"route", "/missing"}, {"status", 404}, {"body", R"({"ok":false,"code":"not_found"})"}});
  cp.script({{"route", "/latin1"}, {"bodyBase64", "6WNvbGU="}});
  cp.script({{"route", "/max"}, {"bodyRepeat", {{"byte", "m"}, {"count", max_body.size()}}}});
  cp.script({{"route", "/over"}, {"bodyRepeat", {{"byte", "m"}, {"count", max_body.size() + 1}}}});
  cp.script({{"route", "/crlf"}, {"body", "never"}});

  HarnessHome home;
  // The origin ends in two slashes here, yet the double must still see the path as exactly
  // /echo?q=1, which the search through its requests relies on.
  const auto env = with(home.environment(), {{"TAMSEL_ZORVA_CONTROL_PLANE_URL", cp.origin() + "//"},
                                             {"ZORVA_HARNESS_CA_FILE", cp.ca_file()}});
  const std::string token = "Bearer tok-9f8e7d6c5b4a";
  // A null body leaves the key out of the arguments altogether instead of passing an explicit
  // null.
  auto request = [](std::string method, std::string route, json headers, json body = nullptr) {
    json args{{"method", std::move(method)}, {"route", std::move(route)}, {"headers", std::move(headers)}};
    if (!body.is_null()) args["body"] = std::move(body);
    return args;
  };
  // json::array is spelled out because nlohmann::json turns a braced list of two-element lists
  // that start with strings into an object, which would lose the pair form and the order.
  const json composed =
      json::array({json::array({"Accept", "application/json"}), json::array({"AUTHORIZATION", token}),
                   json::array({"X-Tamsel-Company-Id", "co_1"}), json::array({"Idempotency-Key", "k-1"}),
                   json::array({"cookie", "c=1"}), json::array({"x-other", "1"})});
  // Calls 2 to 6 each break one rule: empty route, no leading slash, double slash, a route of 2049
  // characters (the slash plus 2048), and a lower-case method. Call 14 has a header entry with a
  // name but no value.
  const std::vector<std::string> input = {
      call("zorva_control_request", request("GET", "/", json::array()), 1),
      call("zorva_control_request", request("GET", "", json::array()), 2),
      call("zorva_control_request", request("GET", "x", json::array()), 3),
      call("zorva_control_request", request("GET", "//x", json::array()), 4),
      call("zorva_control_request", request("GET", "/" + std::string(2048, 'a'), json::array()), 5),
      call("zorva_control_request", request("get", "/", json::array()), 6),
      call("zorva_control_request", request("POST", "/echo?q=1", composed, R"({"a":1})"), 7),
      call("zorva_control_request", request("GET", "/missing", json::array()), 8),
      call("zorva_control_request", request("GET", "/latin1", json::array()), 9),
      call("zorva_control_request", request("GET", "/max", json::array()), 10),
      call("zorva_control_request", request("GET", "/over", json::array()), 11),
      call("zorva_control_request",
           request("GET", "/crlf", json::array({json::array({"accept", "a\r\nx-injected: 1"})})), 12),
      call("zorva_control_request", request("POST", "/big", json::array(), max_body + "b"), 13),
      call("zorva_control_request", request("GET", "/", json::array({json::array({"accept"})})), 14),
  };
  const auto run = run_harness(env, input);
  ASSERT_TRUE(run.status.success()) << run.stderr_text;

  const std::string config = R"({"reason":"auth_configuration_invalid"})";
  const std::string unavailable = R"({"reason":"control_plane_unavailable"})";
  EXPECT_EQ(run.settled_text(1), R"({"id":1,"ok":true,"value":{"status":200,"body":"root"}})");
  // These are refused for their own shape, before anything is sent; call 13 is the oversized
  // request body, and /big is later checked to be absent at the double.
  for (int id : {2, 3, 4, 5, 6, 13}) {
    EXPECT_EQ(run.settled_text(id), "{\"id\":" + std::to_string(id) + ",\"ok\":false,\"error\":" + config + "}");
  }
  EXPECT_EQ(run.settled_text(7), "{\"id\":7,\"ok\":true,\"value\":{\"status\":201,\"body\":\"made \u00e9\"}}");
  // An HTTP error status still settles as ok, with the status passed on. The body stays text, so
  // its JSON appears as an escaped string, not as a nested object.
  EXPECT_EQ(run.settled_text(8),
            R"({"id":8,"ok":true,"value":{"status":404,"body":"{\"ok\":false,\"code\":\"not_found\"}"}})");
  // An unacceptable response body (9), an oversized one (11) and a header value with a line break
  // (12) share one reason, so the caller can't tell them apart from it.
  for (int id : {9, 11, 12}) {
    EXPECT_EQ(run.settled_text(id), "{\"id\":" + std::to_string(id) + ",\"ok\":false,\"error\":" + unavailable + "}");
  }
  const json max = run.settled(10);
  ASSERT_TRUE(max.is_object());
  EXPECT_EQ(max["value"]["status"], 200);
  EXPECT_EQ(max["value"]["body"].get_ref<const std::string&>().size(), max_body.size());
  EXPECT_NE(run.settled_text(14).find(R"("ok":false,"error":"invalid args `headers`)"), std::string::npos)
      << run.settled_text(14);

  // What reached the double: the composed request as given, allowed headers
  // only, in lower case, nothing added; the CR/LF request never.
  std::vector<json> seen = cp.requests();
  // Stays null if no such request arrived, which the is_object assertion catches before the fields
  // are read.
  json echo;
  for (const auto& r : seen) {
    EXPECT_NE(r["path"], "/crlf");
    EXPECT_NE(r["path"], "/big");
    if (r["path"] == "/echo?q=1") echo = r;
  }
  ASSERT_TRUE(echo.is_object());
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(ControlPlaneDouble::body_of(echo), R"({"a":1})");
  std::vector<std::string> names;
  for (const auto& pair : echo["headers"]) names.push_back(pair[0].get<std::string>());
  // Compares order as well as names: the four forwarded headers keep their composed order, cookie
  // and x-other are gone, and Host and Content-Length, which composed doesn't hold, frame them.
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "accept", "authorization", "x-tamsel-company-id",
                                             "idempotency-key", "Content-Length"}));
  EXPECT_EQ(ControlPlaneDouble::header_values(echo, "authorization"), std::vector<std::string>{token});

  // The bearer value never reaches the log.
  const std::string log = read_text(home.log_file());
  // Searches for the token without its Bearer prefix, so a log line holding just the value is
  // caught too.
  EXPECT_EQ(log.find("tok-9f8e7d6c5b4a"), std::string::npos);
  EXPECT_EQ(run.stderr_text.find("tok-9f8e7d6c5b4a"), std::string::npos);
}

}  // namespace
