// The whole sign-in as the desktop runs it: zorva-harness processes of one
// installation sharing one Secret Service, the issuer double, and a browser
// double that starts a callback-only launch with the page's callback.
//
// And a sign-in call waiting on the issuer stalls only itself: with the
// issuer double holding a refresh, a sign-in's token exchange or a sign-out's
// revocation unanswered, a running zorva-harness still answers a session read
// (and the broker's own commands) before the held call; the held call ends
// normally once the issuer answers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixtures/control_plane_double.hpp"
#include "harness/harness_client.hpp"
#include "harness/keyring_session.hpp"
#include "harness/sign_in_steps.hpp"
#include "harness/stepped_harness.hpp"
#include "platform/fs.hpp"
#include "platform/http.hpp"

namespace {

using nlohmann::json;
using test_doubles::ControlPlaneDouble;
using zorva_test::HarnessHome;
using zorva_test::Keyring;
using zorva_test::KeyringSession;
using zorva_test::SteppedHarness;
using zorva_test::TempDir;

std::string sign_in_harness_read_text(const std::filesystem::path& path) {
  auto bytes = platform::fs::read_file(path, 16 << 20);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

bool is_refresh(const json& request) {
  return request.value("path", "") == "/api/tamsel-auth/oauth2/token" &&
         ControlPlaneDouble::body_of(request).find("grant_type=refresh_token") != std::string::npos;
}

// The value of `name` in a query or form text, or "".
std::string form_value(const std::string& text, const std::string& name) {
  const std::regex pattern("(?:^|[?&])" + name + "=([^&]*)");
  std::smatch match;
  return std::regex_search(text, match, pattern) ? match[1].str() : std::string();
}

TEST(SignInAcrossProcesses, CallbackLaunchRestartSharedRefreshAndSignOut) {
  ControlPlaneDouble cp;
  HarnessHome home;
  KeyringSession keyring(home.environment());
  ASSERT_FALSE(keyring.bus_address().empty()) << "no Secret Service";
  TempDir tools;
  const auto opener = tools.path() / "open-in-browser";
  {
    std::ofstream(opener) << "#!/bin/sh\nexec /usr/bin/node '" << zorva_test::fixture_src_dir()
                          << "/fake_browser.js' \"$1\"\n";
  }
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  const auto browser_record = tools.path() / "browser.jsonl";

  auto env = home.environment();
  env["DBUS_SESSION_BUS_ADDRESS"] = keyring.bus_address();
  env["TAMSEL_ZORVA_AUTH_ISSUER"] = cp.issuer();
  env["TAMSEL_ZORVA_CONTROL_PLANE_URL"] = cp.origin();
  env["ZORVA_HARNESS_CA_FILE"] = cp.ca_file();
  env["ZORVA_HARNESS_OPENER"] = opener.string();
  env["FAKE_BROWSER_CA"] = cp.ca_file();
  env["FAKE_BROWSER_APP"] = zorva_test::harness_binary();
  env["FAKE_BROWSER_RECORD"] = browser_record.string();

  std::vector<json> seen;  // every request and event of the double
  auto drain = [&] {
    auto more = cp.requests();
    seen.insert(seen.end(), more.begin(), more.end());
    return more;
  };
  auto requests = [](const std::vector<json>& events) {
    std::vector<json> out;
    for (const auto& e : events) {
      if (e.value("event", "") == "request") out.push_back(e);
    }
    return out;
  };
  std::vector<std::string> access_tokens;
  auto expect_ready = [&](const std::string& settled) {
    const json line = json::parse(settled, nullptr, false);
    ASSERT_TRUE(line.is_object()) << settled;
    EXPECT_EQ(line["value"].value("status", ""), "ready") << settled;
    access_tokens.push_back(line["value"].value("accessToken", ""));
  };

  // Begin answers once the callback-only launch the browser started has
  // forwarded the callback through this process's relay; that launch ends
  // by itself, with status 0, while this process still runs (ending it
  // would end the browser it started too).
  json launch;
  {
    SteppedHarness first(env, {}, Keyring::none);
    ASSERT_TRUE(first.started());
    EXPECT_EQ(first.settled("zorva_native_auth_begin", json::object()), R"({"ok":true,"value":null})");
    expect_ready(first.call("zorva_native_auth_session", json::object()));
    for (int i = 0; i < 1200 && launch.is_null(); ++i) {
      const std::string text = sign_in_harness_read_text(browser_record);
      if (!text.empty()) launch = json::parse(text.substr(0, text.find('\n')), nullptr, false);
      if (launch.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ASSERT_TRUE(launch.is_object()) << "the browser double never finished";
  EXPECT_EQ(launch.value("status", json()), json(0)) << launch.dump();
  drain();

  // A restart finds the session ready without asking the issuer.
  auto restart = zorva_test::run_harness(env, {R"({"cmd":"zorva_native_auth_session","id":1})"}, {},
                                         std::chrono::seconds(60), Keyring::none);
  ASSERT_TRUE(restart.status.success()) << restart.stderr_text;
  expect_ready(restart.settled_text(1));
  EXPECT_THAT(requests(drain()), testing::IsEmpty());

  // A forced refresh under a short lifetime leaves the session due; two
  // processes resolving it at once refresh it once, and both are ready.
  cp.configure_issuer({{"lifetime", 20}});
  auto forced = zorva_test::run_harness(env, {R"({"cmd":"zorva_native_auth_refresh_session","id":1})"}, {},
                                        std::chrono::seconds(60), Keyring::none);
  ASSERT_TRUE(forced.status.success()) << forced.stderr_text;
  expect_ready(forced.settled_text(1));
  cp.configure_issuer({{"lifetime", 900}});
  drain();
  std::vector<std::future<zorva_test::HarnessRun>> both;
  for (int i = 0; i < 2; ++i) {
    both.push_back(std::async(std::launch::async, [&env] {
      return zorva_test::run_harness(env, {R"({"cmd":"zorva_native_auth_session","id":1})"}, {},
                                     std::chrono::seconds(60), Keyring::none);
    }));
  }
  for (auto& run : both) {
    const auto done = run.get();
    ASSERT_TRUE(done.status.success()) << done.stderr_text;
    expect_ready(done.settled_text(1));
  }
  std::size_t refreshes = 0;
  for (const auto& r : requests(drain())) refreshes += is_refresh(r) ? 1 : 0;
  EXPECT_EQ(refreshes, 1u);

  // Sign-out revokes both tokens and ends the issuer's session.
  {
    // One call after the other: calls of one run settle in any order.
    SteppedHarness out(env, {}, Keyring::none);
    ASSERT_TRUE(out.started());
    EXPECT_EQ(out.settled("zorva_native_auth_sign_out", json::object()), R"({"ok":true,"value":null})");
    EXPECT_EQ(out.settled("zorva_native_auth_session", json::object()),
              R"({"ok":true,"value":{"status":"account_required"}})");
  }
  std::vector<std::string> paths;
  std::vector<std::string> revoked;
  for (const auto& r : requests(drain())) {
    paths.push_back(r.value("path", ""));
    revoked.push_back(form_value(ControlPlaneDouble::body_of(r), "token"));
  }
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(paths[0], "/api/tamsel-auth/oauth2/revoke");
  EXPECT_EQ(paths[1], "/api/tamsel-auth/oauth2/revoke");
  EXPECT_FALSE(revoked[0].empty());
  EXPECT_NE(revoked[0], revoked[1]);  // the refresh token and the access token
  EXPECT_TRUE(paths[2].starts_with("/api/tamsel-auth/oauth2/end-session?id_token_hint=")) << paths[2];

  // No secret of the sign-in reached the log all processes wrote.
  std::vector<std::string> secrets = access_tokens;
  for (const auto& e : seen) {
    if (e.value("event", "") == "authorized") secrets.push_back(form_value(e.value("callback", ""), "code"));
    if (e.value("event", "") != "request") continue;
    const std::string body = ControlPlaneDouble::body_of(e);
    for (const char* name : {"code", "code_verifier", "refresh_token", "token"}) {
      secrets.push_back(form_value(body, name));
    }
    secrets.push_back(form_value(e.value("path", ""), "id_token_hint"));
  }
  const std::string log = sign_in_harness_read_text(home.log_file());
  ASSERT_FALSE(log.empty());
  for (const auto& secret : secrets) {
    if (secret.size() < 16) continue;  // a field the request did not carry
    EXPECT_EQ(log.find(secret), std::string::npos) << "the log holds " << secret;
  }
  // The relay's secret is 64 lowercase hexadecimal digits.
  EXPECT_FALSE(std::regex_search(log, std::regex("[0-9a-f]{64}"))) << log;
}

// ---------------------------------------------------------------------------
using namespace std::chrono_literals;

constexpr const char* kLivenessTokenRoute = "/api/tamsel-auth/oauth2/token";
constexpr const char* kLivenessRevokeRoute = "/api/tamsel-auth/oauth2/revoke";

json liveness_parsed(const std::string& line) { return json::parse(line, nullptr, false); }

class SignInLivenessHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto opener = home_.root.path() / "opener";
    { std::ofstream(opener) << "#!/bin/sh\nprintf '%s' \"$1\" > \"" << opened_.string() << "\"\n"; }
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    auto env = home_.environment();
    env["TAMSEL_ZORVA_AUTH_ISSUER"] = cp_.issuer();
    env["TAMSEL_ZORVA_CONTROL_PLANE_URL"] = cp_.origin();
    env["ZORVA_HARNESS_CA_FILE"] = cp_.ca_file();
    env["ZORVA_HARNESS_OPENER"] = opener.string();
    env["ZORVA_HARNESS_BROWSER_CANDIDATES"] = "";  // readiness looks at no installed browser
    h_.emplace(env);
    ASSERT_TRUE(h_->started());
  }

  void sign_in() { ASSERT_NO_FATAL_FAILURE(zorva_test::sign_in_through_opener(*h_, opened_, cp_.ca_file())); }

  // Begins a sign-in and hands the harness the issuer's callback, as the
  // browser and the deep link would; the begin call's id.
  int begin_and_deliver_callback() {
    std::filesystem::remove(opened_);
    const int begin = h_->start("zorva_native_auth_begin", json::object());
    std::string url;
    for (int i = 0; i < 12000 && url.empty(); ++i) {
      std::ifstream in(opened_);
      url.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (url.empty()) std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(url.empty()) << "the sign-in page was never opened";
    platform::http::ClientOptions options;
    options.ca_file_for_testing = cp_.ca_file();
    const platform::http::Request request(platform::http::Method::Get, url);
    const platform::http::BodyPolicy policy = [](long) { return platform::http::BodyLimit{1 << 16, true}; };
    auto authorized = platform::http::perform(request, policy, options);
    EXPECT_TRUE(authorized && authorized->status == 302);
    if (authorized) EXPECT_TRUE(h_->send({{"openUrls", {std::string(authorized->body.view())}}}));
    return begin;
  }

  // While the calls `held` wait on the issuer (held by the double until the
  // test lets it answer): the session read, readiness, the registry list
  // and a grant command each settle, before any held call does; the session
  // read's value. No clock is read: a call that waited on the issuer could
  // not settle before the release, whatever the machine's load.
  json others_settle_while_held(std::initializer_list<int> held) {
    struct Probe {
      const char* cmd;
      json args;
    };
    const Probe probes[] = {
        {"zorva_native_auth_session", json::object()},
        {"zorva_local_readiness", json::object()},
        {"zorva_local_registry_list", json::object()},
        {"zorva_local_broker_revoke_all", {{"reason", "liveness"}}},
    };
    json session;
    for (const Probe& probe : probes) {
      const std::string line = h_->call(probe.cmd, probe.args);
      EXPECT_FALSE(line.empty()) << probe.cmd << " never settled";
      for (const int id : held) EXPECT_FALSE(h_->settlement_seen(id)) << probe.cmd << " settled after a held call";
      if (std::string_view(probe.cmd) == "zorva_native_auth_session") session = liveness_parsed(line);
    }
    return session;
  }

  // The settlement of call `id` (it may have come while other calls were
  // read).
  json settlement(int id) { return liveness_parsed(h_->wait_for("{\"id\":" + std::to_string(id) + ",")); }

  // The requests the double logged since the last look.
  std::vector<json> requests() {
    std::vector<json> out;
    for (auto& e : cp_.requests()) {
      if (e.value("event", "") == "request") out.push_back(std::move(e));
    }
    return out;
  }

  ControlPlaneDouble cp_;
  zorva_test::HarnessHome home_;
  std::filesystem::path opened_ = home_.root.path() / "opened-url";
  std::optional<zorva_test::SteppedHarness> h_;
};

TEST_F(SignInLivenessHarness, RefreshInFlight) {
  sign_in();
  const json before = liveness_parsed(h_->call("zorva_native_auth_session", json::object()));
  ASSERT_EQ(before["value"].value("status", ""), "ready") << before.dump();
  (void)requests();

  cp_.hold(kLivenessTokenRoute, "POST", "refresh");
  const int first = h_->start("zorva_native_auth_refresh_session", json::object());
  ASSERT_TRUE(cp_.wait_held("refresh"));
  // A second caller that needs the refreshed session joins the request out.
  const int second = h_->start("zorva_native_auth_refresh_session", json::object());
  const json read = others_settle_while_held({first, second});
  EXPECT_EQ(read["value"].value("status", ""), "ready") << read.dump();
  EXPECT_EQ(read["value"].value("accessToken", ""), before["value"].value("accessToken", ""));

  EXPECT_EQ(cp_.release("refresh"), 1);
  const json one = settlement(first);
  const json two = settlement(second);
  ASSERT_EQ(one.value("ok", false), true) << one.dump();
  ASSERT_EQ(two.value("ok", false), true) << two.dump();
  const std::string refreshed = one["value"].value("accessToken", "");
  EXPECT_NE(refreshed, before["value"].value("accessToken", ""));
  EXPECT_EQ(two["value"].value("accessToken", ""), refreshed);
  int token_requests = 0;
  for (const auto& r : requests()) token_requests += r.value("path", "") == kLivenessTokenRoute ? 1 : 0;
  EXPECT_EQ(token_requests, 1);
}

TEST_F(SignInLivenessHarness, SignInTokenExchangeInFlight) {
  cp_.hold(kLivenessTokenRoute, "POST", "exchange");
  const int begin = begin_and_deliver_callback();
  ASSERT_TRUE(cp_.wait_held("exchange"));
  // The sign-in has not completed: a read sees what was stored before it.
  const json read = others_settle_while_held({begin});
  EXPECT_EQ(read.value("value", json()), json({{"status", "account_required"}})) << read.dump();

  EXPECT_EQ(cp_.release("exchange"), 1);
  EXPECT_EQ(settlement(begin).dump(), json({{"id", begin}, {"ok", true}, {"value", nullptr}}).dump());
  // Once begin has answered, the new session is what every read finds.
  const json after = liveness_parsed(h_->call("zorva_native_auth_session", json::object()));
  EXPECT_EQ(after["value"].value("status", ""), "ready") << after.dump();
}

TEST_F(SignInLivenessHarness, SignOutRevocationInFlight) {
  sign_in();
  (void)requests();
  cp_.hold(kLivenessRevokeRoute, "POST", "revoke");
  const int out = h_->start("zorva_native_auth_sign_out", json::object());
  ASSERT_TRUE(cp_.wait_held("revoke"));
  // The local session went first: reads already find nobody signed in.
  const json read = others_settle_while_held({out});
  EXPECT_EQ(read.value("value", json()), json({{"status", "account_required"}})) << read.dump();

  EXPECT_EQ(cp_.release("revoke"), 1);
  EXPECT_EQ(settlement(out).dump(), json({{"id", out}, {"ok", true}, {"value", nullptr}}).dump());
  std::vector<std::string> paths;
  for (const auto& r : requests()) paths.push_back(r.value("path", ""));
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(paths[0], kLivenessRevokeRoute);
  EXPECT_EQ(paths[1], kLivenessRevokeRoute);
  EXPECT_TRUE(paths[2].starts_with("/api/tamsel-auth/oauth2/end-session?")) << paths[2];
}

}  // namespace
