/*
 * Pins how the argument list alone decides the kind of launch: refused, callback-only or neither.
 * EntryMode::parse() takes the arguments, and the helper reduces its answer to two flags that the
 * tests compare. The cases cover the limits on count and bytes, the word "mcp" in first place, and
 * the sign-in callback URL in any place. Refusal is checked to hold even when a callback URL is
 * present, and the last test applies the callback rule directly to a parsed URL.
 */
#include "app/entry_mode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using entry_mode::EntryMode;

namespace {

struct EntryModeOutcome {
  bool refused;
  bool callback_only;
};

EntryModeOutcome entry_mode_check(const std::vector<std::string>& args) {
  const EntryMode m = EntryMode::parse(args);
  return {m.refused(), m.callback_only()};
}

// Keeps the byte total tiny, 65 bytes at most here, so that only the argument count can cause a
// refusal.
std::vector<std::string> one_byte_args(std::size_t n) { return std::vector<std::string>(n, "x"); }

}  // namespace

TEST(EntryMode, ArgumentCountAndByteLimitsHoldAtTheirEdges) {
  EXPECT_FALSE(entry_mode_check({}).refused);
  EXPECT_FALSE(entry_mode_check({}).callback_only);
  EXPECT_FALSE(entry_mode_check(one_byte_args(64)).refused);
  EXPECT_TRUE(entry_mode_check(one_byte_args(65)).refused);

  EXPECT_FALSE(entry_mode_check({std::string(16384, 'a')}).refused);
  EXPECT_TRUE(entry_mode_check({std::string(16385, 'a')}).refused);
  // The byte limit covers the sum of all arguments: 8000 + 8384 is exactly 16384 and passes, one
  // byte more is refused. Nothing is added per argument for separators or terminators.
  EXPECT_FALSE(entry_mode_check({std::string(8000, 'a'), std::string(8384, 'b')}).refused);
  EXPECT_TRUE(entry_mode_check({std::string(8000, 'a'), std::string(8385, 'b')}).refused);
  // Empty arguments still count as arguments.
  EXPECT_TRUE(entry_mode_check(std::vector<std::string>(65, "")).refused);

  // Non-UTF-8 arguments count toward both limits.
  EXPECT_TRUE(entry_mode_check(std::vector<std::string>(65, "\xff")).refused);
  EXPECT_TRUE(entry_mode_check({std::string(16385, '\xff')}).refused);
}

// Only the whole first argument counts. A different case, a stray blank or newline, or "mcp" in
// second place leaves the launch alone.
TEST(EntryMode, FirstArgumentMcpRefusesByteExactly) {
  EXPECT_TRUE(entry_mode_check({"mcp"}).refused);
  EXPECT_TRUE(entry_mode_check({"mcp", "serve"}).refused);
  for (const char* near : {"MCP", "Mcp", "mcp ", " mcp", "mcpx", "mc", "mcp\n"}) {
    EXPECT_FALSE(entry_mode_check({near}).refused) << near;
  }
  EXPECT_FALSE(entry_mode_check({"x", "mcp"}).refused);
}

TEST(EntryMode, CallbackUrlMakesTheLaunchCallbackOnly) {
  const char* callbacks[] = {
      "tamsel-zorva://oauth/callback",        "tamsel-zorva://oauth/callback?code=abc&state=xyz",
      "tamsel-zorva://oauth/callback#frag",   "tamsel-zorva://oauth/callback?code=a#b",
      "TAMSEL-ZORVA://oauth/callback?code=1", "Tamsel-Zorva://oauth/callback",
  };
  for (const char* url : callbacks) {
    EXPECT_TRUE(entry_mode_check({url}).callback_only) << url;
    // The URL is found behind other arguments too, so its position does not matter.
    EXPECT_TRUE(entry_mode_check({"--flag", "other", url, "more"}).callback_only) << url;
    EXPECT_FALSE(entry_mode_check({url}).refused) << url;
  }

  // Each entry breaks one part of the match, such as a trailing slash, a port, credentials, the
  // case of host or path, or the scheme.
  const char* not_callbacks[] = {
      "tamsel-zorva://oauth/callback/",
      "tamsel-zorva://oauth:8080/callback",
      "tamsel-zorva://other/callback",
      "tamsel-zorva://OAUTH/callback",
      "tamsel-zorva://user@oauth/callback",
      "tamsel-zorva://user:pw@oauth/callback",
      "tamsel-zorva://:pw@oauth/callback",
      "tamsel-zorva://oauth/Callback",
      "tamsel-zorva://oauth/callbacks",
      "tamsel-zorva:oauth/callback",
      "tamsel-zorva://pair#abc",
      "https://oauth/callback",
      "tamsel-zorvax://oauth/callback",
      "oauth/callback",
      "",
      "tamsel-zorva://oauth/callback\xff",
  };
  for (const char* url : not_callbacks) {
    EXPECT_FALSE(entry_mode_check({url}).callback_only) << url;
    // A near miss is not an error: the launch is neither refused nor callback-only.
    EXPECT_FALSE(entry_mode_check({url}).refused) << url;
  }
}

TEST(EntryMode, LimitsWinOverCallbackDetection) {
  std::vector<std::string> args = one_byte_args(64);
  // The URL makes 65 arguments, one too many, and stands first so that it would be seen before the
  // limit is reached.
  args.insert(args.begin(), "tamsel-zorva://oauth/callback");
  EXPECT_TRUE(entry_mode_check(args).refused);
  EXPECT_TRUE(entry_mode_check({"mcp", "tamsel-zorva://oauth/callback"}).refused);
}

TEST(EntryMode, NativeCallbackOnParsedUrls) {
  auto u = base::url::parse("tamsel-zorva://oauth/callback?x=1");
  ASSERT_TRUE(u);
  EXPECT_TRUE(entry_mode::native_callback(*u));
  // Setting the port on the parsed URL, with the rest unchanged, shows that the port field alone
  // is enough to rule out a callback.
  u->port = 1;
  EXPECT_FALSE(entry_mode::native_callback(*u));
}
