/*
 * Checks the text rules of the sign-in one function at a time: result lines to final frames,
 * cleaning and masking of display text, which links and pasted codes are admitted, and how output
 * is cut into lines. These are mostly tables of input and expected output, with an empty optional
 * standing for a refusal or for nothing to show. The last test is different: it launches a fake
 * xdg-open through open_in_browser and reads back what it was given.
 */
#include "kavri_daemon/agent_login.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "temp_folder.hpp"
#include "test_paths.hpp"

// A namespace of its own: the using-directive below must not reach the
// other test files compiled in the same unit.
namespace kavri_daemon_agent_login_test {
namespace {

using namespace kavri_daemon::agent_login;
namespace fs = std::filesystem;

// Bypasses admit_code, so a test can hold any text as a pasted code.
PastedCodes codes(std::initializer_list<std::string_view> texts) {
  PastedCodes out;
  for (auto t : texts) out.push_back(base::SecretBytes::from_string(t));
  return out;
}

// Success needs ok to be the boolean true and signedIn to be true; null or "yes" fails. The code
// "other" falls back to sign_in_failed, while cli_missing and bad_usage pass through. A message
// that cleans to nothing, such as control characters alone, gets the default sentence.
TEST(AgentLoginText, ResultLinesBecomeFinalFrames) {
  const struct {
    const char* result;
    const char* frame;
  } cases[] = {
      {R"({"ok":true,"signedIn":true})", R"({"kind":"signedIn"})"},
      {R"({"ok":true,"signedIn":false})",
       R"({"kind":"failed","code":"sign_in_failed","message":"The sign-in didn't finish. Try again."})"},
      {R"({"ok":null})",
       R"({"kind":"failed","code":"sign_in_failed","message":"The sign-in didn't finish. Try again."})"},
      {R"({"ok":"yes","signedIn":true})",
       R"({"kind":"failed","code":"sign_in_failed","message":"The sign-in didn't finish. Try again."})"},
      {R"({"ok":false,"code":"cli_missing","message":"x"})", R"({"kind":"failed","code":"cli_missing","message":"x"})"},
      {R"({"ok":false,"code":"other","message":" x "})", R"({"kind":"failed","code":"sign_in_failed","message":"x"})"},
      {R"({"ok":false,"code":"bad_usage","message":"\u0001\u001b[2J\t"})",
       R"({"kind":"failed","code":"bad_usage","message":"The sign-in didn't finish. Try again."})"},
      {R"({"ok":false,"message":"code secret-code was wrong"})",
       R"({"kind":"failed","code":"sign_in_failed","message":"code •••• was wrong"})"},
  };
  // Eleven characters, yet masked by four dots: the mask does not give away the length of a code.
  const auto pasted = codes({"secret-code"});
  for (const auto& c : cases) {
    EXPECT_EQ(to_json(result_frame(nlohmann::json::parse(c.result), pasted)), c.frame) << c.result;
  }
  EXPECT_EQ(to_json(LinkFrame{"https://claude.ai/x", true}),
            R"({"kind":"link","url":"https://claude.ai/x","opened":true})");
  // An unknown host is written as null, not left out.
  EXPECT_EQ(to_json(RefusedLinkFrame{}), R"({"kind":"refusedLink","host":null})");
  EXPECT_EQ(to_json(CancelledFrame{}), R"({"kind":"cancelled"})");
}

TEST(AgentLoginText, DisplayTextIsCleanedMaskedTrimmedAndCut) {
  // "abc" is too short to be masked, so it stays readable below; "abcdabcd" holds a code twice and
  // gives two masks, eight dots.
  const auto pasted = codes({"abc", "abcd", "wxyz"});
  // The literal "a\x1b" is split from "bc" because a hex escape would otherwise take b and c as
  // further digits. The cut at 500 counts characters, not bytes: 499 letters and one é are kept,
  // which is 501 bytes of UTF-8.
  const struct {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"\x01\x1b[31m \t\x1b]\r\n  ", std::nullopt},
      {"\x1b[1;32mready\x1b[0m", "ready"},
      {"a\x1b"
       "bc",
       "ac"},                   // ESC and the next character
      {"keep\x1b[12", "keep"},  // an unfinished sequence drops the rest
      {"end\x1b", "end"},
      {"\u202Eevil\u2069\u200E", "evil"},  // direction overrides
      {"\u00a0 spaced \u3000", "spaced"},  // Unicode white space
      {"abc then abcdabcd and wxyz", "abc then •••••••• and ••••"},
      {"bad \xff byte", "bad \uFFFD byte"},
      {std::string(600, 'a'), std::string(500, 'a')},
      {std::string(499, 'a') + "\u00e9\u00e9", std::string(499, 'a') + "\u00e9"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_text(c.in, pasted), c.out) << c.in;
}

// An allowed link comes back normalized: the scheme in lower case, the default port dropped, an
// empty path made "/". Refused are the other provider's host, plain http, user information,
// another port, IP addresses, a longer name that merely begins with the right host, and an
// overlong link.
TEST(AgentLoginText, OnlyTheProvidersSignInLinksAreAllowed) {
  const std::string claude = "https://" + std::string(sign_in_host(AgentProvider::claude));
  const std::string codex = "https://" + std::string(sign_in_host(AgentProvider::codex));
  const struct {
    AgentProvider provider;
    std::string link;
    std::optional<std::string> allowed;
  } cases[] = {
      {AgentProvider::claude, claude + "/oauth?code=1", claude + "/oauth?code=1"},
      {AgentProvider::claude, claude + ":443/oauth", claude + "/oauth"},
      {AgentProvider::claude, "HTTPS://" + std::string(sign_in_host(AgentProvider::claude)) + "", claude + "/"},
      {AgentProvider::codex, codex + "/authorize", codex + "/authorize"},
      {AgentProvider::claude, codex + "/authorize", std::nullopt},
      {AgentProvider::codex, claude + "/oauth", std::nullopt},
      {AgentProvider::claude, "http://" + std::string(sign_in_host(AgentProvider::claude)) + "/", std::nullopt},
      {AgentProvider::claude, "https://u@" + std::string(sign_in_host(AgentProvider::claude)) + "/", std::nullopt},
      {AgentProvider::claude, "https://u:p@" + std::string(sign_in_host(AgentProvider::claude)) + "/", std::nullopt},
      {AgentProvider::claude, claude + ":8443/", std::nullopt},
      {AgentProvider::claude, "https://127.0.0.1/", std::nullopt},
      {AgentProvider::claude, "https://[::1]/", std::nullopt},
      {AgentProvider::claude, claude + ".evil.example/", std::nullopt},
      {AgentProvider::claude, claude + "/" + std::string(8192, 'a'), std::nullopt},
      {AgentProvider::claude, "not a link", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(allowed_sign_in_url(c.provider, c.link), c.allowed) << c.link;

  // link_host only names a host and does not judge it, so any scheme will do. The name is
  // lowercased and put in its ASCII form; an address, an underscore or an overlong name gives
  // none.
  const struct {
    std::string link;
    std::optional<std::string> host;
  } hosts[] = {
      {"", std::nullopt},
      {"https://Evil.Example/x", "evil.example"},
      {"ftp://files.example/x", "files.example"},
      {"https://bücher.example/", "xn--bcher-kva.example"},
      {"https://under_score.example/", std::nullopt},
      {"https://10.0.0.1/", std::nullopt},
      {"https://" + std::string(250, 'a') + ".com/", std::nullopt},
  };
  for (const auto& h : hosts) EXPECT_EQ(link_host(h.link), h.host) << h.link;
}

TEST(AgentLoginText, LinesSplitBoundAndDecode) {
  // One object serves the whole test, so each step relies on the one before leaving nothing
  // unfinished behind.
  Lines lines;
  // Every carriage return before the line feed goes, and "tw" is held back for the next push.
  EXPECT_EQ(lines.push("one\r\r\ntw"), std::vector<std::string>{"one"});
  EXPECT_EQ(lines.push("o\nthree"), std::vector<std::string>{"two"});  // split over two pushes
  EXPECT_EQ(lines.finish(), "three");
  // finish hands over the unfinished line and clears it, so a second call has nothing to give.
  EXPECT_EQ(lines.finish(), std::nullopt);

  // A 70,000-byte line is dropped whole; the next comes through.
  EXPECT_EQ(lines.push(std::string(70000, 'x') + "\nnext\n"), std::vector<std::string>{"next"});
  // The limit is inclusive: exactly kMaxLine bytes pass, one more does not.
  EXPECT_EQ(lines.push(std::string(Lines::kMaxLine, 'y') + "\n").front().size(), Lines::kMaxLine);
  lines.push(std::string(Lines::kMaxLine + 1, 'z'));
  EXPECT_EQ(lines.finish(), std::nullopt);  // an oversized unfinished line too
  // The two bytes begin a three-byte character that never ends and become one replacement
  // character; the empty line after it is kept.
  EXPECT_EQ(lines.push("\xe2\x82\n\n"), (std::vector<std::string>{"\uFFFD", ""}));
  // A lone carriage return still counts as a begun line, so finish gives an empty one and not
  // nullopt.
  lines.push("\r");
  EXPECT_EQ(lines.finish(), "");
}

// The limit is 2048 characters, not bytes: é with 2047 letters takes 2049 bytes and is admitted.
// White space is trimmed at the ends, but a control character inside, such as a tab or U+0085,
// refuses the whole code.
TEST(AgentLoginText, PastedCodesAreTrimmedAndBounded) {
  const struct {
    std::string code;
    std::optional<std::string> admitted;
  } cases[] = {
      {" abcd \n", "abcd"},
      {std::string(2048, 'c'), std::string(2048, 'c')},
      {std::string(2049, 'c'), std::nullopt},
      {std::string(2048, 'c') + "\u00e9", std::nullopt},
      {"\u00e9" + std::string(2047, 'c'), "\u00e9" + std::string(2047, 'c')},
      {"ab\tcd", std::nullopt},
      {"ab\u0085cd", std::nullopt},
      {" \u3000 ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto given = base::SecretBytes::from_string(c.code);
    auto admitted = admit_code(given);
    // The caller's copy is emptied whether the code is admitted or refused.
    EXPECT_TRUE(given.empty());
    if (c.admitted) {
      ASSERT_TRUE(admitted) << c.code;
      EXPECT_EQ(admitted->view(), *c.admitted);
    } else {
      EXPECT_FALSE(admitted) << c.code;
    }
  }
}

TEST(AgentLoginOpener, RunsXdgOpenFromTheSearchPath) {
  const zorva_test::TempDir temp;
  const fs::path dir = temp.path();
  const fs::path log = dir / "log";
  auto env = platform::process::current_environment();
  // Put in front, so that the fake is found before a real xdg-open.
  env["PATH"] = std::string(zorva_test::fixture_src_dir()) + "/fake-xdg-open:" + env["PATH"];
  env["FAKE_XDG_OPEN_LOG"] = log.string();

  // The wait is short only where the opener is meant to outlive it: one
  // that ends must be given the time to end on a loaded machine.
  const struct {
    const char* mode;
    std::chrono::milliseconds wait;
    bool opened;
  } cases[] = {{"0", std::chrono::seconds(60), true},
               {"1", std::chrono::seconds(60), false},
               {"never", std::chrono::milliseconds(300), false}};
  for (const auto& c : cases) {
    env["FAKE_XDG_OPEN_MODE"] = c.mode;
    EXPECT_EQ(open_in_browser("https://claude.ai/x?a=1&b=2", env, c.wait), c.opened) << c.mode;
  }
  std::ifstream in(log);
  std::stringstream seen;
  seen << in.rdbuf();
  // One line for each mode, so the link was handed over even where the result was false, and the &
  // reached the opener unsplit.
  EXPECT_EQ(seen.str(), "https://claude.ai/x?a=1&b=2\nhttps://claude.ai/x?a=1&b=2\nhttps://claude.ai/x?a=1&b=2\n");

  // The folder holds only the log, so the search finds nothing to run.
  env["PATH"] = dir.string();  // no opener at all
  EXPECT_FALSE(open_in_browser("https://claude.ai/", env, std::chrono::seconds(60)));
}

}  // namespace
}  // namespace kavri_daemon_agent_login_test
