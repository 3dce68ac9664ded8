// The executable allow-list commands: their service functions on a runtime
// state whose repository set-up context the test binds directly, and the
// commands as the page sees them through zorva-harness.

#include "broker/commands/registry_commands.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker/commands/service.hpp"
#include "fixtures/program_files.hpp"
#include "harness/harness_client.hpp"
#include "platform/process.hpp"
#include "storage/memory_root_secret.hpp"
#include "test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using broker::commands::BrokerStateMutex;
using broker::external_harness::ExternalHarnessKind;
using broker::registry::RegisterExecutableRequest;
using nlohmann::json;

// Folds a result into one string, "ok" on success or the failure's reason, so that a success and a
// refusal are checked with the same comparison and a mismatch prints the actual reason.
template <class T>
std::string registry_commands_outcome(const base::Expected<T, broker::commands::BrokerCommandFailure>& r) {
  return r ? std::string("ok") : r.error().reason;
}

// Each test starts from a fresh state directory with the copied host already registered and the
// repository context set to acct/dev. No shell session context is set here, so a test that needs
// one adds it itself.
class RegistryService : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = zorva_test::copy_elf(dir_.path() / "host");
    // The init-capture copies the shared pointer, so every store the factory makes works on the
    // keyring the test still holds. That is how a test can make saving fail after the state has
    // been built.
    auto built = broker::commands::build_shared_runtime_state(
        dir_.path() / "state", host_, [keyring = keyring_] {
          return std::make_unique<storage::memory_root_secret::MemoryRootSecretStore>(keyring);
        });
    // A fatal failure here returns before the result is dereferenced, and GoogleTest then skips
    // the test body.
    ASSERT_TRUE(built) << built.error().code();
    state_ = *built;
    auto state = state_->lock();
    state->repository_setup_context = broker::repository::RepositorySetupContext{"acct", "dev"};
  }

  // The braces fill the request by position: id, source, display name, path, allowed arguments. A
  // change in the field order of the struct has to be followed here.
  RegisterExecutableRequest request(const std::string& id, const fs::path& path,
                                    std::optional<std::string> name = std::nullopt,
                                    std::string source = "byo_approved") {
    return {id, std::move(source), std::move(name), path.string(), std::nullopt};
  }
  // The temporary guard lives until the end of the full expression, so the returned vector is
  // complete before the lock is released.
  std::vector<std::string> listed() { return state_->lock()->registry.entry_id_list(); }
  // Reads the saved document from the custodian instead of the live registry, so tests can compare
  // the two. The result is empty while no record is found for acct/dev.
  std::optional<std::uint64_t> stored_revision() {
    auto state = state_->lock();
    auto record = state->custodian->get("account", broker::registry::configured_agents_key("acct", "dev"));
    if (!record) return std::nullopt;
    return record->revision;
  }

  // Declared first and so destroyed last: the state declared at the end lets go of its files
  // before the directory object is torn down.
  zorva_test::TempDir dir_;
  fs::path host_;
  std::shared_ptr<storage::memory_root_secret::MemoryKeyring> keyring_ =
      std::make_shared<storage::memory_root_secret::MemoryKeyring>();
  std::shared_ptr<BrokerStateMutex> state_;
};

TEST_F(RegistryService, ChangesAreSavedBeforeTheyGoLive) {
  namespace service = broker::commands::service;
  const fs::path tool = zorva_test::copy_elf(dir_.path() / "tool");
  const fs::path other = zorva_test::write_program(dir_.path() / "other", "#!/bin/sh\n");

  auto report = service::executable_register(*state_, request("tool", tool, "Tool"));
  ASSERT_TRUE(report) << report.error().reason;
  // Comparing the whole text also fixes the key order and shows that the display name is not
  // reported. The expected pin comes from the live registry, so the entry must already be there.
  EXPECT_EQ(base::json::to_json(*report),
            R"({"entryId":"tool","source":"byo_approved","sha256Pin":")" +
                state_->lock()->registry.entry("tool")->sha256Pin + R"("})");
  // The first registration creates the document at revision 1. The two associations below bring it
  // to 3.
  EXPECT_EQ(stored_revision(), 1u);
  EXPECT_EQ(registry_commands_outcome(service::registry_list(*state_)), "broker_context_unestablished")
      << "listing needs a shell session context";
  EXPECT_EQ(listed(), (std::vector<std::string>{"lae_bundled_sidecar_host", "tool"}));

  EXPECT_EQ(registry_commands_outcome(service::associate_harness(*state_, {"tool", ExternalHarnessKind::claude})), "ok");
  EXPECT_EQ(registry_commands_outcome(service::associate_harness(*state_, {"tool", ExternalHarnessKind::claude})), "ok");
  EXPECT_EQ(stored_revision(), 3u) << "the same kind again rewrites the document";
  // The entry already has the kind claude. Repeating that kind is accepted, but a different one is
  // refused and does not replace it.
  EXPECT_EQ(registry_commands_outcome(service::associate_harness(*state_, {"tool", ExternalHarnessKind::codex})),
            "registry_entry_invalid");

  // Registering the id again keeps only the second file, without its kind.
  ASSERT_TRUE(service::executable_register(*state_, request("tool", other)));
  // The second registration used the same id with another file, so the entry is replaced and the
  // kind set for the first file is dropped.
  EXPECT_EQ(state_->lock()->registry.entry("tool")->program, other.string());
  EXPECT_FALSE(state_->lock()->registry.harness_kind("tool"));

  // Refusals leave the live registry and the stored document as they were.
  const auto revision = stored_revision();
  struct Case {
    std::string name;
    RegisterExecutableRequest request;
    std::string reason;
  };
  // Apart from the last row, each path is a readable file, so the refusal comes from the id,
  // source or name under test. "bundled" is a known source that this command does not accept,
  // while "Bundled" is not known at all, hence the two different reasons.
  const std::vector<Case> refused = {
      {"shipped agent id", request("lae_c4d7a20000000001", tool), "registry_entry_invalid"},
      {"shipped host id", request("lae_bundled_sidecar_host", tool), "registry_entry_invalid"},
      {"source bundled", request("minted", tool, std::nullopt, "bundled"), "registry_entry_invalid"},
      {"121-byte name", request("long", tool, std::string(121, 'n')), "registry_entry_invalid"},
      {"121-byte id", request(std::string(121, 'i'), tool), "registry_entry_invalid"},
      {"unknown source", request("x", tool, std::nullopt, "Bundled"), "registry_source_unknown"},
      {"unreadable", request("x", dir_.path() / "none"), "registry_entry_unreadable"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(registry_commands_outcome(service::executable_register(*state_, c.request)), c.reason) << c.name;
  }
  // The host entry exists but may not be removed, which gives a different reason from an id that
  // was never registered.
  EXPECT_EQ(registry_commands_outcome(service::registry_remove(*state_, "lae_bundled_sidecar_host")), "registry_entry_invalid");
  EXPECT_EQ(registry_commands_outcome(service::registry_remove(*state_, "nothing")), "registry_entry_not_registered");
  // The entry now points at this file, so the added line makes its content differ from the pin
  // taken at registration. Associating a kind checks the file again and refuses, although no kind
  // is set that could conflict.
  zorva_test::append_to(other, "# changed\n");
  EXPECT_EQ(registry_commands_outcome(service::associate_harness(*state_, {"tool", ExternalHarnessKind::pi})),
            "registry_hash_pin_mismatch");
  EXPECT_EQ(listed(), (std::vector<std::string>{"lae_bundled_sidecar_host", "tool"}));
  EXPECT_FALSE(state_->lock()->registry.harness_kind("tool"));
  EXPECT_EQ(stored_revision(), revision);

  // Removal still succeeds with the changed file, so it does not depend on the pin matching. It
  // costs exactly one more revision.
  EXPECT_EQ(registry_commands_outcome(service::registry_remove(*state_, "tool")), "ok");
  EXPECT_EQ(listed(), std::vector<std::string>{"lae_bundled_sidecar_host"});
  EXPECT_EQ(stored_revision(), *revision + 1);
  EXPECT_FALSE(state_->lock()->custodian->in_use_mark());
}

TEST_F(RegistryService, AFailedSaveLeavesTheLiveRegistryAsItWas) {
  // The failure is switched on after the set-up has finished, so it affects the registration and
  // not the building of the state.
  keyring_->set_failing(storage::memory_root_secret::Operation::Save, true);
  const fs::path tool = zorva_test::copy_elf(dir_.path() / "tool");
  EXPECT_EQ(registry_commands_outcome(broker::commands::service::executable_register(*state_, request("tool", tool))),
            "registry_settings_unavailable");
  // The new entry must not show up in the live list when its document could not be saved.
  EXPECT_EQ(listed(), std::vector<std::string>{"lae_bundled_sidecar_host"});
  keyring_->set_failing(storage::memory_root_secret::Operation::Save, false);
  // The same request goes through once saving works again, so the failed attempt left nothing
  // behind that blocks a retry.
  EXPECT_EQ(registry_commands_outcome(broker::commands::service::executable_register(*state_, request("tool", tool))), "ok");
}

// The first test makes changes with no shell context at all. Here one is present and names another
// account than the repository context, and that disagreement is what refuses the changes.
TEST_F(RegistryService, TheChangingCommandsNeedTheHostBrokerIdentity) {
  namespace service = broker::commands::service;
  const fs::path tool = zorva_test::copy_elf(dir_.path() / "tool");
  {
    // The inner block releases the guard before the service functions are called with the same
    // mutex.
    auto state = state_->lock();
    state->shell_context = broker::commands::ShellSessionContext{"other", "dev", "plan"};
  }
  EXPECT_EQ(registry_commands_outcome(service::executable_register(*state_, request("tool", tool))), "broker_context_unestablished");
  // "tool" was never registered, yet the reason is the missing context, so the identity is checked
  // before the entry is looked up.
  EXPECT_EQ(registry_commands_outcome(service::registry_remove(*state_, "tool")), "broker_context_unestablished");
  EXPECT_EQ(registry_commands_outcome(service::associate_harness(*state_, {"tool", ExternalHarnessKind::pi})),
            "broker_context_unestablished");
  // Listing needs only a shell context and works even when that context disagrees with the
  // repository one.
  EXPECT_EQ(registry_commands_outcome(service::registry_list(*state_)), "ok");

  state_->lock()->shell_context = broker::commands::ShellSessionContext{"acct", "dev", "plan"};
  EXPECT_EQ(registry_commands_outcome(service::executable_register(*state_, request("tool", tool))), "ok");
  // A shell context alone is not enough for a change: without the repository context the removal
  // is refused and the entry stays.
  state_->lock()->repository_setup_context.reset();
  EXPECT_EQ(registry_commands_outcome(service::registry_remove(*state_, "tool")), "broker_context_unestablished");
  EXPECT_EQ(listed(), (std::vector<std::string>{"lae_bundled_sidecar_host", "tool"}));
}

// ---------------------------------------------------------------------------
// Through zorva-harness, one call at a time.

class InteractiveHarness {
 public:
  // A failed spawn leaves the child empty instead of throwing. Each later call then returns null,
  // which the expectations report as a mismatch.
  InteractiveHarness(const zorva_test::HarnessHome& home, std::optional<fs::path> sidecar_host) {
    platform::process::Command command;
    command.program = "/bin/sh";
    command.args = {std::string(zorva_test::fixture_src_dir()) + "/with-keyring.sh", "--keep-home", zorva_test::harness_binary()};
    command.new_process_group = true;
    command.environment = home.environment();
    // The variable is assigned in both cases, so a value already in the home environment cannot
    // leak into a run without a host.
    command.environment["ZORVA_HARNESS_SIDECAR_HOST"] = sidecar_host ? sidecar_host->string() : "";
    command.stdin_mode = platform::process::Input::pipe();
    command.stdout_sink = platform::process::OutputSink::capture(0);
    auto child = platform::process::spawn(command);
    if (child) child_.emplace(std::move(*child));
  }
  // Closing standard input lets the process finish by itself. It is terminated only if it has not
  // ended after 20 seconds.
  ~InteractiveHarness() {
    if (child_) {
      child_->close_stdin();
      if (!child_->wait(std::chrono::seconds(20))) (void)child_->terminate(std::chrono::seconds(5));
    }
  }

  // Sends one call and returns its settlement line (null when none came
  // within the bound).
  json call(const std::string& cmd, const json& args) {
    // Ids start at 1 and grow with each call, so a late answer to an earlier call cannot be taken
    // for the current one.
    const int id = ++next_id_;
    if (!child_) return nullptr;
    const std::string line = json{{"cmd", cmd}, {"args", args}, {"id", id}}.dump() + "\n";
    if (!child_->write_stdin(line, std::chrono::seconds(10))) return nullptr;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      auto read = child_->read_line(platform::process::Child::Stream::out, std::chrono::seconds(60), 1 << 20);
      if (!read) {
        // Only a timeout is reported as unsettled. Other read errors, such as the end of the
        // output, just give null.
        if (read.error().kind == platform::process::ProcessError::Kind::timed_out) unsettled(cmd);
        return nullptr;
      }
      // Parsing without exceptions turns a line that is not JSON into a discarded value, which the
      // object check below skips like a line with another id.
      auto parsed = json::parse(*read, nullptr, false);
      if (parsed.is_object() && parsed.contains("id") && parsed["id"] == id) return parsed;
    }
    unsettled(cmd);
    return nullptr;
  }

 private:
  void unsettled(const std::string& cmd) {
    watch_.report(child_->pid(), "zorva-harness: " + cmd + " did not settle within 60 s");
  }

  std::optional<platform::process::Child> child_;
  int next_id_ = 0;
  zorva_test::UnsettledWatch watch_;
};

json bind_args() {
  return {{"request", {{"accountRef", "acct"}, {"deviceRef", "dev"}, {"planWorkspaceRef", "plan"}}}};
}

TEST(RegistryCommandsHarness, ListingAndTheAgentHostFollowTheShippedSidecarHost) {
  zorva_test::HarnessHome home;
  const fs::path host = zorva_test::copy_elf(home.root.path() / "tamsel-zorva-sidecar-host");
  InteractiveHarness harness(home, host);
  // Settlements are compared as a whole, so the id, which differs from call to call, is erased
  // first.
  const json unestablished = {{"ok", false}, {"error", {{"reason", "broker_context_unestablished"}}}};

  auto before = harness.call("zorva_local_registry_list", json::object());
  before.erase("id");
  EXPECT_EQ(before, unestablished);
  // Malformed arguments settle with a plain string as the error, unlike service refusals, which
  // carry an object with a reason. They are reported even though no session is bound yet.
  json extra = {{"request", {{"entryId", "a"}, {"source", "byo_approved"}, {"executablePath", "/bin/true"}, {"more", 1}}}};
  EXPECT_EQ(harness.call("zorva_local_executable_register", extra)["error"],
            "invalid args `request` for command `zorva_local_executable_register`: unknown field `more`, "
            "expected one of `entryId`, `source`, `displayName`, `executablePath`, `allowedArguments`");
  EXPECT_EQ(harness.call("zorva_local_registry_associate_harness", {{"request", {{"entryId", "a"}}}})["error"],
            "invalid args `request` for command `zorva_local_registry_associate_harness`: missing field `kind`");
  // This command takes its id as a top-level argument named entry_id, not inside a request object.
  EXPECT_EQ(harness.call("zorva_local_registry_remove", json::object())["error"],
            "invalid args `entry_id` for command `zorva_local_registry_remove`: command "
            "zorva_local_registry_remove missing required key entry_id");

  ASSERT_EQ(harness.call("zorva_local_shell_session_bind", bind_args())["ok"], true);
  EXPECT_EQ(harness.call("zorva_local_registry_list", json::object())["value"],
            json::array({"lae_bundled_sidecar_host"}));
  EXPECT_EQ(harness.call("zorva_local_readiness", json::object())["value"]["agentHost"],
            (json{{"status", "ready"}}));

  {
    // Opening for both input and output keeps the existing content. Flipping the lowest bit of one
    // byte, for example 0x40 to 0x41, changes the hash but not the file size. The block closes the
    // file, so the byte is written out before readiness is asked for.
    std::fstream file(host, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(100);
    char byte = 0;
    file.get(byte);
    file.seekp(100);
    file.put(static_cast<char>(byte ^ 1));
  }
  // The same running process notices the change, so readiness compares the host file with its pin
  // again and does not reuse the earlier "ready".
  auto changed = harness.call("zorva_local_readiness", json::object())["value"];
  EXPECT_EQ(changed["agentHost"], (json{{"status", "unavailable"}, {"reasonCode", "registry_hash_pin_mismatch"}}));
  EXPECT_EQ(changed["overall"], "unavailable");

  // The changing commands need a repository set-up context, which no
  // command of this build binds yet.
  json ok_request = {{"request", json::array({"tool", "byo_approved", nullptr, "/usr/bin/true", nullptr})}};
  auto registered = harness.call("zorva_local_executable_register", ok_request);
  registered.erase("id");
  EXPECT_EQ(registered, unestablished);
  // The kind is given as an object with the single key claude and a null value, which is accepted
  // as well.
  auto associated = harness.call("zorva_local_registry_associate_harness",
                                 {{"request", json::array({"tool", {{"claude", nullptr}}})}});
  associated.erase("id");
  EXPECT_EQ(associated, unestablished);
}

// Without a host the list is an empty array, not null, and readiness asks for set-up instead of
// reporting the host as unavailable.
TEST(RegistryCommandsHarness, WithoutASidecarHostTheListIsEmpty) {
  zorva_test::HarnessHome home;
  InteractiveHarness harness(home, std::nullopt);
  ASSERT_EQ(harness.call("zorva_local_shell_session_bind", bind_args())["ok"], true);
  EXPECT_EQ(harness.call("zorva_local_registry_list", json::object())["value"], json::array());
  EXPECT_EQ(harness.call("zorva_local_readiness", json::object())["value"]["agentHost"],
            (json{{"status", "setup_required"}, {"reasonCode", "registry_entry_not_registered"}}));
}

}  // namespace
