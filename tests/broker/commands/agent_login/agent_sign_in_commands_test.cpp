// The agent sign-in commands: in process over the fake launcher (real node
// children) for the launcher answers and the slots, and end to end through
// zorva-harness for what the page sees of a sign-in.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_writer.hpp"
#include "broker/commands/agent_login/agent_login_commands.hpp"
#include "harness/harness_client.hpp"
#include "harness/stepped_harness.hpp"
#include "kavri_daemon/launcher_support.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
namespace login = kavri_daemon::agent_login;
using kavri_daemon::proxy::Close;
using nlohmann::json;
using namespace std::chrono_literals;

// Folds a result into one string, so a table can hold successes and failures in the same column:
// "code|message" for a failure, "null" for a void success, and the reply's JSON otherwise. The
// error is looked at first because a failed result has no value to read.
template <class T>
std::string agent_sign_in_commands_outcome(const kavri_daemon::Result<T>& r) {
  if (!r) return r.error().code + "|" + r.error().message;
  // The choice is made at compile time: a void result has no value, so the branch that
  // dereferences it must not be instantiated.
  if constexpr (std::is_void_v<T>) {
    return "null";
  } else {
    return base::json::to_json(*r);
  }
}

std::string unreadable() { return "start_failed|" + std::string(kavri_daemon::launcher::kUnreadableMessage); }

// Messages sent on one channel.
class Sink : public platform::shell::ChannelSink {
 public:
  // Keeps the messages in the order they were sent and wakes a waiting test. It reports success
  // every time, so these tests don't cover a channel that refuses a message.
  bool send(std::string json_text) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(json_text));
    cv_.notify_all();
    return true;
  }
  // Counts all messages since the sink was made, not new ones: after wait(1), the next message is
  // awaited with wait(2). Messages that came before the call count too, and false means 20 seconds
  // went by without enough of them.
  bool wait(std::size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 20s, [&] { return messages_.size() >= n; });
  }
  // Returns a copy made under the lock, so a test can compare it while a sign-in may still be
  // sending.
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> messages_;
};

// Drives the commands in process. Each helper builds a new context over the same shared slots and
// daemon table, so one call sees what an earlier one left, as separate page commands would. The
// window defaults to "main", the one the commands accept.
class AgentSignInCommands : public ::testing::Test {
 protected:
  // The callback takes any string and reports success without doing anything, so nothing outside
  // the test is opened from here.
  login::CommandContext context() {
    return login::CommandContext{runtime_, sign_ins_, signing_in_, table_, [](const std::string&) { return true; }};
  }
  // The two status commands and the sign-out are run to their end on the runtime, whereas start,
  // paste and cancel return directly and the sign-in itself goes on in the background.
  kavri_daemon::Result<login::AgentSignInStatus> status(std::string window = "main") {
    return runtime_.block_on(login::sign_in_status(context(), {std::move(window)}));
  }
  kavri_daemon::Result<login::OwnSignInStatusReply> own(std::string window = "main") {
    return runtime_.block_on(login::own_sign_in_status(context(), {std::move(window)}));
  }
  kavri_daemon::Result<login::SignedOut> sign_out(login::SignOutScope scope, std::string window = "main") {
    return runtime_.block_on(login::sign_out(context(), {std::move(window)}, {scope}));
  }
  kavri_daemon::Result<login::SignInStarted> start(login::AgentProvider provider, std::shared_ptr<Sink> sink,
                                                   std::string window = "main") {
    return login::start_sign_in(context(), {std::move(window)}, {provider}, platform::shell::Channel(sink));
  }
  // The code is passed on just as the test wrote it, spaces included, so that the trimming and the
  // refusal of blank codes are the command's own work.
  kavri_daemon::Result<void> paste(const std::string& id, const std::string& code, std::string window = "main") {
    auto ctx = context();
    login::SignInCodeRequest request{id, {base::SecretBytes::from_string(code)}};
    return login::paste_code(ctx, {std::move(window)}, std::move(request));
  }
  kavri_daemon::Result<void> cancel(const std::string& id, std::string window = "main") {
    auto ctx = context();
    return login::cancel_sign_in(ctx, {std::move(window)}, {id});
  }
  // Looks at the slot through its own accessor rather than through a command, so a leftover entry
  // shows even when no reply would mention it.
  bool slot_empty() {
    return sign_ins_->with([](std::optional<login::Running>& r) { return !r.has_value(); });
  }

  // A registered daemon with a real lease in the fake runtime's clients
  // folder, and one page connection to it.
  kavri_daemon::proxy::OutboundSender register_daemon(const std::string& key) {
    // A failed hold is reported with EXPECT because ASSERT can't be used in a function that
    // returns a value.
    auto lease = kavri_daemon::Lease::hold(fake_.clients(), runtime_.executor());
    EXPECT_TRUE(lease);
    table_->with_daemons([&](kavri_daemon::KavriDaemons::DaemonMap& daemons) {
      // The lease moves into the daemon's entry, so the table owns it from here on, and its
      // disappearance from the clients folder shows that the entry was dropped.
      daemons.emplace(key, kavri_daemon::Daemon{fake_.root(), "127.0.0.1:9", base::SecretBytes::from_string("pw"),
                                                fake_.clients(), std::move(*lease)});
    });
    // The queue is shared between the connection in the table and the caller, who can then read
    // with try_receive what would have gone to the page, such as the closing frame.
    auto queue = std::make_shared<kavri_daemon::proxy::OutboundQueue>();
    table_->with_connections([&](auto& map) { map.emplace("pc_" + key, kavri_daemon::Connection{key, queue}); });
    return queue;
  }
  // Counts the entries of the clients folder, where a held lease shows up as one. A folder that
  // can't be opened counts as zero.
  std::size_t leases() {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(fake_.clients(), ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
  }

  // Members are destroyed in reverse order, so the fake runtime and its folders outlive the
  // runtime's threads and the leases kept in the table.
  zorva_test::FakeRuntime fake_;
  base::Runtime runtime_{base::Runtime::Options{.worker_threads = 2}};
  std::shared_ptr<login::AgentSignIns> sign_ins_ = std::make_shared<login::AgentSignIns>(20s);
  std::shared_ptr<login::SigningInProvider> signing_in_ = std::make_shared<login::SigningInProvider>();
  std::shared_ptr<kavri_daemon::KavriDaemons> table_ = std::make_shared<kavri_daemon::KavriDaemons>();
};

TEST_F(AgentSignInCommands, LauncherAnswersBecomeRepliesOrFailures) {
  struct Row {
    const char* operation;
    std::optional<std::string> text;  // none: the fake launcher's own answer
    std::string expected;
  };
  // The padded message shows the trimming: every operation answers "x". The code depends on the
  // operation: "bad_usage" passes through the own status and the sign-out, but the sign-in status
  // turns it into "start_failed".
  const std::string refusal = R"({"ok":false,"code":"bad_usage","message":" x "})";
  // Unknown fields are dropped, while a missing or mistyped one makes the whole answer unreadable.
  // A null signedIn is refused in the sign-in status but is a valid "not known" in the own status,
  // where the repeated "codex" also shows that the last one counts: its empty object gives null.
  // For daemonsStopped, 4294967296 is one more than 32 unsigned bits hold and 1.5 is no whole
  // number, so both are refused.
  const Row rows[] = {
      {"sign-in-status", std::nullopt, R"({"supported":true,"claude":{"signedIn":false},"codex":{"signedIn":false}})"},
      {"sign-in-status", R"({"ok":true,"claude":{"signedIn":true,"extra":1},"codex":{"signedIn":false},"more":[]})",
       R"({"supported":true,"claude":{"signedIn":true},"codex":{"signedIn":false}})"},
      {"sign-in-status", R"({"ok":true,"claude":{"signedIn":true}})", unreadable()},
      {"sign-in-status", R"({"ok":true,"claude":{"signedIn":true},"codex":{"signedIn":null}})", unreadable()},
      {"sign-in-status", R"({"ok":true,"claude":[true],"codex":[false]})", unreadable()},
      {"sign-in-status", refusal, "start_failed|x"},
      {"sign-in-status", R"({"ok":false,"code":"runtime_missing","message":"  "})",
       "runtime_missing|" + std::string(kavri_daemon::launcher::kSilentRefusalMessage)},
      {"own-sign-in-status", std::nullopt, R"({"claude":{"signedIn":null},"codex":{"signedIn":null}})"},
      {"own-sign-in-status", R"({"ok":true,"claude":{"signedIn":false},"codex":{"signedIn":true},"codex":{}})",
       R"({"claude":{"signedIn":false},"codex":{"signedIn":null}})"},
      {"own-sign-in-status", R"({"ok":true,"claude":{"signedIn":"no"},"codex":{}})", unreadable()},
      {"own-sign-in-status", refusal, "bad_usage|x"},
      {"sign-out", R"({"ok":true,"signedOut":["codex","claude"],"daemonsStopped":3,"x":1})",
       R"({"signedOut":["codex","claude"],"daemonsStopped":3})"},
      {"sign-out", R"({"ok":true,"signedOut":["pi"],"daemonsStopped":0})", unreadable()},
      {"sign-out", R"({"ok":true,"signedOut":[],"daemonsStopped":4294967296})", unreadable()},
      {"sign-out", R"({"ok":true,"signedOut":[],"daemonsStopped":1.5})", unreadable()},
      {"sign-out", R"({"ok":true,"daemonsStopped":0})", unreadable()},
      {"sign-out", refusal, "bad_usage|x"},
      {"sign-out", R"({"ok":false,"code":"cli_missing","message":"m"})", "start_failed|m"},
  };
  for (const Row& row : rows) {
    // A script stays in place until it is replaced or removed, so a row without a text removes it;
    // otherwise it could get the answer of an earlier row.
    if (row.text) {
      fake_.script(row.operation, {{"text", *row.text}});
    } else {
      fake_.unscript(row.operation);
    }
    const std::string op = row.operation;
    // Any operation other than the two status ones is a sign-out, here with the claude scope. The
    // expected replies list what the launcher's answer names, not what the scope asked for.
    const std::string got = op == "sign-in-status" ? agent_sign_in_commands_outcome(status())
                            : op == "own-sign-in-status"
                                ? agent_sign_in_commands_outcome(own())
                                : agent_sign_in_commands_outcome(sign_out(login::SignOutScope::claude));
    EXPECT_EQ(got, row.expected) << op << " " << row.text.value_or("(built in)");
  }

  // Command lines: no provider for the status operations; the scope's text
  // for sign-out.
  fake_.unscript("sign-out");
  EXPECT_EQ(agent_sign_in_commands_outcome(sign_out(login::SignOutScope::all)),
            R"({"signedOut":["claude","codex"],"daemonsStopped":0})");
  // The first recorded call is the first row's status and the last is the sign-out just made, so a
  // command added before or after them would change what these two lines check.
  const auto calls = fake_.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back()["argv"], json::array({"runtime-daemon", "sign-out", "--provider", "all", "--json"}));
  EXPECT_EQ(calls.front()["argv"], json::array({"runtime-daemon", "sign-in-status", "--json"}));
}

TEST_F(AgentSignInCommands, SignOutForgetsEveryDaemonOnceTheLauncherHasRun) {
  auto page = register_daemon("pd_a");
  ASSERT_EQ(leases(), 1u);

  // Not run: while a sign-in is recorded, and without a home folder.
  fake_.script("sign-in", {{"steps", json::array({{{"sleep", 60000}}})}});
  auto sink = std::make_shared<Sink>();
  // The scripted tool sleeps for 60 seconds, far longer than the steps below take, so the sign-in
  // is still open when the sign-out is tried.
  auto started = start(login::AgentProvider::codex, sink);
  ASSERT_TRUE(started) << agent_sign_in_commands_outcome(started);
  EXPECT_EQ(agent_sign_in_commands_outcome(sign_out(login::SignOutScope::all)),
            "busy|A sign-in is already open. Finish it or cancel it first.");
  ASSERT_EQ(agent_sign_in_commands_outcome(cancel(started->sign_in_id)), "null");
  // The cancel command returns without waiting for the message to the page, so the sink has to be
  // waited on before its content is compared.
  ASSERT_TRUE(sink->wait(1));
  EXPECT_EQ(sink->messages(), std::vector<std::string>{R"({"kind":"cancelled"})"});
  // A relative HOME is not accepted as a home folder, so the sign-out fails before the launcher is
  // run. The real value is put back below, because the later sign-out must reach the launcher.
  fake_.env().set("HOME", "relative");
  EXPECT_EQ(agent_sign_in_commands_outcome(sign_out(login::SignOutScope::all)),
            "runtime_missing|The app couldn't find your home folder.");
  fake_.env().set("HOME", fake_.home().string());
  // The second element of a recorded command line is the operation, so this shows that neither
  // refused sign-out started the launcher.
  for (const auto& call : fake_.calls()) EXPECT_NE(call["argv"][1], "sign-out");
  EXPECT_TRUE(table_->project_root("pd_a"));
  // An empty queue means the page's connection was not closed either: a sign-out that didn't run
  // leaves the daemons as they were.
  EXPECT_FALSE(page->try_receive());

  // A refusal still forgets every daemon: lease gone, connection closed.
  fake_.script("sign-out", {{"text", R"({"ok":false,"code":"bad_usage","message":"no"})"}});
  // The scope is codex alone, yet the daemon is forgotten, and the launcher's refusal is still
  // what the caller gets.
  EXPECT_EQ(agent_sign_in_commands_outcome(sign_out(login::SignOutScope::codex)), "bad_usage|no");
  EXPECT_FALSE(table_->project_root("pd_a"));
  EXPECT_EQ(leases(), 0u);
  const auto closed = page->try_receive();
  ASSERT_TRUE(closed);
  EXPECT_EQ(std::get<Close>(*closed), (Close{1001, "signed out of the agents"}));
}

TEST_F(AgentSignInCommands, TheSlotsAsTheOtherCommandsSeeThem) {
  // The code is looked at before the slot; nothing runs.
  EXPECT_EQ(agent_sign_in_commands_outcome(paste("si_x", " \t ")), "invalid|" + std::string(login::kCodeRefused));
  EXPECT_EQ(agent_sign_in_commands_outcome(paste("si_x", "abcd")), "not_running|That sign-in has already ended.");
  // Cancelling a sign-in that isn't running counts as done, so the page may cancel late or twice
  // without handling an error.
  EXPECT_EQ(agent_sign_in_commands_outcome(cancel("si_x")), "null");

  // The tool first waits for a pasted line and then sleeps, so the slot stays taken until the test
  // cancels.
  fake_.script("sign-in", {{"steps", json::array({{{"read", true}}, {{"sleep", 60000}}})}});
  auto sink = std::make_shared<Sink>();
  auto started = start(login::AgentProvider::codex, sink);
  ASSERT_TRUE(started) << agent_sign_in_commands_outcome(started);
  // 35 characters are the three of "si_" and 32 more.
  EXPECT_EQ(started->sign_in_id.size(), 35u);
  EXPECT_TRUE(started->sign_in_id.starts_with("si_"));
  // Claude is refused while codex is signing in: there is one slot for both providers, not one for
  // each.
  EXPECT_EQ(agent_sign_in_commands_outcome(start(login::AgentProvider::claude, std::make_shared<Sink>())),
            "busy|A sign-in is already open. Finish it or cancel it first.");
  // "signingIn" is present while a sign-in is recorded and left out afterwards, as the same status
  // shows once the cancel is through.
  EXPECT_EQ(agent_sign_in_commands_outcome(status()),
            R"({"supported":true,"claude":{"signedIn":false},"codex":{"signedIn":false},"signingIn":"codex"})");
  // The identifier must match exactly. One extra character is treated like a sign-in that has
  // ended, and the running one goes on.
  EXPECT_EQ(agent_sign_in_commands_outcome(paste(started->sign_in_id + "x", "abcd")),
            "not_running|That sign-in has already ended.");
  EXPECT_EQ(agent_sign_in_commands_outcome(paste(started->sign_in_id, " 12345 ")), "null");
  // The masked echo must have arrived before the cancel, or the order of the two messages would
  // depend on timing.
  ASSERT_TRUE(sink->wait(1));
  EXPECT_EQ(agent_sign_in_commands_outcome(cancel("si_other")), "null");
  EXPECT_EQ(agent_sign_in_commands_outcome(cancel(started->sign_in_id)), "null");
  EXPECT_EQ(agent_sign_in_commands_outcome(cancel(started->sign_in_id)), "null");
  ASSERT_TRUE(sink->wait(2));
  // The five characters of "12345" come back as four dots, as the four of "abcd" do in the harness
  // test, so the mask doesn't give away the length. Two cancels of the running sign-in have led to
  // one cancelled message.
  EXPECT_EQ(sink->messages(),
            (std::vector<std::string>{R"({"kind":"output","text":"got ••••"})", R"({"kind":"cancelled"})"}));
  EXPECT_TRUE(slot_empty());
  EXPECT_EQ(agent_sign_in_commands_outcome(status()),
            R"({"supported":true,"claude":{"signedIn":false},"codex":{"signedIn":false}})");
  EXPECT_EQ(agent_sign_in_commands_outcome(paste(started->sign_in_id, "abcd")),
            "not_running|That sign-in has already ended.");

  // Every command refuses other windows before anything else.
  const std::string refused = "not_allowed|This window can't run agents.";
  // The window name is compared exactly: another case, a trailing space and an empty name are all
  // refused.
  for (const std::string window : {"Main", "main ", ""}) {
    EXPECT_EQ(agent_sign_in_commands_outcome(start(login::AgentProvider::claude, std::make_shared<Sink>(), window)),
              refused);
    // A blank code would be "invalid" in the main window. Getting the window's refusal instead
    // shows which check comes first.
    EXPECT_EQ(agent_sign_in_commands_outcome(paste("si_x", " ", window)), refused);
    EXPECT_EQ(agent_sign_in_commands_outcome(cancel("si_x", window)), refused);
    EXPECT_EQ(agent_sign_in_commands_outcome(status(window)), refused);
    EXPECT_EQ(agent_sign_in_commands_outcome(own(window)), refused);
    EXPECT_EQ(agent_sign_in_commands_outcome(sign_out(login::SignOutScope::all, window)), refused);
  }
  EXPECT_TRUE(slot_empty());

  // Without a runtime: the launcher's failure, not "busy", and no slot.
  fake_.env().set("HOME", (fake_.root() / "no-runtime").string());
  // This HOME is an absolute path, so it passes the check that the relative one failed, and the
  // start goes wrong later, at the missing runtime. The slot must be given back then, or every
  // later sign-in would be answered with "busy".
  EXPECT_EQ(agent_sign_in_commands_outcome(start(login::AgentProvider::claude, std::make_shared<Sink>())),
            "runtime_missing|" + std::string(kavri_daemon::launcher::kNotSetUpMessage));
  EXPECT_TRUE(slot_empty());
}

TEST(AgentSignInRequests, ReadAsThePageSendsThem) {
  struct Row {
    const char* type;
    json value;
    bool ok;
  };
  // A request may come as an object or as an array with the fields in order. An unknown field, a
  // missing one, a wrong type or an unknown provider makes the read fail. Sign-out also takes
  // "all", which isn't a provider.
  const Row rows[] = {
      {"start", {{"provider", "codex"}}, true},
      {"start", json::array({"claude"}), true},
      {"start", {{"provider", "pi"}}, false},
      {"start", {{"provider", "claude"}, {"x", 1}}, false},
      {"code", {{"signInId", "si_1"}, {"code", "abc"}}, true},
      {"code", json::array({"si_1", "abc"}), true},
      {"code", {{"signInId", "si_1"}}, false},
      {"code", {{"signInId", "si_1"}, {"code", 5}}, false},
      {"cancel", {{"signInId", "si_1"}}, true},
      {"cancel", {{"signInId", "si_1"}, {"code", "x"}}, false},
      {"out", {{"provider", "all"}}, true},
      {"out", {{"provider", "both"}}, false},
  };
  for (const Row& row : rows) {
    const std::string type = row.type;
    // The type column picks the request to read, and anything but the first three names is read as
    // a sign-out.
    const bool ok = type == "start"    ? bool(base::json::read<login::SignInRequest>(row.value))
                    : type == "code"   ? bool(base::json::read<login::SignInCodeRequest>(row.value))
                    : type == "cancel" ? bool(base::json::read<login::SignInCancelRequest>(row.value))
                                       : bool(base::json::read<login::SignOutRequest>(row.value));
    EXPECT_EQ(ok, row.ok) << type << " " << row.value.dump();
  }
  // Reading keeps the spaces around the code; they are taken off later, when the code is pasted
  // into a running sign-in.
  auto code = base::json::read<login::SignInCodeRequest>(json{{"signInId", "si_1"}, {"code", " c "}});
  ASSERT_TRUE(code);
  EXPECT_EQ(code->code.bytes.view(), " c ");
}

// ---------------------------------------------------------------------------
// Through zorva-harness.

// A harness whose home holds a runtime manifest for the fake launcher, with
// the fake link opener first on PATH.
struct SignInHarness {
  // The manifest and the whole environment must be ready before the last line, which starts the
  // harness with them.
  explicit SignInHarness(std::optional<int> deadline_ms = std::nullopt) {
    const fs::path tools = home.home() / ".tamsel" / "tools";
    fs::create_directories(tools);
    zorva_test::FakeRuntime::write_manifest(tools / "bundled-runtime.json", zorva_test::FakeRuntime::node().string(),
                                            zorva_test::FakeRuntime::cli().string());
    env = home.environment();
    env["ZORVA_FAKE_RUNTIME_DIR"] = fake.script_dir().string();
    // PATH is replaced rather than extended, so the fake opener is found first and nothing from
    // the developer's own PATH can take its place.
    env["PATH"] = (fs::path(zorva_test::fixture_src_dir()) / "fake-xdg-open").string() + ":/usr/bin:/bin";
    env["FAKE_XDG_OPEN_LOG"] = (home.root.path() / "opened.log").string();
    if (deadline_ms) env["ZORVA_HARNESS_SIGN_IN_DEADLINE_MS"] = std::to_string(*deadline_ms);
    h.emplace(env);
  }

  // Starts a sign-in on channel `channel`; the identifier or "".
  std::string start(const std::string& provider, int channel) {
    // Text that isn't JSON parses to a discarded value instead of throwing. That is no object, so
    // it ends in the reported failure and an empty identifier.
    const json reply = json::parse(
        h->settled("zorva_kavri_agent_sign_in", {{"request", {{"provider", provider}}}, {"channel", channel}}), nullptr,
        false);
    if (!reply.is_object() || reply["ok"] != true) {
      ADD_FAILURE() << reply.dump();
      return "";
    }
    return reply["value"]["signInId"];
  }
  // The next message on `channel`, or null when none came within the bound.
  json next(int channel) {
    // The comma closes the prefix: without it, channel 1 would also match the lines of channel 10.
    const std::string line = h->wait_for("{\"channel\":" + std::to_string(channel) + ",");
    if (line.empty()) return nullptr;
    return json::parse(line)["message"];
  }
  json call(const std::string& cmd, const json& args) { return json::parse(h->settled(cmd, args), nullptr, false); }
  std::string opened() const {
    std::ifstream in(home.root.path() / "opened.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::string log() const {
    std::ifstream in(home.log_file());
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  zorva_test::FakeRuntime fake;
  zorva_test::HarnessHome home;
  platform::process::Environment env;
  // Optional, because the environment has to be filled in before the harness can be built. As the
  // last member it is destroyed first, while its home and the fake runtime's folder still exist.
  std::optional<zorva_test::SteppedHarness> h;
};

json ok(const json& value) { return {{"ok", true}, {"value", value}}; }
json err(const std::string& code, const std::string& message) {
  return {{"ok", false}, {"error", {{"code", code}, {"message", message}}}};
}

// Polls every 10 ms for up to 10 seconds. The process is the tool's child and not this one's, so
// it can't be waited for directly, and a kill may take a moment to show.
bool agent_sign_in_commands_gone(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (platform::process::is_alive(pid) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  return !platform::process::is_alive(pid);
}

TEST(AgentSignInHarness, WhatThePageSeesOfASignIn) {
  SignInHarness s;
  auto& h = *s.h;
  ASSERT_TRUE(h.started());
  const std::string host = std::string(login::sign_in_host(login::AgentProvider::claude));
  // canonical needs an existing path, so the root is resolved first and the new folder's name is
  // added afterwards.
  const fs::path checkout = fs::canonical(s.home.root.path()) / "checkout";
  fs::create_directories(checkout / ".git");
  std::ofstream(checkout / ".git" / "config") << "[core]\n\tbare = false\n";

  // A bound and picked repository with its daemon in the table.
  ASSERT_TRUE(h.send({{"repositorySetup", {{"accountRef", "acct"}, {"deviceRef", "dev"}}}}));
  ASSERT_EQ(h.wait_for("{\"seam\""), R"({"seam":"ok"})");
  // The path the folder dialog will answer with has to be sent before the pick that opens the
  // dialog.
  ASSERT_TRUE(h.send({{"dialog", {{"path", checkout.string()}}}}));
  const json picked = s.call("zorva_local_repository_pick", json::object());
  ASSERT_EQ(picked["ok"], true) << picked;
  const json handle = {{"request", {{"repositoryHandleId", picked["value"]["repositoryHandleId"]}}}};
  // Returns the arguments for a status call on the ensured project. It is run again further down,
  // because the Claude sign-in makes the table forget the first daemon.
  const auto ensure = [&] {
    const json ensured = s.call("zorva_kavri_daemon_ensure", handle);
    EXPECT_EQ(ensured["ok"], true) << ensured;
    return json{{"request", {{"projectKey", ensured["value"]["projectKey"]}}}};
  };
  const json key = ensure();
  const json not_open = err("not_found", "That project isn't open in Tamsel on this machine.");

  // Claude Code: links opened once (port 443 dropped), a pasted code reaches
  // the tool trimmed with one line feed and is masked afterwards, a second
  // sign-in and a sign-out are refused meanwhile, and signing in forgets the
  // daemons before the final frame.
  const fs::path got = s.fake.script_dir() / "got-code";
  const json link_event = {{"event", "url"}, {"url", "https://" + host + ":443/oauth?c=1"}};
  // What reaches the page is less than what the tool writes. The second identical link gives no
  // message, nor do the raw prompt and the 70000-character step, and the output text loses its
  // colour codes and carriage return. The result line counts although it ends in a carriage return
  // and line feed.
  s.fake.script("sign-in", {{"steps", json::array({
                                          {{"out", link_event.dump()}},
                                          {{"out", link_event.dump()}},
                                          {{"raw", "\x1b[1mPaste the code\x1b[0m\r\n"}},
                                          {{"out", R"({"event":"output","text":"\u001b[32mPaste\u001b[0m it\r"})"}},
                                          {{"read", true}, {"file", got.string()}},
                                          {{"out", R"({"event":"output","text":"checking abcd"})"}},
                                          {{"big", 70000}},
                                          {{"raw", "{\"ok\":true,\"signedIn\":true}\r\n"}},
                                          {{"exit", 0}},
                                      })}});
  const std::string id = s.start("claude", 1);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(s.next(1), (json{{"kind", "link"}, {"url", "https://" + host + "/oauth?c=1"}, {"opened", true}}));
  EXPECT_EQ(s.next(1), (json{{"kind", "output"}, {"text", "Paste it"}}));
  const json busy = err("busy", "A sign-in is already open. Finish it or cancel it first.");
  EXPECT_EQ(s.call("zorva_kavri_agent_sign_in", {{"request", {{"provider", "codex"}}}, {"channel", 2}}), busy);
  EXPECT_EQ(s.call("zorva_kavri_agent_sign_out", {{"request", {{"provider", "all"}}}}), busy);
  EXPECT_EQ(s.call("zorva_kavri_agent_sign_in_status", json::object())["value"]["signingIn"], "claude");
  EXPECT_EQ(s.call("zorva_kavri_agent_sign_in_code", {{"request", {{"signInId", id}, {"code", " abcd "}}}}),
            ok(nullptr));
  EXPECT_EQ(s.next(1), (json{{"kind", "output"}, {"text", "got ••••"}}));
  EXPECT_EQ(s.next(1), (json{{"kind", "output"}, {"text", "checking ••••"}}));
  EXPECT_EQ(s.next(1), (json{{"kind", "signedIn"}}));
  // No waiting is needed here: the daemons are forgotten before the final message is sent, so a
  // page that reacts to that message can't find the old one.
  EXPECT_EQ(s.call("zorva_kavri_daemon_status", key), not_open);
  EXPECT_EQ(s.opened(), "https://" + host + "/oauth?c=1\n");
  std::ifstream in(got, std::ios::binary);
  // The whole file is compared, so a kept space, a second line feed or a second write of the code
  // would show.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "abcd\n");
  EXPECT_EQ(s.call("zorva_kavri_agent_sign_in_code", {{"request", {{"signInId", id}, {"code", "abcd"}}}}),
            err("not_running", "That sign-in has already ended."));

  // Codex signed in leaves the daemons alone.
  const json key2 = ensure();
  s.fake.unscript("sign-in");
  // With no script the fake launcher's own answer is a successful sign-in. Each sign-in gets its
  // own channel, so a late message of an earlier one can't be taken for a message of this one.
  ASSERT_FALSE(s.start("codex", 3).empty());
  EXPECT_EQ(s.next(3), (json{{"kind", "signedIn"}}));
  EXPECT_EQ(s.call("zorva_kavri_daemon_status", key2)["ok"], true);

  // Cancel twice: one cancelled frame, and the tool's own child goes with it.
  const fs::path grandchild = s.fake.script_dir() / "grandchild.pid";
  s.fake.script("sign-in", {{"steps", json::array({{{"grandchild", grandchild.string()}},
                                                   {{"out", R"({"event":"output","text":"ready"})"}}})}});
  const std::string id3 = s.start("claude", 4);
  // The steps run in order, so once "ready" has arrived the tool's child has been started, and the
  // cancel has something to take down.
  EXPECT_EQ(s.next(4), (json{{"kind", "output"}, {"text", "ready"}}));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(s.call("zorva_kavri_agent_sign_in_cancel", {{"request", {{"signInId", id3}}}}), ok(nullptr));
  }
  EXPECT_EQ(s.next(4), (json{{"kind", "cancelled"}}));
  pid_t pid = 0;
  std::ifstream(grandchild) >> pid;
  // A missing or unreadable file leaves the number at 0, which names no single process, so the
  // check below would say nothing about the child.
  ASSERT_GT(pid, 1);
  EXPECT_TRUE(agent_sign_in_commands_gone(pid));

  // A refused sign-out still forgets every daemon.
  s.fake.script("sign-out", {{"text", R"({"ok":false,"code":"bad_usage","message":" no "})"}});
  EXPECT_EQ(s.call("zorva_kavri_agent_sign_out", {{"request", {{"provider", "codex"}}}}), err("bad_usage", "no"));
  EXPECT_EQ(s.call("zorva_kavri_daemon_status", key2), not_open);
  EXPECT_EQ(s.call("zorva_kavri_own_agent_sign_in_status", json::object()),
            ok({{"claude", {{"signedIn", nullptr}}}, {"codex", {{"signedIn", nullptr}}}}));

  // Read while the harness is still running. Without a recorded daemon it is empty, which is ruled
  // out before the log search, because an empty string is found in any text.
  const std::string password = s.fake.daemon().value_or(json::object()).value("password", "");
  // Ending the harness first makes the two checks below final: no more messages can come and the
  // log is complete.
  h.finish();
  // Nothing more reached the page of the cancelled sign-in, and neither the
  // pasted code nor the daemon password reached the log.
  EXPECT_EQ(s.h->wait_for("{\"channel\":4,"), "");
  const std::string log = s.log();
  EXPECT_EQ(log.find("abcd"), std::string::npos);
  ASSERT_FALSE(password.empty());
  EXPECT_EQ(log.find(password), std::string::npos);
}

TEST(AgentSignInHarness, TheDeadlineStopsASignIn) {
  // The deadline is 2 seconds against a tool that sleeps for 60, so it is the deadline that ends
  // the first sign-in.
  SignInHarness s(2000);
  ASSERT_TRUE(s.h->started());
  // Output still open: the time-out failure.
  s.fake.script("sign-in", {{"steps", json::array({{{"sleep", 60000}}})}});
  ASSERT_FALSE(s.start("codex", 1).empty());
  EXPECT_EQ(s.next(1), (json{{"kind", "failed"},
                             {"code", "sign_in_failed"},
                             {"message", "The sign-in took too long, so it was stopped. Try again."}}));
  // Output closed after a result, the tool lingering: killed, its result sent.
  s.fake.script(
      "sign-in",
      {{"steps", json::array({{{"out", R"({"ok":false,"code":"cli_missing","message":"m"})"}}, {{"close", true}}})}});
  // That this start succeeds also shows that the timed-out sign-in gave its slot back.
  ASSERT_FALSE(s.start("codex", 2).empty());
  // A result that was already read wins over the time-out: the page gets the tool's own
  // "cli_missing", not the message about taking too long.
  EXPECT_EQ(s.next(2), (json{{"kind", "failed"}, {"code", "cli_missing"}, {"message", "m"}}));
}

}  // namespace
