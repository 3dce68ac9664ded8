// The whole sign-in as the desktop runs it: zorva-harness processes of one
// installation sharing one Secret Service, the issuer double, and a browser
// double that starts a callback-only launch with the page's callback.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/control_plane_double.hpp"
#include "harness/harness_client.hpp"
#include "harness/keyring_session.hpp"
#include "harness/stepped_harness.hpp"
#include "platform/fs.hpp"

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
    for (int i = 0; i < 600 && launch.is_null(); ++i) {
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

}  // namespace
