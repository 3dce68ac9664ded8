// The daemon commands over the fake launcher and its fake daemon (real node
// children), with repository handles resolved by a lookup the test provides.

#include "broker/commands/kavri_daemon/kavri_daemon_commands.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/json_writer.hpp"
#include "broker/executables/process_facts.hpp"
#include "harness/harness_client.hpp"
#include "kavri_daemon/launcher_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace commands = kavri_daemon::commands;
namespace launcher = kavri_daemon::launcher;
using kavri_daemon::KavriFailure;
using kavri_daemon::proxy::Close;
using nlohmann::json;

// Folds a result into one string so that a single EXPECT_EQ covers both the code and the message:
// "ok" on success, otherwise the two joined by a bar, as in "busy|x". The success value is
// dropped, so tests that need it look at the result itself.
template <class T>
std::string kavri_daemon_commands_outcome(const kavri_daemon::Result<T>& r) {
  return r ? "ok" : r.error().code + "|" + r.error().message;
}

// The error_code overload makes a folder that can't be opened, such as a missing one, give an
// empty set instead of throwing. The set is ordered, so two snapshots compare with == and can go
// straight into std::set_intersection.
std::set<fs::path> files_in(const fs::path& dir) {
  std::set<fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) out.insert(entry.path());
  return out;
}

// Commands run against a table the fixture also holds, so a test can plant connections in it and
// look at its entries directly. What one command leaves in the table is seen by the next within a
// test, while GoogleTest builds a new fixture, and so a new table, for each test.
class KavriCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // These two handles are the bound ones. Tests use "h-unbound", which is absent here, to reach
    // the case where the lookup answers nullopt.
    roots_ = {{"h-a", fake_.root() / "project-a"}, {"h-b", fake_.root() / "project-b"}};
    for (const auto& [handle, root] : roots_) fs::create_directories(root);
  }

  commands::Context context() {
    // The handle is taken by value so that the coroutine frame owns it across suspension. The
    // captured this lives in the lambda object and not in the frame, so the lookup itself has to
    // stay alive until its awaitable has finished.
    commands::RootLookup lookup = [this](std::string handle) -> boost::asio::awaitable<std::optional<fs::path>> {
      const auto it = roots_.find(handle);
      if (it == roots_.end()) co_return std::nullopt;
      co_return it->second;
    };
    return commands::Context{runtime_, table_, std::move(lookup)};
  }
  platform::shell::CallingWindow main() { return {"main"}; }

  // This wrapper and the four below block until the command's coroutine is done, so a test can
  // check files and queues right after the call. The window defaults to the accepted label; tests
  // pass another one to reach the refusal.
  kavri_daemon::Result<commands::EnsureReply> ensure(const std::string& handle, std::string window = "main") {
    return runtime_.block_on(commands::ensure(context(), {std::move(window)}, {handle}));
  }
  kavri_daemon::Result<launcher::Status> status(commands::StatusRequest request, std::string window = "main") {
    return runtime_.block_on(commands::status(context(), {std::move(window)}, std::move(request)));
  }
  kavri_daemon::Result<launcher::Stopped> stop(const std::string& key, std::string window = "main") {
    return runtime_.block_on(commands::stop(context(), {std::move(window)}, {key}));
  }
  kavri_daemon::Result<launcher::ModeReply> mode_set(const std::string& handle, const std::string& mode,
                                                     std::string window = "main") {
    return runtime_.block_on(commands::mode_set(context(), {std::move(window)}, {handle, mode}));
  }
  kavri_daemon::Result<launcher::ForgottenReply> rotate(std::string window = "main") {
    return runtime_.block_on(commands::rotate_passwords(context(), {std::move(window)}));
  }

  // Plants a connection without a socket. The returned queue is the one stored in the table, so
  // whatever a command sends to that connection can be read back with try_receive.
  kavri_daemon::proxy::OutboundSender connect(const std::string& id, const std::string& key) {
    auto queue = std::make_shared<kavri_daemon::proxy::OutboundQueue>();
    table_->with_connections([&](auto& map) { map.emplace(id, kavri_daemon::Connection{key, queue}); });
    return queue;
  }
  bool connected(const std::string& id) {
    return table_->with_connections([&](auto& map) { return map.count(id) == 1; });
  }
  // The key is worked out from the root path alone, so it can be asked for before the project has
  // been ensured. A handle missing from roots_ makes at() throw.
  std::string key_of(const std::string& handle) { return kavri_daemon::project_key(roots_.at(handle)); }

  // Members are destroyed in reverse order, so the fixture lets go of table_ before runtime_ goes,
  // and runtime_ goes before fake_. Keep that order when adding members that depend on one of
  // these.
  zorva_test::FakeRuntime fake_;
  base::Runtime runtime_{base::Runtime::Options{.worker_threads = 2}};
  std::shared_ptr<kavri_daemon::KavriDaemons> table_ = std::make_shared<kavri_daemon::KavriDaemons>();
  std::map<std::string, fs::path> roots_;
};

TEST_F(KavriCommands, EnsureTwiceWithTheSameAnswerKeepsOneLeaseAndClosesNothing) {
  auto first = ensure("h-a");
  ASSERT_TRUE(first) << kavri_daemon_commands_outcome(first);
  EXPECT_EQ(base::json::to_json(*first),
            R"({"projectKey":")" + key_of("h-a") + R"(","started":true,"executionMode":"none"})");
  // Later snapshots are compared with this one by path. Equal sets mean the lease was neither
  // moved to a new file name nor joined by a second one.
  const auto leases = files_in(fake_.clients());
  ASSERT_EQ(leases.size(), 1u);
  auto page = connect("pc_1", key_of("h-a"));

  auto second = ensure("h-a");
  ASSERT_TRUE(second) << kavri_daemon_commands_outcome(second);
  EXPECT_EQ(second->project_key, first->project_key);
  EXPECT_FALSE(second->started);
  EXPECT_EQ(files_in(fake_.clients()), leases);
  // An empty queue shows that no Close was sent; the next check shows that the connection wasn't
  // silently dropped from the table either.
  EXPECT_FALSE(page->try_receive());
  EXPECT_TRUE(connected("pc_1"));

  // Started true with the registered address, password and folder replaces
  // nothing either; notices are passed on.
  fake_.script("ensure", {{"started", true}, {"notice", " n "}, {"warning", "  "}});
  auto third = ensure("h-a");
  ASSERT_TRUE(third);
  // The blank warning is left out of the reply, while the notice keeps its outer spaces: notices
  // are tested for being blank but not trimmed.
  EXPECT_EQ(base::json::to_json(*third),
            R"({"projectKey":")" + key_of("h-a") + R"(","started":true,"executionMode":"none","notice":" n "})");
  EXPECT_EQ(files_in(fake_.clients()), leases);
  EXPECT_FALSE(page->try_receive());

  const auto endpoint = table_->endpoint(key_of("h-a"));
  ASSERT_TRUE(endpoint);
  // The expected address and password come from the fake daemon's own record, so they hold for
  // whatever port it got.
  EXPECT_EQ(endpoint->url, "ws://127.0.0.1:" + std::to_string((*fake_.daemon())["port"].get<int>()) + "/ws");
  EXPECT_EQ(endpoint->password.view(), (*fake_.daemon())["password"].get<std::string>());
  EXPECT_EQ(table_->home(key_of("h-a")), fake_.script_dir() / "runtime" / "home");

  const auto calls = fake_.calls();
  // Three ensures make three launcher runs: a registered project does not short-circuit the call.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0]["argv"],
            json::array({"runtime-daemon", "ensure", "--project", roots_.at("h-a").string(), "--json"}));
}

TEST_F(KavriCommands, TheLauncherAndTheDaemonItStartsCarryTheAgentMark) {
  // An entry of that name in our own environment is not passed on.
  fake_.env().set("ZORVA_TEST_AGENT_MARK", "inherited");
  const std::string mark(32, 'a');
  launcher::use_agent_mark("ZORVA_TEST_AGENT_MARK", mark);
  // The mark is set through a free function and so outlives the fixture. An ASSERT returns from
  // the test early, and this destructor still clears the mark then, so later tests don't inherit
  // it.
  struct Clear {
    ~Clear() { launcher::use_agent_mark("", ""); }
  } clear;

  auto ensured = ensure("h-a");
  ASSERT_TRUE(ensured) << kavri_daemon_commands_outcome(ensured);
  const auto calls = fake_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["env"]["ZORVA_TEST_AGENT_MARK"], mark);
  // The daemon outlives the launcher run, as the agents it runs would.
  const auto daemon = fake_.daemon();
  // The daemon record is optional and is dereferenced just below, so a missing record or pid has
  // to end the test here.
  ASSERT_TRUE(daemon && daemon->contains("pid"));
  // Looks at the environment of the running daemon process, which proves that the mark went on
  // from the launcher to its child and not just into the launcher.
  EXPECT_EQ(broker::process_facts::environment_entry((*daemon)["pid"].get<int>(), "ZORVA_TEST_AGENT_MARK", mark),
            broker::process_facts::EnvironmentEntry::present);

  launcher::use_agent_mark("", "");
  ASSERT_TRUE(ensure("h-a"));
  ASSERT_EQ(fake_.calls().size(), 2u);
  // With the mark cleared, the same variable from the surrounding environment goes through again:
  // it is held back while a mark of that name is set.
  EXPECT_EQ(fake_.calls()[1]["env"]["ZORVA_TEST_AGENT_MARK"], "inherited");
}

TEST_F(KavriCommands, ANewPasswordReplacesTheEntryAndClosesOnlyThatProjectsConnections) {
  ASSERT_TRUE(ensure("h-a"));
  ASSERT_TRUE(ensure("h-b"));
  const auto before = files_in(fake_.clients());
  ASSERT_EQ(before.size(), 2u);
  auto page_a = connect("pc_a", key_of("h-a"));
  auto page_b = connect("pc_b", key_of("h-b"));

  // Started is false here, so the changed password alone has to trigger the replacement. The first
  // test shows the reverse: started true with unchanged details replaces nothing.
  fake_.script("ensure", {{"password", "rotated"}, {"started", false}});
  ASSERT_TRUE(ensure("h-a"));
  const auto after = files_in(fake_.clients());
  ASSERT_EQ(after.size(), 2u);
  std::vector<fs::path> kept;
  // Both inputs must be sorted the same way, which std::set provides. Before holds {a, b} and
  // after holds {new a, b}, so one path is shared; the size of two checked above means a's old
  // lease was also removed.
  std::set_intersection(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(kept));
  EXPECT_EQ(kept.size(), 1u);  // project b's lease stays; a's is new
  EXPECT_EQ(table_->endpoint(key_of("h-a"))->password.view(), "rotated");

  const auto closed = page_a->try_receive();
  ASSERT_TRUE(closed);
  // The page is told why it was cut off. 1001 is the WebSocket code for an endpoint going away,
  // and the text differs from the one sent after a stop.
  EXPECT_EQ(std::get<Close>(*closed), (Close{1001, "the runtime restarted"}));
  EXPECT_FALSE(connected("pc_a"));
  EXPECT_FALSE(page_b->try_receive());
  EXPECT_TRUE(connected("pc_b"));

  // A new clients folder replaces the entry too.
  fake_.script("ensure", {{"password", "rotated"}, {"clients", (fake_.root() / "other" / "clients").string()}});
  ASSERT_TRUE(ensure("h-a"));
  // The password is still "rotated", so the folder is what differs. One file left here is b's, and
  // a's lease now sits in the other folder, so the move also cleaned up the old place.
  EXPECT_EQ(files_in(fake_.clients()).size(), 1u);
  EXPECT_EQ(files_in(fake_.root() / "other" / "clients").size(), 1u);
}

TEST_F(KavriCommands, AnUnwritableLeaseKeepsTheOldEntry) {
  ASSERT_TRUE(ensure("h-a"));
  const auto leases = files_in(fake_.clients());
  auto page = connect("pc_1", key_of("h-a"));
  // A regular file stands where a parent folder would be needed, so "blocked/clients" can't be
  // created and writing the lease fails. The temporary stream closes at the end of this statement,
  // before the ensure runs.
  std::ofstream(fake_.root() / "blocked").put('x');
  fake_.script("ensure", {{"password", "new"}, {"clients", (fake_.root() / "blocked" / "clients").string()}});

  EXPECT_EQ(kavri_daemon_commands_outcome(ensure("h-a")),
            "start_failed|The app couldn't register with the project's agent runtime.");
  // Lease, password and connection all stay as they were. This pins the order of a replacement:
  // the new lease has to be written before anything of the old entry is given up.
  EXPECT_EQ(files_in(fake_.clients()), leases);
  EXPECT_NE(table_->endpoint(key_of("h-a"))->password.view(), "new");
  EXPECT_TRUE(connected("pc_1"));
  EXPECT_FALSE(page->try_receive());
}

TEST_F(KavriCommands, StopForgetsTheProjectEvenWhenTheLauncherFails) {
  ASSERT_TRUE(ensure("h-a"));
  ASSERT_TRUE(ensure("h-b"));
  auto page = connect("pc_1", key_of("h-a"));
  const std::size_t calls = fake_.calls().size();

  // A key that isn't registered is refused before the launcher is run, which the unchanged call
  // count below confirms.
  EXPECT_EQ(kavri_daemon_commands_outcome(stop("pd_00000000000000000000000000000000")),
            "not_found|That project isn't open in Tamsel on this machine.");
  EXPECT_EQ(fake_.calls().size(), calls);

  fake_.script("stop", {{"text", "not json"}});
  // The caller gets the launcher's error, yet the checks below find the connection closed, the
  // entry gone and the lease deleted. Forgetting the project must not depend on a readable reply.
  EXPECT_EQ(kavri_daemon_commands_outcome(stop(key_of("h-a"))),
            "start_failed|" + std::string(launcher::kUnreadableMessage));
  const auto closed = page->try_receive();
  ASSERT_TRUE(closed);
  EXPECT_EQ(std::get<Close>(*closed), (Close{1001, "the runtime was stopped"}));
  EXPECT_FALSE(connected("pc_1"));
  EXPECT_FALSE(table_->project_root(key_of("h-a")));
  EXPECT_EQ(files_in(fake_.clients()).size(), 1u);  // b's lease only

  // Takes back the scripted reply so that the second stop shows the ordinary success path.
  fake_.unscript("stop");
  auto stopped = stop(key_of("h-b"));
  ASSERT_TRUE(stopped) << kavri_daemon_commands_outcome(stopped);
  EXPECT_EQ(base::json::to_json(*stopped), R"({"stopped":true})");
  EXPECT_TRUE(files_in(fake_.clients()).empty());
}

TEST_F(KavriCommands, StatusModeAndRotation) {
  // By key: only registered projects; by handle: whether registered or not.
  EXPECT_EQ(kavri_daemon_commands_outcome(status({commands::StatusRequest::Form::project_key, key_of("h-a")})),
            "not_found|That project isn't open in Tamsel on this machine.");
  auto by_handle = status({commands::StatusRequest::Form::repository_handle, "h-a"});
  ASSERT_TRUE(by_handle) << kavri_daemon_commands_outcome(by_handle);
  // The project has not been ensured yet, so a status by handle succeeds with running false and a
  // null mode, where the same project asked for by key was not_found.
  EXPECT_EQ(base::json::to_json(*by_handle), R"({"running":false,"executionMode":null})");
  ASSERT_TRUE(ensure("h-a"));
  auto by_key = status({commands::StatusRequest::Form::project_key, key_of("h-a")});
  ASSERT_TRUE(by_key);
  EXPECT_TRUE(by_key->running);
  EXPECT_EQ(kavri_daemon_commands_outcome(status({commands::StatusRequest::Form::repository_handle, "h-unbound"})),
            "not_found|That project isn't open in Tamsel on this machine.");

  auto page = connect("pc_1", key_of("h-a"));
  const auto leases = files_in(fake_.clients());
  // The reply repeats its "ok" key on purpose: a duplicate must not make it unreadable, and just
  // the count is passed on.
  fake_.script("forget-passwords", {{"text", R"({"ok":true,"forgotten":2,"ok":true})"}});
  auto forgotten = rotate();
  ASSERT_TRUE(forgotten);
  EXPECT_EQ(base::json::to_json(*forgotten), R"({"forgotten":2})");

  auto mode = mode_set("h-a", "os_sandbox");
  ASSERT_TRUE(mode) << kavri_daemon_commands_outcome(mode);
  EXPECT_EQ(base::json::to_json(*mode), R"({"executionMode":"os_sandbox","chosen":true})");
  fake_.script("set-mode", {{"text", R"({"ok":false,"code":"mode_refused","executionMode":null,"message":"m"})"}});
  // A refused mode comes back as start_failed with the launcher's own message. Ensure maps the
  // same mode_refused code with a null mode to mode_unchosen, so the two commands translate it
  // separately.
  EXPECT_EQ(kavri_daemon_commands_outcome(mode_set("h-a", "none")), "start_failed|m");
  const std::size_t calls = fake_.calls().size();
  // Mode names are case-sensitive. This refusal and the unbound handle below both come before the
  // launcher, so the call count must not move.
  EXPECT_EQ(kavri_daemon_commands_outcome(mode_set("h-a", "None")),
            "bad_usage|That choice isn't available for this project.");
  EXPECT_EQ(kavri_daemon_commands_outcome(mode_set("h-unbound", "none")),
            "not_found|That project isn't open in Tamsel on this machine.");
  EXPECT_EQ(fake_.calls().size(), calls);

  // Neither touched the table.
  EXPECT_EQ(files_in(fake_.clients()), leases);
  EXPECT_TRUE(connected("pc_1"));
  EXPECT_FALSE(page->try_receive());
}

TEST_F(KavriCommands, OnlyTheMainWindowRunsAgentsAndUnboundHandlesRunNothing) {
  // Registers the project first, so that the refusals below can't be put down to an unknown
  // project.
  ASSERT_TRUE(ensure("h-a"));
  const std::size_t calls = fake_.calls().size();
  const std::string refused = "not_allowed|This window can't run agents.";
  // Near misses on purpose: other case, a longer name that starts with the right one, and an empty
  // label. The window label has to match "main" exactly.
  for (const std::string window : {"Main", "mainx", "", "settings"}) {
    EXPECT_EQ(kavri_daemon_commands_outcome(ensure("h-a", window)), refused);
    EXPECT_EQ(
        kavri_daemon_commands_outcome(status({commands::StatusRequest::Form::project_key, key_of("h-a")}, window)),
        refused);
    EXPECT_EQ(kavri_daemon_commands_outcome(stop(key_of("h-a"), window)), refused);
    EXPECT_EQ(kavri_daemon_commands_outcome(mode_set("h-a", "none", window)), refused);
    EXPECT_EQ(kavri_daemon_commands_outcome(rotate(window)), refused);
  }
  EXPECT_EQ(kavri_daemon_commands_outcome(ensure("h-unbound")),
            "not_found|That project isn't open in Tamsel on this machine.");
  EXPECT_EQ(fake_.calls().size(), calls);
  // The refused stops named this very project, so its entry still being there shows that they had
  // no effect.
  EXPECT_TRUE(table_->project_root(key_of("h-a")));
}

TEST_F(KavriCommands, LauncherFailuresReachTheCaller) {
  fake_.script("ensure", {{"text", R"({"ok":false,"code":"busy","message":" x "})"}});
  // The code passes through unchanged, while the message " x " arrives trimmed.
  EXPECT_EQ(kavri_daemon_commands_outcome(ensure("h-a")), "busy|x");
  fake_.script("ensure", {{"text", R"({"ok":false,"code":"mode_refused","executionMode":null})"}});
  // The reply has no message, so a fixed text takes its place and the caller still has something
  // to show.
  EXPECT_EQ(kavri_daemon_commands_outcome(ensure("h-a")),
            "mode_unchosen|" + std::string(launcher::kSilentRefusalMessage));
  fake_.script("ensure", {{"text", R"({"ok":true,"listen":"0.0.0.0:4100","password":"p","startedAt":"t",)"
                                   R"("started":true,"executionMode":"none","clients":"/c"})"}});
  // The reply is a success with its fields filled in, but it listens on all interfaces. An address
  // that isn't loopback is refused, and the next check shows that nothing was registered.
  EXPECT_EQ(kavri_daemon_commands_outcome(ensure("h-a")), "start_failed|" + std::string(launcher::kNotLoopbackMessage));
  EXPECT_FALSE(table_->project_root(key_of("h-a")));

  fake_.env().set("HOME", "relative");
  // A relative HOME counts as having no home folder. The absolute path below gets past that check
  // and fails later, with the message for a runtime that isn't set up.
  EXPECT_EQ(kavri_daemon_commands_outcome(ensure("h-a")), "runtime_missing|The app couldn't find your home folder.");
  fake_.env().set("HOME", (fake_.root() / "empty-home").string());
  EXPECT_EQ(kavri_daemon_commands_outcome(rotate()), "runtime_missing|" + std::string(launcher::kNotSetUpMessage));
}

TEST(KavriCommandArguments, StatusRequestHasTwoFormsNeverBoth) {
  const std::string no_variant = "data did not match any variant of untagged enum StatusRequest";
  struct Row {
    json request;
    std::string read;  // "key:<v>", "handle:<v>" or the error
  };
  // A one-element array reads as a project key; both keys together, a wrong value type, an unknown
  // key, an empty object, two elements and a bare string all fail with the same text. Arrays are
  // spelled with json::array because nlohmann turns a braced list of pairs that start with a
  // string into an object.
  const Row rows[] = {
      {{{"projectKey", "pd_1"}}, "key:pd_1"},
      {{{"repositoryHandleId", "h"}}, "handle:h"},
      {json::array({"pd_2"}), "key:pd_2"},
      {{{"projectKey", "pd_1"}, {"repositoryHandleId", "h"}}, no_variant},
      {{{"projectKey", 3}}, no_variant},
      {{{"other", "x"}}, no_variant},
      {json::object(), no_variant},
      {json::array({"a", "b"}), no_variant},
      {"pd_1", no_variant},
  };
  for (const Row& row : rows) {
    auto read = base::json::read<commands::StatusRequest>(row.request);
    const std::string got =
        read ? (read->form == commands::StatusRequest::Form::project_key ? "key:" : "handle:") + read->value
             : read.error();
    EXPECT_EQ(got, row.read) << row.request.dump();
  }
  // The other requests: exactly their keys, or an array in their order.
  EXPECT_TRUE(base::json::read<commands::ModeRequest>(json::array({"h", "none"})));
  // Here mode is missing, and below there is an extra key; both make the read fail.
  EXPECT_FALSE(base::json::read<commands::ModeRequest>(json{{"repositoryHandleId", "h"}}));
  EXPECT_FALSE(base::json::read<commands::EnsureRequest>(json{{"repositoryHandleId", "h"}, {"x", 1}}));
}

}  // namespace

namespace {

// Through zorva-harness with a shipped runtime manifest (resource folder
// seam): the gate, argument failures, unknown keys and unbound handles run
// no launcher; password rotation does, with the shipped manifest's path.
TEST(KavriCommandsHarness, GateArgumentsAndRotationAsThePageSeesThem) {
  zorva_test::FakeRuntime fake;
  zorva_test::HarnessHome home;
  const fs::path resources = home.root.path() / "resources";
  fs::create_directories(resources / "runtime");
  fs::copy_file(zorva_test::FakeRuntime::cli(), resources / "runtime" / "cli.js");
  zorva_test::FakeRuntime::write_manifest(resources / "runtime" / "bundled-runtime.json",
                                          zorva_test::FakeRuntime::node().string(), "cli.js");
  // The copied script finds the fake daemon and the ws module beside the
  // original; rotation needs neither.
  auto env = home.environment();
  env["ZORVA_FAKE_RUNTIME_DIR"] = fake.script_dir().string();
  env["ZORVA_HARNESS_RESOURCE_DIR"] = resources.string();
  // A decoy: the harness must replace this inherited path with the shipped manifest's, which the
  // last check of the test confirms.
  env["TAMSEL_RUNTIME_MANIFEST"] = "/tmp/not-this-one.json";
  fake.script("forget-passwords", {{"text", R"({"ok":true,"forgotten":7})"}});

  const json handle_request = {{"request", {{"repositoryHandleId", "rh_1"}}}};
  const json key_request = {{"request", {{"projectKey", "pd_x"}}}};
  const json mode_request = {{"request", {{"repositoryHandleId", "rh_1"}, {"mode", "none"}}}};
  std::vector<std::string> lines;
  // Each call becomes one line of JSON for the harness. The id ties it to its answer, which
  // settled and settled_text look up after the run.
  const auto call = [&](int id, const char* window, const char* cmd, const json& args) {
    lines.push_back(json{{"id", id}, {"window", window}, {"cmd", cmd}, {"args", args}}.dump());
  };
  call(1, "main", "zorva_phone_rotate_daemon_passwords", json::object());
  // Calls 2 to 6 carry well-formed arguments, so the wrongly cased window label is what gets them
  // refused.
  call(2, "Main", "zorva_kavri_daemon_ensure", handle_request);
  call(3, "Main", "zorva_kavri_daemon_status", key_request);
  call(4, "Main", "zorva_kavri_daemon_stop", key_request);
  call(5, "Main", "zorva_kavri_project_mode_set", mode_request);
  call(6, "Main", "zorva_phone_rotate_daemon_passwords", json::object());
  call(7, "main", "zorva_kavri_daemon_status", {{"request", {{"projectKey", "pd_x"}, {"repositoryHandleId", "rh_1"}}}});
  call(8, "main", "zorva_kavri_daemon_stop", key_request);
  // This call is wrong in two ways, window and arguments. Its error is checked below to be a plain
  // string and not the refusal object, so arguments are read before the window is checked.
  call(9, "Main", "zorva_kavri_daemon_ensure", {{"request", json::object()}});
  call(10, "main", "zorva_kavri_daemon_ensure", handle_request);
  call(11, "main", "zorva_kavri_daemon_status", key_request);

  const auto run = zorva_test::run_harness(env, lines);
  ASSERT_EQ(run.status.exit_code, 0) << run.stderr_text;
  // Compares the raw text, which also fixes the key order and spacing of the answer; the other
  // answers are compared as parsed JSON.
  EXPECT_EQ(run.settled_text(1), R"({"id":1,"ok":true,"value":{"forgotten":7}})");
  // Refusals by a command reach the page as an object with code and message, while arguments that
  // can't be read give a bare string, as for calls 7 and 9.
  const json not_allowed = {{"code", "not_allowed"}, {"message", "This window can't run agents."}};
  const json not_open = {{"code", "not_found"}, {"message", "That project isn't open in Tamsel on this machine."}};
  for (int id = 2; id <= 6; ++id) EXPECT_EQ(run.settled(id)["error"], not_allowed) << id;
  EXPECT_EQ(run.settled(7)["error"],
            "invalid args `request` for command `zorva_kavri_daemon_status`: data did not match any variant of "
            "untagged enum StatusRequest");
  EXPECT_EQ(run.settled(8)["error"], not_open);
  EXPECT_TRUE(run.settled(9)["error"].is_string()) << run.settled(9);
  EXPECT_EQ(run.settled(10)["error"], not_open);
  EXPECT_EQ(run.settled(11)["error"], not_open);

  const auto calls = fake.calls();
  // Eleven requests, one launcher run: the rotation from call 1. A second entry would mean that a
  // refused request got as far as the launcher.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["argv"], json::array({"runtime-daemon", "forget-passwords", "--json"}));
  EXPECT_EQ(calls[0]["env"]["TAMSEL_RUNTIME_MANIFEST"], (resources / "runtime" / "bundled-runtime.json").string());
}

}  // namespace
