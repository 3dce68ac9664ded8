// Observing a program file: its canonical path and streamed digest, and the
// file identity kept from the first metadata to the last, with the file
// changed at the points where a swap could slip in.

#include "broker/executables/executable_signing.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/hash.hpp"
#include "broker/executables/registry.hpp"
#include "fixtures/program_files.hpp"
#include "harness/harness_client.hpp"

namespace {

namespace fs = std::filesystem;
using broker::executable_signing::Anchor;
using broker::executable_signing::ObservationHooks;
using broker::executable_signing::observe_executable;
using broker::executable_signing::SigningPin;

// Vouches for the files it was told about, whatever they hold.
class FakeVerifier final : public broker::executable_signing::SigningVerifier {
 public:
  // Keyed by the exact path string the code under test hands over. The tests fill it in by
  // canonical path, so a hit on a file that was named through a link also proves the link was
  // resolved before the verifier was asked.
  std::map<std::string, SigningPin> pins;
  std::optional<SigningPin> identity(std::string_view path) const override {
    // The map compares std::string keys only, so the view is copied into one before the lookup. A
    // path that is not listed gives nullopt, which stands for an unsigned file.
    auto it = pins.find(std::string(path));
    if (it == pins.end()) return std::nullopt;
    return it->second;
  }
};

// GoogleTest builds a new fixture for each test, so names such as "tool" or "link" can be used
// again without meeting another test's files.
class Observation : public ::testing::Test {
 protected:
  fs::path at(const std::string& name) const { return dir_.path() / name; }
  zorva_test::TempDir dir_;
};

// Folds success and failure into one string, so a case that wrongly succeeds shows up as
// "observed" against the expected reason, and error() is not read on a result that has none.
std::string reason_of(
    const base::Expected<broker::executable_signing::ObservedExecutable, broker::registry::RegistryError>& r) {
  return r ? std::string("observed") : r.error().reason();
}

TEST_F(Observation, ALinkObservesItsTargetAndAnEmptyFileHasTheDigestOfNoBytes) {
  const fs::path program = zorva_test::copy_elf(at("tool"));
  fs::create_directory(at("bin"));
  // The relative target is resolved from the folder the link sits in, so "../tool" seen from bin
  // is the program copied above.
  fs::create_symlink("../tool", at("bin/tool-link"));
  // The temporary folder may itself lie behind a link, so the expected path is canonicalised too
  // instead of being compared as it was built.
  const std::string canonical_program = fs::canonical(program).string();

  // The request has a ".." step and ends in a link, and both must be gone from canonical_path. The
  // false means no signing identity is wanted.
  auto linked = observe_executable((at("bin") / ".." / "bin" / "tool-link").string(), false);
  ASSERT_TRUE(linked) << linked.error().reason();
  EXPECT_EQ(linked->canonical_path, canonical_program);
  // The file is read whole and hashed in one call, as an independent figure to hold the streamed
  // digest against.
  std::ifstream in(program, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(linked->sha256, "sha256:" + base::sha256_hex(bytes));
  EXPECT_FALSE(linked->signing);

  // With no bytes to read, the hashing loop has nothing to feed. The result must still be a
  // finished digest and not an error or an empty string.
  auto empty = observe_executable(zorva_test::write_program(at("empty"), "").string(), false);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->sha256, zorva_test::sha256_of_nothing());
}

TEST_F(Observation, AStreamedDigestCoversFilesLongerThanOneRead) {
  // Two full reads and a tail of 17 bytes, so the loop has to carry its hash state over two read
  // boundaries and then take a short read by its true length.
  std::string big(broker::executable_signing::kHashReadBytes * 2 + 17, '\0');
  // The pattern runs 0, 31, 62 and so on, and repeats after 251 bytes. Unless the read size is a
  // multiple of 251, the chunks differ from each other, so one that is skipped, repeated or hashed
  // out of order changes the digest.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  auto observed = observe_executable(zorva_test::write_program(at("big"), big).string(), false);
  ASSERT_TRUE(observed);
  EXPECT_EQ(observed->sha256, "sha256:" + base::sha256_hex(big));
}

TEST_F(Observation, WhatIsNotAStableRegularFileIsUnreadable) {
  fs::create_directory(at("folder"));
  // Nothing ever opens this FIFO for writing, so a plain blocking open for reading would hang the
  // test instead of failing it.
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  fs::create_symlink(at("missing"), at("dangling"));
  // The length 5 keeps the zero byte and the "x" after it inside the last path. Without it the
  // string would end at "rel" and the embedded zero would not be tried. The empty path must give
  // the same reason as the others.
  for (const std::string& path : {at("folder").string(), at("missing").string(), at("fifo").string(),
                                  at("dangling").string(), std::string(), std::string("rel\0x", 5)}) {
    EXPECT_EQ(reason_of(observe_executable(path, false)), "registry_entry_unreadable") << path;
  }

  // Changes made while the file is open and hashed, and a file moved in
  // between the first metadata and the open.
  enum class When { before_open, after_open, after_hash };
  // The change runs from inside the observation, at the hook that `when` selects, so each race
  // happens at a fixed point and does not depend on timing.
  struct Case {
    std::string name;
    When when;
    std::function<void(const fs::path&)> change;
  };
  // The cases need different checks. A touch leaves the bytes alone, so the digest cannot reveal
  // it. A change after the last read comes too late for the digest, so metadata must be compared
  // once more after hashing. A file swapped in before the open stays steady while it is hashed and
  // differs only from the first metadata.
  const std::vector<Case> cases = {
      {"appended", When::after_open, [](const fs::path& p) { zorva_test::append_to(p, "x"); }},
      {"touched", When::after_open, [](const fs::path& p) { zorva_test::touch(p); }},
      {"replaced", When::after_open, [](const fs::path& p) { zorva_test::replace_with(p, "#!/bin/sh\n"); }},
      {"appended after the last read", When::after_hash, [](const fs::path& p) { zorva_test::append_to(p, "x"); }},
      {"replaced after the last read", When::after_hash,
       [](const fs::path& p) { zorva_test::replace_with(p, "#!/bin/sh\n"); }},
      {"replaced before the open", When::before_open,
       [](const fs::path& p) { zorva_test::replace_with(p, "#!/bin/sh\n"); }},
      {"a FIFO swapped in before the open", When::before_open,
       [](const fs::path& p) {
         // mkfifo fails on a name that exists, so the program has to go first.
         fs::remove(p);
         ::mkfifo(p.c_str(), 0600);
       }},
      {"a link swapped in before the open", When::before_open,
       [this](const fs::path& p) {
         // The link leads to a regular file that can be read, so the refusal has to come from the
         // file not being the one first seen, and not from a failed read.
         zorva_test::write_program(at("elsewhere"), "same");
         fs::remove(p);
         fs::create_symlink(at("elsewhere"), p);
       }},
  };
  for (const auto& c : cases) {
    const fs::path program = zorva_test::copy_elf(at("changing"));
    ObservationHooks hooks;
    // All three branches are members of the same type, so the conditional yields a reference to
    // the chosen one and the assignment below lands in `hooks` itself. The other two hooks stay
    // empty, which the observation must accept.
    auto& hook = c.when == When::before_open  ? hooks.before_open
                 : c.when == When::after_open ? hooks.after_open
                                              : hooks.after_hash;
    // Captures by reference, which holds because both the case and the program path outlive the
    // observe call that runs the hook.
    hook = [&] { c.change(program); };
    // The hooks parameter comes after the verifier, so the platform's verifier has to be spelled
    // out here even though no identity is asked for.
    auto observed =
        observe_executable(program.string(), false, *broker::executable_signing::platform_signing_verifier(), &hooks);
    EXPECT_EQ(reason_of(observed), "registry_entry_unreadable") << c.name;
    // Clears whatever the change left under the name, be it a file, a FIFO or a link, so the next
    // copy starts from a free path. For a link, only the link goes and not its target.
    fs::remove(program);
  }

  // The same hooks doing nothing change nothing.
  const fs::path steady = zorva_test::copy_elf(at("steady"));
  // This is the control for the table above: an observation that refused whenever hooks were
  // present would pass every case there and fail here.
  ObservationHooks idle{[] {}, [] {}, [] {}};
  EXPECT_TRUE(
      observe_executable(steady.string(), false, *broker::executable_signing::platform_signing_verifier(), &idle));
}

// What an observation found is relied on later (under a lock the hash did
// not hold): only while the path still names the file that was hashed.
TEST_F(Observation, TheHashedFileIsRecognisedUntilItChanges) {
  using broker::executable_signing::still_same_file;
  // `same` is the answer expected after `change` has run on a file that was already observed in
  // full.
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
    bool same;
  };
  // Reading may move the access time, which must not count as a change. Modification time, length
  // and inode must, even where the content stays equal.
  const std::vector<Case> cases = {
      {"untouched", [](const fs::path&) {}, true},
      {"read again", [](const fs::path& p) { std::ifstream(p).get(); }, true},
      {"same content under a new inode",
       [](const fs::path& p) {
         // The bytes are read into memory before the file is replaced by a new one holding the
         // same content. The digest would still match, so only the file's identity can tell the
         // two apart.
         std::ifstream in(p, std::ios::binary);
         const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
         zorva_test::replace_with(p, bytes);
       },
       false},
      {"appended", [](const fs::path& p) { zorva_test::append_to(p, "x"); }, false},
      {"touched", [](const fs::path& p) { zorva_test::touch(p); }, false},
      {"removed", [](const fs::path& p) { fs::remove(p); }, false},
      {"a folder in its place",
       [](const fs::path& p) {
         // The path still exists afterwards but names another kind of object, so a check that only
         // asked whether the path exists would be fooled.
         fs::remove(p);
         fs::create_directory(p);
       },
       false},
  };
  for (const auto& c : cases) {
    const fs::path program = zorva_test::copy_elf(at("kept"));
    auto observed = observe_executable(program.string(), false);
    ASSERT_TRUE(observed) << c.name;
    c.change(program);
    // Takes the path and the identity recorded by the observation and hashes nothing again. A path
    // that is gone gives a plain false, as the "removed" case shows.
    EXPECT_EQ(still_same_file(observed->canonical_path, observed->file), c.same) << c.name;
    // remove_all takes a file, a folder or nothing at all without throwing, and those are the
    // states the cases leave behind.
    fs::remove_all(program);
  }
}

TEST_F(Observation, TheSigningIdentityIsAskedForOnlyWhenWantedAndMustPassTheAnchor) {
  const fs::path plain = zorva_test::copy_elf(at("plain"));
  // An identity is asked for here, yet having none leaves the observation successful with
  // `signing` empty.
  auto on_linux = observe_executable(plain.string(), true);
  ASSERT_TRUE(on_linux);
  EXPECT_FALSE(on_linux->signing) << "Linux vouches for no file";
  EXPECT_FALSE(broker::executable_signing::developer_id_of(plain.string()));

  FakeVerifier verifier;
  const std::string canonical = fs::canonical(plain).string();
  // Only the canonical path is vouched for. The calls below name the link, so they find this pin
  // only if they resolve it before asking.
  verifier.pins[canonical] = {"ABCDE12345", "com.example.tool"};
  fs::create_symlink(plain, at("link"));
  auto signed_tool = observe_executable(at("link").string(), true, verifier);
  ASSERT_TRUE(signed_tool);
  EXPECT_EQ(signed_tool->signing, (SigningPin{"ABCDE12345", "com.example.tool"}));
  // The same file and verifier with the flag off: a known identity must stay out of the result
  // when it was not wanted.
  EXPECT_FALSE(observe_executable(at("link").string(), false, verifier)->signing);
  EXPECT_EQ(broker::executable_signing::developer_id_of(at("link").string(), verifier),
            (SigningPin{"ABCDE12345", "com.example.tool"}));
  // A path that cannot be resolved gives no identity, the same answer as for an unsigned file, and
  // not an error of its own.
  EXPECT_FALSE(broker::executable_signing::developer_id_of(at("nowhere").string(), verifier));

  // The verifier now reports a lowercase team, which Anchor refuses. The observation itself must
  // still succeed, since the next line reads `signing` through it.
  verifier.pins[canonical] = {"abcde12345", "com.example.tool"};
  EXPECT_FALSE(observe_executable(plain.string(), true, verifier)->signing)
      << "an identity outside the character rules is none, never a failure";
}

TEST(SigningAnchor, AcceptsOnlyWellFormedTeamsAndIdentifiers) {
  const std::string id128(128, 'a');
  // Each limit is tried from both sides: an identifier of 128 bytes passes and one of 129 fails,
  // and a team needs exactly ten characters, so nine and eleven both fail. Every refused row
  // breaks a single rule, so a failure points at that rule.
  struct Case {
    SigningPin pin;
    bool accepted;
  } cases[] = {
      {{"ABCDE12345", "com.example.tool"}, true},
      {{"ABCDE12345", "A.b-c_9"}, true},
      {{"ABCDE12345", id128}, true},
      {{"ABCDE12345", id128 + "a"}, false},
      {{"ABCDE12345", ""}, false},
      {{"ABCDE12345", "com example"}, false},
      {{"ABCDE12345", "com+example"}, false},
      {{"ABCDE1234", "tool"}, false},
      {{"ABCDE123456", "tool"}, false},
      {{"ABCDe12345", "tool"}, false},
      {{"ABCDE-2345", "tool"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Anchor::accepts(c.pin), c.accepted) << c.pin.teamIdentifier << " " << c.pin.signingIdentifier;
  }
}

TEST(SigningPinJson, ReadsAnObjectOrAPairAndLeavesCharacterRulesToTheAnchor) {
  // Neither "t" nor "s i" would pass Anchor::accepts, yet both are read. A pin that parsed has
  // therefore not been checked and still needs the anchor before it is relied on.
  auto object = base::json::read_text<SigningPin>(R"({"teamIdentifier":"t","signingIdentifier":"s i"})");
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(*object, (SigningPin{"t", "s i"}));
  EXPECT_EQ(*base::json::read_text<SigningPin>(R"(["ABCDE12345","x"])"), (SigningPin{"ABCDE12345", "x"}));
  // The pair form is accepted on input, but writing gives the object form, with the team first.
  EXPECT_EQ(base::json::to_json(SigningPin{"ABCDE12345", "x"}),
            R"({"teamIdentifier":"ABCDE12345","signingIdentifier":"x"})");
  EXPECT_EQ(base::json::read_text<SigningPin>(R"({"teamIdentifier":"t"})").error(),
            "missing field `signingIdentifier`");
  // A repeated key is an error. Letting the last one win would leave two readers free to see
  // different teams in the same text.
  EXPECT_FALSE(
      base::json::read_text<SigningPin>(R"({"teamIdentifier":"t","teamIdentifier":"u","signingIdentifier":"s"})"));
  EXPECT_EQ(base::json::read_text<SigningPin>(R"({"teamIdentifier":"t","signingIdentifier":"s","x":1})").error(),
            "unknown field `x`, expected `teamIdentifier` or `signingIdentifier`");
}

}  // namespace
