/*
 * Sends `plugin:` commands to a HeadlessShell and checks the JSON each one is settled with. A call
 * travels as an Invocation whose resolver stores the outcome in a Settled, and the ResolvedWith
 * and RejectedWith matchers compare that with the expected value. The fixture's shell uses the
 * application's own configuration and records emitted events as text lines, so a test can check
 * both the reply and the side effect. The permission-check test builds its own shells instead, one
 * with a recording check and one with none.
 */
#include "platform/shell_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/shell_context.hpp"
#include "app/startup.hpp"
#include "platform/headless_shell.hpp"

namespace {

using nlohmann::json;
using platform::shell::HeadlessShell;
using platform::shell::Invocation;
using platform::shell::Settlement;

// The default, rejected with a JSON null, is also what call_shell returns when nothing was
// settled, so it matches neither a successful reply nor a rejection message.
struct Settled {
  bool resolved = false;
  json value;
};

// Delivers one call from `window` as the web-view shell does, on the calling
// thread, where a shell command is settled at once.
Settled call_shell(HeadlessShell& shell, const std::string& cmd, json args = json::object(),
                   const std::string& window = "main") {
  // The resolver writes to this local by reference, so the helper suits only commands that settle
  // before deliver() returns.
  std::optional<Settled> settled;
  Invocation invocation;
  invocation.command = cmd;
  invocation.payload = std::move(args);
  invocation.window.label = window;
  invocation.resolver = platform::shell::Resolver([&](Settlement outcome, std::string text) {
    // Rejections arrive as JSON text too: a refusal message comes as a quoted string, and parse()
    // would throw on bare words.
    settled = Settled{outcome == Settlement::resolved, json::parse(text)};
  });
  shell.deliver(std::move(invocation));
  // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function returning
  // void.
  EXPECT_TRUE(settled) << cmd << " was not settled at once";
  return settled.value_or(Settled{});
}

// A headless shell with the generated context; calls are delivered as the
// web-view shell delivers them, on the calling thread.
class ShellCommandsTest : public testing::Test {
 protected:
  ShellCommandsTest() {
    platform::shell::ShellParts parts;
    parts.config = app::startup::shell_config(app::shell_context::run_inner());
    HeadlessShell::Options options;
    // With fixed folders instead of the platform's, PathCommands can expect exact results for
    // appData and appLog on any machine.
    options.platform_paths = false;
    options.data_dir = "/data/com.tamselzorva.app";
    options.log_dir = "/state/com.tamselzorva.app/logs";
    // Each event becomes one line of target, name and JSON payload, with `*` standing for an event
    // sent to every window. Emitting "t" as x_y:z to main gives `main x_y:z "t"`.
    options.on_event = [this](std::optional<std::string_view> target, std::string_view event,
                              std::string_view payload) {
      events_.push_back((target ? std::string(*target) + " " : std::string("* ")) + std::string(event) + " " +
                        std::string(payload));
    };
    shell_ = std::make_unique<HeadlessShell>(std::move(parts), std::move(options));
  }

  Settled call(const std::string& cmd, json args = json::object(), const std::string& window = "main") {
    return call_shell(*shell_, cmd, std::move(args), window);
  }

  std::unique_ptr<HeadlessShell> shell_;
  std::vector<std::string> events_;
};

// Converting the expected value to json lets the matcher take a string, a bool, nullptr or a ready
// json value; ResolvedWith(nullptr) therefore demands a JSON null, not a missing reply.
MATCHER_P(ResolvedWith, value, "") { return arg.resolved && arg.value == json(value); }
MATCHER_P(RejectedWith, value, "") { return !arg.resolved && arg.value == json(value); }

TEST_F(ShellCommandsTest, PermissionsDecideBeforeAnythingRuns) {
  EXPECT_THAT(call("plugin:app|version"), ResolvedWith("1.2.4"));
  EXPECT_THAT(call("plugin:app|name", json::object(), "mcp-human_7"), ResolvedWith("Tamsel Zorva"));
  EXPECT_THAT(call("plugin:app|identifier"), ResolvedWith("com.tamselzorva.app"));
  // Other windows get no shell command, granted or not.
  EXPECT_THAT(call("plugin:app|version", json::object(), "zorva-billing"),
              RejectedWith("plugin:app|version not allowed"));
  // The answer depends on the window as well as the command: the main window may emit, as
  // EventsAreEmittedToAllOrOneWindow shows, while this one may not.
  EXPECT_THAT(call("plugin:event|emit", {{"event", "x"}}, "mcp-human"), RejectedWith("plugin:event|emit not allowed"));
  // A refused emit must have no effect, so the check has to come before the command's own code.
  EXPECT_TRUE(events_.empty());
  // Refused everywhere: window changes, exit, deep links, dialogs, vault.
  for (const char* refused :
       {"plugin:window|close", "plugin:window|set_size", "plugin:app|exit", "plugin:deep-link|get_current",
        "plugin:dialog|open", "plugin:vault|initialize", "plugin:", "plugin:app", "plugin:app|"}) {
    EXPECT_THAT(call(refused), RejectedWith(std::string(refused) + " not allowed"));
  }
  // Granted but not offered by this shell: not found, like any command the
  // shell does not have.
  EXPECT_THAT(call("plugin:tray|new"), RejectedWith("Command plugin:tray|new not found"));
  EXPECT_THAT(call("plugin:app|bundle_type"), RejectedWith("Command plugin:app|bundle_type not found"));
  EXPECT_THAT(call("plugin:window|title"), RejectedWith("Command plugin:window|title not found"));
}

// The shell asks the permission check it was given, with the calling
// window's label for window and web view and the page counted local, and
// follows its answer; a shell given no check refuses every shell command.
TEST(ShellCommandsPermissionCheck, TheCheckTheShellWasGivenDecides) {
  struct Asked {
    std::string key, window, webview;
    bool local;
    // ElementsAre needs equality to compare the recorded questions.
    bool operator==(const Asked&) const = default;
  };
  std::vector<Asked> asked;
  platform::shell::ShellParts parts;
  parts.config.product_name = "Probe";
  parts.config.product_version = "9.8.7";
  // Only one pairing of command and window is granted, so of the three calls below the first
  // passes, the second fails on its window and the third on its command.
  parts.config.permits = [&asked](std::string_view key, std::string_view window, std::string_view webview, bool local) {
    asked.push_back({std::string(key), std::string(window), std::string(webview), local});
    return key == "plugin:app|name" && window == "w1";
  };
  HeadlessShell checked(std::move(parts), {});
  EXPECT_THAT(call_shell(checked, "plugin:app|name", json::object(), "w1"), ResolvedWith("Probe"));
  EXPECT_THAT(call_shell(checked, "plugin:app|name", json::object(), "main"),
              RejectedWith("plugin:app|name not allowed"));
  EXPECT_THAT(call_shell(checked, "plugin:app|version", json::object(), "w1"),
              RejectedWith("plugin:app|version not allowed"));
  // Three calls leave exactly three entries, so the check is consulted once per call, whether it
  // grants or refuses.
  EXPECT_THAT(asked, testing::ElementsAre(Asked{"plugin:app|name", "w1", "w1", true},
                                          Asked{"plugin:app|name", "main", "main", true},
                                          Asked{"plugin:app|version", "w1", "w1", true}));

  HeadlessShell unchecked(platform::shell::ShellParts{}, {});
  EXPECT_THAT(call_shell(unchecked, "plugin:app|version"), RejectedWith("plugin:app|version not allowed"));
}

TEST_F(ShellCommandsTest, EventsAreEmittedToAllOrOneWindow) {
  const Settled first = call("plugin:event|listen", {{"event", "zorva://pairing-link"}});
  const Settled second = call("plugin:event|listen", {{"event", "zorva-notification-activated"}});
  // Fatal, because the id in first.value is passed to unlisten below.
  ASSERT_TRUE(first.resolved && second.resolved);
  EXPECT_TRUE(first.value.is_number_unsigned());
  // Ids must differ between listeners, since unlisten names the one to drop by its id.
  EXPECT_NE(first.value, second.value);
  EXPECT_THAT(call("plugin:event|unlisten", {{"event", "zorva://pairing-link"}, {"eventId", first.value}}),
              ResolvedWith(nullptr));

  // The payload is passed on as compact JSON, and an emit without one delivers null; the list of
  // recorded events below pins both forms.
  EXPECT_THAT(call("plugin:event|emit", {{"event", "ui/ready"}, {"payload", {{"a", 1}}}}), ResolvedWith(nullptr));
  EXPECT_THAT(call("plugin:event|emit", {{"event", "no-payload"}}), ResolvedWith(nullptr));
  EXPECT_THAT(call("plugin:event|emit_to", {{"target", "main"}, {"event", "x_y:z"}, {"payload", "t"}}),
              ResolvedWith(nullptr));
  EXPECT_THAT(events_, testing::ElementsAre("* ui/ready {\"a\":1}", "* no-payload null", "main x_y:z \"t\""));

  EXPECT_THAT(call("plugin:event|emit", {{"event", "bad name"}}),
              RejectedWith("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
  EXPECT_THAT(call("plugin:event|listen", json::object()),
              RejectedWith("invalid args `event` for command `plugin:event|listen`: command "
                           "plugin:event|listen missing required key event"));
  // An event id of the wrong type is refused; listen hands out unsigned numbers, not strings.
  EXPECT_FALSE(call("plugin:event|unlisten", {{"event", "x"}, {"eventId", "one"}}).resolved);
  EXPECT_FALSE(call("plugin:event|emit_to", {{"event", "x"}}).resolved);  // no target
  // Still the three events from before: none of the rejected calls emitted anything.
  EXPECT_EQ(events_.size(), 3u);

  // Built by hand because call_shell only takes JSON arguments. A payload of raw bytes has no keys
  // to look up, and its rejection says so instead of reporting a missing key.
  Invocation raw;
  raw.command = "plugin:event|emit";
  raw.payload = std::vector<std::uint8_t>{1, 2, 3};
  raw.window.label = "main";
  std::string rejection;
  raw.resolver = platform::shell::Resolver([&](Settlement, std::string text) { rejection = json::parse(text); });
  shell_->deliver(std::move(raw));
  EXPECT_EQ(rejection,
            "invalid args `event` for command `plugin:event|emit`: command plugin:event|emit expected a value for "
            "key event but the IPC call used a bytes payload");
}

TEST_F(ShellCommandsTest, EventNames) {
  for (const char* ok : {"a", "zorva://pairing-link", "zorva-notification-activated", "A_b-c/d:e9"}) {
    EXPECT_TRUE(platform::shell_commands::is_valid_event_name(ok)) << ok;
  }
  // The non-ASCII letter is here because alphanumeric covers ASCII only, and the trailing line
  // feed because the whole name must match, not just its start.
  for (const char* bad : {"", "a b", "a.b", "é", "a\n", "a?"}) {
    EXPECT_FALSE(platform::shell_commands::is_valid_event_name(bad)) << bad;
  }
  // A name may be up to 256 characters long; 257 is one too many.
  EXPECT_TRUE(platform::shell_commands::is_valid_event_name(std::string(256, 'a')));
  EXPECT_FALSE(platform::shell_commands::is_valid_event_name(std::string(257, 'a')));
}

TEST_F(ShellCommandsTest, PathCommands) {
  // resolve starts from the working directory, so its expected value has to be built at run time.
  const std::string cwd = std::filesystem::current_path().string();
  // Results are normalized, and an absolute part discards what came before it. Joining a, b and
  // ../c gives a/b/../c and so a/c; joining a, /abs and x gives /abs/x; resolving /r, .. and s
  // gives /s. A trailing slash is ignored, which makes b the base name of /a/b/. An ext that does
  // not match leaves the name whole.
  const struct {
    const char* cmd;
    json args;
    // An empty optional means a rejection, which keeps it apart from a command that resolves with
    // JSON null.
    std::optional<json> reply;  // none: rejected
  } cases[] = {
      {"basename", {{"path", "/a/b/c.txt"}}, "c.txt"},
      {"basename", {{"path", "/a/b/c.txt"}, {"ext", ".txt"}}, "c"},
      {"basename", {{"path", "/a/b/c.txt"}, {"ext", ".md"}}, "c.txt"},
      {"basename", {{"path", "/a/b/"}}, "b"},
      {"basename", {{"path", "/"}}, std::nullopt},
      {"dirname", {{"path", "/a/b/c.txt"}}, "/a/b"},
      {"dirname", {{"path", "/a/b/"}}, "/a"},
      {"dirname", {{"path", "/"}}, std::nullopt},
      {"dirname", {{"path", "file"}}, std::nullopt},
      {"extname", {{"path", "archive.tar.gz"}}, "gz"},
      {"extname", {{"path", "/a/b"}}, std::nullopt},
      {"is_absolute", {{"path", "/a"}}, true},
      {"is_absolute", {{"path", "a/b"}}, false},
      {"normalize", {{"path", "/a/./b/../c/"}}, "/a/c"},
      {"normalize", {{"path", ""}}, "."},
      {"join", {{"paths", {"a", "b", "../c"}}}, "a/c"},
      {"join", {{"paths", {"a", "/abs", "x"}}}, "/abs/x"},
      {"join", {{"paths", "a"}}, std::nullopt},
      {"resolve", {{"paths", {"x", "y"}}}, cwd + "/x/y"},
      {"resolve", {{"paths", {"/r", "..", "s"}}}, "/s"},
      {"resolve_directory", {{"directory", "appData"}}, "/data/com.tamselzorva.app"},
      {"resolve_directory", {{"directory", "appData"}, {"path", "state"}}, "/data/com.tamselzorva.app/state"},
      {"resolve_directory", {{"directory", "appLog"}, {"path", "x/../y"}}, "/state/com.tamselzorva.app/logs/y"},
      {"resolve_directory", {{"directory", "resource"}}, std::nullopt},  // headless: none
      {"resolve_directory", {{"directory", "downloads"}}, std::nullopt},
      {"basename", json::object(), std::nullopt},
      {"nothing", json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    const Settled s = call(std::string("plugin:path|") + c.cmd, c.args);
    if (c.reply) {
      EXPECT_THAT(s, ResolvedWith(*c.reply)) << c.cmd << " " << c.args.dump() << " -> " << s.value.dump();
    } else {
      EXPECT_FALSE(s.resolved) << c.cmd << " " << c.args.dump() << " -> " << s.value.dump();
      // A rejection carries a message; its wording is not pinned here.
      EXPECT_TRUE(s.value.is_string());
    }
  }
}

}  // namespace
