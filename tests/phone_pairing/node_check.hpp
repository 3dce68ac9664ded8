#pragma once
// Runs tests/fixtures/phone_envelope_check.js (what a phone does, without
// libsodium) on one request and returns its answer; null when it failed.

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "test_paths.hpp"

namespace zorva_test {

inline nlohmann::json phone_check(const nlohmann::json& request) {
  platform::process::Command command;
  command.program = "node";
  command.args = {std::string(fixture_src_dir()) + "/phone_envelope_check.js"};
  command.environment = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}};
  command.stdin_mode = platform::process::Input::bytes(request.dump());
  command.stdout_sink = platform::process::OutputSink::capture(1 << 20);
  command.stderr_sink = platform::process::OutputSink::capture(1 << 16);
  auto out = platform::process::run(command, std::chrono::seconds(30));
  if (!out || !out->status.success()) {
    ADD_FAILURE() << "the phone check failed: " << (out ? out->stderr_data : out.error().message);
    return nullptr;
  }
  return nlohmann::json::parse(out->stdout_data, nullptr, false);
}

}  // namespace zorva_test
