// The start-up sequence and the command surface as the page sees them,
// through zorva-harness running as a real child process, plus the set-up step
// in process under the headless shell.

#include "app/startup.hpp"
#include "chores/keep_awake.hpp"
#include "kavri_daemon/agent_login.hpp"
#include "kavri_daemon/daemon.hpp"
#include "kavri_lanes/lanes.hpp"

#include "auth/runtime/runtime.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/entry_mode.hpp"
#include "harness/harness_client.hpp"
#include "phone_pairing/custody.hpp"
#include "platform/headless_shell.hpp"
#include "storage/memory_root_secret.hpp"
#include "storage/vault_state.hpp"
#include "test_support.hpp"

namespace {

using nlohmann::json;
using zorva_test::HarnessHome;
using zorva_test::run_harness;

using zorva_test::read_whole_file;

using zorva_test::lines_of;

// Builds one input line for the harness. The `id` comes back in the answer, which is how
// `run.settled(id)` finds it, so ids must differ within one run. The calling window is "main"
// unless a test needs another.
std::string startup_call(const std::string& cmd, const json& args, int id, const std::string& window = "main") {
  return json{{"cmd", cmd}, {"args", args}, {"id", id}, {"window", window}}.dump();
}

// The stamp, one space and the text (the stamp's own form is checked with the
// diagnostics tests).
MATCHER_P(StampedLine, text, "") {
  // The length is compared first, which keeps the indexes in range: a match has at least 25
  // characters. The stamp fills positions 0 to 23 and ends in 'Z', the space is at 24 and the text
  // starts at 25.
  return arg.size() == 25 + std::string(text).size() && arg[23] == 'Z' && arg[24] == ' ' && arg.substr(25) == text;
}

// Near misses of real command names are sent beside one exact name. One byte short, one byte long,
// a trailing space or newline and another letter case must all be refused, so the lookup may
// neither trim, fold case nor accept a prefix.
TEST(StartupHarness, NamesAreMatchedExactlyOrNotFound) {
  HarnessHome home;
  const std::vector<std::string> unknown = {
      "zorva_kavri_sen",                               // 15 bytes
      "zorva_defect_resolution_checkout_changes_xyz",  // 44 bytes
      "zorva_kavri_agent_sign_in_status_abcdefghi",    // 42 bytes, no such name
      "zorva_kavri_resolve_approve_corrected_tests",   // 43 bytes
      "zorva_kavri_send ",
      "ZORVA_KAVRI_SEND",
      "zorva_kavri_sendx",
      "zorva_kavri_connect\n",
      "",
  };
  std::vector<std::string> input;
  // The index in the table serves as the call's id; the exact name below takes 100, well clear of
  // those.
  for (std::size_t i = 0; i < unknown.size(); ++i) input.push_back(startup_call(unknown[i], json::object(), int(i)));
  input.push_back(startup_call("zorva_kavri_send", json::object(), 100));
  const auto run = run_harness(home.environment(), input);
  ASSERT_TRUE(run.status.success()) << run.stderr_text;
  // Guards the table itself: if an edit changed the length of this entry, the row would no longer
  // test a 43-byte name.
  ASSERT_EQ(unknown[3].size(), 43u);
  for (std::size_t i = 0; i < unknown.size(); ++i) {
    // The name is echoed unchanged, so the entry ending in a newline has that newline inside its
    // error, and the empty name leaves two spaces in a row: "Command  not found".
    EXPECT_EQ(run.settled(int(i)),
              (json{{"id", int(i)}, {"ok", false}, {"error", "Command " + unknown[i] + " not found"}}))
        << unknown[i];
  }
  // The exact name is found: its argument reading runs.
  EXPECT_EQ(run.settled(100)["error"],
            "invalid args `request` for command `zorva_kavri_send`: command zorva_kavri_send missing required key "
            "request");
}

// Sends calls whose arguments cannot be read and compares the whole error texts. All eight go
// through one run, so this also shows that a failed call does not stop the ones after it.
TEST(StartupHarness, ArgumentFailuresCarryTheExactTexts) {
  HarnessHome home;
  const auto run = run_harness(
      home.environment(),
      {
          startup_call("zorva_render_failure_log", json::object(), 1),
          startup_call("zorva_native_company_select", {{"company_id", "c1"}}, 2),
          startup_call("zorva_notifications_submit", {{"notificationId", "n"}}, 3),
          // Every argument is read before the body's window check.
          startup_call("zorva_billing_window_open", json::object(), 4, "settings"),
          startup_call("zorva_render_failure_log", {{"request", 5}}, 5),
          startup_call("zorva_render_failure_log", {{"request", {{"name", "a"}, {"message", "b"}}}}, 6),
          startup_call("zorva_render_failure_log",
                       {{"request", {{"name", "a"}, {"message", "b"}, {"componentStack", ""}, {"extra", 1}}}}, 7),
          json{{"cmd", "zorva_render_failure_log"}, {"raw", "AAE="}, {"id", 8}}.dump(),
      });
  ASSERT_TRUE(run.status.success()) << run.stderr_text;
  EXPECT_EQ(run.settled(1)["error"],
            "invalid args `request` for command `zorva_render_failure_log`: command "
            "zorva_render_failure_log missing required key request");
  // The key is looked up in the exact spelling the command declares: `company_id` was sent,
  // `companyId` is wanted, and the near match does not count.
  EXPECT_EQ(run.settled(2)["error"],
            "invalid args `companyId` for command `zorva_native_company_select`: command "
            "zorva_native_company_select missing required key companyId");
  // The reverse of the case above: this command declares its key with an underscore, so
  // `notificationId` is the spelling that goes unfound.
  EXPECT_EQ(run.settled(3)["error"],
            "invalid args `notification_id` for command `zorva_notifications_submit`: command "
            "zorva_notifications_submit missing required key notification_id");
  // The call came from the window "settings", yet the answer is about the missing `url`, which
  // shows the order of the two checks.
  EXPECT_EQ(run.settled(4)["error"],
            "invalid args `url` for command `zorva_billing_window_open`: command "
            "zorva_billing_window_open missing required key url");
  EXPECT_EQ(run.settled(5)["error"],
            "invalid args `request` for command `zorva_render_failure_log`: invalid type: integer "
            "`5`, expected struct RenderFailureReport");
  // A report without its stack is refused; the field has to be present even when there is nothing
  // to put in it.
  EXPECT_EQ(run.settled(6)["error"],
            "invalid args `request` for command `zorva_render_failure_log`: missing field "
            "`componentStack`");
  // All three known fields are there, so the extra one alone causes the refusal.
  EXPECT_EQ(run.settled(7)["error"],
            "invalid args `request` for command `zorva_render_failure_log`: unknown field `extra`, "
            "expected one of `name`, `message`, `componentStack`");
  // This call carries `raw` in place of `args`, so there is no object in which a key could be
  // looked up, and the text says so instead of calling the key missing.
  EXPECT_EQ(run.settled(8)["error"],
            "invalid args `request` for command `zorva_render_failure_log`: command "
            "zorva_render_failure_log expected a value for key request but the IPC call used a bytes "
            "payload");

  // None of the refused reports reached the log: it holds the start line only.
  EXPECT_THAT(lines_of(read_whole_file(home.log_file())),
              testing::ElementsAre(StampedLine("tamsel_zorva_started version=0.1.0")));
}

// Follows two accepted reports into the log file. Line breaks in the input must not survive,
// because one report has to stay one log line.
TEST(StartupHarness, RenderFailureReportsBecomeOneLogLineEach) {
  HarnessHome home;
  const std::string long_message(5000, 'm');
  const auto run = run_harness(
      home.environment(),
      {
          startup_call("zorva_render_failure_log",
                       {{"request",
                         {{"name", "TypeError"},
                          {"message", "line one\nline\ttwo\r\n\u0007 \"q\" " + long_message},
                          {"componentStack", "\n  at App\n  at Root\n"}}}},
                       1),
          startup_call("zorva_render_failure_log",
                       {{"request", json::array({"tamsel_zorva_view_opened", "view=plans count=3", ""})}}, 2),
      });
  ASSERT_TRUE(run.status.success()) << run.stderr_text;
  // An accepted report settles with an explicit null value, so the page's call is answered and not
  // left waiting.
  EXPECT_EQ(run.settled(1), (json{{"id", 1}, {"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(run.settled(2), (json{{"id", 2}, {"ok", true}, {"value", nullptr}}));

  const auto lines = lines_of(read_whole_file(home.log_file()));
  // The start line comes first, then one line for each of the two reports.
  ASSERT_EQ(lines.size(), 3u);
  // The text is cut before it is escaped. After runs of white space become single spaces, 24
  // characters stand before the first 'm', with the control character and each quote counted as
  // one. That leaves 399 - 24 = 375 of the 5000 'm's, and the ellipsis (three bytes in UTF-8)
  // makes 400 characters. Counting the escaped form instead would give a shorter run of 'm'.
  const std::string expected_message =
      "\"line one line two \\u{7} \\\"q\\\" " + long_message.substr(0, 399 - 24) + "\xE2\x80\xA6\"";
  EXPECT_THAT(lines[1], StampedLine("tamsel_zorva_render_failed name=\"TypeError\" message=" + expected_message +
                                    " component_stack=\"at App at Root\""));
  // The second report is sent as an array, its fields read by position: name, message, stack. This
  // name comes out as a plain event line, without the `tamsel_zorva_render_failed` prefix, quotes
  // or field names around it.
  EXPECT_THAT(lines[2], StampedLine("tamsel_zorva_view_opened view=plans count=3"));
}

// Two hundred calls of two kinds are mixed in one run, to show that answers are neither lost nor
// sent twice, in whatever order they arrive.
TEST(StartupHarness, ManyTaskCallsEachSettleOnce) {
  HarnessHome home;
  std::vector<std::string> input;
  const json status_args = {{"request", {{"projectKey", "pd_x"}}}};
  for (int i = 0; i < 200; ++i) {
    // Odd ids ask for readiness from "main"; even ids ask for a daemon's status from the window
    // "other", which is refused. Success and failure answers are therefore interleaved.
    input.push_back(i % 2 ? startup_call("zorva_local_readiness", json::object(), i)
                          : startup_call("zorva_kavri_daemon_status", status_args, i, "other"));
  }
  auto env = home.environment();
  env["ZORVA_HARNESS_BROWSER_CANDIDATES"] = "";  // readiness would hash an installed browser each time
  const auto run = run_harness(env, input);
  ASSERT_TRUE(run.status.success()) << run.stderr_text;
  // One counter for each id. `at` throws on an id outside 0 to 199, so an answer to a call that
  // was not made fails the test too.
  std::vector<int> seen(200, 0);
  for (const auto& line : run.lines) {
    // Lines without an id, such as the `ready` line, answer no call and are left out of the count.
    if (line.contains("id")) ++seen.at(line["id"].get<int>());
  }
  EXPECT_THAT(seen, testing::Each(1));
  EXPECT_EQ(run.settled(0)["error"]["code"], "not_allowed");
  EXPECT_EQ(run.settled(1)["value"]["contractVersion"], "zorva-local.readiness.v1");
}

// An "mcp" argument makes the program refuse to start. The readiness call is still supplied as
// input, and the empty output shows that it was not answered.
TEST(StartupHarness, RefusedInvocationTouchesNothing) {
  HarnessHome home;
  const auto run = run_harness(home.environment(), {startup_call("zorva_local_readiness", json::object(), 1)}, {"mcp"});
  // The kind is checked as well as the code, since an exit code says something only about a
  // process that exited and was not ended by a signal.
  EXPECT_EQ(run.status.kind, platform::process::ExitStatus::Kind::exited);
  EXPECT_EQ(run.status.exit_code, 2);
  EXPECT_EQ(run.stderr_text, entry_mode::kRefusalLine);
  EXPECT_TRUE(run.lines.empty());
  // The state folder is absent afterwards, so the refusal has to come before the log file or any
  // stored state is created.
  EXPECT_FALSE(std::filesystem::exists(home.state_home()));
}

// A launch made just to deliver a sign-in callback must not open a window. The callback is tried
// both as a command-line argument and as a URL handed over by the shell.
TEST(StartupHarness, CallbackOnlyLaunchesCreateNoWindow) {
  for (const bool from_command_line : {true, false}) {
    SCOPED_TRACE(from_command_line);
    HarnessHome home;
    auto env = home.environment();
    std::vector<std::string> args;
    if (from_command_line) {
      args = {"--flag", "tamsel-zorva://oauth/callback?code=abc&state=def"};
    } else {
      // The callback is recognised with its scheme in capitals and with a fragment instead of a
      // query, and the unrelated web address next to it does not bring the window back.
      env["ZORVA_HARNESS_LAUNCH_URLS"] = "https://example.invalid/\nTAMSEL-ZORVA://oauth/callback#x";
    }
    const auto run = run_harness(env, {startup_call("zorva_local_readiness", json::object(), 1)}, args);
    ASSERT_TRUE(run.status.success()) << run.stderr_text;
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines[0], (json{{"ready", {{"windows", json::array()}, {"accessoryPolicy", true}}}}));
    // Without a window the application still runs and answers calls.
    EXPECT_FALSE(run.settled(1).is_null());
    EXPECT_TRUE(std::filesystem::exists(home.log_file()));
  }
  HarnessHome home;
  // The trailing slash makes this a different path from the callback's, so it counts as an
  // ordinary launch and "main" is created.
  const auto run = run_harness(home.environment(), {}, {"tamsel-zorva://oauth/callback/"});
  ASSERT_TRUE(run.status.success()) << run.stderr_text;
  EXPECT_EQ(run.lines.at(0), (json{{"ready", {{"windows", {"main"}}, {"accessoryPolicy", false}}}}));
}

// Mixes a pairing link, a callback and a text that is no URL in one launch. Each has its own
// outcome, and the bad entry does not keep the other two from being handled.
TEST(StartupHarness, LaunchUrlsAreRoutedAtTheEndOfSetupAndCallbacksNeverLogged) {
  HarnessHome home;
  auto env = home.environment();
  env["ZORVA_HARNESS_LAUNCH_URLS"] =
      "TAMSEL-ZORVA://pair#abc\ntamsel-zorva://oauth/callback?code=secret-code&state=s\nnot a url";
  const auto run = run_harness(env, {startup_call("zorva_local_readiness", json::object(), 1)});
  ASSERT_TRUE(run.status.success()) << run.stderr_text;
  // The pairing link reaches the page (normalised) before any call; the
  // callback goes to the sign-in dispatcher and makes the launch windowless.
  ASSERT_GE(run.lines.size(), 2u);
  // The scheme is written back in lower case while the fragment "abc" is kept. The event comes
  // before the `ready` line because the URLs are routed during set-up.
  EXPECT_EQ(run.lines[0], (json{{"event", "zorva://pairing-link"}, {"payload", "tamsel-zorva://pair#abc"}}));
  EXPECT_EQ(run.lines[1], (json{{"ready", {{"windows", json::array()}, {"accessoryPolicy", true}}}}));
  const std::string log = read_whole_file(home.log_file());
  // The code in a callback is a credential, so its text must not appear anywhere in the log,
  // whichever part of the program wrote the line.
  EXPECT_EQ(log.find("secret-code"), std::string::npos) << log;
}

// An input line that plays the part of the system handing URLs to the application while it is
// running.
json opened_urls(const std::vector<std::string>& urls) { return json{{"openUrls", urls}}; }

TEST(StartupHarness, ADoubleSlashPathWithoutHostIsNeitherPairingLinkNorCallback) {
  // "/." and the empty segment leave the path "//pair" (or
  // "//oauth/callback"): written back without the "/." it would read as the
  // host "pair" (or "oauth"). Start-up takes neither for what it would be
  // with that host (the window is created), and neither does the dispatcher
  // it goes to, at launch or handed over later: nothing reaches the page.
  const struct {
    const char* name;
    const char* at_launch;
    const char* handed_over;
  } rows[] = {
      {"pairing link", "tamsel-zorva:/.//pair#K", "tamsel-zorva:/..//pair#L"},
      {"sign-in callback", "tamsel-zorva:/.//oauth/callback?code=X&state=S",
       "tamsel-zorva:/a/..//oauth/callback?code=Y"},
  };
  // Each row uses its two spellings in one run: the first at launch, through the environment, the
  // second as an input line once the application is up.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HarnessHome home;
    auto env = home.environment();
    env["ZORVA_HARNESS_LAUNCH_URLS"] = row.at_launch;
    const auto run = run_harness(
        env, {opened_urls({row.handed_over}).dump(), startup_call("zorva_local_readiness", json::object(), 1)});
    ASSERT_TRUE(run.status.success()) << run.stderr_text;
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines[0], (json{{"ready", {{"windows", {"main"}}, {"accessoryPolicy", false}}}}));
    // The whole output is searched, so an event from either the launch or the later hand-over
    // fails the row.
    for (const json& line : run.lines) EXPECT_FALSE(line.contains("event")) << line.dump();
    EXPECT_FALSE(run.settled(1).is_null());
  }
}

// The application takes URLs of its own scheme only, even when another address has the callback's
// path and a code in its query.
TEST(StartupHarness, HandedOverUrlsOfAnotherSchemeNeverReachTheDispatcher) {
  HarnessHome home;
  auto env = home.environment();
  // Were the scheme not looked at, this launch would count as a callback and leave the application
  // without a window.
  env["ZORVA_HARNESS_LAUNCH_URLS"] = "https://example.invalid/oauth/callback?code=L";
  const auto run = run_harness(env, {
                                        opened_urls({"https://example.invalid/oauth/callback?code=X"}).dump(),
                                        opened_urls({"http://127.0.0.1/", "tamsel-zorva://pair#after"}).dump(),
                                        R"({"openUrls":"tamsel-zorva://pair#x"})",
                                        startup_call("zorva_local_readiness", json::object(), 1),
                                    });
  ASSERT_TRUE(run.status.success()) << run.stderr_text;
  EXPECT_EQ(run.lines.at(0), (json{{"ready", {{"windows", {"main"}}, {"accessoryPolicy", false}}}}));
  std::vector<json> events;
  for (const json& line : run.lines) {
    if (line.contains("event")) events.push_back(line);
  }
  // The web address in the second batch is dropped by itself; the pairing link sent along with it
  // still arrives, and it is the one event of the run.
  EXPECT_THAT(events,
              testing::ElementsAre(json{{"event", "zorva://pairing-link"}, {"payload", "tamsel-zorva://pair#after"}}));
  // `openUrls` with a text in place of an array is answered with a protocol error, and the run
  // goes on: the readiness call after it still settles.
  EXPECT_THAT(run.lines, testing::Contains(json{{"protocolError", "`openUrls` must be an array of texts"}}));
  EXPECT_FALSE(run.settled(1).is_null());
}

// The same failure is provoked with and without a usable log folder, because that decides where
// the message can be read.
TEST(StartupHarness, SetupFailureEndsWithStatus101) {
  {
    SCOPED_TRACE("reported into the log file");
    HarnessHome home;
    auto env = home.environment();
    env["ZORVA_HARNESS_WINDOW_ERROR"] = "window could not be created";
    const auto run = run_harness(env, {startup_call("zorva_local_readiness", json::object(), 1)});
    EXPECT_EQ(run.status.exit_code, 101);
    EXPECT_TRUE(run.lines.empty());  // no call is delivered
    // By the time the window fails, standard error already leads to the log file, so the parent
    // process sees nothing on the inherited one.
    EXPECT_EQ(run.stderr_text, "");
    const auto lines = lines_of(read_whole_file(home.log_file()));
    ASSERT_EQ(lines.size(), 2u);
    // The failure line carries no stamp, unlike the start line before it, hence the plain
    // comparison.
    EXPECT_EQ(lines[1], "Failed to setup app: window could not be created");
  }
  {
    SCOPED_TRACE("no log folder: reported on the inherited standard error");
    HarnessHome home;
    auto env = home.environment();
    // An ordinary file stands where the state folder should be, so the log folder cannot be
    // created beneath it and standard error stays as it was inherited.
    std::ofstream(home.root.path() / "not-a-folder") << "x";
    env["XDG_STATE_HOME"] = (home.root.path() / "not-a-folder").string();
    env["ZORVA_HARNESS_WINDOW_ERROR"] = "boom";
    const auto run = run_harness(env, {});
    EXPECT_EQ(run.status.exit_code, 101);
    EXPECT_EQ(run.stderr_text, "Failed to setup app: boom\n");
  }
}

// Starts with a log one byte over 5 MiB (5 * 1048576 = 5242880) and an older generation already in
// place.
TEST(StartupHarness, StartRotatesAnOversizedLog) {
  HarnessHome home;
  std::filesystem::create_directories(home.log_dir());
  {
    std::ofstream(home.log_file(), std::ios::binary) << std::string(5242881, 'a');
    std::ofstream(home.log_dir() / "tamsel-zorva.log.1", std::ios::binary) << "older generation";
  }
  const auto run = run_harness(home.environment(), {});
  ASSERT_TRUE(run.status.success()) << run.stderr_text;
  // The size tells the two files apart: "older generation" is 16 bytes, so 5242881 means the big
  // log has replaced it.
  EXPECT_EQ(std::filesystem::file_size(home.log_dir() / "tamsel-zorva.log.1"), 5242881u);
  EXPECT_THAT(lines_of(read_whole_file(home.log_file())),
              testing::ElementsAre(StampedLine("tamsel_zorva_started version=0.1.0")));
  // One old generation is kept; the previous ".1" is given up and not moved on to ".2".
  EXPECT_FALSE(std::filesystem::exists(home.log_dir() / "tamsel-zorva.log.2"));
}

// ---------------------------------------------------------------------------
// In process.

// Root secrets in memory: the broker state's vaults need no keyring here.
app::startup::SetupSeams memory_keyring() {
  // The lambda holds the keyring through a shared pointer, so it outlives this function, and each
  // store it makes works on the same keyring. With a keyring made inside the lambda, a secret
  // written through one store would be unknown to the next.
  app::startup::SetupSeams seams;
  auto keyring = std::make_shared<storage::memory_root_secret::MemoryKeyring>();
  seams.root_secret_store = [keyring] {
    return std::make_unique<storage::memory_root_secret::MemoryRootSecretStore>(keyring);
  };
  return seams;
}

// Sets just the label and the create flag; the other fields keep their defaults, since these tests
// look at which windows get made and not at their shape.
platform::shell::WindowConfig window(std::string label, bool create) {
  platform::shell::WindowConfig config;
  config.label = std::move(label);
  config.create = create;
  return config;
}

// Runs the set-up step on a fresh folder and then looks at what it left in the shell: the windows,
// the managed objects and the folder and installation they share.
TEST(StartupSetup, RegistersTheVaultManagerOverTheStateFolderAndCreatesWindows) {
  zorva_test::TempDir dir;
  platform::shell::HeadlessShell::Options options;
  options.platform_paths = false;  // no log folder: standard error stays
  options.data_dir = dir.path() / "data";
  platform::shell::HeadlessShell shell(platform::shell::ShellParts{}, std::move(options));
  const std::vector<platform::shell::WindowConfig> windows = {window("main", true), window("later", false),
                                                              window("second", true)};
  ASSERT_TRUE(app::startup::setup(shell, windows, false, memory_keyring()));
  // "later" is configured with `create` false, so set-up passes over it and goes on to "second".
  EXPECT_THAT(shell.windows(), testing::ElementsAre("main", "second"));
  EXPECT_FALSE(shell.accessory_policy());
  auto manager = shell.managed().get<storage::vault_state::NativeStateManager>();
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(manager->state_dir(), dir.path() / "data" / "state");
  // This compares order as well as content, so a new managed object has to be entered here at its
  // proper place.
  EXPECT_THAT(shell.managed().types(),
              testing::ElementsAre(std::type_index(typeid(storage::vault_state::NativeStateManager)),
                                   std::type_index(typeid(kavri_daemon::KavriDaemons)),
                                   std::type_index(typeid(kavri_daemon::agent_login::AgentSignIns)),
                                   std::type_index(typeid(kavri_daemon::agent_login::SigningInProvider)),
                                   std::type_index(typeid(kavri_lanes::KavriLanes)),
                                   std::type_index(typeid(keep_awake::KeepAwake)),
                                   std::type_index(typeid(phone_pairing::custody::PhonePairingCustody)),
                                   std::type_index(typeid(broker::commands::BrokerStateMutex)),
                                   std::type_index(typeid(auth::runtime::NativeAuthRuntime))));
  auto broker_state = shell.managed().get<broker::commands::BrokerStateMutex>();
  ASSERT_NE(broker_state, nullptr);
  EXPECT_EQ(broker_state->lock()->state_dir, dir.path() / "data" / "state");
  // The label is copied into a string of its own, so the checks below can use it without going
  // back through `lock()`.
  const std::string installation = broker_state->lock()->custodian->owner_label();
  EXPECT_EQ(installation.size(), 32u);
  // The sign-in runtime belongs to the same installation and state folder.
  auto auth_runtime = shell.managed().get<auth::runtime::NativeAuthRuntime>();
  ASSERT_NE(auth_runtime, nullptr);
  // The device id is derived from the broker's installation label, "device_" and its 32
  // characters, so the two parts cannot disagree about which installation this is.
  EXPECT_EQ(auth_runtime->device_id(), "device_" + installation);
  // The vault's own folder lies directly under the state folder, hence the comparison of its
  // parent.
  EXPECT_EQ(auth_runtime->vault_directory().parent_path(), dir.path() / "data" / "state");
  EXPECT_FALSE(auth_runtime->take_custody_set_aside());
}

TEST(StartupSetup, TheSidecarHostIsLookedForBesideTheExecutable) {
  zorva_test::TempDir dir;
  const auto exe = dir.path() / "tamsel-zorva";
  // Nothing is there yet, so there is no answer: the function checks that the file exists and does
  // not merely build a path.
  EXPECT_EQ(app::startup::sidecar_host_beside(exe), std::nullopt);
  std::ofstream(dir.path() / "tamsel-zorva-sidecar-host") << "#!/bin/sh\n";
  EXPECT_EQ(app::startup::sidecar_host_beside(exe), dir.path() / "tamsel-zorva-sidecar-host");
  // An empty executable path, as when the program's own location is unknown, gives no host instead
  // of a search somewhere else.
  EXPECT_EQ(app::startup::sidecar_host_beside(""), std::nullopt);
}

// With neither platform paths nor a data folder given, set-up has nowhere to keep its state and
// must return an error.
TEST(StartupSetup, FailsWithThePathErrorWhenTheDataFolderIsUnknown) {
  platform::shell::HeadlessShell::Options options;
  options.platform_paths = false;
  platform::shell::HeadlessShell shell(platform::shell::ShellParts{}, std::move(options));
  auto result = app::startup::setup(shell, {window("main", true)}, false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "unknown path: the application data folder cannot be resolved");
  // The error comes before the first object is registered, so a failed set-up leaves no
  // half-filled shell behind.
  EXPECT_EQ(shell.managed().types().size(), 0u);
}

// Records the events in process, which allows a look at the shell's state at the very moment the
// first one is sent.
TEST(StartupSetup, RoutesLaunchUrlsLastAndListensForLaterOnes) {
  zorva_test::TempDir dir;
  platform::shell::HeadlessShell::Options options;
  options.platform_paths = false;
  options.data_dir = dir.path() / "data";
  options.launch_urls = {"tamsel-zorva://pair#one"};
  std::vector<std::string> events;
  std::size_t managed_at_first_event = 0;
  platform::shell::HeadlessShell* shell_ptr = nullptr;
  // The options must exist before the shell does, so the callback reaches the shell through a
  // pointer that is filled in afterwards. An event sent before that assignment would dereference
  // null. What it captures is declared ahead of the shell and therefore outlives it.
  options.on_event = [&](std::optional<std::string_view>, std::string_view event, std::string_view payload) {
    // The count is taken at the first event alone; later events would overwrite it with a number
    // that proves nothing about the order.
    if (events.empty()) managed_at_first_event = shell_ptr->managed().types().size();
    events.push_back(std::string(event) + " " + std::string(payload));
  };
  platform::shell::HeadlessShell shell(platform::shell::ShellParts{}, std::move(options));
  shell_ptr = &shell;
  ASSERT_TRUE(app::startup::setup(shell, {window("main", true)}, false, memory_keyring()));
  // The payload is JSON text, which is why the URL appears with quotes around it.
  EXPECT_THAT(events, testing::ElementsAre("zorva://pairing-link \"tamsel-zorva://pair#one\""));
  // Routed only once every managed object was registered.
  EXPECT_EQ(managed_at_first_event, shell.managed().types().size());
  EXPECT_THAT(shell.windows(), testing::ElementsAre("main"));

  // URLs opened later go the same way; a payload with one bad URL is
  // ignored whole.
  shell.open_urls(R"(["tamsel-zorva://pair#two","tamsel-zorva://pair#three"])");
  // "pair#four" is valid, yet it does not arrive, because the entry after it cannot be read as a
  // URL.
  shell.open_urls(R"(["tamsel-zorva://pair#four","no url"])");
  EXPECT_THAT(events, testing::ElementsAre("zorva://pairing-link \"tamsel-zorva://pair#one\"",
                                           "zorva://pairing-link \"tamsel-zorva://pair#two\"",
                                           "zorva://pairing-link \"tamsel-zorva://pair#three\""));
}

// The function that should build the shell keeps the parts it is given and then fails, so one call
// shows both the failure path and what the application hands over.
TEST(StartupStart, ShellBuildFailureEndsWithStatus1) {
  std::optional<platform::shell::ShellParts> handed;
  testing::internal::CaptureStderr();
  const int status = app::startup::start(
      {},
      [&](platform::shell::ShellParts parts) -> base::Expected<std::unique_ptr<platform::shell::Shell>, std::string> {
        handed = std::move(parts);
        return base::unexpected(std::string("no display"));
      });
  // The capture ends before the first assertion; an early return from the test would otherwise
  // leave standard error captured.
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(handed);
  EXPECT_EQ(status, 1);
  // The general line is all that is printed; the shell's own reason, "no display", does not appear
  // in it.
  EXPECT_EQ(err, "Tamsel Zorva failed to start.\n");
  // The shell was handed the application's configuration, its set-up step
  // (which creates the windows) and the command dispatcher.
  EXPECT_EQ(handed->config.bundle_identifier, "com.tamselzorva.app");
  EXPECT_TRUE(handed->config.serve_page && handed->config.permits && handed->config.log);
  EXPECT_TRUE(handed->setup && handed->commands);
  // No arguments were given, so this is an ordinary launch and not one made for a callback.
  EXPECT_FALSE(handed->callback_only);
}

// The shell's view of the generated context: everything it is handed answers
// from that context.
TEST(StartupShellConfig, HandsTheShellTheContextsFactsPagesIconPermissionsAndLog) {
  const app::shell_context::ShellContext context = app::shell_context::run_inner();
  // `shell_config` gets a context of its own, and the one above stays available for comparing.
  const platform::shell::ShellConfig config = app::startup::shell_config(app::shell_context::run_inner());
  EXPECT_EQ(config.product_name, "Tamsel Zorva");
  EXPECT_EQ(config.product_version, "1.2.4");
  EXPECT_EQ(std::tie(config.version_major, config.version_minor, config.version_patch), std::tuple(1u, 2u, 4u));
  EXPECT_EQ(config.bundle_identifier, "com.tamselzorva.app");

  // Pages come from the embedded table under the context's policy.
  ASSERT_TRUE(config.serve_page);
  auto page = config.serve_page("/");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->content_type, "text/html");
  ASSERT_TRUE(page->policy);
  // The served page has the context's policy with a `script-src` directive added at the end. What
  // follows 'self' in it is left open, hence the test on the beginning only.
  EXPECT_TRUE(page->policy->starts_with(context.content_security_policy + "; script-src 'self'")) << *page->policy;
  auto script = config.serve_page("/assets/ipc.js");
  ASSERT_TRUE(script) << script.error();
  // The script file is served without a policy of its own, in contrast to the HTML page.
  EXPECT_EQ(script->policy, std::nullopt);

  ASSERT_TRUE(config.window_icon);
  const platform::shell::IconPixels icon = config.window_icon();
  EXPECT_EQ(icon.width, context.default_icon.width);
  EXPECT_EQ(icon.height, context.default_icon.height);
  // Four bytes for each pixel. The first factor is widened to `size_t`, so the product is not
  // computed in the narrower type of the icon's fields.
  EXPECT_EQ(icon.rgba.size(), std::size_t{icon.width} * icon.height * 4);

  // The check is the context's table: granted to "main" and the human
  // windows' pattern, local pages only, and only for granted keys.
  ASSERT_TRUE(config.permits);
  // Each refused row changes one thing in the allowed "main" row: the window's label, whether the
  // page is local, or the key.
  const struct {
    std::string_view key, window;
    bool local, allowed;
  } checks[] = {
      {"plugin:app|version", "main", true, true},   {"plugin:app|version", "mcp-human_1", true, true},
      {"plugin:app|version", "other", true, false}, {"plugin:app|version", "main", false, false},
      {"plugin:dialog|open", "main", true, false},
  };
  for (const auto& c : checks) {
    EXPECT_EQ(config.permits(c.key, c.window, c.window, c.local), c.allowed) << c.key << " " << c.window;
  }

  // The shell's lines go to the diagnostics writer: standard error here.
  ASSERT_TRUE(config.log);
  testing::internal::CaptureStderr();
  // The line is written exactly as handed over, with no stamp and no second line break.
  config.log("a shell line\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "a shell line\n");
}

TEST(StartupStart, GeneratedContextIsBuiltOnABigStackThread) {
  // Looked at from inside the build: the thread it runs on and that
  // thread's stack. New threads get a small stack by default meanwhile, so
  // that only a stack asked for makes the size.
  pthread_attr_t saved_default;
  // The default is process-wide, so the current one is saved first to be put back after the build.
  ASSERT_EQ(::pthread_getattr_default_np(&saved_default), 0);
  pthread_attr_t small_default;
  ASSERT_EQ(::pthread_attr_init(&small_default), 0);
  // 2 MiB, well under the 8 MiB expected below, so a thread created with the default size would
  // fail the comparison.
  ASSERT_EQ(::pthread_attr_setstacksize(&small_default, 2u << 20), 0);
  ASSERT_EQ(::pthread_setattr_default_np(&small_default), 0);
  ::pthread_attr_destroy(&small_default);
  // Stays empty if the build function is never called, which the assertion further down would
  // catch. Both variables are written on the other thread and read after `build_context` has
  // returned.
  std::optional<pthread_t> built_on;
  std::size_t stack_bytes = 0;
  auto seen = app::startup::build_context([&] {
    built_on = ::pthread_self();
    pthread_attr_t attr;
    // Asks for the attributes of the running thread, not for the defaults. Should this fail,
    // `stack_bytes` stays 0 and the size check fails with it.
    if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
      (void)::pthread_attr_getstacksize(&attr, &stack_bytes);
      ::pthread_attr_destroy(&attr);
    }
    return app::shell_context::run_inner();
  });
  // Put back before the assertions that can leave the test early, or later tests in this process
  // would get the small stacks.
  EXPECT_EQ(::pthread_setattr_default_np(&saved_default), 0);
  ::pthread_attr_destroy(&saved_default);
  ASSERT_TRUE(seen);
  ASSERT_TRUE(built_on);
  EXPECT_FALSE(::pthread_equal(*built_on, ::pthread_self()));
  EXPECT_GE(stack_bytes, app::startup::kContextThreadStackBytes);
  EXPECT_EQ(app::startup::kContextThreadStackBytes, 8u << 20);
  EXPECT_EQ(seen->bundle_identifier, "com.tamselzorva.app");

  // A build that throws is reported with its line, not thrown onwards.
  auto failed =
      app::startup::build_context([]() -> app::shell_context::ShellContext { throw std::runtime_error("no"); });
  // An exception that left the function of a new thread would end the whole process, so
  // `build_context` has to turn it into an error value.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), app::startup::kContextPanickedLine);

  // The application's own build makes the configured context.
  auto context = app::startup::build_context();
  ASSERT_TRUE(context);
  EXPECT_EQ(context->bundle_identifier, "com.tamselzorva.app");
  EXPECT_EQ(context->product_version, "1.2.4");
  // Exactly one window is configured. The count is asserted before element 0 is read, so an empty
  // list ends the test here and is not indexed.
  ASSERT_EQ(context->windows.size(), 1u);
  EXPECT_EQ(context->windows[0].label, "main");
  EXPECT_EQ(context->windows[0].url, "index.html");
  EXPECT_EQ(context->windows[0].width, 1440u);
  EXPECT_EQ(context->windows[0].height, 960u);
  EXPECT_TRUE(context->windows[0].create);
  EXPECT_TRUE(context->windows[0].center);
  EXPECT_EQ(context->windows[0].title, "Tamsel Zorva");
}

}  // namespace
