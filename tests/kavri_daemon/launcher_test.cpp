// The runtime launcher: manifests, command lines, the child's environment and
// relay setting, answers, and runs of the fake launcher (real node child).

#include "kavri_daemon/launcher.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_writer.hpp"
#include "kavri_daemon/launcher_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace launcher = kavri_daemon::launcher;
using kavri_daemon::KavriFailure;
using nlohmann::json;

// Held as std::string so that the tables can join them to a code with +.
const std::string kLauncherUnreadable = std::string(launcher::kUnreadableMessage);
const std::string kSilent = std::string(launcher::kSilentRefusalMessage);
const std::string kNotLoopback = std::string(launcher::kNotLoopbackMessage);

// `extra` must begin with a comma. It lands after the standard members, and the last of repeated
// members wins, so passing ,"password":"" overrides "PW" without a second template.
std::string ensure_answer(const std::string& extra = "") {
  return R"({"ok":true,"listen":"127.0.0.1:4100","password":"PW","startedAt":"t","started":false,)"
         R"("executionMode":"none","clients":"/r/clients")" +
         extra + "}";
}

// What a reader made of an answer: "ok" or "code|message".
template <class T>
std::string launcher_outcome(const kavri_daemon::Result<T>& r) {
  return r ? "ok" : r.error().code + "|" + r.error().message;
}

// Feeds the same outputs to two readers, since they share the rules for reading an answer but
// accept different refusal codes. A code outside a reader's own set becomes start_failed and keeps
// its message: "busy" survives in parse_ensured but not with kSetModeCodes, and "mode_unwritable"
// the other way round.
TEST(KavriLauncherAnswers, ReadersFollowTheAnswerRules) {
  struct Row {
    std::string name;
    std::string output;
    std::string ensure;    // parse_ensured
    // Left empty where the row concerns only members of the ensure answer; the loop then skips
    // this reader.
    std::string set_mode;  // parse_answer<ModeReply>
  };
  const std::string busy = R"({"ok":false,"code":"busy","message":"  x  "})";
  // Blank lines around the JSON are tolerated, any other text is not, and "ok" must be a real
  // boolean. Refusal messages are trimmed, and one that is blank or absent is replaced by the
  // silent-refusal text. For parse_ensured, "mode_refused" with a null mode turns into
  // "mode_unchosen". The 100000 open brackets must end as an unreadable answer rather than exhaust
  // the stack.
  const Row rows[] = {
      {"blank lines around", "\n\n" + ensure_answer() + "\n\n", "ok", "start_failed|" + kLauncherUnreadable},
      {"junk first line", "starting...\n" + ensure_answer(), "start_failed|" + kLauncherUnreadable,
       "start_failed|" + kLauncherUnreadable},
      {"only ok true", R"({"ok":true})", "start_failed|" + kLauncherUnreadable, "start_failed|" + kLauncherUnreadable},
      {"ok as a string", R"({"ok":"true","executionMode":"none","chosen":true})", "start_failed|" + kLauncherUnreadable,
       "start_failed|" + kLauncherUnreadable},
      {"not an object", R"([true])", "start_failed|" + kLauncherUnreadable, "start_failed|" + kLauncherUnreadable},
      {"only ok false", R"({"ok":false})", "start_failed|" + kSilent, "start_failed|" + kSilent},
      {"busy with spaces", busy, "busy|x", "start_failed|x"},
      {"blank message", R"({"ok":false,"code":"runtime_missing","message":" \t "})", "runtime_missing|" + kSilent,
       "runtime_missing|" + kSilent},
      {"unknown code", R"({"ok":false,"code":"exploded","message":"m"})", "start_failed|m", "start_failed|m"},
      {"mode refused, mode null", R"({"ok":false,"code":"mode_refused","message":"m","executionMode":null})",
       "mode_unchosen|m", "start_failed|m"},
      {"mode refused, mode given", R"({"ok":false,"code":"mode_refused","message":"m","executionMode":"none"})",
       "mode_refused|m", "start_failed|m"},
      {"mode unwritable", R"({"ok":false,"code":"mode_unwritable","message":"m"})", "start_failed|m",
       "mode_unwritable|m"},
      {"repeated members: the last wins",
       R"({"ok":false,"code":"busy","ok":true,"executionMode":"none","executionMode":"os_sandbox","chosen":true,)"
       R"("listen":"0.0.0.0:1","listen":"127.0.0.1:4100","password":"PW","startedAt":"t","started":true,)"
       R"("clients":"/r/clients"})",
       "ok", "ok"},
      {"repeated code", R"({"ok":false,"code":"busy","code":"exploded","message":"a","message":"b"})", "start_failed|b",
       "start_failed|b"},
      {"listen on every address", ensure_answer(R"(,"listen":"0.0.0.0:4100")"), "start_failed|" + kNotLoopback, ""},
      {"empty password", ensure_answer(R"(,"password":"")"), "start_failed|" + kNotLoopback, ""},
      {"white-space password", ensure_answer(R"(,"password":" ")"), "ok", ""},
      {"relative clients", ensure_answer(R"(,"clients":"runtime/clients")"), "start_failed|" + kNotLoopback, ""},
      {"unknown mode", ensure_answer(R"(,"executionMode":"docker")"), "start_failed|" + kLauncherUnreadable, ""},
      {"notice of the wrong type", ensure_answer(R"(,"notice":3)"), "start_failed|" + kLauncherUnreadable, ""},
      {"missing startedAt",
       R"({"ok":true,"listen":"127.0.0.1:1","password":"p","started":true,)"
       R"("executionMode":"none","clients":"/c"})",
       "start_failed|" + kLauncherUnreadable, ""},
      {"not UTF-8", "{\"ok\":false,\"message\":\"\xff\"}", "start_failed|" + kLauncherUnreadable,
       "start_failed|" + kLauncherUnreadable},
      {"deep nesting", std::string(100000, '['), "start_failed|" + kLauncherUnreadable,
       "start_failed|" + kLauncherUnreadable},
      {"empty", "", "start_failed|" + kLauncherUnreadable, "start_failed|" + kLauncherUnreadable},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(launcher_outcome(launcher::parse_ensured(row.output)), row.ensure) << row.name;
    if (!row.set_mode.empty()) {
      EXPECT_EQ(launcher_outcome(launcher::parse_answer<launcher::ModeReply>(row.output, launcher::kSetModeCodes)),
                row.set_mode)
          << row.name;
    }
  }
}

TEST(KavriLauncherAnswers, EnsuredMembersNoticesAndTheOtherRecords) {
  // The standard answer says started false and startedAt "t"; the repeated members replace both,
  // which the check of `started` relies on.
  auto ensured = launcher::parse_ensured(
      ensure_answer(R"(,"notice":"   ","warning":"  mind the gap  ","startedAt":"2026","started":true)"));
  ASSERT_TRUE(ensured);
  EXPECT_EQ(ensured->listen, "127.0.0.1:4100");
  EXPECT_EQ(ensured->password.view(), "PW");
  EXPECT_EQ(ensured->clients, fs::path("/r/clients"));
  EXPECT_TRUE(ensured->started);
  // A notice of nothing but spaces counts as absent, while a warning with text keeps its outer
  // spaces. Refusal messages, by contrast, are trimmed.
  EXPECT_EQ(ensured->notice, std::nullopt);
  EXPECT_EQ(ensured->warning, "  mind the gap  ");

  // Status: free-text mode, absent start time left out of the reply.
  auto status = launcher::parse_status(R"({"ok":true,"running":false,"extra":1})");
  ASSERT_TRUE(status);
  // The two absent members are written differently: the mode appears as null, the start time is
  // dropped. The unknown member "extra" is ignored.
  EXPECT_EQ(base::json::to_json(*status), R"({"running":false,"executionMode":null})");
  // Status passes on any mode text, where parse_ensured refuses an unknown one such as "docker".
  status = launcher::parse_status(R"({"ok":true,"running":true,"executionMode":"weird","startedAt":"t"})");
  ASSERT_TRUE(status);
  EXPECT_EQ(base::json::to_json(*status), R"({"running":true,"executionMode":"weird","startedAt":"t"})");
  // Member names are case-sensitive, so "Running" leaves the required "running" missing.
  EXPECT_EQ(launcher_outcome(launcher::parse_status(R"({"ok":true,"Running":true})")),
            "start_failed|" + kLauncherUnreadable);
  // Status turns a refusal with a null mode into "mode_unchosen", just as ensure does, and fills
  // in the silent text because there is no message.
  EXPECT_EQ(launcher_outcome(launcher::parse_status(R"({"ok":false,"code":"mode_refused","executionMode":null})")),
            "mode_unchosen|" + kSilent);

  auto stopped = launcher::parse_stopped(R"({"ok":true,"stopped":true,"pid":12,"ok":true})");
  ASSERT_TRUE(stopped);
  // Only known members reach the reply: the pid is read past, and the repeated "ok" does no harm.
  EXPECT_EQ(base::json::to_json(*stopped), R"({"stopped":true})");

  auto forgotten =
      launcher::parse_answer<launcher::ForgottenReply>(R"({"ok":true,"forgotten":4294967295})", launcher::kForgetCodes);
  ASSERT_TRUE(forgotten);
  // 4294967295 is 2^32 - 1, the largest unsigned 32-bit number, and must come through unchanged.
  EXPECT_EQ(base::json::to_json(*forgotten), R"({"forgotten":4294967295})");
  // One past the 32-bit limit, a negative number, and 1.0, which is refused although its value is
  // whole: the count must be written as an integer.
  for (const char* bad :
       {R"({"ok":true,"forgotten":4294967296})", R"({"ok":true,"forgotten":-1})", R"({"ok":true,"forgotten":1.0})"}) {
    EXPECT_FALSE(launcher::parse_answer<launcher::ForgottenReply>(bad, launcher::kForgetCodes)) << bad;
  }
  // "bad_usage" is not among the codes forget-passwords may report, so it falls back to
  // start_failed with the message kept.
  EXPECT_EQ(launcher_outcome(launcher::parse_answer<launcher::ForgottenReply>(
                R"({"ok":false,"code":"bad_usage","message":"m"})", launcher::kForgetCodes)),
            "start_failed|m");
}

class KavriLauncher : public ::testing::Test {
 protected:
  // The shipped runtime can be set only once per process. Without this reset, a later test would
  // go on using a manifest in a temporary folder that has been deleted.
  void TearDown() override { launcher::reset_shipped_runtime_for_testing(); }

  // The arguments after the cli path, or the failure.
  std::string args_of(const kavri_daemon::Result<launcher::LauncherCommand>& command) {
    if (!command) return command.error().code + "|" + command.error().message;
    // Every successful command is also checked for starting the manifest's node with the
    // manifest's cli as first argument, so the tables list only what follows.
    EXPECT_EQ(command->program, zorva_test::FakeRuntime::node());
    EXPECT_EQ(command->arguments.at(0), zorva_test::FakeRuntime::cli().string());
    std::string out;
    for (std::size_t i = 1; i < command->arguments.size(); ++i) out += (i > 1 ? " " : "") + command->arguments[i];
    return out;
  }

  // Built anew for each test, so HOME and the manifest are in place before the test body runs.
  zorva_test::FakeRuntime fake_;
};

TEST_F(KavriLauncher, CommandLinesOfEveryOperation) {
  const fs::path home = fake_.home();
  const std::string bad_choice = "bad_usage|" + std::string(launcher::kBadChoiceMessage);
  struct Row {
    kavri_daemon::Result<launcher::LauncherCommand> command;
    std::string args;
  };
  // Only builds the commands; nothing is run. The mode is compared exactly, so "NONE" and "none "
  // with its trailing space are refused instead of being adjusted. A relative project path is
  // not_found for the daemon operations but bad_usage for set-mode. Without a provider, the
  // --provider option is left out entirely.
  const Row rows[] = {
      {launcher::launcher_command(home, launcher::DaemonOp::ensure, "/w/p"),
       "runtime-daemon ensure --project /w/p --json"},
      {launcher::launcher_command(home, launcher::DaemonOp::stop, "/w/p"), "runtime-daemon stop --project /w/p --json"},
      {launcher::launcher_command(home, launcher::DaemonOp::status, "/w/p q"),
       "runtime-daemon status --project /w/p q --json"},
      {launcher::launcher_command(home, launcher::DaemonOp::ensure, "w/p"),
       "not_found|That project couldn't be found on this machine."},
      {launcher::set_mode_command(home, "/w/p", "os_sandbox"),
       "runtime-daemon set-mode --project /w/p --mode os_sandbox --json"},
      {launcher::set_mode_command(home, "/w/p", "none"), "runtime-daemon set-mode --project /w/p --mode none --json"},
      {launcher::set_mode_command(home, "/w/p", "NONE"), bad_choice},
      {launcher::set_mode_command(home, "/w/p", "none "), bad_choice},
      {launcher::set_mode_command(home, "/w/p", ""), bad_choice},
      {launcher::set_mode_command(home, "w/p", "none"), bad_choice},
      {launcher::forget_passwords_command(home), "runtime-daemon forget-passwords --json"},
      {launcher::agent_login_command(home, "sign-in", "claude"), "runtime-daemon sign-in --provider claude --json"},
      {launcher::agent_login_command(home, "sign-out", "all"), "runtime-daemon sign-out --provider all --json"},
      {launcher::agent_login_command(home, "sign-in-status", std::nullopt), "runtime-daemon sign-in-status --json"},
  };
  for (const Row& row : rows) EXPECT_EQ(args_of(row.command), row.args);
}

TEST_F(KavriLauncher, ManifestsShippedAndHome) {
  // All the broken manifests below give this one failure, whatever is wrong with them.
  const std::string not_set_up = "runtime_missing|" + std::string(launcher::kNotSetUpMessage);
  const fs::path manifest = fake_.home() / ".tamsel" / "tools" / "bundled-runtime.json";
  // A lambda, so that each call looks the runtime up again and sees the manifest as it stands at
  // that moment.
  const auto ensure = [&] { return launcher::launcher_command(fake_.home(), launcher::DaemonOp::ensure, "/p"); };

  // Extra members at either level are ignored.
  std::ofstream(manifest)
      << json{{"version", 2}, {"tamsel", {{"node", fake_.node()}, {"cli", fake_.cli()}, {"x", 1}}}}.dump();
  EXPECT_TRUE(ensure());
  const struct {
    const char* name;
    std::string text;
  } broken[] = {
      {"no cli", json{{"tamsel", {{"node", fake_.node()}}}}.dump()},
      {"relative node", json{{"tamsel", {{"node", "bin/node"}, {"cli", fake_.cli()}}}}.dump()},
      {"missing file", json{{"tamsel", {{"node", "/nonexistent/node"}, {"cli", fake_.cli()}}}}.dump()},
      {"not JSON", "tamsel"},
  };
  for (const auto& row : broken) {
    // Opening the file truncates it, so each row replaces the text of the one before. The
    // temporary stream closes at the end of this statement, which puts the text on disk before
    // ensure() reads it.
    std::ofstream(manifest) << row.text;
    EXPECT_EQ(args_of(ensure()), not_set_up) << row.name;
  }

  // A shipped manifest resolves relative members against its own folder and
  // is used from then on: the broken home manifest is never read.
  const fs::path resources = fake_.root() / "resources";
  fs::create_directories(resources / "runtime" / "bin");
  // The link gives the real node a place at bin/node below the manifest's folder without copying
  // it.
  fs::create_symlink(fake_.node(), resources / "runtime" / "bin" / "node");
  // "bin/node" is looked up from resources/runtime, giving resources/runtime/bin/node. In the home
  // manifest above, the same relative path was refused.
  zorva_test::FakeRuntime::write_manifest(resources / "runtime" / "bundled-runtime.json", "bin/node",
                                          fake_.cli().string());
  // A folder without a manifest is refused and doesn't use up the single chance to set the
  // runtime: the next call still succeeds.
  EXPECT_FALSE(launcher::use_shipped_runtime(fake_.root() / "no-resources"));
  EXPECT_TRUE(launcher::use_shipped_runtime(resources));
  EXPECT_FALSE(launcher::use_shipped_runtime(resources));  // set once
  // The home manifest still holds the last broken text, "tamsel", so a command can come only from
  // the shipped one.
  auto shipped = ensure();
  ASSERT_TRUE(shipped) << shipped.error().message;
  // The program is the path of the link, not the node it leads to.
  EXPECT_EQ(shipped->program, resources / "runtime" / "bin" / "node");
}

TEST_F(KavriLauncher, EnvironmentFilterAndRelaySetting) {
  auto& env = fake_.env();
  // Names are filtered without regard to case, hence the mixed spellings here. NODE_PATH below
  // shows that the filter doesn't take every name beginning with NODE_.
  env.set("node_options", "--require /tmp/evil.js");
  env.set("NODE_OPTIONS", "--inspect");
  env.set("kavri_token", "x");
  env.set("Tsx_Tsconfig", "x");
  env.set("TS_NODE_PROJECT", "x");
  env.set("tamsel_runtime_manifest", "/tmp/other.json");
  env.set("Tamsel_Zorva_Relay_Tls", "0");
  env.set("NODE_PATH", "/kept");
  // Both relay variables are unset so that the default relay applies, whatever the machine running
  // the test has set.
  env.set("TAMSEL_ZORVA_RELAY_ENDPOINT", std::nullopt);
  env.set("TAMSEL_ZORVA_RELAY_TLS", std::nullopt);

  const auto pairs = launcher::launcher_env();
  // Collected in a map to look values up by name.
  std::map<std::string, std::string> got(pairs.begin(), pairs.end());
  for (const char* gone : {"node_options", "NODE_OPTIONS", "kavri_token", "Tsx_Tsconfig", "TS_NODE_PROJECT",
                           "tamsel_runtime_manifest", "Tamsel_Zorva_Relay_Tls", "TAMSEL_RUNTIME_MANIFEST"}) {
    EXPECT_EQ(got.count(gone), 0u) << gone;
  }
  EXPECT_EQ(got["NODE_PATH"], "/kept");
  EXPECT_EQ(got["HOME"], fake_.home().string());
  // With nothing configured, the child still gets the default relay spelled out in both variables.
  EXPECT_EQ(got["TAMSEL_ZORVA_RELAY_ENDPOINT"], "relay.tamselzorva.com:443");
  EXPECT_EQ(got["TAMSEL_ZORVA_RELAY_TLS"], "1");

  struct Row {
    std::optional<std::string> endpoint;
    std::optional<std::string> tls;
    // nullopt stands for an override that was refused. An unset or blank endpoint isn't refused;
    // it gives the default.
    std::optional<launcher::RelayConfig> relay;
  };
  // The endpoint is trimmed and must be host:port. Only "0", after trimming, turns TLS off;
  // "false" and an empty value leave it on. The port is not held to the TCP range: the five digits
  // of 99999 pass, the six of 443443 don't. A host of 255 characters is the longest accepted, and
  // an underscore, a slash or an IPv6 address in brackets is refused.
  const Row rows[] = {
      {std::nullopt, std::nullopt, launcher::RelayConfig{"relay.tamselzorva.com:443", true}},
      {"   ", "0", launcher::RelayConfig{"relay.tamselzorva.com:443", false}},
      {" relay.test:8443 ", " 0 ", launcher::RelayConfig{"relay.test:8443", false}},
      {"relay.test:8443", "false", launcher::RelayConfig{"relay.test:8443", true}},
      {"relay.test:8443", "", launcher::RelayConfig{"relay.test:8443", true}},
      {"a:99999", std::nullopt, launcher::RelayConfig{"a:99999", true}},
      {"relay.test/x:1", std::nullopt, std::nullopt},
      {"a_b:1", std::nullopt, std::nullopt},
      {"[::1]:443", std::nullopt, std::nullopt},
      {"relay.test", std::nullopt, std::nullopt},
      {"relay.test:443443", std::nullopt, std::nullopt},
      {":443", std::nullopt, std::nullopt},
      {std::string(255, 'a') + ":443", std::nullopt, launcher::RelayConfig{std::string(255, 'a') + ":443", true}},
      {std::string(256, 'a') + ":443", std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    // nullopt unsets the variable, so no row inherits a value from the row before.
    env.set("TAMSEL_ZORVA_RELAY_ENDPOINT", row.endpoint);
    env.set("TAMSEL_ZORVA_RELAY_TLS", row.tls);
    EXPECT_EQ(launcher::configured_relay(), row.relay) << row.endpoint.value_or("(unset)");
  }
  // A bad override takes both relay variables away from the child.
  env.set("TAMSEL_ZORVA_RELAY_ENDPOINT", "a_b:1");
  const auto without = launcher::launcher_env();
  // The prefix covers both the endpoint and the TLS variable. The default must not step in for a
  // bad override, so the child gets neither.
  for (const auto& [name, value] : without) EXPECT_EQ(name.rfind("TAMSEL_ZORVA_RELAY", 0), std::string::npos);
}

TEST_F(KavriLauncher, RunsTheLauncherAndReadsItsOutput) {
  auto command = launcher::forget_passwords_command(fake_.home());
  ASSERT_TRUE(command);
  // Planted so that the check of the logged runs at the end can show it was filtered out.
  fake_.env().set("node_options", "--no-warnings");

  // The exit status is not consulted, either way.
  fake_.script("forget-passwords", {{"text", R"({"ok":true,"forgotten":3})"}, {"exit", 1}});
  // The child exits with 1 here, yet its text says ok and that decides; the next run exits with 0
  // and is still a refusal.
  auto output = launcher::run_launcher(*command);
  ASSERT_TRUE(output) << output.error().message;
  EXPECT_EQ(launcher_outcome(launcher::parse_answer<launcher::ForgottenReply>(*output, launcher::kForgetCodes)), "ok");
  fake_.script("forget-passwords", {{"text", R"({"ok":false,"code":"runtime_missing","message":"no"})"}, {"exit", 0}});
  output = launcher::run_launcher(*command);
  ASSERT_TRUE(output);
  EXPECT_EQ(launcher_outcome(launcher::parse_answer<launcher::ForgottenReply>(*output, launcher::kForgetCodes)),
            "runtime_missing|no");

  // Exactly the bound is read; one byte more kills the run.
  fake_.script("forget-passwords", {{"bytes", launcher::kMaxLauncherOutput}});
  // This output is filler rather than an answer, so only its size is checked. The limit is
  // inclusive.
  output = launcher::run_launcher(*command);
  ASSERT_TRUE(output);
  EXPECT_EQ(output->size(), launcher::kMaxLauncherOutput);
  fake_.script("forget-passwords", {{"bytes", launcher::kMaxLauncherOutput + 1}});
  // Going over the limit gives the same failure as an unreadable answer, instead of output cut
  // short.
  EXPECT_EQ(launcher_outcome(launcher::run_launcher(*command)), "start_failed|" + kLauncherUnreadable);

  // Past the time bound the run is killed.
  fake_.script("forget-passwords", {{"delayMs", 20000}});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(launcher_outcome(launcher::run_launcher(*command, std::chrono::milliseconds(300))),
            "start_failed|The app couldn't run Tamsel's agent runtime.");
  // The child would sleep for 20 s, so returning in under 10 s shows that the run was ended and
  // not waited for. The gap up from 300 ms leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  // A program that cannot be started.
  launcher::LauncherCommand missing{fake_.root() / "no-node", {"cli.js"}};
  // A program that never started is reported as runtime_missing, unlike the timeout above, which
  // is start_failed.
  EXPECT_EQ(launcher_outcome(launcher::run_launcher(missing)),
            "runtime_missing|" + std::string(launcher::kCannotRunMessage));

  // Every run got the filtered environment and the fixed command line.
  const auto calls = fake_.calls();
  // Without this check an empty log would let the loop below pass without testing anything.
  ASSERT_FALSE(calls.empty());
  for (const auto& call : calls) {
    // The logged argv begins after node and the cli path, so it is the same for every run,
    // whatever the script made the child answer.
    EXPECT_EQ(call["argv"], json::array({"runtime-daemon", "forget-passwords", "--json"}));
    EXPECT_FALSE(call["env"].contains("node_options"));
    EXPECT_EQ(call["env"]["TAMSEL_ZORVA_RELAY_TLS"], "1");
    EXPECT_FALSE(call["env"].contains("TAMSEL_RUNTIME_MANIFEST"));
  }
}

}  // namespace
