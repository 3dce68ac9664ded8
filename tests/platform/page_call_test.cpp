/*
 * Checks how a posted message becomes a command call and which pages may send one. Two tests feed
 * raw text to read() and compare either its one error text or the parsed name and arguments. The
 * third gives page_refusal() a bridge flag and a page address; there nullopt means the call may go
 * ahead. The expected texts are spelled out here, so rewording them in the program means changing
 * them here too.
 */
#include "platform/page_call.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using platform::page_call::read;

constexpr std::string_view kMalformed = "A command call must be a JSON object with a command name.";
constexpr std::string_view kForeign = "Commands are only available to the application's own pages.";

TEST(PageCallTest, MalformedCallsAreRefusedWithTheOneText) {
  const std::optional<std::string> messages[] = {
      std::nullopt,  // a posted value that is not a string
      "",
      "not json",
      "{\"cmd\":\"zorva_x\"",
      "[\"zorva_x\", {}]",
      "\"zorva_x\"",
      "null",
      "{}",
      "{\"args\":{}}",
      "{\"command\":\"zorva_x\"}",
      "{\"cmd\":1}",
      "{\"cmd\":null}",
      "{\"cmd\":[\"zorva_x\"]}",
      "{\"cmd\":{\"name\":\"zorva_x\"}}",
      // The strict reader refuses a repeated key.
      "{\"cmd\":\"zorva_x\",\"cmd\":\"zorva_y\"}",
      "{\"cmd\":\"zorva_x\"} trailing",
  };
  for (const auto& message : messages) {
    // The missing value has to reach read() as nullopt, not as empty text, which is a row of its
    // own.
    auto call = read(message ? std::optional<std::string_view>(*message) : std::nullopt);
    ASSERT_FALSE(call) << message.value_or("(not a string)");
    EXPECT_EQ(call.error(), kMalformed) << message.value_or("(not a string)");
  }
}

TEST(PageCallTest, WellFormedCallsCarryTheirNameAndArguments) {
  const struct {
    std::string_view message;
    std::string_view command;
    // A message without "args" yields an empty object, while an explicit null stays null.
    nlohmann::json args;
  } cases[] = {
      {R"({"cmd":"zorva_x"})", "zorva_x", nlohmann::json::object()},
      {R"({"cmd":"plugin:app|version","args":{"a":[1,2]}})", "plugin:app|version", {{"a", {1, 2}}}},
      // The arguments are passed as they are, whatever their type; the
      // command's own reader checks them.
      {R"({"args":[1],"cmd":"zorva_x"})", "zorva_x", nlohmann::json::array({1})},
      {R"({"cmd":"zorva_x","args":null})", "zorva_x", nullptr},
      {R"({"cmd":"","args":"s"})", "", "s"},
      {R"({"cmd":"zorva_x","other":true})", "zorva_x", nlohmann::json::object()},
  };
  for (const auto& c : cases) {
    auto call = read(c.message);
    ASSERT_TRUE(call) << c.message;
    EXPECT_EQ(call->command, c.command) << c.message;
    EXPECT_EQ(call->args, c.args) << c.message;
  }
}

TEST(PageCallTest, OnlyAnOpenBridgeOnAnEmbeddedPageMayCall) {
  using platform::page_call::page_refusal;
  EXPECT_EQ(page_refusal(true, "zorva-app://localhost/index.html"), std::nullopt);
  EXPECT_EQ(page_refusal(true, "zorva-app://localhost"), std::nullopt);
  // "localhost.example.com" begins with the whole accepted origin, so a bare prefix comparison
  // would let it through.
  for (std::string_view uri : {"", "about:blank", "data:text/html,x", "https://example.com/",
                               "zorva-app://localhost.example.com/", "zorva-app://other/"}) {
    EXPECT_EQ(page_refusal(true, uri), kForeign) << uri;
  }
  // This address was accepted above, so the false flag alone causes the refusal.
  EXPECT_EQ(page_refusal(false, "zorva-app://localhost/index.html"), kForeign);
}

}  // namespace
