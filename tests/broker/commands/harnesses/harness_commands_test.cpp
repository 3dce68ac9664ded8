// The harness commands: catalog, pick and adding a detected tool through
// zorva-harness (entries made with the registry commands), and in-process
// what a page cannot reach: a failing save, a restart, 65 entries.

#include "broker/commands/harnesses/harness_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "broker/core/service.hpp"
#include "broker/harnesses/harness_catalog.hpp"
#include "broker/process_test_support.hpp"
#include "fixtures/program_files.hpp"
#include "harness/harness_client.hpp"
#include "platform/process.hpp"
#include "storage/memory_root_secret.hpp"
#include "test_paths.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using broker::external_harness::ExternalHarnessKind;
using nlohmann::json;

// Copies the fixture program and writes its instructions to a file beside it with ".behaviour"
// added to the name. Tests steer it through lines such as "stdout=", "sleep_ms=", "started=" and
// "daemon="; without any, an empty file is written.
fs::path fake_tool(const fs::path& path, const std::string& behaviour = "") {
  fs::create_directories(path.parent_path());
  fs::copy_file(fs::path(zorva_test::fixture_bin_dir()) / "fake_harness", path, fs::copy_options::overwrite_existing);
  std::ofstream(path.string() + ".behaviour") << behaviour;
  return path;
}

// Gives up after 12000 rounds of 10 ms, about two minutes, so a missing file ends in a failed
// assertion and not in a hanging test.
bool wait_for_file(const fs::path& path) {
  for (int i = 0; i < 12000; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// One zorva-harness run whose calls may overlap: send() writes a line at
// once, settled() waits (bounded) for the line of one id.
class Harness {
 public:
  // Starts the harness through the keyring script. If the spawn fails, child_ stays empty and
  // calls answer null, so the first comparison fails instead of the test crashing.
  explicit Harness(platform::process::Environment env) {
    platform::process::Command command;
    command.program = "/bin/sh";
    command.args = {std::string(zorva_test::fixture_src_dir()) + "/with-keyring.sh", "--keep-home",
                    zorva_test::harness_binary()};
    // The script and the processes it starts share a group of their own, apart from the test's.
    command.new_process_group = true;
    command.environment = std::move(env);
    command.stdin_mode = platform::process::Input::pipe();
    command.stdout_sink = platform::process::OutputSink::capture(0);
    auto child = platform::process::spawn(command);
    if (child) child_.emplace(std::move(*child));
  }
  // Closing the input first lets the harness see its end; terminate() then waits a bounded time
  // for the process.
  ~Harness() {
    if (!child_) return;
    child_->close_stdin();
    (void)child_->terminate(std::chrono::seconds(20));
  }

  // Identifiers count up from 1 and are not reused within a run, so overlapping calls can be told
  // apart by them.
  int send(const std::string& cmd, const json& args = json::object()) {
    const int id = ++next_id_;
    write(json{{"cmd", cmd}, {"args", args}, {"id", id}});
    return id;
  }
  // Also used directly for lines that are no commands, such as queued dialog answers. A failed
  // write is not reported here; it shows as a reply that does not come.
  void write(const json& line) {
    if (child_) (void)child_->write_stdin(line.dump() + "\n", std::chrono::seconds(10));
  }
  // {"ok":..., "value"/"error":...} of the call, null when none came.
  json settled(int id) {
    // Takes the line out of the store, so one reply can be fetched once. The id is still in it;
    // call() removes it, other callers have to do so before comparing.
    return next([&](const json& line) { return line.contains("id") && line["id"] == id; });
  }
  // Whether the line of call `id` was read already, while waiting for
  // another's (it stays for settled() to take).
  bool seen(int id) const {
    // Reads nothing from the pipe: false means only that the line was not among those read so far.
    for (const json& line : seen_) {
      if (line.contains("id") && line["id"] == id) return true;
    }
    return false;
  }
  json call(const std::string& cmd, const json& args = json::object()) {
    // Without the id, the reply can be compared directly with success() or refused(). A null, for
    // a reply that did not come, is passed on as it is.
    json line = settled(send(cmd, args));
    if (line.is_object()) line.erase("id");
    return line;
  }
  // Seam answers carry no id and are recognised by their key, so only one should be awaited at a
  // time.
  std::string seam(const json& line) {
    write(line);
    const json answer = next([](const json& l) { return l.contains("seam"); });
    return answer.is_object() ? answer["seam"].get<std::string>() : "no answer";
  }

 private:
  // The one place where output is read. Lines set aside earlier are searched first; after that new
  // lines are read, and those that do not match are kept in seen_. That is what lets replies
  // arrive in another order than the calls were made.
  template <class Match>
  json next(Match match) {
    for (auto it = seen_.begin(); it != seen_.end(); ++it) {
      if (match(*it)) {
        // Copied before the erase, which destroys the element the iterator points to.
        json found = *it;
        seen_.erase(it);
        return found;
      }
    }
    // The deadline matters when other lines keep arriving: each read has its own time limit, but a
    // steady stream of foreign lines would otherwise keep the loop going.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (child_ && std::chrono::steady_clock::now() < deadline) {
      auto text = child_->read_line(platform::process::Child::Stream::out, std::chrono::seconds(60), 1 << 20);
      if (!text) {
        // Only a read that timed out is reported as a hanging harness. The end of the output also
        // gives null, but without a report.
        if (text.error().kind == platform::process::ProcessError::Kind::timed_out) unsettled();
        return nullptr;
      }
      // Parsing without exceptions turns text that is no JSON into a discarded value, which is not
      // an object and is skipped like any other stray output.
      json line = json::parse(*text, nullptr, false);
      if (!line.is_object()) continue;
      if (match(line)) return line;
      seen_.push_back(std::move(line));
    }
    if (child_) unsettled();
    return nullptr;
  }
  // Called only where child_ is known to be set, since it reads the process id.
  void unsettled() { watch_.report(child_->pid(), "zorva-harness: no awaited line within 60 s"); }

  std::optional<platform::process::Child> child_;
  std::vector<json> seen_;
  int next_id_ = 0;
  zorva_test::UnsettledWatch watch_;
};

using zorva_test::refused;
// Has the shape call() returns, with no id.
json success(const json& value) { return {{"ok", true}, {"value", value}}; }

json register_args(const std::string& id, const fs::path& path) {
  return {{"request", {{"entryId", id}, {"source", "byo_approved"}, {"executablePath", path.string()}}}};
}
json associate_args(const std::string& id, const std::string& kind) {
  return {{"request", {{"entryId", id}, {"kind", kind}}}};
}

// The full entry expected from the catalog. The parameters are what differs between tools;
// sign-in, models and execution are the same for each entry these tests list, even for one whose
// executable is verified. Kind and version are JSON so that null can be passed.
json descriptor(const std::string& id, json kind, const std::string& name, const std::string& readiness, bool verified,
                json prefix, json version) {
  return {{"schemaVersion", 1},
          {"harnessId", id},
          {"kind", kind},
          {"source", "byo_approved"},
          {"displayName", name},
          {"readiness", readiness},
          {"executableVerified", verified},
          {"executableDigestPrefix", prefix},
          {"version", version},
          {"auth", {{"known", false}, {"value", nullptr}, {"reason", "harness_auth_unavailable"}}},
          {"modelReadiness", {{"known", false}, {"value", nullptr}, {"reason", "harness_model_discovery_unavailable"}}},
          {"models", json::array()},
          {"controls", nullptr},
          {"execution", {{"eligible", false}, {"reason", "harness_readiness_unknown"}}}};
}
json unknown_version(const std::string& reason) { return {{"known", false}, {"value", nullptr}, {"reason", reason}}; }

// Skips the seven characters of "sha256:" and takes the next twelve: "sha256:0123456789abcdef"
// would give "0123456789ab". The file has to be readable, as the result is used without a check.
std::string prefix_of(const fs::path& file) {
  return broker::registry::hash_executable_bytes(file.string())->substr(7, 12);
}

TEST(HarnessCatalogHarness, EveryEntryWithItsProbedVersion) {
  zorva_test::HarnessHome home;
  const fs::path tools = home.root.path() / "tools";
  auto env = home.environment();
  env["ZORVA_HARNESS_SIDECAR_HOST"] = zorva_test::copy_elf(home.root.path() / "tamsel-zorva-sidecar-host").string();
  Harness h(env);

  // Without a context the catalog is refused. The seam call that follows sets account and device
  // directly, in place of a full session bind.
  EXPECT_EQ(h.call("zorva_local_harness_catalog"), refused("broker_context_unestablished"));
  ASSERT_EQ(h.seam({{"repositorySetup", {{"accountRef", "acct"}, {"deviceRef", "dev"}}}}), "ok");
  EXPECT_EQ(h.call("zorva_local_harness_catalog"), success(json::array())) << "the shipped entries are not listed";

  // The doubled backslash puts a literal \n into the instruction, while the last \n ends the
  // instruction's own line. The catalog is expected to pick 0.48.0 out of "codex-cli 0.48.0".
  const fs::path version = fake_tool(tools / "a", "stdout=codex-cli 0.48.0\\n\n");
  const fs::path deleted = fake_tool(tools / "b", "stdout=1.0.0\n");
  // A shell script can be registered and verified, but the catalog reports its version as
  // unsupported, although it would print 1.2.3.
  const fs::path script = zorva_test::write_program(tools / "c", "#!/bin/sh\necho 1.2.3\n");
  // The tool creates this file when it starts, so its absence at the end proves that it was not
  // run.
  const fs::path no_kind_ran = tools / "d-ran";
  const fs::path no_kind = fake_tool(tools / "d", "started=" + no_kind_ran.string() + "\nstdout=1.0.0\n");
  // Ten seconds outlast the time a probe is given, so this entry ends in a timeout.
  const fs::path slow = fake_tool(tools / "e", "sleep_ms=10000\n");
  const fs::path changed_started = tools / "f-started";
  const fs::path changed =
      fake_tool(tools / "f", "started=" + changed_started.string() + "\nsleep_ms=1500\nstdout=1.0.0\n");
  // The identifiers are in alphabetical order and f-changed is last, which the steps below count
  // on: they act while its probe is running.
  const std::vector<std::tuple<std::string, fs::path, std::string>> entries = {
      {"a-version", version, "codex"}, {"b-deleted", deleted, "claude"}, {"c-script", script, "pi"},
      {"d-no-kind", no_kind, ""},      {"e-slow", slow, "omp"},          {"f-changed", changed, "claude"}};
  for (const auto& [id, path, kind] : entries) {
    ASSERT_EQ(h.call("zorva_local_executable_register", register_args(id, path))["ok"], true) << id;
    if (!kind.empty()) {
      ASSERT_EQ(h.call("zorva_local_registry_associate_harness", associate_args(id, kind))["ok"], true) << id;
    }
  }
  // Taken before the file is removed, because prefix_of reads it. The entry keeps the digest from
  // its registration, and the catalog still shows it.
  const std::string deleted_prefix = prefix_of(deleted);
  fs::remove(deleted);

  // While the last probe sleeps, the entry is registered again and gets
  // another kind.
  const int catalog = h.send("zorva_local_harness_catalog");
  // The marker proves that the probe already runs under the first kind. Changing the entry without
  // this wait could happen before the probe was planned, and the reply would then hold a normal
  // version.
  ASSERT_TRUE(wait_for_file(changed_started));
  ASSERT_EQ(h.call("zorva_local_executable_register", register_args("f-changed", changed))["ok"], true);
  ASSERT_EQ(h.call("zorva_local_registry_associate_harness", associate_args("f-changed", "codex"))["ok"], true);
  json reply = h.settled(catalog);
  reply.erase("id");

  // A missing file gives absent_cli and an unverified executable; the other entries stay verified,
  // whatever their version says. The last entry shows its new kind but no version, since the
  // number was obtained while the tool counted as another kind.
  const json expected = json::array({
      descriptor("a-version", "codex", "Codex", "unknown", true, prefix_of(version),
                 {{"known", true}, {"value", "0.48.0"}, {"reason", nullptr}}),
      descriptor("b-deleted", "claude", "Claude Code", "absent_cli", false, deleted_prefix,
                 unknown_version("harness_version_unavailable")),
      descriptor("c-script", "pi", "Pi", "unknown", true, prefix_of(script),
                 unknown_version("harness_version_unsupported")),
      descriptor("d-no-kind", nullptr, "Registered agent", "unknown", true, prefix_of(no_kind),
                 unknown_version("harness_version_unavailable")),
      descriptor("e-slow", "omp", "OMP", "unknown", true, prefix_of(slow),
                 unknown_version("harness_version_probe_timeout")),
      descriptor("f-changed", "codex", "Codex", "unknown", true, prefix_of(changed),
                 unknown_version("harness_version_association_changed")),
  });
  EXPECT_EQ(reply, success(expected));
  EXPECT_FALSE(fs::exists(no_kind_ran)) << "an entry without a kind is never run";
}

// The processes running `file`, found through /proc.
std::vector<pid_t> processes_running(const fs::path& file) {
  std::vector<pid_t> found;
  // The exe links in /proc hold resolved paths, so the wanted path is resolved too. This throws if
  // the file does not exist.
  const fs::path wanted = fs::canonical(file);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only directories with purely numeric names are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end during the scan, or its link may not be readable; it is then passed over
    // instead of ending the search.
    std::error_code link_ec;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", link_ec);
    if (!link_ec && exe == wanted) found.push_back(std::stoi(name));
  }
  return found;
}

TEST(HarnessCatalogHarness, ADaemonisingToolGivesItsVersionAndLeavesNoProcessBehind) {
  zorva_test::HarnessHome home;
  const fs::path tools = home.root.path() / "tools";
  auto env = home.environment();
  env["ZORVA_HARNESS_SIDECAR_HOST"] = "";
  Harness h(env);
  ASSERT_EQ(h.seam({{"repositorySetup", {{"accountRef", "acct"}, {"deviceRef", "dev"}}}}), "ok");
  // Its "--version" leaves a process in a session of its own that holds the
  // output pipes, as a tool that starts a background server would.
  const fs::path tool =
      fake_tool(tools / "daemonising", "daemon=" + (tools / "left").string() + "\nstdout=tool 4.5.6\\n\n");
  ASSERT_EQ(h.call("zorva_local_executable_register", register_args("daemonising", tool))["ok"], true);
  ASSERT_EQ(h.call("zorva_local_registry_associate_harness", associate_args("daemonising", "codex"))["ok"], true);

  // Repeated so that processes left behind would pile up. Because the background process keeps the
  // pipes open, each round also shows that the version is taken without waiting for the end of the
  // output.
  for (int call = 0; call < 20; ++call) {
    const json reply = h.call("zorva_local_harness_catalog");
    ASSERT_EQ(reply["ok"], true) << reply;
    ASSERT_EQ(reply["value"].size(), 1u) << reply;
    ASSERT_EQ(reply["value"][0]["version"], json({{"known", true}, {"value", "4.5.6"}, {"reason", nullptr}}))
        << "call " << call;
  }
  // Polled, since a killed process can take a moment to disappear from /proc.
  EXPECT_TRUE(zorva_test::eventually([&] { return processes_running(tool).empty(); }))
      << processes_running(tool).size() << " processes started by the probes are still running";
}

TEST(HarnessCatalogHarness, OtherCommandsSettleWhileAProbeRuns) {
  zorva_test::HarnessHome home;
  const fs::path tools = home.root.path() / "tools";
  auto env = home.environment();
  env["ZORVA_HARNESS_SIDECAR_HOST"] = zorva_test::copy_elf(home.root.path() / "tamsel-zorva-sidecar-host").string();
  // Readiness looks at no installed browser: only the probe may slow it.
  env["ZORVA_HARNESS_BROWSER_CANDIDATES"] = "";
  Harness h(env);
  ASSERT_EQ(h.seam({{"repositorySetup", {{"accountRef", "acct"}, {"deviceRef", "dev"}}}}), "ok");
  const fs::path started = tools / "started";
  // Sleeps longer than a probe may take, so the catalog can answer only after the timeout, which
  // leaves the other commands plenty of time.
  const fs::path slow = fake_tool(tools / "slow", "started=" + started.string() + "\nsleep_ms=10000\n");
  ASSERT_EQ(h.call("zorva_local_executable_register", register_args("slow", slow))["ok"], true);
  ASSERT_EQ(h.call("zorva_local_registry_associate_harness", associate_args("slow", "claude"))["ok"], true);

  const int catalog = h.send("zorva_local_harness_catalog");
  // Without this wait the other commands might be handled before the probe has begun, and the test
  // would prove nothing.
  ASSERT_TRUE(wait_for_file(started));
  const std::vector<std::pair<std::string, json>> calls = {
      {"zorva_local_readiness", json::object()},
      {"zorva_local_registry_list", json::object()},
      {"zorva_local_broker_revoke_all", {{"reason", "liveness"}}},
  };
  // Sent together while the probe runs; each settles before the catalog,
  // which only answers once the probe's time is up: a call that waited for
  // the probe would come after it. No clock is read here.
  std::vector<int> ids;
  for (const auto& [cmd, args] : calls) ids.push_back(h.send(cmd, args));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // Replies are fetched in the order of sending, but may arrive in any order: settled() sets
    // other lines aside. If the catalog's line is among them, it came before this reply.
    const json reply = h.settled(ids[i]);
    ASSERT_TRUE(reply.is_object()) << calls[i].first;
    EXPECT_FALSE(h.seen(catalog)) << calls[i].first << " waited for the probe";
  }
  const json reply = h.settled(catalog);
  ASSERT_EQ(reply["ok"], true) << reply;
  EXPECT_EQ(reply["value"][0]["version"]["reason"], "harness_version_probe_timeout");
}

TEST(HarnessPickHarness, PickedAndDetectedToolsAreAdded) {
  zorva_test::HarnessHome home;
  const fs::path root = home.root.path();
  const fs::path tool = fake_tool(root / "tools/agent");
  const fs::path fixed = root / "fixed";
  // Detection looks for tools by file name, so this copy is called codex; the one above, named
  // agent and outside the fixed folder, can only be added by picking it.
  const fs::path detected = fake_tool(fixed / "codex");
  const fs::path sources = root / "detection.json";
  // The stream is a temporary and is closed at the end of the statement, so the file is complete
  // before the harness reads it. The second fixed folder does not exist and must not disturb the
  // search.
  std::ofstream(sources) << json{{"user",
                                  {{"home", home.home().string()},
                                   {"shell", std::string(zorva_test::fixture_src_dir()) + "/fake_login_shell.sh"},
                                   {"loginName", "someone"}}},
                                 {"fixedFolders", {fixed.string(), (root / "none").string()}}}
                                .dump();
  auto env = home.environment();
  // The login PATH names no folder of the system.
  std::ofstream(home.home() / ".fake-login-profile") << "PATH=/nonexistent-zorva-test; export PATH\n";
  env["ZORVA_HARNESS_SIDECAR_HOST"] = "";
  env["ZORVA_HARNESS_DETECTION"] = sources.string();
  Harness h(env);

  // Dialog answers are queued ahead of the call that will use them.
  h.write({{"dialog", {{"path", tool.string()}}}});
  EXPECT_EQ(h.call("zorva_local_harness_pick", {{"kind", "claude"}}), refused("broker_context_unestablished"));
  ASSERT_EQ(h.seam({{"repositorySetup", {{"accountRef", "acct"}, {"deviceRef", "dev"}}}}), "ok");

  // The answer queued above is still waiting: the refused pick opened no
  // dialog.
  const json picked = h.call("zorva_local_harness_pick", {{"kind", "claude"}});
  ASSERT_EQ(picked["ok"], true) << picked;
  const std::string entry = picked["value"]["entryId"];
  // The length is 4 for "lae_" and 32 for the hexadecimal digits after it.
  EXPECT_TRUE(entry.size() == 36 && entry.starts_with("lae_") &&
              entry.find_first_not_of("0123456789abcdef", 4) == std::string::npos)
      << entry;
  EXPECT_EQ(picked["value"].size(), 1u);

  // One pick: the answer queued for the dialog and the whole reply expected for it.
  struct Case {
    std::string name;
    json dialog;
    json reply;
  };
  // Cancelling is a success with null, while a dialog that gives no answer is a refusal. The
  // repeated path is refused although the kind is now another one, so a tool counts as added by
  // its path, not by path and kind.
  const std::vector<Case> cases = {
      {"cancel", "cancel", success(nullptr)},
      {"no answer", "no_answer", refused("registry_harness_picker_unavailable")},
      {"no path", {{"path", nullptr}}, refused("registry_entry_invalid")},
      {"same path", {{"path", tool.string()}}, refused("registry_harness_already_added")},
      {"missing file", {{"path", (root / "gone").string()}}, refused("registry_entry_unreadable")},
  };
  for (const auto& c : cases) {
    h.write({{"dialog", c.dialog}});
    // Each case queues one answer and makes one pick, so none is left for the next. The kind is
    // written as an object with a null value, the other accepted form of the plain name "pi".
    EXPECT_EQ(h.call("zorva_local_harness_pick", {{"kind", {{"pi", nullptr}}}}), c.reply) << c.name;
  }
  EXPECT_EQ(h.call("zorva_local_harness_pick", {{"kind", "gpt"}})["ok"], false);

  // Detection sees the seam's fixed folder only.
  const json rows = h.call("zorva_local_harness_detect");
  ASSERT_EQ(rows["ok"], true) << rows;
  // The picked tool is not among the rows, because it lies outside the fixed folder.
  ASSERT_EQ(rows["value"].size(), 1u) << rows;
  EXPECT_EQ(rows["value"][0]["displayPath"], detected.string());
  EXPECT_EQ(rows["value"][0]["alreadyAdded"], false);
  const json added = h.call("zorva_local_harness_add_detected", {{"candidate_id", rows["value"][0]["candidateId"]}});
  ASSERT_EQ(added["ok"], true) << added;
  // Detecting again still lists the tool, now marked as added. Its candidate identifier stays
  // valid, so adding it twice is refused as a duplicate and not as an unknown candidate.
  EXPECT_EQ(h.call("zorva_local_harness_detect")["value"][0]["alreadyAdded"], true);
  EXPECT_EQ(h.call("zorva_local_harness_add_detected", {{"candidate_id", rows["value"][0]["candidateId"]}}),
            refused("registry_harness_already_added"));
  EXPECT_EQ(h.call("zorva_local_harness_add_detected", {{"candidate_id", "hdc_0"}}),
            refused("registry_harness_candidate_not_found"));

  // Both are listed with their kinds and display names.
  const json catalog = h.call("zorva_local_harness_catalog");
  ASSERT_EQ(catalog["ok"], true) << catalog;
  // Keyed by identifier, so the comparison does not depend on the order of the catalog.
  std::map<std::string, std::string> names;
  for (const auto& d : catalog["value"]) names[d["harnessId"]] = d["displayName"];
  EXPECT_EQ(names, (std::map<std::string, std::string>{{entry, "Claude Code"},
                                                       {added["value"]["entryId"].get<std::string>(), "Codex"}}));
}

// In-process: the broker state over a memory keyring that can fail.
class HarnessAdd : public ::testing::Test {
 protected:
  // Can be called again after the state is dropped: directory and keyring stay the same, which is
  // how a restart is played. A failed build gives null for the test to assert on. The context is
  // set by hand, as no page is there to do it.
  std::shared_ptr<broker::commands::BrokerStateMutex> build() {
    auto built = broker::commands::build_shared_runtime_state(
        dir_.path() / "state", std::nullopt,
        [keyring = keyring_] { return std::make_unique<storage::memory_root_secret::MemoryRootSecretStore>(keyring); });
    if (!built) return nullptr;
    (*built)->lock()->repository_setup_context = broker::repository::RepositorySetupContext{"acct", "dev"};
    return *built;
  }
  zorva_test::TempDir dir_;
  std::shared_ptr<storage::memory_root_secret::MemoryKeyring> keyring_ =
      std::make_shared<storage::memory_root_secret::MemoryKeyring>();
  // Matches the context set in build(), with no plan workspace; an identity that names one is
  // taken for another context.
  const broker::session_types::HostBrokerIdentity identity_{"acct", "dev", std::nullopt};
};

TEST_F(HarnessAdd, AFailedSaveChangesNothingAndAnAddSurvivesARestart) {
  namespace service = broker::commands::service;
  auto state = build();
  ASSERT_TRUE(state);
  const fs::path tool = fake_tool(dir_.path() / "tool");

  // Makes saving fail while the rest of the keyring works, so the add gets as far as storing the
  // entry and then has to leave the registry empty.
  keyring_->set_failing(storage::memory_root_secret::Operation::Save, true);
  EXPECT_EQ(service::add_harness_executable(*state, identity_, tool.string(), ExternalHarnessKind::omp).error().reason,
            "registry_settings_unavailable");
  EXPECT_EQ(state->lock()->registry.entry_id_list(), std::vector<std::string>{});
  keyring_->set_failing(storage::memory_root_secret::Operation::Save, false);

  // Not UTF-8, and another broker identity than the one captured.
  EXPECT_EQ(service::add_harness_executable(*state, identity_, tool.string() + "\xff", ExternalHarnessKind::omp)
                .error()
                .reason,
            "registry_entry_invalid");
  EXPECT_EQ(service::add_harness_executable(*state, {"acct", "dev", "plan"}, tool.string(), ExternalHarnessKind::omp)
                .error()
                .reason,
            "broker_context_unestablished");

  // The same path as in the failed attempts. That it is accepted now confirms they left no trace,
  // since a path already added is refused.
  auto added = service::add_harness_executable(*state, identity_, tool.string(), ExternalHarnessKind::omp);
  ASSERT_TRUE(added) << added.error().reason;
  const auto* entry = state->lock()->registry.entry(added->entryId);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->displayName, "OMP");
  EXPECT_TRUE(entry->allowedArguments.empty());

  // Drops the running state first, so whatever the next one knows must come from what was saved.
  state.reset();
  auto restarted = build();
  ASSERT_TRUE(restarted);
  auto guard = restarted->lock();
  // The entries are loaded for one account and device, here the pair they were saved under.
  ASSERT_TRUE(guard->registry.restore_configured(*guard->custodian, "acct", "dev"));
  ASSERT_NE(guard->registry.entry(added->entryId), nullptr);
  // The kind is saved with the entry; without it the restarted catalog would not know which tool
  // this is.
  EXPECT_EQ(guard->registry.harness_kind(added->entryId), ExternalHarnessKind::omp);
}

// The plan hashes each program once; its probe and the catalog rely on that
// hash only while the file is the one hashed. A program changed before or
// after its probe is hashed again: the catalog never shows the old digest
// as verified, nor the version of a file that is gone.
TEST(HarnessCatalog, AProgramChangedAfterItsPlanIsHashedAgain) {
  zorva_test::TempDir dir;
  // The two moments are between plan and probe, and between probe and catalog. Each relies on a
  // hash taken earlier, so each needs its own check.
  enum class When { before_probe, after_probe };
  enum class Change { none, same_bytes_new_file, other_bytes_in_place, other_file_moved_over };
  struct Case {
    std::string name;
    When when;
    Change change;
    std::string probe;    // the probe record's version or reason
    bool verified;        // the catalog's executableVerified
    std::string version;  // the catalog's version, or its reason
  };
  const std::string unavailable = "harness_version_unavailable";
  const std::string drift = "harness_version_pin_drift";
  // Other bytes before the probe stop it with a drift reason. Other bytes after it leave the
  // record at 1.2.3, but the catalog drops that version and marks the executable unverified. A new
  // file with the same bytes is accepted both times, as its digest still equals the pin.
  const std::vector<Case> cases = {
      {"unchanged", When::after_probe, Change::none, "1.2.3", true, "1.2.3"},
      {"same bytes, new file, before the probe", When::before_probe, Change::same_bytes_new_file, "1.2.3", true,
       "1.2.3"},
      {"other bytes in place, before the probe", When::before_probe, Change::other_bytes_in_place, drift, false,
       unavailable},
      {"same bytes, new file, after the probe", When::after_probe, Change::same_bytes_new_file, "1.2.3", true, "1.2.3"},
      {"other bytes in place, after the probe", When::after_probe, Change::other_bytes_in_place, "1.2.3", false,
       unavailable},
      {"other file moved over, after the probe", When::after_probe, Change::other_file_moved_over, "1.2.3", false,
       unavailable},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a numbered folder of its own, so a change made for one cannot reach the next.
    const fs::path tool = fake_tool(dir.path() / std::to_string(++n) / "tool", "stdout=tool 1.2.3\\n\n");
    // Bytes after the program that the changes below may alter.
    zorva_test::append_to(tool, "padding-a");
    // Registered only once the padding is in place, because the pin covers the whole file, those
    // bytes included.
    broker::registry::ExecutableRegistry registry;
    ASSERT_TRUE(registry.register_executable({"tool", "byo_approved", std::nullopt, tool.string(), std::nullopt}));
    ASSERT_TRUE(registry.associate_harness_kind("tool", ExternalHarnessKind::codex));
    const std::string pin = registry.entry("tool")->sha256Pin;

    // Applies the case's change. A failed ASSERT in here leaves only the lambda, not the test.
    auto change = [&] {
      // Kept for comparison: the in-place change has to restore these times and prove that inode
      // and size are still the same.
      struct stat before {};
      ASSERT_EQ(::stat(tool.c_str(), &before), 0);
      switch (c.change) {
        case Change::none:
          break;
        // Copying and renaming gives the path a new inode with the same content: the file has to
        // be hashed again, and the hash still fits.
        case Change::same_bytes_new_file: {
          fs::copy_file(tool, tool.string() + ".new");
          fs::rename(tool.string() + ".new", tool);
          break;
        }
        case Change::other_bytes_in_place: {
          // Same inode, same size, the modification time put back: only the
          // status-change time tells. Written again until the clock that
          // stamps it has moved on.
          struct stat now {};
          do {
            std::fstream file(tool, std::ios::binary | std::ios::in | std::ios::out);
            // Overwrites the last byte, turning "padding-a" into "padding-b" without changing the
            // size. Further rounds write the same b again.
            file.seekp(-1, std::ios::end);
            file.put('b');
            file.close();
            // Setting the times back hides the write from a check of the modification time. The
            // status-change time cannot be set this way and moves on by itself.
            const timespec times[2] = {before.st_atim, before.st_mtim};
            ASSERT_EQ(::utimensat(AT_FDCWD, tool.c_str(), times, 0), 0);
            ASSERT_EQ(::stat(tool.c_str(), &now), 0);
          } while (now.st_ctim.tv_sec == before.st_ctim.tv_sec && now.st_ctim.tv_nsec == before.st_ctim.tv_nsec);
          ASSERT_EQ(now.st_ino, before.st_ino);
          ASSERT_EQ(now.st_size, before.st_size);
          break;
        }
        case Change::other_file_moved_over: {
          fs::copy_file(tool, tool.string() + ".new");
          // The extra byte changes both digest and size, and the rename changes the inode.
          zorva_test::append_to(tool.string() + ".new", "x");
          fs::rename(tool.string() + ".new", tool);
          break;
        }
      }
    };

    auto plan = broker::harness_catalog::build_probe_plan(registry);
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->size(), 1u);
    // The plan carries the digest found at registration, which the probe later holds the file
    // against.
    EXPECT_EQ(plan->front().pinned_digest, pin);
    if (c.when == When::before_probe) change();
    std::vector<broker::harness_probe::HarnessProbeRecord> records;
    // A minute is far more than the tool needs, so a slow machine does not turn the expected
    // version into a timeout.
    records.push_back(broker::harness_probe::probe_version(plan->front(), std::chrono::seconds(60)));
    const auto& outcome = records.front().outcome;
    // The outcome holds either a version or a reason; both are turned into text so one column of
    // the table can describe them.
    EXPECT_EQ(std::holds_alternative<std::string>(outcome)
                  ? std::get<std::string>(outcome)
                  : std::string(reason_text(std::get<broker::harness_probe::HarnessVersionReason>(outcome))),
              c.probe);
    if (c.when == When::after_probe) change();

    // Gets the record of the earlier probe and does not run the tool again, so a change made since
    // then has to be noticed here.
    auto catalog = broker::harness_catalog::build_harness_catalog_with_probe(registry, records);
    ASSERT_TRUE(catalog);
    ASSERT_EQ(catalog->size(), 1u);
    const auto& d = catalog->front();
    EXPECT_EQ(d.executableVerified, c.verified);
    // A known version has a value and an unknown one a reason, so exactly the filled one is read.
    EXPECT_EQ(d.version.known ? *d.version.value : *d.version.reason, c.version);
    // The prefix shown is the pin's: of the file verified now, or of the
    // pin the file no longer matches.
    EXPECT_EQ(d.executableDigestPrefix, pin.substr(7, 12));
  }
}

TEST(HarnessCatalog, SixtyFiveEntriesCannotBeListed) {
  zorva_test::TempDir dir;
  const fs::path tool = zorva_test::copy_elf(dir.path() / "tool");
  // The seeded entries count towards the limit but are not listed: with 62 more there are 64 in
  // the registry and 62 in the catalog.
  auto registry = broker::registry::ExecutableRegistry::seeded_with_bundled_executables(tool.string(), tool.string());
  // Gives the identifiers e100 to e161, so e999 below is a new entry and not a repeated one.
  for (int i = 0; i < 62; ++i) {
    ASSERT_TRUE(registry.register_app_owned(
        {"e" + std::to_string(100 + i), "byo_approved", std::nullopt, tool.string(), std::nullopt}));
  }
  EXPECT_TRUE(broker::harness_catalog::build_probe_plan(registry));
  EXPECT_EQ(broker::harness_catalog::build_harness_catalog_with_probe(registry, {})->size(), 62u);
  ASSERT_TRUE(registry.register_app_owned({"e999", "byo_approved", std::nullopt, tool.string(), std::nullopt}));
  // One entry too many makes both functions refuse the whole list; nothing is cut off to make it
  // fit.
  EXPECT_EQ(broker::harness_catalog::build_probe_plan(registry).error().reason(), "registry_entry_invalid");
  EXPECT_EQ(broker::harness_catalog::build_harness_catalog_with_probe(registry, {}).error().reason(),
            "registry_entry_invalid");
}

}  // namespace
