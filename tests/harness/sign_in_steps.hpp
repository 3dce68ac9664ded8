#pragma once
// Signing a running zorva-harness in against the control-plane double, as the
// browser would: starts the sign-in, waits for the harness's opener (a script
// that writes the page address to `opened`), follows the issuer's
// authorization with the test authority, hands the callback link to the
// harness and waits for the sign-in to settle successfully.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "harness/stepped_harness.hpp"
#include "platform/http.hpp"

namespace zorva_test {

inline void sign_in_through_opener(SteppedHarness& harness, const std::filesystem::path& opened,
                                   const std::string& ca_file) {
  const int begin = harness.start("zorva_native_auth_begin", nlohmann::json::object());
  std::string url;
  // The opener runs once the harness got to it: seconds on a loaded machine.
  for (int i = 0; i < 12000 && url.empty(); ++i) {
    std::ifstream in(opened);
    url.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (url.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(url.empty()) << "the sign-in page was never opened";
  platform::http::ClientOptions options;
  options.ca_file_for_testing = ca_file;
  const platform::http::Request request(platform::http::Method::Get, url);
  const platform::http::BodyPolicy policy = [](long) { return platform::http::BodyLimit{1 << 16, true}; };
  auto authorized = platform::http::perform(request, policy, options);
  ASSERT_TRUE(authorized && authorized->status == 302);
  ASSERT_TRUE(harness.send({{"openUrls", {std::string(authorized->body.view())}}}));
  const nlohmann::json settled =
      nlohmann::json::parse(harness.wait_for("{\"id\":" + std::to_string(begin) + ","), nullptr, false);
  ASSERT_EQ(settled["ok"], true) << settled.dump();
}

}  // namespace zorva_test
