// The executable allow-list: registration rules, verification against the
// file on disk (digest pins, and signing pins through a fake verifier),
// listings and path comparison, and the saved document of user-approved
// entries in a real custodian.

#include "broker/executables/registry.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/hash.hpp"
#include "broker/core/runtime_state.hpp"
#include "fixtures/file_root_secret_store.hpp"
#include "fixtures/program_files.hpp"
#include "harness/harness_client.hpp"
#include "storage/memory_root_secret.hpp"

namespace {

namespace fs = std::filesystem;
using broker::external_harness::ExternalHarnessKind;
using broker::registry::ConfiguredAgentsDocument;
using broker::registry::ExecutableRegistry;
using broker::registry::RegisterExecutableRequest;
using broker::registry::RegistryError;
using broker::registry::SavedAgent;
using broker::registry::SigningPin;

// A table of identities that tests edit while a registry holds the same object. Changing or
// erasing a pin plays a program that was signed anew or lost its signature between registration
// and verification.
class RegistryFakeVerifier final : public broker::executable_signing::SigningVerifier {
 public:
  // Keyed by canonical path, because that is what the verifier is asked about even when an entry
  // was registered through a link.
  std::map<std::string, SigningPin> pins;
  std::optional<SigningPin> identity(std::string_view path) const override {
    auto it = pins.find(std::string(path));
    if (it == pins.end()) return std::nullopt;
    return it->second;
  }
};

// The defaults describe a plain user-approved entry. The source is passed as text, so the tests
// can also try spellings that are no source at all.
RegisterExecutableRequest registry_request(std::string id, const fs::path& path, std::string source = "byo_approved",
                                           std::optional<std::string> name = std::nullopt,
                                           std::optional<std::vector<std::string>> args = std::nullopt) {
  // The request's field order differs from the parameter order here: source and name come before
  // the path.
  return {std::move(id), std::move(source), std::move(name), path.string(), std::move(args)};
}

// Works for any value type, so registering, verifying, removing and saving can all be compared
// with one expected string: "ok" or the failure's reason.
template <class T>
std::string registry_outcome(const base::Expected<T, RegistryError>& r) {
  return r ? std::string("ok") : r.error().reason();
}

// The registry starts empty for each test, and the saved-document tests further down build on this
// same fixture.
class Registry : public ::testing::Test {
 protected:
  fs::path at(const std::string& name) const { return dir_.path() / name; }
  fs::path program(const std::string& name) { return zorva_test::copy_elf(at(name)); }

  zorva_test::TempDir dir_;
  std::shared_ptr<RegistryFakeVerifier> verifier_ = std::make_shared<RegistryFakeVerifier>();
  // Initialised from verifier_, which must therefore stay declared above it. The pointer is
  // shared, so pins a test adds later are seen by the registry at once.
  ExecutableRegistry registry_{verifier_};
};

TEST_F(Registry, RegistrationChecksIdArgumentsSourceAndPathInThatOrder) {
  // One good program serves the whole table, so a refused row is refused for its id, arguments,
  // source or path and not for the file behind it.
  const fs::path tool = program("tool");
  const std::string arg256(256, 'x');
  struct Case {
    std::string name;
    RegisterExecutableRequest request;
    std::string expected;
  };
  // Rows with two faults fix the order of the checks: "a.b" with source "Bundled" reports the id,
  // and source "x" with a relative path reports the source. Limits come in pairs, such as 128 and
  // 129 bytes for the id, or 64 and 65 arguments.
  const std::vector<Case> cases = {
      {"128-byte id", registry_request(std::string(128, 'a'), tool), "ok"},
      {"129-byte id", registry_request(std::string(129, 'a'), tool), "registry_entry_invalid"},
      {"empty id", registry_request("", tool), "registry_entry_invalid"},
      {"dash and underscore", registry_request("My-tool_2", tool), "ok"},
      {"dot", registry_request("my.tool", tool), "registry_entry_invalid"},
      {"64 arguments", registry_request("a", tool, "byo_approved", std::nullopt, std::vector<std::string>(64, "-v")),
       "ok"},
      {"65 arguments", registry_request("a", tool, "byo_approved", std::nullopt, std::vector<std::string>(65, "-v")),
       "registry_entry_invalid"},
      {"256-byte argument", registry_request("a", tool, "byo_approved", std::nullopt, std::vector<std::string>{arg256}),
       "ok"},
      {"257-byte argument",
       registry_request("a", tool, "byo_approved", std::nullopt, std::vector<std::string>{arg256 + "x"}),
       "registry_entry_invalid"},
      {"source in another case", registry_request("a", tool, "Bundled"), "registry_source_unknown"},
      {"bad id before bad source", registry_request("a.b", tool, "Bundled"), "registry_entry_invalid"},
      {"relative path", registry_request("a", fs::path("tool")), "registry_entry_invalid"},
      {"bad source before relative path", registry_request("a", fs::path("tool"), "x"), "registry_source_unknown"},
      {"missing file", registry_request("a", at("nothing")), "registry_entry_unreadable"},
      {"folder", registry_request("a", dir_.path()), "registry_entry_unreadable"},
      {"shipped id", registry_request("lae_bundled_sidecar_host", tool), "registry_entry_invalid"},
      {"shipped agent id", registry_request("lae_c4d7a20000000001", tool), "registry_entry_invalid"},
      {"source bundled from outside start-up", registry_request("a", tool, "bundled"), "registry_entry_invalid"},
  };
  // The rows share one registry, so id "a" is accepted more than once. Registering over a
  // user-approved entry is allowed.
  for (const auto& c : cases) {
    EXPECT_EQ(registry_outcome(registry_.register_executable(c.request)), c.expected) << c.name;
  }
  // Start-up's own registration keeps taking shipped programs.
  auto shipped = registry_.register_app_owned(registry_request("lae_bundled_sidecar_host", tool, "bundled", "Host"));
  // The same id and the same source "bundled" were both refused by register_executable in the
  // table. What decides is the function called, not the request.
  ASSERT_TRUE(shipped);
  EXPECT_EQ(shipped->source, "bundled");
  EXPECT_EQ(registry_.entry("lae_bundled_sidecar_host")->displayName, "Host");
}

TEST_F(Registry, RegisteringAgainTakesANewPinAndDropsTheKind) {
  const fs::path first = program("first");
  // The content is written out here so that the expected pin can be computed from the text below
  // instead of being read back from the registry.
  const fs::path second = zorva_test::write_program(at("second"), "#!/bin/sh\necho hi\n");
  auto one = registry_.register_executable(
      registry_request("tool", first, "byo_approved", std::nullopt, std::vector<std::string>{"--acp"}));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->entryId, "tool");
  EXPECT_EQ(one->source, "byo_approved");
  const auto* entry = registry_.entry("tool");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->displayName, "tool") << "the id stands in for a missing name";
  EXPECT_EQ(entry->program, first.string());
  EXPECT_EQ(entry->allowedArguments, std::vector<std::string>{"--acp"});
  EXPECT_FALSE(entry->signingPin);
  // Gives the entry a kind, so the second registration has something to drop.
  ASSERT_TRUE(registry_.associate_harness_kind("tool", ExternalHarnessKind::claude));

  auto two = registry_.register_executable(registry_request("tool", second, "byo_approved", "Tool"));
  ASSERT_TRUE(two);
  // The pin must be that of the second file, prefixed with "sha256:", which shows that the new
  // registration hashed the file again.
  EXPECT_EQ(two->sha256Pin, "sha256:" + base::sha256_hex(std::string_view("#!/bin/sh\necho hi\n")));
  EXPECT_NE(two->sha256Pin, one->sha256Pin);
  EXPECT_EQ(registry_.entry("tool")->program, second.string());
  // The kind was set for the earlier program and says nothing about the new one, so it has to be
  // associated again.
  EXPECT_FALSE(registry_.harness_kind("tool"));
  // The second registration replaces the entry under its id and does not add another.
  EXPECT_EQ(registry_.entry_id_list(), std::vector<std::string>{"tool"});
}

TEST_F(Registry, RemoveAndAssociateTouchOnlyUserApprovedEntries) {
  const fs::path host = program("host");
  // Seeds only the sidecar host, since no agent path is given.
  auto seeded = ExecutableRegistry::seeded_with_bundled_executables(host.string(), std::nullopt, verifier_);
  ASSERT_TRUE(seeded.register_executable(registry_request("tool", program("tool"))));
  // This id is not one of the shipped ones, so the refusal to remove it below has to rest on the
  // entry's source and not on its name.
  ASSERT_TRUE(seeded.register_app_owned(registry_request("shipped-like", host, "bundled")));

  EXPECT_EQ(registry_outcome(seeded.remove("lae_bundled_sidecar_host")), "registry_entry_invalid");
  EXPECT_EQ(registry_outcome(seeded.remove("shipped-like")), "registry_entry_invalid");
  EXPECT_EQ(registry_outcome(seeded.remove("never")), "registry_entry_not_registered");
  // Removing does not judge the form of an id. A malformed one is simply not registered, unlike at
  // registration, where it is invalid.
  EXPECT_EQ(registry_outcome(seeded.remove("not an id")), "registry_entry_not_registered");
  EXPECT_EQ(registry_outcome(seeded.associate_harness_kind("never", ExternalHarnessKind::pi)),
            "registry_entry_not_registered");
  EXPECT_EQ(registry_outcome(seeded.associate_harness_kind("a.b", ExternalHarnessKind::pi)),
            "registry_entry_not_registered");
  // Reported as invalid and not as missing: the entry exists, but a shipped program takes no kind
  // from here.
  EXPECT_EQ(registry_outcome(seeded.associate_harness_kind("lae_bundled_sidecar_host", ExternalHarnessKind::pi)),
            "registry_entry_invalid");

  // Associating the same kind twice succeeds, so a caller may repeat the step. A different kind is
  // refused and the first one stays, so changing it takes a new registration, which drops the old
  // kind.
  EXPECT_EQ(registry_outcome(seeded.associate_harness_kind("tool", ExternalHarnessKind::claude)), "ok");
  EXPECT_EQ(registry_outcome(seeded.associate_harness_kind("tool", ExternalHarnessKind::claude)), "ok");
  EXPECT_EQ(registry_outcome(seeded.associate_harness_kind("tool", ExternalHarnessKind::codex)),
            "registry_entry_invalid");
  EXPECT_EQ(seeded.harness_kind("tool"), ExternalHarnessKind::claude);

  // Removing the entry takes its kind along. A kind left behind would attach itself to whatever is
  // later registered under the same id.
  EXPECT_EQ(registry_outcome(seeded.remove("tool")), "ok");
  EXPECT_FALSE(seeded.entry("tool"));
  EXPECT_FALSE(seeded.harness_kind("tool"));
  EXPECT_EQ(seeded.entry_id_list(), (std::vector<std::string>{"lae_bundled_sidecar_host", "shipped-like"}));
}

TEST_F(Registry, VerificationComparesTheDigestOrTheSigningIdentityAndLaunchesTheCheckedPath) {
  const fs::path plain = program("plain");
  fs::create_symlink(plain, at("plain-link"));
  // Registered through the link, so the checks below can tell the path that was asked for from the
  // file that was checked.
  ASSERT_TRUE(registry_.register_executable(registry_request("plain", at("plain-link"))));
  auto verified = registry_.verify_entry("plain");
  ASSERT_TRUE(verified) << verified.error().reason();
  EXPECT_EQ(verified->canonical_path, fs::canonical(plain).string());
  // The link could be pointed at another file between the check and the start, so the launch path
  // has to be the one the verification returned.
  EXPECT_EQ(registry_.entry("plain")->launch_path(verified->canonical_path), fs::canonical(plain).string())
      << "an unsigned entry starts the file that was checked, not the link";

  // An associate after a one-byte change reports the mismatch and records nothing.
  {
    std::ifstream in(plain, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Flips one bit in the middle byte. The length and the first bytes stay as they were, so only
    // the digest can notice.
    bytes[bytes.size() / 2] ^= 1;
    zorva_test::replace_with(plain, bytes);
  }
  EXPECT_EQ(registry_outcome(registry_.verify_entry("plain")), "registry_hash_pin_mismatch");
  // Associating verifies the file itself and passes that failure on, so a kind cannot be attached
  // to a program that no longer matches its pin.
  EXPECT_EQ(registry_outcome(registry_.associate_harness_kind("plain", ExternalHarnessKind::pi)),
            "registry_hash_pin_mismatch");
  EXPECT_FALSE(registry_.harness_kind("plain"));
  fs::remove(plain);
  // A file that is gone is unreadable, not a mismatch: there was nothing to compare the pin with.
  EXPECT_EQ(registry_outcome(registry_.verify_entry("plain")), "registry_entry_unreadable");
  EXPECT_EQ(registry_outcome(registry_.verify_entry("absent")), "registry_entry_not_registered");

  // A signed tool keeps verifying after it updated itself in place.
  const fs::path tool = program("signed");
  const std::string canonical = fs::canonical(tool).string();
  // The identity has to be in place before the registration, because that is when the entry
  // records its signing pin.
  verifier_->pins[canonical] = {"ABCDE12345", "com.example.tool"};
  fs::create_symlink(tool, at("signed-link"));
  ASSERT_TRUE(registry_.register_executable(registry_request("signed", at("signed-link"))));
  EXPECT_EQ(registry_.entry("signed")->signingPin, (SigningPin{"ABCDE12345", "com.example.tool"}));
  zorva_test::append_to(tool, "update");
  auto updated = registry_.verify_entry("signed");
  ASSERT_TRUE(updated) << updated.error().reason();
  EXPECT_EQ(updated->canonical_path, canonical);
  // The digest now differs from the one stored at registration and the entry still verifies. With
  // a signing pin present, the identity decides and the digest does not.
  EXPECT_NE(updated->sha256, registry_.entry("signed")->sha256Pin);
  EXPECT_EQ(registry_.entry("signed")->launch_path(updated->canonical_path), canonical);

  // The team is the same and only the identifier differs, which is enough to fail. Both halves of
  // the pin must match.
  verifier_->pins[canonical] = {"ABCDE12345", "com.example.other"};
  EXPECT_EQ(registry_outcome(registry_.verify_entry("signed")), "registry_signing_pin_mismatch");
  // With no signature left, verification must not fall back to the digest. The entry was accepted
  // for its identity, so losing that is a mismatch.
  verifier_->pins.erase(canonical);
  EXPECT_EQ(registry_outcome(registry_.verify_entry("signed")), "registry_signing_pin_mismatch");
}

// Registration and verification hash the file away from the registry (the
// commands do it without the broker state mutex) and are committed later:
// only while the file is still the one hashed.
TEST_F(Registry, AFileChangedBetweenTheHashAndTheCommitFailsWithTheMismatchReason) {
  using broker::registry::prepare_registration;
  using broker::registry::verify_registered;
  // `apply` runs in the gap between the hashing step and the commit, where another program could
  // alter the file.
  struct Change {
    std::string name;
    std::function<void(const fs::path&)> apply;
  };
  const std::vector<Change> changes = {
      {"nothing", [](const fs::path&) {}},
      {"same path, new content and inode", [](const fs::path& p) { zorva_test::replace_with(p, "#!/bin/sh\n"); }},
      {"appended", [](const fs::path& p) { zorva_test::append_to(p, "x"); }},
      {"modification time", [](const fs::path& p) { zorva_test::touch(p); }},
      {"removed", [](const fs::path& p) { fs::remove(p); }},
  };
  for (const auto& c : changes) {
    // The "nothing" row is the control. It shows that the commit works when the file is left
    // alone, so the failures of the other rows come from their changes.
    const bool unchanged = c.name == "nothing";
    const fs::path tool = program("tool");
    // Hashes the file and gathers what the entry needs without touching the registry. Only
    // commit_registration below changes it.
    auto prepared = prepare_registration(registry_request("tool", tool), *verifier_);
    ASSERT_TRUE(prepared) << prepared.error().reason();
    c.apply(tool);
    EXPECT_EQ(registry_outcome(registry_.commit_registration(*prepared)),
              unchanged ? "ok" : "registry_entry_unreadable")
        << c.name;
    // A refused commit must leave no entry at all, not one that carries a stale pin.
    EXPECT_EQ(registry_.entry("tool") != nullptr, unchanged) << c.name;
    if (unchanged) {
      // Returns the registry to empty, so the next row's check for a missing entry means
      // something.
      ASSERT_TRUE(registry_.remove("tool"));
    }
    // The "removed" row has already deleted the file. fs::remove then returns false and does not
    // throw.
    fs::remove(tool);

    // Unsigned and signed entries: each fails with its own pin's reason.
    for (const bool signed_entry : {false, true}) {
      const fs::path verified_tool = program("verified");
      // Taken while the file still exists, since fs::canonical throws for a missing path and the
      // "removed" change comes later.
      const std::string canonical = fs::canonical(verified_tool).string();
      if (signed_entry) verifier_->pins[canonical] = {"ABCDE12345", "com.example.tool"};
      ASSERT_TRUE(registry_.register_executable(registry_request("verified", verified_tool)));
      // Checks the setup itself: without it, a pin that was not picked up would turn the signed
      // round into a second unsigned one.
      ASSERT_EQ(registry_.entry("verified")->signingPin.has_value(), signed_entry);
      // Takes only the entry and the verifier, so it can run away from the registry. Its result
      // carries what the later commit needs to recognise the file.
      const auto verification = verify_registered(*registry_.entry("verified"), *verifier_);
      ASSERT_TRUE(verification) << verification.error().reason();
      c.apply(verified_tool);
      // The reason follows the kind of pin. An append to a signed file would pass a new
      // verify_entry, as the test above shows, but here it fails, because the file is no longer
      // the one that this verification looked at.
      const std::string mismatch = signed_entry ? "registry_signing_pin_mismatch" : "registry_hash_pin_mismatch";
      EXPECT_EQ(registry_outcome(registry_.associate_verified_kind("verified", ExternalHarnessKind::pi, verification)),
                unchanged ? "ok" : mismatch)
          << c.name << (signed_entry ? " (signed)" : "");
      EXPECT_EQ(registry_.harness_kind("verified").has_value(), unchanged) << c.name;
      ASSERT_TRUE(registry_.remove("verified"));
      // The next round copies a program to the same path. A pin left in the table would make its
      // unsigned entry a signed one.
      verifier_->pins.erase(canonical);
      fs::remove(verified_tool);
    }
  }
  // A verification that failed is the association's failure.
  const fs::path tool = program("tool");
  ASSERT_TRUE(registry_.register_executable(registry_request("tool", tool)));
  zorva_test::append_to(tool, "x");
  // The file changed before this verification, so the result handed on below is already an error.
  // Its reason must come through as it is, with no kind recorded.
  const auto failed = verify_registered(*registry_.entry("tool"), *verifier_);
  EXPECT_EQ(registry_outcome(registry_.associate_verified_kind("tool", ExternalHarnessKind::pi, failed)),
            "registry_hash_pin_mismatch");
}

TEST_F(Registry, ListsAreSortedByBytesAndProgramsCompareAsPaths) {
  const fs::path tool = program("tool");
  // Registered out of order on purpose. By byte value "-" is 0x2D, "A" 0x41, "_" 0x5F and "a"
  // 0x61, so capitals come before the underscore and small letters after it, which an order that
  // ignores case or follows a locale would not give.
  for (const std::string id : {"b", "a", "B", "_x", "-y", "A1"}) {
    ASSERT_TRUE(registry_.register_executable(registry_request(id, tool)));
  }
  EXPECT_EQ(registry_.entry_id_list(), (std::vector<std::string>{"-y", "A1", "B", "_x", "a", "b"}));

  // A registry of its own, so the entries listed above cannot answer the path questions below.
  ExecutableRegistry paths{verifier_};
  fs::create_directories(at("a/b"));
  const fs::path c = zorva_test::copy_elf(at("a/b/c"));
  const std::string base = dir_.path().string();
  ASSERT_TRUE(paths.register_executable(registry_request("c", fs::path(base + "/a/b/c"))));
  EXPECT_TRUE(paths.has_byo_program(c.string()));
  // Doubled slashes, "." steps and a slash at the end do not matter, because the paths are
  // compared part by part and not as strings.
  EXPECT_TRUE(paths.has_byo_program(base + "/a//b/./c/"));
  EXPECT_TRUE(paths.has_byo_program(base + "/./a/b/c"));
  // Dropping "b/.." from the text would be wrong if b were a link, so the two spellings count as
  // different paths even though they reach the same file here.
  EXPECT_FALSE(paths.has_byo_program(base + "/a/b/../b/c")) << "\"..\" is not resolved";
  EXPECT_FALSE(paths.has_byo_program("a/b/c"));
  fs::create_symlink(c, at("c-link"));
  EXPECT_FALSE(paths.has_byo_program(at("c-link").string())) << "links are not resolved";
  // The link's path is now registered exactly as it is asked for, so the false below can only come
  // from the entry being a shipped one.
  ASSERT_TRUE(paths.register_app_owned(registry_request("shipped", at("c-link"), "bundled")));
  EXPECT_FALSE(paths.has_byo_program(at("c-link").string())) << "only user-approved programs count";
}

TEST_F(Registry, NativeExecutablesAreToldByTheirFirstBytes) {
  // The bytes are the whole file, so the two-byte and one-byte rows also show that a file shorter
  // than four bytes is judged by what it has and is not an error.
  struct Case {
    std::string name;
    std::string bytes;
    bool native;
  } cases[] = {
      {"one byte", "\x7f", false},
      {"script", "#!/bin/sh\n", false},
      {"MZ", "MZ", true},
      {"Mach-O 32", std::string("\xFE\xED\xFA\xCE", 4), true},
      {"Mach-O 64 swapped", std::string("\xCF\xFA\xED\xFE", 4), true},
      {"fat", std::string("\xCA\xFE\xBA\xBE", 4), true},
      {"fat 64 swapped", std::string("\xBF\xBA\xFE\xCA", 4), true},
      {"text", "hello", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    const fs::path file = zorva_test::write_program(at("f"), c.bytes);
    auto native = broker::registry::is_native_executable(file.string());
    ASSERT_TRUE(native) << c.name;
    // The result holds a bool inside an Expected. Testing the result alone would only say that the
    // file could be read, so the value has to be taken out with the star.
    EXPECT_EQ(*native, c.native) << c.name;
  }
  EXPECT_TRUE(*broker::registry::is_native_executable(program("elf").string()));
  // A file that cannot be read is an error and not a "no", so a caller cannot mistake a missing
  // program for a script.
  EXPECT_EQ(registry_outcome(broker::registry::is_native_executable(at("missing").string())),
            "registry_entry_unreadable");
  // No writer will ever open this FIFO, so a blocking open would stop the test here.
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  EXPECT_EQ(registry_outcome(broker::registry::is_native_executable(at("fifo").string())), "registry_entry_unreadable")
      << "a FIFO is refused without blocking";
}

TEST_F(Registry, TheShippedSidecarHostIsCheckedByItsRegisteredPath) {
  const fs::path host = program("host");
  // Without any path there is nothing to seed, and asking for the host then reports it as not
  // registered.
  auto none = ExecutableRegistry::seeded_with_bundled_executables(std::nullopt, std::nullopt);
  EXPECT_TRUE(none.entry_id_list().empty());
  EXPECT_EQ(registry_outcome(none.verify_bundled_sidecar_host_pin()), "registry_entry_not_registered");
  // A path that cannot be read leaves its entry out and seeding carries on, so a missing shipped
  // program shows up only when it is asked for.
  auto unreadable = ExecutableRegistry::seeded_with_bundled_executables(at("gone").string(), std::nullopt);
  EXPECT_TRUE(unreadable.entry_id_list().empty()) << "seeding never fails";

  // Both shipped programs are given this time. Each is registered under its own fixed id, which
  // the table at the top refuses to user registrations.
  auto seeded = ExecutableRegistry::seeded_with_bundled_executables(host.string(), program("agent").string());
  EXPECT_EQ(seeded.entry_id_list(), (std::vector<std::string>{"lae_bundled_sidecar_host", "lae_c4d7a20000000001"}));
  const auto* entry = seeded.entry("lae_bundled_sidecar_host");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->displayName, "Bundled Tamsel sidecar host");
  EXPECT_EQ(entry->source, broker::registry::ExecutableSource::bundled);
  EXPECT_EQ(seeded.entry("lae_c4d7a20000000001")->displayName, "Bundled Tamsel Zorva local agent");
  // The standalone hash function and the pin made at seeding must agree in digest and in prefix,
  // as one is compared with the other.
  EXPECT_EQ(*broker::registry::hash_executable_bytes(host.string()), entry->sha256Pin);
  // Resolving gives back the path as it was registered, and only after the pin check: once the
  // file has changed, it fails with the same reason as the check alone.
  EXPECT_EQ(*seeded.resolve_bundled_sidecar_host(), host.string());

  zorva_test::append_to(host, "x");
  EXPECT_EQ(registry_outcome(seeded.verify_bundled_sidecar_host_pin()), "registry_hash_pin_mismatch");
  EXPECT_EQ(registry_outcome(seeded.resolve_bundled_sidecar_host()), "registry_hash_pin_mismatch");
  fs::remove(host);
  // A FIFO under the registered path must be refused as unreadable without waiting for a writer.
  // It is no mismatch, since no digest was taken.
  ASSERT_EQ(::mkfifo(host.c_str(), 0600), 0);
  EXPECT_EQ(registry_outcome(seeded.verify_bundled_sidecar_host_pin()), "registry_entry_unreadable");
  EXPECT_EQ(registry_outcome(broker::registry::hash_executable_bytes(at("gone").string())),
            "registry_entry_unreadable");
}

// ---------------------------------------------------------------------------
// The saved document.

class SavedAgents : public Registry {
 protected:
  // The custodian needs the temporary folder and the keyring, both of which are members that exist
  // by the time SetUp runs.
  void SetUp() override {
    custodian_ = std::make_unique<broker::custodian::EncryptedStateCustodian>(
        "0123456789abcdef0123456789abcdef", dir_.path() / "state",
        std::make_unique<storage::memory_root_secret::MemoryRootSecretStore>(keyring_));
  }
  // Reads the record straight from the custodian, past the registry, so the tests see what was
  // really stored and under which key.
  base::Expected<broker::custodian::EncryptedStoreRecord, broker::custodian::CustodyError> stored() {
    return custodian_->get("account", broker::registry::configured_agents_key("acct", "dev"));
  }
  // Gives an empty string when nothing is stored, which no saved document equals, so a missing
  // record fails the comparison and does not crash the test.
  std::string stored_json() {
    auto record = stored();
    if (!record) return "";
    // What get returns here is the payload in base64, so decoding it yields the JSON text itself.
    auto bytes = broker::custodian::decode_base64(record->ciphertext_base64);
    return std::string(bytes->begin(), bytes->end());
  }
  void store_document(const std::string& json) {
    // One above the stored revision, or 1 for the first record, so a document can be put in place
    // of an earlier one in the same test.
    auto revision = stored() ? stored()->revision + 1 : 1;
    ASSERT_TRUE(custodian_->put(broker::custodian::EncryptedStoreRecord::for_payload(
        "account", broker::registry::configured_agents_key("acct", "dev"), json, revision)));
  }
  // Builds the entry directly instead of registering it, so names that a save would refuse can be
  // written too. The program and its pin do not belong together, which restoring does not mind: it
  // reads the document and leaves checking the file to verification.
  std::string saved_agent_json(const std::string& id, const std::string& name = "Tool") {
    broker::registry::RegisteredExecutable entry{id,
                                                 broker::registry::ExecutableSource::byo_approved,
                                                 name,
                                                 "/usr/bin/true",
                                                 zorva_test::sha256_of_nothing(),
                                                 {},
                                                 std::nullopt};
    return base::json::to_json(SavedAgent{entry, std::nullopt});
  }

  // Held by the fixture as well as by the store, so the keyring lives as long as the test does.
  std::shared_ptr<storage::memory_root_secret::MemoryKeyring> keyring_ =
      std::make_shared<storage::memory_root_secret::MemoryKeyring>();
  std::unique_ptr<broker::custodian::EncryptedStateCustodian> custodian_;
};

TEST_F(SavedAgents, TheRecordKeyJoinsAccountAndDeviceWithOneZeroByte) {
  // The value is written out because saved records are found by it. If the derivation changed,
  // documents stored earlier would still exist but would no longer be found.
  EXPECT_EQ(broker::registry::configured_agents_key("acct", "dev"),
            "configured-agents:v1:9f7c148ee0cf125c075f2800f5a253d283146b20c09f5d7962d33c0a8feb9e24");
  // Joined without a separator, both pairs would read "acctdev" and share one record. The byte
  // between the parts keeps them apart.
  EXPECT_NE(broker::registry::configured_agents_key("acc", "tdev"),
            broker::registry::configured_agents_key("acct", "dev"));
}

TEST_F(SavedAgents, SavesOnlyUserApprovedEntriesWithTheNextRevision) {
  // A shipped entry is the only one registered, so the first save has no agent to write. It still
  // stores a document with an empty list, at revision 1.
  ASSERT_TRUE(registry_.register_app_owned(registry_request("lae_bundled_sidecar_host", program("host"), "bundled")));
  ASSERT_TRUE(registry_.save_configured(*custodian_, "acct", "dev"));
  EXPECT_EQ(stored_json(), R"({"schemaVersion":1,"agents":[]})");
  EXPECT_EQ(stored()->revision, 1u);
  EXPECT_EQ(stored()->contract_version, "zorva-local.store.v1");

  const fs::path tool = program("tool");
  const std::string canonical = fs::canonical(tool).string();
  // Set before the registration, so that zeta is saved with a signing pin while alpha has none.
  verifier_->pins[canonical] = {"ABCDE12345", "com.example.tool"};
  ASSERT_TRUE(registry_.register_executable(
      registry_request("zeta", tool, "byo_approved", "Zeta", std::vector<std::string>{"--acp"})));
  // Registered after zeta, yet it comes first in the document, because agents are written in id
  // order. It has no display name either, so its id is saved in that place.
  ASSERT_TRUE(registry_.register_executable(registry_request("alpha", program("plain"))));
  ASSERT_TRUE(registry_.associate_harness_kind("zeta", ExternalHarnessKind::omp));
  ASSERT_TRUE(registry_.save_configured(*custodian_, "acct", "dev"));
  EXPECT_EQ(stored()->revision, 2u);
  // The pins depend on the program that was copied, so they are taken from the registry and set
  // into the expected text.
  const std::string pin = registry_.entry("zeta")->sha256Pin;
  const std::string alpha_pin = registry_.entry("alpha")->sha256Pin;
  // The whole text is compared, which fixes the key order and the handling of absent values: an
  // entry without a signing pin has no such key at all, whereas an agent without a kind has "kind"
  // set to null.
  EXPECT_EQ(
      stored_json(),
      R"({"schemaVersion":1,"agents":[{"entry":{"entryId":"alpha","source":"byo_approved","displayName":"alpha","program":")" +
          at("plain").string() + R"(","sha256Pin":")" + alpha_pin +
          R"(","allowedArguments":[]},"kind":null},{"entry":{"entryId":"zeta","source":"byo_approved","displayName":"Zeta","program":")" +
          tool.string() + R"(","sha256Pin":")" + pin +
          R"(","allowedArguments":["--acp"],"signingPin":{"teamIdentifier":"ABCDE12345","signingIdentifier":"com.example.tool"}},"kind":"omp"}]})");

  // Another account or device is another record.
  ExecutableRegistry restored{verifier_};
  // Having no record for this device is not an error. The restore succeeds and adds nothing.
  ASSERT_TRUE(restored.restore_configured(*custodian_, "acct", "dev2"));
  EXPECT_TRUE(restored.entry_id_list().empty());
  ASSERT_TRUE(restored.restore_configured(*custodian_, "acct", "dev"));
  EXPECT_EQ(restored.entry_id_list(), (std::vector<std::string>{"alpha", "zeta"}));
  // Compares the entries as a whole, so every field that takes part in their equality has to
  // survive the trip through JSON.
  EXPECT_EQ(*restored.entry("zeta"), *registry_.entry("zeta"));
  EXPECT_EQ(restored.harness_kind("zeta"), ExternalHarnessKind::omp);
  EXPECT_FALSE(restored.harness_kind("alpha"));
}

TEST_F(SavedAgents, EntriesThatMayNotBeStoredFailTheSave) {
  const fs::path tool = program("tool");
  // Registration accepts all three, since the document has tighter rules than the registry. An id
  // may have 128 bytes, but one of 121 bytes without a name is also the display name, and that may
  // have only 120.
  struct Case {
    std::string name;
    RegisterExecutableRequest request;
  } cases[] = {
      {"121-byte name", registry_request("tool", tool, "byo_approved", std::string(121, 'n'))},
      {"121-byte id without a name", registry_request(std::string(121, 'i'), tool)},
      {"empty name", registry_request("tool", tool, "byo_approved", "")},
  };
  for (const auto& c : cases) {
    // A new registry for each row, so the save is refused for this row's entry and not for one
    // left from the row before.
    ExecutableRegistry registry{verifier_};
    ASSERT_TRUE(registry.register_executable(c.request)) << c.name;
    EXPECT_EQ(registry_outcome(registry.save_configured(*custodian_, "acct", "dev")), "registry_entry_invalid")
        << c.name;
  }
  ExecutableRegistry fits{verifier_};
  // Exactly 120 bytes is the longest name that can be saved.
  ASSERT_TRUE(fits.register_executable(registry_request("tool", tool, "byo_approved", std::string(120, 'n'))));
  EXPECT_TRUE(fits.save_configured(*custodian_, "acct", "dev"));

  ExecutableRegistry many{verifier_};
  // All 63 ids point at the same program, so it is the number of entries that counts towards the
  // limit and not the number of different files.
  for (int i = 0; i < 63; ++i) ASSERT_TRUE(many.register_executable(registry_request("t" + std::to_string(i), tool)));
  EXPECT_EQ(registry_outcome(many.save_configured(*custodian_, "acct", "dev")), "registry_entry_invalid");
  // Removing one entry brings the same registry back under the limit, so the refused save did no
  // lasting harm to it.
  ASSERT_TRUE(many.remove("t0"));
  EXPECT_TRUE(many.save_configured(*custodian_, "acct", "dev")) << "62 agents fit";
}

TEST_F(SavedAgents, ADocumentThatCannotBeAcceptedRestoresNothing) {
  // A valid agent that the rows combine with something wrong, so each document fails for the fault
  // its row names.
  const std::string good = saved_agent_json("good");
  std::string sixty_three;
  // The ids run from "t0" to "t62", so none repeats and only the count is wrong.
  for (int i = 0; i < 63; ++i) sixty_three += (i ? "," : "") + saved_agent_json("t" + std::to_string(i));
  // In the "empty name" row the first agent is sound and still must not be restored. One bad agent
  // rejects the whole document, so a registry does not end up with part of a list.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"schema 2", R"({"schemaVersion":2,"agents":[)" + good + "]}"},
      {"63 agents", R"({"schemaVersion":1,"agents":[)" + sixty_three + "]}"},
      {"repeated id", R"({"schemaVersion":1,"agents":[)" + good + "," + good + "]}"},
      {"empty name", R"({"schemaVersion":1,"agents":[)" + good + "," + saved_agent_json("other", "") + "]}"},
      {"shipped id", R"({"schemaVersion":1,"agents":[)" + saved_agent_json("lae_bundled_sidecar_host") + "]}"},
      {"unknown key", R"({"schemaVersion":1,"agents":[],"more":1})"},
      {"missing agents", R"({"schemaVersion":1})"},
      {"not JSON", "{"},
  };
  for (const auto& [name, json] : cases) {
    store_document(json);
    ExecutableRegistry registry{verifier_};
    // An entry that is there before the restore, so the check below can show that a rejected
    // document neither adds to the registry nor clears it.
    ASSERT_TRUE(registry.register_executable(registry_request("kept", program("kept"))));
    // Every fault gives this one reason, from broken JSON to a repeated id, so a caller learns
    // that the settings could not be used but not why.
    EXPECT_EQ(registry_outcome(registry.restore_configured(*custodian_, "acct", "dev")),
              "registry_settings_unavailable")
        << name;
    EXPECT_EQ(registry.entry_id_list(), std::vector<std::string>{"kept"}) << name;
  }
  // The same agent written as the object forms of its texts is read.
  store_document(
      R"({"schemaVersion":1,"agents":[{"entry":{"entryId":"x","source":{"byo_approved":null},"displayName":"X","program":"/usr/bin/true","sha256Pin":")" +
      zorva_test::sha256_of_nothing() + R"(","allowedArguments":[]},"kind":{"pi":null}}]})");
  ExecutableRegistry registry{verifier_};
  ASSERT_TRUE(registry.restore_configured(*custodian_, "acct", "dev"));
  // The document spells the source and the kind as objects with a single null member, and both
  // must read as the same values that the plain strings give.
  EXPECT_EQ(registry.harness_kind("x"), ExternalHarnessKind::pi);
  EXPECT_EQ(registry.entry("x")->source, broker::registry::ExecutableSource::byo_approved);
}

TEST(SavedAgentsRestart, ANewRuntimeStateOverTheSameFolderRestoresEntriesAndKinds) {
  zorva_test::TempDir dir;
  const fs::path tool = zorva_test::copy_elf(dir.path() / "tool");
  // Both states get a secret store over the same folder, so the second can open what the first one
  // stored. The path is captured by value, and each call makes a new store.
  const broker::commands::RootSecretStoreFactory files = [secrets = dir.path() / "secrets"] {
    return std::make_unique<zorva_test::FileRootSecretStore>(secrets);
  };
  {
    auto built = broker::commands::build_shared_runtime_state(dir.path() / "state", std::nullopt, files);
    ASSERT_TRUE(built);
    // The lock is declared after the runtime it belongs to, so at the end of this block it is
    // released first and the runtime goes after it. Nothing of the first state is left in the test
    // when the second is built.
    auto state = (*built)->lock();
    ASSERT_TRUE(state->registry.register_executable(registry_request("tool", tool, "byo_approved", "Tool")));
    ASSERT_TRUE(state->registry.associate_harness_kind("tool", ExternalHarnessKind::codex));
    // Nothing before this call writes the entries out, so without it the second state would find
    // no document to restore.
    ASSERT_TRUE(state->registry.save_configured(*state->custodian, "acct", "dev"));
  }
  auto again = broker::commands::build_shared_runtime_state(dir.path() / "state", std::nullopt, files);
  ASSERT_TRUE(again);
  auto state = (*again)->lock();
  // Building the state does not restore anything by itself. The entries belong to an account and a
  // device, so they arrive only once restore_configured is told which.
  EXPECT_TRUE(state->registry.entry_id_list().empty());
  ASSERT_TRUE(state->registry.restore_configured(*state->custodian, "acct", "dev"));
  EXPECT_EQ(state->registry.entry_id_list(), std::vector<std::string>{"tool"});
  EXPECT_EQ(state->registry.entry("tool")->displayName, "Tool");
  EXPECT_EQ(state->registry.harness_kind("tool"), ExternalHarnessKind::codex);
  // The restored pin is checked against the real program here, so it has to have come through the
  // store unchanged.
  EXPECT_TRUE(state->registry.verify_entry("tool"));
}

}  // namespace
