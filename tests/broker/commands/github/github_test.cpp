/*
 * Tests how a GitHub setup address is approved before it reaches the browser. Two table tests feed
 * raw text to the functions that derive the link page from the issuer and take the install address
 * out of a JSON answer; nullopt stands for a refusal. The last test sends the setup command to the
 * harness process with a shell script as the browser opener, so an opened address ends up in a
 * file the test reads back. The scripts have to exist and be executable before the harness starts.
 */
#include "broker/commands/github/github.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "harness/harness_client.hpp"

namespace {

using Json = nlohmann::json;

TEST(GithubSetup, LinkPageDerivation) {
  // The page is the issuer's scheme, host and port with the path cut to a slash. Outer spaces and
  // trailing slashes are forgiven and an explicit :443 is kept, while port 8443, a query, a
  // fragment, a longer path, a user part or a percent-encoded letter gives no page.
  const struct {
    std::string issuer;
    std::optional<std::string> page;
  } rows[] = {
      {"https://auth.example.test/api/tamsel-auth", "https://auth.example.test/"},
      {" https://auth.example.test/api/tamsel-auth/// ", "https://auth.example.test/"},
      {"https://auth.example.test:443/api/tamsel-auth", "https://auth.example.test:443/"},
      {"https://auth.example.test:8443/api/tamsel-auth", std::nullopt},
      {"https://auth.example.test/api/tamsel-auth?x=1", std::nullopt},
      {"https://auth.example.test/api/tamsel-auth#f", std::nullopt},
      {"https://auth.example.test/api/tamsel-auth/more", std::nullopt},
      {"https://localhost/api/tamsel-auth", std::nullopt},
      {"http://auth.example.test/api/tamsel-auth", std::nullopt},
      {"https://user@auth.example.test/api/tamsel-auth", std::nullopt},
      {"https://auth.example.test/api/%74amsel-auth", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.issuer);
    EXPECT_EQ(github::approved_github_link_url(row.issuer), row.page);
  }
}

// The defaults describe an answer that is accepted, so a row that passes another value shows what
// that one value does.
std::string install_answer(const std::string& url, bool ok = true, const std::string& status = "ready") {
  return Json{{"ok", ok}, {"target", {{"status", status}, {"installUrl", url}}}}.dump();
}

TEST(GithubSetup, InstallAddressCheck) {
  // A name of 100 characters is accepted and one of 101 is refused, which pins the length limit
  // from both sides.
  const std::string name100(100, 'a');
  const std::string good = "https://github.com/apps/" + name100 + "/installations/new";
  const struct {
    std::string body;
    std::optional<std::string> url;
  } rows[] = {
      {install_answer(good), good},
      {install_answer("https://github.com/apps/my-app-2/installations/new"),
       "https://github.com/apps/my-app-2/installations/new"},
      {install_answer(good, false), std::nullopt},
      {install_answer(good, true, "misconfigured"), std::nullopt},
      {install_answer(good, true, "other"), std::nullopt},
      {install_answer("https://github.com/apps/" + std::string(101, 'a') + "/installations/new"), std::nullopt},
      {install_answer("https://github.com/apps/my_app/installations/new"), std::nullopt},
      {install_answer("https://github.com/apps/My-app/installations/new"), std::nullopt},
      {install_answer("https://github.com/apps//installations/new"), std::nullopt},
      {install_answer("https://github.com/apps/a/installations/new?x=1"), std::nullopt},
      {install_answer("https://github.com/apps/a/installations/new#f"), std::nullopt},
      {install_answer("https://github.com:8443/apps/a/installations/new"), std::nullopt},
      {install_answer("https://evil.example/apps/a/installations/new"), std::nullopt},
      {install_answer("https://github.com.evil.example/apps/a/installations/new"), std::nullopt},
      {install_answer("http://github.com/apps/a/installations/new"), std::nullopt},
      {install_answer("https://user@github.com/apps/a/installations/new"), std::nullopt},
      {R"({"ok":true,"target":{"status":"ready"}})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    EXPECT_EQ(github::approved_github_install_url(row.body), row.url);
  }
}

// Builds one request line; the id is what settled() later uses to find the reply.
std::string github_call(const std::string& cmd, const Json& args, int id, const std::string& window = "main") {
  return Json{{"window", window}, {"cmd", cmd}, {"args", args}, {"id", id}}.dump();
}

TEST(GithubSetup, CommandThroughTheHarness) {
  zorva_test::HarnessHome home;
  const auto opened = home.root.path() / "opened";
  // The script appends its first argument and a newline, so each opened address leaves one line
  // behind.
  const auto opener = home.root.path() / "opener";
  { std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" << opened.string() << "\"\n"; }
  // A file made by a stream has no execute bit, and the harness has to run it.
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  const auto failing = home.root.path() / "failing";
  { std::ofstream(failing) << "#!/bin/sh\nexit 3\n"; }
  std::filesystem::permissions(failing, std::filesystem::perms::owner_all);

  auto env = home.environment();
  env["TAMSEL_ZORVA_AUTH_ISSUER"] = "https://auth.example.test/api/tamsel-auth//";
  env["ZORVA_HARNESS_OPENER"] = opener.string();
  // Calls 1 and 2 differ from call 3 only in the window: "Main" shows that letter case counts,
  // "main-2" that a matching start is not enough.
  const auto run = zorva_test::run_harness(
      env, {github_call("zorva_github_setup_open", {{"request", {{"target", "link"}}}}, 1, "Main"),
            github_call("zorva_github_setup_open", {{"request", {{"target", "link"}}}}, 2, "main-2"),
            github_call("zorva_github_setup_open", {{"request", {{"target", "link"}}}}, 3),
            github_call("zorva_github_setup_open", {{"request", {{"target", "install"}}}}, 4),
            github_call("zorva_github_setup_open", {{"request", {{"target", "other"}}}}, 5)});
  ASSERT_TRUE(run.status.success()) << run.stderr_text;
  EXPECT_EQ(run.settled(1)["error"], "GitHub setup is unavailable here.");
  EXPECT_EQ(run.settled(2)["error"], "GitHub setup is unavailable here.");
  EXPECT_EQ(run.settled(3), (Json{{"id", 3}, {"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(run.settled(4)["error"], "Sign in to manage your GitHub connection.");
  EXPECT_FALSE(run.settled(5)["ok"].get<bool>());
  std::ifstream in(opened);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // One line in the file means that call 3 alone reached the opener; the refused calls opened
  // nothing.
  EXPECT_EQ(all, "https://auth.example.test/\n");

  // The second run has an opener that exits with 3, which must become the command's error while
  // the harness itself still ends successfully.
  zorva_test::HarnessHome second;
  auto env2 = second.environment();
  env2["ZORVA_HARNESS_OPENER"] = failing.string();
  env2["TAMSEL_ZORVA_AUTH_ISSUER"] = "https://auth.example.test/api/tamsel-auth";
  const auto failed =
      zorva_test::run_harness(env2, {github_call("zorva_github_setup_open", {{"request", {{"target", "link"}}}}, 1)});
  ASSERT_TRUE(failed.status.success()) << failed.stderr_text;
  EXPECT_EQ(failed.settled(1)["error"], "GitHub setup couldn\u2019t open in your browser.");
}

}  // namespace
