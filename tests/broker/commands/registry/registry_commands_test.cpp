// The executable allow-list commands: their service functions on a runtime
// state whose repository set-up context the test binds directly (hashing a
// program while other commands go on among them), and the commands as the
// page sees them through zorva-harness.

#include "broker/commands/registry/registry_commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "broker/commands/harnesses/harness_commands.hpp"
#include "broker/commands/shell_lifecycle/lifecycle_commands.hpp"
#include "broker/core/service.hpp"
#include "broker/state/custodian.hpp"
#include "fixtures/program_files.hpp"
#include "harness/harness_client.hpp"
#include "harness/stepped_harness.hpp"
#include "platform/process.hpp"
#include "storage/memory_root_secret.hpp"
#include "test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using broker::commands::BrokerStateMutex;
using broker::external_harness::ExternalHarnessKind;
using broker::registry::RegisterExecutableRequest;
using nlohmann::json;

// Reduces a command's result to one comparable string: "ok" on success, else the failure's reason.
// The success value is dropped, so a test that needs it, like the first registration report below,
// keeps the Expected itself.
template <class T>
std::string registry_commands_outcome(const base::Expected<T, broker::commands::BrokerCommandFailure>& r) {
  return r ? std::string("ok") : r.error().reason;
}

// Fixture with a real runtime state over a temporary state directory and an in-memory keyring. It
// binds the set-up context "acct"/"dev" but no shell session, so in tests built directly on it the
// changing commands work from the start while registry_list is refused until a test sets
// shell_context.
class RegistryService : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = zorva_test::copy_elf(dir_.path() / "host");
    // The factory captures the shared pointer by value, so every store it makes works on the
    // keyring the fixture also holds. That link is what lets a test switch a keyring operation to
    // failing after the state has been built.
    auto built = broker::commands::build_shared_runtime_state(dir_.path() / "state", host_, [keyring = keyring_] {
      return std::make_unique<storage::memory_root_secret::MemoryRootSecretStore>(keyring);
    });
    ASSERT_TRUE(built) << built.error().code();
    state_ = *built;
    // The guard lives to the end of SetUp. Elsewhere in these tests state_->lock() is mostly a
    // temporary, which holds the mutex for one full expression, or sits in a small block, so that
    // the guard is gone before a service function is handed the same state.
    auto state = state_->lock();
    state->repository_setup_context = broker::repository::RepositorySetupContext{"acct", "dev"};
  }

  // Fills the request by position: id, source, display name, path, allowed arguments. The source
  // stays free text so that a test can send a spelling the service does not know, and the
  // arguments start as none; a test that wants some sets them on the returned value.
  RegisterExecutableRequest request(const std::string& id, const fs::path& path,
                                    std::optional<std::string> name = std::nullopt,
                                    std::string source = "byo_approved") {
    return {id, std::move(source), std::move(name), path.string(), std::nullopt};
  }
  std::vector<std::string> listed() { return state_->lock()->registry.entry_id_list(); }
  // Reads the revision of the saved allow-list from the custodian, not from the live registry, so
  // tests can tell a change that was stored from one that merely shows in memory. No record, or a
  // failed read, gives nullopt.
  std::optional<std::uint64_t> stored_revision() {
    auto state = state_->lock();
    auto record = state->custodian->get("account", broker::registry::configured_agents_key("acct", "dev"));
    if (!record) return std::nullopt;
    return record->revision;
  }

  zorva_test::TempDir dir_;
  fs::path host_;
  std::shared_ptr<storage::memory_root_secret::MemoryKeyring> keyring_ =
      std::make_shared<storage::memory_root_secret::MemoryKeyring>();
  std::shared_ptr<BrokerStateMutex> state_;
};

// Walks one state through every kind of change and follows the stored revision: 1 after
// registering, 2 and 3 after the two associations, 4 after registering the id again, still 4 after
// all the refusals, and 5 after the removal. The steps depend on each other and must stay in this
// order.
TEST_F(RegistryService, ChangesAreSavedBeforeTheyGoLive) {
  namespace service = broker::commands::service;
  const fs::path tool = zorva_test::copy_elf(dir_.path() / "tool");
  const fs::path other = zorva_test::write_program(dir_.path() / "other", "#!/bin/sh\n");

  auto report = service::executable_register(*state_, request("tool", tool, "Tool"));
  ASSERT_TRUE(report) << report.error().reason;
  // The pin is taken from the live entry instead of being written out, because the digest depends
  // on which binary copy_elf copied. The check is thus that the report and the registry agree.
  EXPECT_EQ(base::json::to_json(*report), R"({"entryId":"tool","source":"byo_approved","sha256Pin":")" +
                                              state_->lock()->registry.entry("tool")->sha256Pin + R"("})");
  EXPECT_EQ(stored_revision(), 1u);
  EXPECT_EQ(registry_commands_outcome(service::registry_list(*state_)), "broker_context_unestablished")
      << "listing needs a shell session context";
  EXPECT_EQ(listed(), (std::vector<std::string>{"lae_bundled_sidecar_host", "tool"}));

  EXPECT_EQ(registry_commands_outcome(service::associate_harness(*state_, {"tool", ExternalHarnessKind::claude})),
            "ok");
  EXPECT_EQ(registry_commands_outcome(service::associate_harness(*state_, {"tool", ExternalHarnessKind::claude})),
            "ok");
  EXPECT_EQ(stored_revision(), 3u) << "the same kind again rewrites the document";
  // The entry already carries claude, so another kind is a conflict, whereas the same kind was
  // accepted twice above. An entry has to lose its kind, for instance by being registered again,
  // before it can take a different one.
  EXPECT_EQ(registry_commands_outcome(service::associate_harness(*state_, {"tool", ExternalHarnessKind::codex})),
            "registry_entry_invalid");

  // Registering the id again keeps only the second file, without its kind.
  ASSERT_TRUE(service::executable_register(*state_, request("tool", other)));
  EXPECT_EQ(state_->lock()->registry.entry("tool")->program, other.string());
  EXPECT_FALSE(state_->lock()->registry.harness_kind("tool"));

  // Refusals leave the live registry and the stored document as they were.
  const auto revision = stored_revision();
  // One refused registration: a label for the failure message, the request, and the reason
  // expected back.
  struct Case {
    std::string name;
    RegisterExecutableRequest request;
    std::string reason;
  };
  // The two source rows differ by one capital letter. "bundled" is a source the service knows but
  // does not accept from a registration, hence registry_entry_invalid; "Bundled" matches no source
  // at all, hence registry_source_unknown. The rows with a bad id, name or source name a readable
  // program, so the file cannot be the cause of those refusals.
  const std::vector<Case> refused = {
      {"shipped agent id", request("lae_c4d7a20000000001", tool), "registry_entry_invalid"},
      {"shipped host id", request("lae_bundled_sidecar_host", tool), "registry_entry_invalid"},
      {"source bundled", request("minted", tool, std::nullopt, "bundled"), "registry_entry_invalid"},
      {"121-byte name", request("long", tool, std::string(121, 'n')), "registry_entry_invalid"},
      {"121-byte id", request(std::string(121, 'i'), tool), "registry_entry_invalid"},
      {"unknown source", request("x", tool, std::nullopt, "Bundled"), "registry_source_unknown"},
      {"unreadable", request("x", dir_.path() / "none"), "registry_entry_unreadable"},
  };
  // All rows run against the same state without a reset. A row that slipped through would
  // therefore add an entry or a save, and the listing and revision checks after the loop would
  // show it.
  for (const auto& c : refused) {
    EXPECT_EQ(registry_commands_outcome(service::executable_register(*state_, c.request)), c.reason) << c.name;
  }
  EXPECT_EQ(registry_commands_outcome(service::registry_remove(*state_, "lae_bundled_sidecar_host")),
            "registry_entry_invalid");
  EXPECT_EQ(registry_commands_outcome(service::registry_remove(*state_, "nothing")), "registry_entry_not_registered");
  // Appending a line changes the file's digest while the entry keeps the pin taken at
  // registration. The entry has no kind at this point, so the refusal that follows can come from
  // the pin and not from a clash of kinds.
  zorva_test::append_to(other, "# changed\n");
  EXPECT_EQ(registry_commands_outcome(service::associate_harness(*state_, {"tool", ExternalHarnessKind::pi})),
            "registry_hash_pin_mismatch");
  EXPECT_EQ(listed(), (std::vector<std::string>{"lae_bundled_sidecar_host", "tool"}));
  EXPECT_FALSE(state_->lock()->registry.harness_kind("tool"));
  EXPECT_EQ(stored_revision(), revision);

  EXPECT_EQ(registry_commands_outcome(service::registry_remove(*state_, "tool")), "ok");
  EXPECT_EQ(listed(), std::vector<std::string>{"lae_bundled_sidecar_host"});
  // One removal makes one save, so the revision moves from 4 to 5. The saved document is rewritten
  // without the entry, and the record itself stays.
  EXPECT_EQ(stored_revision(), *revision + 1);
  EXPECT_FALSE(state_->lock()->custodian->in_use_mark());
}

// With the keyring refusing Save the registration cannot be stored, and the entry must not appear
// in the live list either. The same request then succeeds on the same state, which shows that the
// failed attempt left nothing behind that blocks a retry.
TEST_F(RegistryService, AFailedSaveLeavesTheLiveRegistryAsItWas) {
  keyring_->set_failing(storage::memory_root_secret::Operation::Save, true);
  const fs::path tool = zorva_test::copy_elf(dir_.path() / "tool");
  EXPECT_EQ(registry_commands_outcome(broker::commands::service::executable_register(*state_, request("tool", tool))),
            "registry_settings_unavailable");
  EXPECT_EQ(listed(), std::vector<std::string>{"lae_bundled_sidecar_host"});
  keyring_->set_failing(storage::memory_root_secret::Operation::Save, false);
  EXPECT_EQ(registry_commands_outcome(broker::commands::service::executable_register(*state_, request("tool", tool))),
            "ok");
}

// Changing commands need the set-up context and, where a shell session exists, agreement between
// the two on the account. Listing depends on the shell session alone. The test covers a mismatch
// ("other" against "acct"), a match, and a session whose set-up context has been cleared.
TEST_F(RegistryService, TheChangingCommandsNeedTheHostBrokerIdentity) {
  namespace service = broker::commands::service;
  const fs::path tool = zorva_test::copy_elf(dir_.path() / "tool");
  {
    // The inner block ends this guard before the service calls below, which work on the same
    // mutex.
    auto state = state_->lock();
    state->shell_context = broker::commands::ShellSessionContext{"other", "dev", "plan"};
  }
  EXPECT_EQ(registry_commands_outcome(service::executable_register(*state_, request("tool", tool))),
            "broker_context_unestablished");
  EXPECT_EQ(registry_commands_outcome(service::registry_remove(*state_, "tool")), "broker_context_unestablished");
  EXPECT_EQ(registry_commands_outcome(service::associate_harness(*state_, {"tool", ExternalHarnessKind::pi})),
            "broker_context_unestablished");
  // The session for "other" is enough for listing, although the three changing commands have just
  // been refused under it.
  EXPECT_EQ(registry_commands_outcome(service::registry_list(*state_)), "ok");

  state_->lock()->shell_context = broker::commands::ShellSessionContext{"acct", "dev", "plan"};
  EXPECT_EQ(registry_commands_outcome(service::executable_register(*state_, request("tool", tool))), "ok");
  state_->lock()->repository_setup_context.reset();
  EXPECT_EQ(registry_commands_outcome(service::registry_remove(*state_, "tool")), "broker_context_unestablished");
  // The removal was refused, so the entry registered two steps earlier is still there.
  EXPECT_EQ(listed(), (std::vector<std::string>{"lae_bundled_sidecar_host", "tool"}));
}

// ---------------------------------------------------------------------------
// Hashing a program without the broker state mutex.

// Vouches for every program with one signing identity, so that registering
// takes it and verifying asks for it again: the verifier runs in the middle
// of the hash. Once armed for a path, the next question about that path
// waits there until released (bounded), while the test acts.
class RegistryHashGate final : public broker::executable_signing::SigningVerifier {
 public:
  // Stores the canonical path because identity() compares plain text, so a link or a relative
  // spelling would not match. The program must exist, as fs::canonical throws otherwise. Clearing
  // both flags lets one gate serve several rounds; gave_up_ is left alone, so a timeout in any
  // round stays visible.
  void arm(const fs::path& program) {
    std::lock_guard lock(mutex_);
    armed_ = fs::canonical(program).string();
    entered_ = released_ = false;
  }
  // Whether the armed question came within the bound.
  bool entered() {
    // The predicate is checked before waiting, so a question that arrived before this call is not
    // missed.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return entered_; });
  }
  // The flag stays set until the next arm(), so a question that reaches the gate after the release
  // goes through without waiting. The early exit of interleave relies on this.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Whether an armed question gave up waiting for its release.
  bool gave_up() const {
    std::lock_guard lock(mutex_);
    return gave_up_;
  }

  // Runs on the thread that is hashing. It answers with the same pin for every path, so signing is
  // not what makes a verification fail in these tests. The interface makes it const, which is why
  // the gate's state is mutable.
  std::optional<broker::executable_signing::SigningPin> identity(std::string_view path) const override {
    std::unique_lock lock(mutex_);
    if (armed_ && *armed_ == path) {
      // Disarmed before the wait, so just one question is held per arm(). A second question about
      // the same path, from the other command or from a repeated verification, passes straight
      // through; without this both commands of a race could end up waiting here.
      armed_.reset();
      entered_ = true;
      changed_.notify_all();
      // wait_for gives up mutex_ while it waits, so the test can call release() and other threads
      // can ask about programs meanwhile. After 20 seconds the question goes on anyway and the
      // timeout is recorded, so a broken test fails instead of hanging.
      if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return released_; })) gave_up_ = true;
    }
    return broker::executable_signing::SigningPin{"ABCDE12345", "com.example.tool"};
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::optional<std::string> armed_;
  mutable bool entered_ = false;
  mutable bool released_ = false;
  mutable bool gave_up_ = false;
};

// Fixture for races: the same state, but with a registry that asks the gate about signing, and
// with a shell session and a set-up context for the same account and device, so that both listing
// and changing commands are allowed.
class RegistryHashing : public RegistryService {
 protected:
  void SetUp() override {
    RegistryService::SetUp();
    auto state = state_->lock();
    // This swaps in an empty registry, so the sidecar host entry that the built state started with
    // is gone. The entry counts in the tests below therefore leave the host out.
    state->registry = broker::registry::ExecutableRegistry(gate_);
    state->shell_context = broker::commands::ShellSessionContext{"acct", "dev", "plan"};
  }

  // Runs `first` until the gate holds it inside its hash of `program`, then
  // `meanwhile` (which must not need the first to finish), then lets the
  // first go on. The outcomes of both, "(still waiting)" for `meanwhile`
  // when it did not finish within the bound while the first was held.
  std::pair<std::string, std::string> interleave(const fs::path& program, std::function<std::string()> first,
                                                 std::function<std::string()> meanwhile) {
    // Armed before the first command starts; otherwise its question could pass the gate before
    // there was anything to stop it.
    gate_->arm(program);
    auto held = std::async(std::launch::async, std::move(first));
    // If the first command never asks about the program, for example because it was refused early,
    // the gate is released and its outcome is returned with a marker in place of the second.
    // `meanwhile` is not run, since there would be nothing to overlap with.
    if (!gate_->entered()) {
      gate_->release();
      return {held.get(), "(the first never hashed)"};
    }
    // Runs on its own thread so that a command stuck behind the state mutex shows up as a timeout
    // and does not block the test thread, which still has to release the gate.
    auto other = std::async(std::launch::async, std::move(meanwhile));
    // The 5 seconds are well below the gate's own 20, so a stuck command is noticed while the
    // first is still held. The result is recorded before the release, because afterwards even a
    // blocked command would be able to finish.
    const bool finished = other.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    gate_->release();
    std::string first_outcome = held.get();
    std::string other_outcome = other.get();
    EXPECT_FALSE(gate_->gave_up());
    return {std::move(first_outcome), finished ? std::move(other_outcome) : "(still waiting)"};
  }

  // Shared with the registry that SetUp installs, so the test and the verifier act on the same
  // gate.
  std::shared_ptr<RegistryHashGate> gate_ = std::make_shared<RegistryHashGate>();
};

TEST_F(RegistryHashing, EveryCommandThatHashesAProgramLetsOthersRunMeanwhile) {
  namespace service = broker::commands::service;
  const fs::path tool = zorva_test::copy_elf(dir_.path() / "tool");
  // A copy of the real shell, because the spawn case below actually runs it with a command line.
  const fs::path shell = dir_.path() / "sh";
  fs::copy_file("/bin/sh", shell);
  ASSERT_EQ(registry_commands_outcome(service::executable_register(*state_, request("tool", tool))), "ok");
  ASSERT_EQ(registry_commands_outcome(service::associate_harness(*state_, {"tool", ExternalHarnessKind::claude})),
            "ok");
  auto shell_request = request("shell", shell);
  // The arguments the entry allows are the same two that the spawn request further down passes.
  shell_request.allowedArguments = std::vector<std::string>{"-c", "exec sleep 30"};
  ASSERT_EQ(registry_commands_outcome(service::executable_register(*state_, shell_request)), "ok");
  {
    // Grant for the spawn case: process_spawn on the entry "shell", under the same account, device
    // and plan as the shell session. The validity period from 2020 to 2099 keeps the result
    // independent of the machine's clock.
    broker::grants::IssueGrantInput in;
    in.accountRef = "acct";
    in.deviceRef = "dev";
    in.planWorkspaceRef = "plan";
    in.action = "process_spawn";
    in.resourceScope = {"process_group", "shell"};
    in.persistence = "session";
    in.issuedAt = "2020-01-01T00:00:00.000Z";
    in.expiresAt = "2099-01-01T00:00:00.000Z";
    auto state = state_->lock();
    ASSERT_TRUE(state->with_broker([&](broker::grants::GrantBroker& b) { return b.issue(in).has_value(); }));
  }
  const fs::path fresh = zorva_test::copy_elf(dir_.path() / "fresh");
  const fs::path added = zorva_test::copy_elf(dir_.path() / "added");
  const broker::session_types::HostBrokerIdentity identity{"acct", "dev", "plan"};

  // One command that hashes: its label, the program at which the gate should hold it, and the call
  // itself.
  struct Case {
    std::string name;
    fs::path hashed;
    std::function<std::string()> run;
  };
  // Each case must be able to succeed on the state the setup and the earlier cases leave behind.
  // That is why "associate" repeats the kind claude, which the entry already has, and why
  // "register" and "harness add" each use a program not registered before.
  const std::vector<Case> cases = {
      {"register", fresh,
       [&] { return registry_commands_outcome(service::executable_register(*state_, request("fresh", fresh))); }},
      {"associate", tool,
       [&] {
         return registry_commands_outcome(service::associate_harness(*state_, {"tool", ExternalHarnessKind::claude}));
       }},
      {"harness catalog", tool,
       [&] { return registry_commands_outcome(service::harness_catalog_with_native_readiness(*state_)); }},
      {"harness add", added,
       [&] {
         return registry_commands_outcome(
             service::add_harness_executable(*state_, identity, added.string(), ExternalHarnessKind::pi));
       }},
      {"sidecar spawn", shell,
       [&] {
         const broker::commands::SidecarLaunchRequest spawn{"shell", std::vector<std::string>{"-c", "exec sleep 30"}};
         return registry_commands_outcome(service::sidecar_spawn(*state_, spawn));
       }},
  };
  for (const auto& c : cases) {
    // The other command does a read and then a full change, so it shows that the mutex is free
    // both for listing and for committing. It registers the program `tool`, which in two cases is
    // the very file being held; that works because the gate disarms after its first question.
    const auto [outcome, meanwhile] = interleave(c.hashed, c.run, [&] {
      return registry_commands_outcome(service::registry_list(*state_)) + " " +
             registry_commands_outcome(service::executable_register(*state_, request("other", tool)));
    });
    EXPECT_EQ(outcome, "ok") << c.name;
    EXPECT_EQ(meanwhile, "ok ok") << c.name;
  }
  (void)state_->lock()->supervisor.close();
  // The five are "tool", "shell", "fresh", the entry made by harness add, and "other". "other" was
  // registered again in each of the five rounds but counts once.
  EXPECT_EQ(listed().size(), 5u) << "nothing committed meanwhile was lost";
  EXPECT_FALSE(state_->lock()->custodian->in_use_mark());
}

// Each step holds one command in its hash while another commits, then checks that the held one
// decides on the registry as it is afterwards and not on what it saw when it started. The steps
// build on each other's entries, so their order matters.
TEST_F(RegistryHashing, TheSecondOfTwoRacingChangesAnswersAfterTheFirst) {
  namespace service = broker::commands::service;
  const fs::path tool = zorva_test::copy_elf(dir_.path() / "tool");
  const fs::path other = zorva_test::write_program(dir_.path() / "other", "#!/bin/sh\n");
  const auto register_tool = [&](const fs::path& path) {
    return registry_commands_outcome(service::executable_register(*state_, request("tool", path)));
  };
  const auto associate_tool = [&](ExternalHarnessKind kind) {
    return registry_commands_outcome(service::associate_harness(*state_, {"tool", kind}));
  };
  // Reads the saved agents from the custodian so that they can be compared with the live registry.
  // The record's payload decodes from base64 to the JSON document. No record and an unreadable
  // document both come back as an empty list.
  const auto stored = [&]() -> std::vector<broker::registry::SavedAgent> {
    auto state = state_->lock();
    auto record = state->custodian->get("account", broker::registry::configured_agents_key("acct", "dev"));
    if (!record) return {};
    auto bytes = broker::custodian::decode_base64(record->ciphertext_base64);
    auto document = base::json::read_text<broker::registry::ConfiguredAgentsDocument>(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    return document ? document->agents : std::vector<broker::registry::SavedAgent>{};
  };
  ASSERT_EQ(register_tool(tool), "ok");

  // Two associations with different kinds: the one that commits second sees
  // the first's kind.
  std::string late;
  // interleave returns the held command first, so every std::tie below reads (late, early): `late`
  // starts first but commits second, and `early` starts while the other is held and commits before
  // it.
  std::string early;
  std::tie(late, early) = interleave(
      tool, [&] { return associate_tool(ExternalHarnessKind::codex); },
      [&] { return associate_tool(ExternalHarnessKind::claude); });
  EXPECT_EQ(early, "ok");
  EXPECT_EQ(late, "registry_entry_invalid");
  // The refused codex association must not have replaced the kind that was committed while it was
  // hashing.
  EXPECT_EQ(state_->lock()->registry.harness_kind("tool"), ExternalHarnessKind::claude);
  const auto revision = stored_revision();

  // The entry registered again (its kind dropped) while the association
  // verified the old one: the association verifies the new entry and lands
  // on it.
  std::tie(late, early) = interleave(
      tool, [&] { return associate_tool(ExternalHarnessKind::pi); }, [&] { return register_tool(other); });
  EXPECT_EQ(early, "ok");
  EXPECT_EQ(late, "ok");
  EXPECT_EQ(state_->lock()->registry.entry("tool")->program, other.string());
  EXPECT_EQ(state_->lock()->registry.harness_kind("tool"), ExternalHarnessKind::pi);
  // Two saves since the revision was taken: one for the registration that swapped the program, one
  // for the association that then landed on the new entry. Registering again had dropped claude,
  // so pi met no clash.
  EXPECT_EQ(stored_revision(), *revision + 2);
  // The stored document is checked as well as the live registry, since an association that saved
  // its old view would bring back the previous program here.
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored()[0].entry.program, other.string());
  EXPECT_EQ(stored()[0].kind, ExternalHarnessKind::pi);

  // Removed meanwhile: nothing left to associate.
  std::tie(late, early) = interleave(
      other, [&] { return associate_tool(ExternalHarnessKind::pi); },
      [&] { return registry_commands_outcome(service::registry_remove(*state_, "tool")); });
  EXPECT_EQ(early, "ok");
  EXPECT_EQ(late, "registry_entry_not_registered");
  EXPECT_TRUE(stored().empty());

  // Two registrations of different ids: both kept, in memory and stored.
  std::tie(late, early) = interleave(
      tool, [&] { return register_tool(tool); },
      [&] { return registry_commands_outcome(service::executable_register(*state_, request("second", other))); });
  EXPECT_EQ(late + " " + early, "ok ok");
  // Both commands started from an empty list. Had the later one saved the list it saw at its
  // start, "second" would be missing from the document.
  EXPECT_EQ(stored().size(), 2u);

  // The same program added twice: the second add finds the first.
  const broker::session_types::HostBrokerIdentity identity{"acct", "dev", "plan"};
  const fs::path agent = zorva_test::copy_elf(dir_.path() / "agent");
  // The same call serves as both sides of the race. The gate stops the first one alone, so the
  // second runs to its commit, and the held one then finds the program already added.
  const auto add = [&] {
    return registry_commands_outcome(
        service::add_harness_executable(*state_, identity, agent.string(), ExternalHarnessKind::omp));
  };
  std::tie(late, early) = interleave(agent, add, add);
  EXPECT_EQ(early, "ok");
  EXPECT_EQ(late, "registry_harness_already_added");
  // "tool", "second" and a single entry for the agent; the refused add left no duplicate.
  EXPECT_EQ(listed().size(), 3u);
}

// ---------------------------------------------------------------------------
// Through zorva-harness, one call at a time.

class InteractiveHarness {
 public:
  InteractiveHarness(const zorva_test::HarnessHome& home, std::optional<fs::path> sidecar_host) {
    platform::process::Command command;
    command.program = "/bin/sh";
    command.args = {std::string(zorva_test::fixture_src_dir()) + "/with-keyring.sh", "--keep-home",
                    zorva_test::harness_binary()};
    command.new_process_group = true;
    command.environment = home.environment();
    // Set in both cases, so the value here replaces whatever the home's environment holds for this
    // variable.
    command.environment["ZORVA_HARNESS_SIDECAR_HOST"] = sidecar_host ? sidecar_host->string() : "";
    command.stdin_mode = platform::process::Input::pipe();
    command.stdout_sink = platform::process::OutputSink::capture(0);
    auto child = platform::process::spawn(command);
    if (child) child_.emplace(std::move(*child));
  }
  // Closing stdin comes first, as the end of input is what lets the child finish by itself. It has
  // 20 seconds for that, and terminate() is used only if it has not exited by then.
  ~InteractiveHarness() {
    if (child_) {
      child_->close_stdin();
      if (!child_->wait(std::chrono::seconds(20))) (void)child_->terminate(std::chrono::seconds(5));
    }
  }

  // Sends one call and returns its settlement line (null when none came
  // within the bound).
  json call(const std::string& cmd, const json& args) {
    // Ids count up from 1 and are not reused within one harness, so a settlement can be matched to
    // its call by the id alone.
    const int id = ++next_id_;
    if (!child_) return nullptr;
    const std::string line = json{{"cmd", cmd}, {"args", args}, {"id", id}}.dump() + "\n";
    if (!child_->write_stdin(line, std::chrono::seconds(10))) return nullptr;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      auto read = child_->read_line(platform::process::Child::Stream::out, std::chrono::seconds(60), 1 << 20);
      if (!read) {
        // Only a timeout is reported to the watch. Other read errors, such as the pipe having been
        // closed, return null without a report.
        if (read.error().kind == platform::process::ProcessError::Kind::timed_out) unsettled(cmd);
        return nullptr;
      }
      // Parsing runs with exceptions off: a line that is not JSON becomes a discarded value, fails
      // is_object() and is skipped, as are lines that carry another id.
      auto parsed = json::parse(*read, nullptr, false);
      if (parsed.is_object() && parsed.contains("id") && parsed["id"] == id) return parsed;
    }
    unsettled(cmd);
    return nullptr;
  }

 private:
  // Passes the child's pid to the watch before the caller returns null, and so before the
  // destructor ends the process.
  void unsettled(const std::string& cmd) {
    watch_.report(child_->pid(), "zorva-harness: " + cmd + " did not settle within 60 s");
  }

  std::optional<platform::process::Child> child_;
  int next_id_ = 0;
  zorva_test::UnsettledWatch watch_;
};

// Arguments that bind a shell session for the account, device and plan used throughout these
// tests.
json bind_args() { return {{"request", {{"accountRef", "acct"}, {"deviceRef", "dev"}, {"planWorkspaceRef", "plan"}}}}; }

// Runs from an unbound harness to a bound one, then changes the host program on disk and tries the
// changing commands. The first calls depend on no session having been bound yet.
TEST(RegistryCommandsHarness, ListingAndTheAgentHostFollowTheShippedSidecarHost) {
  zorva_test::HarnessHome home;
  const fs::path host = zorva_test::copy_elf(home.root.path() / "tamsel-zorva-sidecar-host");
  InteractiveHarness harness(home, host);
  const json unestablished = {{"ok", false}, {"error", {{"reason", "broker_context_unestablished"}}}};

  auto before = harness.call("zorva_local_registry_list", json::object());
  // The id differs from call to call, so it is taken out before the whole answer is compared.
  before.erase("id");
  EXPECT_EQ(before, unestablished);
  // No context is bound at this point, yet this call and the two after it are answered with
  // argument errors and not with the context reason: arguments are decoded first. Such an error is
  // a plain string, while a command's refusal is an object with a reason.
  json extra = {
      {"request", {{"entryId", "a"}, {"source", "byo_approved"}, {"executablePath", "/bin/true"}, {"more", 1}}}};
  EXPECT_EQ(harness.call("zorva_local_executable_register", extra)["error"],
            "invalid args `request` for command `zorva_local_executable_register`: unknown field `more`, "
            "expected one of `entryId`, `source`, `displayName`, `executablePath`, `allowedArguments`");
  EXPECT_EQ(harness.call("zorva_local_registry_associate_harness", {{"request", {{"entryId", "a"}}}})["error"],
            "invalid args `request` for command `zorva_local_registry_associate_harness`: missing field `kind`");
  EXPECT_EQ(harness.call("zorva_local_registry_remove", json::object())["error"],
            "invalid args `entry_id` for command `zorva_local_registry_remove`: command "
            "zorva_local_registry_remove missing required key entry_id");

  ASSERT_EQ(harness.call("zorva_local_shell_session_bind", bind_args())["ok"], true);
  EXPECT_EQ(harness.call("zorva_local_registry_list", json::object())["value"],
            json::array({"lae_bundled_sidecar_host"}));
  EXPECT_EQ(harness.call("zorva_local_readiness", json::object())["value"]["agentHost"], (json{{"status", "ready"}}));

  {
    // Flips the lowest bit of the byte at offset 100, which is certain to change the digest and
    // leaves the size as it was. The second seek is needed because reading moved the position on
    // to 101, and because a file stream needs a seek between reading and writing. The block closes
    // the file, so the change is flushed before the next call.
    std::fstream file(host, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(100);
    char byte = 0;
    file.get(byte);
    file.seekp(100);
    file.put(static_cast<char>(byte ^ 1));
  }
  // The host was ready a moment ago, so its pin dates from before the edit, and readiness compares
  // it with the file as it is now.
  auto changed = harness.call("zorva_local_readiness", json::object())["value"];
  EXPECT_EQ(changed["agentHost"], (json{{"status", "unavailable"}, {"reasonCode", "registry_hash_pin_mismatch"}}));
  EXPECT_EQ(changed["overall"], "unavailable");

  // The changing commands need a repository set-up context, which no
  // command of this build binds yet.
  json ok_request = {{"request", json::array({"tool", "byo_approved", nullptr, "/usr/bin/true", nullptr})}};
  auto registered = harness.call("zorva_local_executable_register", ok_request);
  registered.erase("id");
  EXPECT_EQ(registered, unestablished);
  // The kind is written here as an object with one key and a null value, and it is decoded as
  // well: the answer is again the context refusal.
  auto associated = harness.call("zorva_local_registry_associate_harness",
                                 {{"request", json::array({"tool", {{"claude", nullptr}}})}});
  associated.erase("id");
  EXPECT_EQ(associated, unestablished);
}

// Without a host the list is an empty array, not an error, and readiness reports setup_required.
// This differs from a host that is registered but changed, which the previous test finds
// unavailable.
TEST(RegistryCommandsHarness, WithoutASidecarHostTheListIsEmpty) {
  zorva_test::HarnessHome home;
  InteractiveHarness harness(home, std::nullopt);
  ASSERT_EQ(harness.call("zorva_local_shell_session_bind", bind_args())["ok"], true);
  EXPECT_EQ(harness.call("zorva_local_registry_list", json::object())["value"], json::array());
  EXPECT_EQ(harness.call("zorva_local_readiness", json::object())["value"]["agentHost"],
            (json{{"status", "setup_required"}, {"reasonCode", "registry_entry_not_registered"}}));
}

// ---------------------------------------------------------------------------
// Through zorva-harness: hashing a huge program never holds up unrelated
// commands. While one harness run registers one 8 GiB program, associates a
// kind with an entry whose program is another, and checks readiness with a
// 2 GiB browser (sparse files: nothing is written to disk),
// readiness, the registry listing and a grant command each answer while the
// hashes are still under way; the three hashing calls then end as they
// always did.

constexpr std::uint64_t kHugeProgramBytes = std::uint64_t{8} << 30;
// The digest of 8 GiB of zero bytes.
constexpr std::string_view kHugeProgramDigest =
    "sha256:ebfb4ef19ae410f190327b5ebd312711263bc7579970e87d9c1e2d84e06b3c25";

// A file of zero bytes (8 GiB unless said) that takes no room on disk,
// executable.
fs::path huge_sparse_program(const fs::path& path, std::uint64_t bytes = kHugeProgramBytes) {
  // O_EXCL makes the call fail if the path already exists, so an older file is not silently
  // reused. Any failure gives an empty path, which the callers check before they go on.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  if (fd < 0) return {};
  // Growing the file with ftruncate leaves a hole that reads back as zeros. A reader still has to
  // go through every byte, which makes the hash slow without any data having been written.
  const bool sized = ::ftruncate(fd, static_cast<off_t>(bytes)) == 0;
  ::close(fd);
  return sized ? path : fs::path();
}

// How far a harness process has read `file` (removed or not): the largest
// offset of a descriptor it holds open on it; none while none is open.
std::optional<std::uint64_t> harness_read_offset(const fs::path& file) {
  std::optional<std::uint64_t> offset;
  const std::string wanted = file.string();
  std::error_code ec;
  for (const auto& process : fs::directory_iterator("/proc", ec)) {
    const std::string pid = process.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string name;
    std::getline(std::ifstream(process.path() / "comm"), name);
    // The kernel cuts this name to 15 characters; "zorva-harness" has 13 and so appears whole.
    if (name != "zorva-harness") continue;
    std::error_code fd_ec;
    for (const auto& fd : fs::directory_iterator(process.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      const std::string target = fs::read_symlink(fd.path(), link_ec).string();
      // Once a file has been unlinked, the link target gets " (deleted)" added. Without the second
      // comparison the browser, which is removed in the middle of its hash, would look closed.
      if (link_ec || (target != wanted && target != wanted + " (deleted)")) continue;
      std::ifstream info(process.path() / "fdinfo" / fd.path().filename());
      std::string key;
      std::uint64_t value = 0;
      // fdinfo holds pairs of a key and a number, and the one named "pos:" is the descriptor's
      // current offset. When several descriptors are open on the file, the furthest offset is
      // kept.
      while (info >> key >> value) {
        if (key == "pos:") {
          offset = std::max(offset.value_or(0), value);
          break;
        }
      }
    }
  }
  return offset;
}

// Waits (bounded) until a harness process is reading `file`.
bool harness_began_reading(const fs::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (harness_read_offset(file).value_or(0) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// The settlement of a call started earlier; hashing 8 GiB on a loaded
// machine may take longer than one wait of the harness.
json liveness_settlement(zorva_test::SteppedHarness& harness, int id) {
  for (int waits = 0; waits < 5; ++waits) {
    // The comma belongs to the search text: without it, the search for id 1 would also match a
    // line that starts with id 12. An empty line means that this wait brought nothing, and after
    // five of those the result is null.
    const std::string line = harness.wait_for("{\"id\":" + std::to_string(id) + ",");
    if (!line.empty()) {
      json settled = json::parse(line, nullptr, false);
      if (settled.is_object()) settled.erase("id");
      return settled;
    }
  }
  return nullptr;
}

// Parses a settlement line already in hand and drops its id, so that answers can be compared
// whole. Text that is not JSON gives a discarded value, which the callers' checks then fail on.
json liveness_settled(const std::string& line) {
  json settled = json::parse(line, nullptr, false);
  if (settled.is_object()) settled.erase("id");
  return settled;
}

// The seam line that stores, for `account` on device "dev", an allow-list of
// one entry ("associated") for `program`, pinned to the huge program's
// digest, as an earlier registration would have left it.
json stored_associated_entry(const fs::path& program, const std::string& account) {
  // The entry carries no kind, which leaves the association something to set. Its pin is the
  // digest known in advance, so associating has to hash the entire file before it can match. The
  // record starts at revision 1, and the tests count later saves from there.
  broker::registry::ConfiguredAgentsDocument document;
  document.agents.push_back({broker::registry::RegisteredExecutable{
                                 .entryId = "associated",
                                 .source = broker::registry::ExecutableSource::byo_approved,
                                 .displayName = "Associated agent",
                                 .program = program.string(),
                                 .sha256Pin = std::string(kHugeProgramDigest),
                                 .allowedArguments = {},
                                 .signingPin = std::nullopt,
                             },
                             std::nullopt});
  const auto record = broker::custodian::EncryptedStoreRecord::for_payload(
      "account", broker::registry::configured_agents_key(account, "dev"), base::json::to_json(document), 1);
  return json::parse(record.to_json());
}

TEST(RegistryLiveness, CommandsAnswerWhileHugeProgramsAreHashed) {
  zorva_test::HarnessHome home;
  const fs::path root = home.root.path();
  const fs::path registered = huge_sparse_program(root / "registered-agent");
  const fs::path associated = huge_sparse_program(root / "associated-agent");
  // Smaller: it only has to outlast the calls measured below.
  const fs::path browser = huge_sparse_program(root / "browser", std::uint64_t{2} << 30);
  ASSERT_FALSE(registered.empty() || associated.empty() || browser.empty());
  auto env = home.environment();
  env["ZORVA_HARNESS_SIDECAR_HOST"] = zorva_test::copy_elf(root / "tamsel-zorva-sidecar-host").string();
  env["ZORVA_HARNESS_BROWSER_CANDIDATES"] = browser.string();
  zorva_test::SteppedHarness harness(env);
  ASSERT_TRUE(harness.started());

  // The entry to associate comes from a stored document, pinned to its
  // program's digest, as an earlier registration would have left it.
  ASSERT_TRUE(harness.send({{"custodianPut", stored_associated_entry(associated, "acct")}}));
  ASSERT_EQ(harness.wait_for("{\"seam\""), R"({"seam":"ok"})");
  ASSERT_EQ(liveness_settled(harness.call("zorva_local_repository_setup_bind",
                                          {{"request", {{"accountRef", "acct"}, {"deviceRef", "dev"}}}}))["ok"],
            true);
  ASSERT_EQ(liveness_settled(harness.call(
                "zorva_local_shell_session_bind",
                {{"request", {{"accountRef", "acct"}, {"deviceRef", "dev"}, {"planWorkspaceRef", "plan"}}}}))["ok"],
            true);
  ASSERT_EQ(liveness_settled(harness.call("zorva_local_registry_list", json::object()))["value"],
            json::array({"associated", "lae_bundled_sidecar_host"}));

  const auto started = std::chrono::steady_clock::now();
  // start() hands back the call's id without waiting for the answer, so the three hashing calls
  // are all outstanding together. Their settlements are collected by id further down.
  const int registering = harness.start(
      "zorva_local_executable_register",
      {{"request", {{"entryId", "registered"}, {"source", "byo_approved"}, {"executablePath", registered.string()}}}});
  const int associating = harness.start("zorva_local_registry_associate_harness",
                                        {{"request", {{"entryId", "associated"}, {"kind", "claude"}}}});
  const int checking = harness.start("zorva_local_readiness", json::object());
  // All three must be seen reading before the quick calls are made. Otherwise a quick call could
  // be answered before a hash had begun, and that would prove nothing.
  ASSERT_TRUE(harness_began_reading(registered));
  ASSERT_TRUE(harness_began_reading(associated));
  // This wait has to come before the removal: a file that is already open can still be read after
  // it is unlinked, so the first readiness call goes on hashing while later ones find no browser.
  ASSERT_TRUE(harness_began_reading(browser));
  // The readiness calls below find no browser to hash.
  fs::remove(browser);

  // One command that must answer while the hashes run, with its arguments.
  struct Quick {
    std::string cmd;
    json args;
  };
  // A readiness check, a listing and a change to the grants, so that reading and changing commands
  // are both tried against the running hashes.
  const Quick quick[] = {
      {"zorva_local_readiness", json::object()},
      {"zorva_local_registry_list", json::object()},
      {"zorva_local_broker_revoke_all", {{"reason", "user"}}},
  };
  for (const auto& q : quick) {
    const json settled = liveness_settled(harness.call(q.cmd, q.args));
    EXPECT_EQ(settled["ok"], true) << q.cmd << " " << settled;
  }
  // Each huge file is still being read: every call above was answered while
  // all three hashes were in progress (the event that shows none waited for
  // them; how long each took depends on the machine's load).
  EXPECT_TRUE(harness_read_offset(registered)) << "registering ended before the calls above";
  EXPECT_TRUE(harness_read_offset(associated)) << "associating ended before the calls above";
  EXPECT_TRUE(harness_read_offset(browser)) << "readiness ended before the calls above";

  EXPECT_EQ(
      liveness_settlement(harness, registering),
      (json{{"ok", true},
            {"value", {{"entryId", "registered"}, {"source", "byo_approved"}, {"sha256Pin", kHugeProgramDigest}}}}));
  EXPECT_EQ(liveness_settlement(harness, associating), (json{{"ok", true}, {"value", nullptr}}));
  // This is the readiness call started before the browser was removed. It reports the browser as
  // it stands at the end of its hash, while the agent host in the same answer is unaffected.
  const json readiness = liveness_settlement(harness, checking);
  EXPECT_EQ(readiness["value"]["browser"],
            (json{{"status", "setup_required"}, {"reasonCode", "browser_discovery_failed"}}))
      << "the browser was removed while it was hashed";
  EXPECT_EQ(readiness["value"]["agentHost"], (json{{"status", "ready"}}));
  std::cerr << "[ hashing took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()
            << " ms ]\n";

  // Both changes are kept, live and stored, whichever committed first.
  EXPECT_EQ(liveness_settled(harness.call("zorva_local_registry_list", json::object()))["value"],
            json::array({"associated", "lae_bundled_sidecar_host", "registered"}));
  ASSERT_TRUE(harness.send(
      {{"custodianGet", {{"namespace", "account"}, {"key", broker::registry::configured_agents_key("acct", "dev")}}}}));
  // The seam's answer is parsed without exceptions, and its shape is asserted before any field is
  // used, so a missing record is printed with the failure.
  const json stored = json::parse(harness.wait_for("{\"seam\""), nullptr, false);
  ASSERT_TRUE(stored.is_object() && stored.contains("record")) << stored;
  const auto bytes = broker::custodian::decode_base64(stored["record"]["ciphertextBase64"].get<std::string>());
  ASSERT_TRUE(bytes);
  auto saved = base::json::read_text<broker::registry::ConfiguredAgentsDocument>(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  ASSERT_TRUE(saved) << saved.error();
  // Two agents are stored although the live list shows three: the shipped sidecar host is not part
  // of the saved document.
  ASSERT_EQ(saved->agents.size(), 2u);
  EXPECT_EQ(saved->agents[0].entry.entryId, "associated");
  // The kind and the second agent come from separate commands that overlapped. Finding both in one
  // document shows that neither save overwrote the other.
  EXPECT_EQ(saved->agents[0].kind, broker::external_harness::ExternalHarnessKind::claude);
  EXPECT_EQ(saved->agents[1].entry.entryId, "registered");
  EXPECT_EQ(saved->agents[1].entry.sha256Pin, kHugeProgramDigest);
  EXPECT_EQ(stored["record"]["revision"], 3) << "restored at 1, then one save per change";
}

// A change asked under one account never lands in another's allow-list:
// registering and associating hash with the mutex released, and set-up bound
// meanwhile for another account refuses both with the context reason, leaving
// both accounts' lists, live and stored, as they were.
TEST(RegistryLiveness, AChangeAskedUnderOneAccountIsRefusedWhenSetUpMovesToAnother) {
  zorva_test::HarnessHome home;
  const fs::path root = home.root.path();
  const fs::path registered = huge_sparse_program(root / "registered-agent");
  const fs::path associated = huge_sparse_program(root / "associated-agent");
  ASSERT_FALSE(registered.empty() || associated.empty());
  auto env = home.environment();
  env["ZORVA_HARNESS_SIDECAR_HOST"] = "";
  env["ZORVA_HARNESS_BROWSER_CANDIDATES"] = "";
  zorva_test::SteppedHarness harness(env);
  ASSERT_TRUE(harness.started());

  ASSERT_TRUE(harness.send({{"custodianPut", stored_associated_entry(associated, "acct-a")}}));
  ASSERT_EQ(harness.wait_for("{\"seam\""), R"({"seam":"ok"})");
  // Binds set-up for an account on device "dev". It is called again later to move to another
  // account and back.
  const auto bind = [&](const std::string& account) {
    return liveness_settled(harness.call("zorva_local_repository_setup_bind",
                                         {{"request", {{"accountRef", account}, {"deviceRef", "dev"}}}}));
  };
  // The listing needs a shell session of the pair.
  const auto bind_shell = [&](const std::string& account) {
    return liveness_settled(
        harness.call("zorva_local_shell_session_bind",
                     {{"request", {{"accountRef", account}, {"deviceRef", "dev"}, {"planWorkspaceRef", "plan"}}}}));
  };
  const auto list = [&] { return liveness_settled(harness.call("zorva_local_registry_list", json::object())); };
  // Fetches an account's saved record through the seam, straight from the store, so it works
  // whichever account is bound at the time.
  const auto stored = [&](const std::string& account) {
    EXPECT_TRUE(
        harness.send({{"custodianGet",
                       {{"namespace", "account"}, {"key", broker::registry::configured_agents_key(account, "dev")}}}}));
    return json::parse(harness.wait_for("{\"seam\""), nullptr, false);
  };
  ASSERT_EQ(bind("acct-a")["ok"], true);
  ASSERT_EQ(bind_shell("acct-a")["ok"], true);
  ASSERT_EQ(list()["value"], json::array({"associated"}));

  const int registering = harness.start(
      "zorva_local_executable_register",
      {{"request", {{"entryId", "registered"}, {"source", "byo_approved"}, {"executablePath", registered.string()}}}});
  const int associating = harness.start("zorva_local_registry_associate_harness",
                                        {{"request", {{"entryId", "associated"}, {"kind", "claude"}}}});
  ASSERT_TRUE(harness_began_reading(registered));
  ASSERT_TRUE(harness_began_reading(associated));
  // This bind is itself answered while both hashes run. It replaces the context under which the
  // two outstanding calls were asked.
  ASSERT_EQ(bind("acct-b")["ok"], true);
  // Both hashes were still under way when the other account was bound.
  ASSERT_TRUE(harness_read_offset(registered)) << "registering ended before set-up moved";
  // The two offsets are read after the bind has settled, so the move is known to have come before
  // either command could commit. If a hash had already ended, the refusals below would not test
  // the intended order.
  ASSERT_TRUE(harness_read_offset(associated)) << "associating ended before set-up moved";

  EXPECT_EQ(liveness_settlement(harness, registering)["error"]["reason"], "broker_context_unestablished");
  EXPECT_EQ(liveness_settlement(harness, associating)["error"]["reason"], "broker_context_unestablished");

  // Account B's list got nothing, live or stored.
  ASSERT_EQ(bind_shell("acct-b")["ok"], true);
  // The shell session is now bound to the second account too, so the empty array is that account's
  // own list and not a refusal.
  EXPECT_EQ(list()["value"], json::array());
  const json b = stored("acct-b");
  // The seam may answer without a record field or with a null one; both mean that nothing was
  // saved for this account.
  EXPECT_TRUE(!b.contains("record") || b["record"].is_null()) << b;
  // Account A's is as it was: one entry, no kind, never saved again.
  const json a = stored("acct-a");
  ASSERT_TRUE(a.is_object() && a.contains("record")) << a;
  // Still the revision given when the entry was put into the store, so neither outstanding command
  // saved anything here.
  EXPECT_EQ(a["record"]["revision"], 1);
  ASSERT_EQ(bind("acct-a")["ok"], true);
  ASSERT_EQ(bind_shell("acct-a")["ok"], true);
  // Binding the first account again brings its list back with the one original entry; "registered"
  // did not get in.
  EXPECT_EQ(list()["value"], json::array({"associated"}));
}

}  // namespace
