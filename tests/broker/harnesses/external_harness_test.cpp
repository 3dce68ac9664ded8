// Harness kinds and launch identity over a real registry of files in a
// temporary folder; the identity is checked against a digest computed apart
// from the application, in Node.

#include "broker/harnesses/external_harness.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "broker/executables/registry.hpp"
#include "fixtures/program_files.hpp"
#include "harness/harness_client.hpp"
#include "platform/process.hpp"
#include "test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using broker::external_harness::ExternalHarnessKind;
using broker::external_harness::ExternalLaunchV1;
using broker::registry::ExecutableRegistry;
using nlohmann::json;

// Folds success and refusal into one text, so a table row can expect "ok" or a reason in the same
// column, and an assertion can print why a launch was refused.
template <class T>
std::string external_harness_outcome(const base::Expected<T, broker::registry::RegistryError>& r) {
  return r ? std::string("ok") : r.error().reason();
}

// Each test starts with an empty registry and its own folder. The tests register files with add,
// describe them with launch, and compare the identity with node_identity or with another launch.
class LaunchIdentity : public ::testing::Test {
 protected:
  // Adding an id a second time replaces its entry, which ChangesWithEveryInput relies on. The
  // ASSERT only leaves this helper: after a failed registration the test itself runs on.
  void add(const std::string& id, const fs::path& program, std::vector<std::string> arguments = {},
           std::string source = "byo_approved") {
    broker::registry::RegisterExecutableRequest request{id, std::move(source), std::nullopt, program.string(),
                                                        std::move(arguments)};
    ASSERT_TRUE(registry_.register_app_owned(request)) << id;
  }
  // The description is built from the registry afresh on each call, so it shows the entry and the
  // file as they are now. The interpreter is given as the id of another entry, not as a path.
  base::Expected<ExternalLaunchV1, broker::registry::RegistryError> launch(
      const std::string& id, ExternalHarnessKind kind = ExternalHarnessKind::claude,
      std::optional<std::string> interpreter = std::nullopt) {
    return ExternalLaunchV1::from_registry(registry_, kind, id, interpreter);
  }
  // The identity as Node computes it from the description.
  static std::string node_identity(const ExternalLaunchV1& d) {
    // nlohmann's default object sorts its keys, so the dumped text starts with "arguments"
    // whatever the order written here.
    json description = {{"kind", std::string(broker::external_harness::kind_text(d.kind))},
                        {"executable", {{"path", d.executable.path}, {"sha256", d.executable.sha256}}},
                        {"script", nullptr},
                        {"arguments", d.arguments}};
    // The key stays present as null for a native program, so both shapes reach Node with the same
    // four keys.
    if (d.script) description["script"] = {{"path", d.script->path}, {"sha256", d.script->sha256}};
    platform::process::Command command;
    command.program = "node";
    command.environment = platform::process::current_environment();
    command.args = {std::string(zorva_test::fixture_src_dir()) + "/launch_identity.js", description.dump()};
    command.stdout_sink = platform::process::OutputSink::capture(4096);
    auto out = platform::process::run(command, std::chrono::seconds(30));
    // A failed run gives a text that cannot equal a digest, so the comparison fails in the test
    // instead of reading a missing result.
    return out && out->status.success() ? out->stdout_data : "node failed";
  }

  // Declared before the registry, so the folder is destroyed after it.
  zorva_test::TempDir dir_;
  ExecutableRegistry registry_;
};

TEST_F(LaunchIdentity, EqualsTheDigestComputedApart) {
  const fs::path tool = zorva_test::copy_elf(dir_.path() / "tool");
  // The space and the three UTF-8 bytes of the euro sign make the digest depend on how arguments
  // are separated and encoded; plain words would hide a difference there.
  add("tool", tool, {"--acp", "two words", "€"});
  const fs::path script = zorva_test::write_program(dir_.path() / "agent.js", "#!/usr/bin/env node\n");
  add("script", script, {"--stdio"});
  // This entry is a copied ELF file that only has to be native. The Node that computes the
  // expected digest is started by node_identity and has nothing to do with it.
  add("node", zorva_test::copy_elf(dir_.path() / "node"));

  auto native = launch("tool");
  ASSERT_TRUE(native) << external_harness_outcome(native);
  // The description holds the resolved path, so the expected one is made canonical too; a
  // temporary folder may itself lie behind a link.
  EXPECT_EQ(native->executable.path, fs::canonical(tool).string());
  EXPECT_EQ(native->executable.sha256, registry_.entry("tool")->sha256Pin);
  EXPECT_FALSE(native->script);
  EXPECT_EQ(native->arguments, (std::vector<std::string>{"--acp", "two words", "€"}));
  EXPECT_EQ(native->identity, node_identity(*native));
  // The identity field is already filled here, and computing again gives the same value, so the
  // field does not feed its own digest.
  EXPECT_EQ(native->identity, ExternalLaunchV1::compute_identity(*native));

  // With an interpreter the roles move: the interpreter's file becomes the executable, and the
  // registered file goes into the script field.
  auto scripted = launch("script", ExternalHarnessKind::external_acp, "node");
  ASSERT_TRUE(scripted) << external_harness_outcome(scripted);
  EXPECT_EQ(scripted->executable.path, fs::canonical(dir_.path() / "node").string());
  ASSERT_TRUE(scripted->script);
  EXPECT_EQ(scripted->script->path, fs::canonical(script).string());
  EXPECT_EQ(scripted->identity, node_identity(*scripted));
}

TEST_F(LaunchIdentity, ChangesWithEveryInput) {
  const fs::path tool = zorva_test::copy_elf(dir_.path() / "tool");
  add("a", tool, {"--acp"});
  add("b", tool, {"--acp"});
  const std::string base = launch("a")->identity;
  // The ids "a" and "b" differ while the identities agree, so the entry's id is no part of the
  // digest.
  EXPECT_EQ(launch("b")->identity, base) << "same kind, file and arguments";
  EXPECT_NE(launch("a", ExternalHarnessKind::codex)->identity, base);

  add("b", tool, {"--acp2"});
  EXPECT_NE(launch("b")->identity, base);
  // An empty last argument still counts. Joining the arguments into one text could lose it and
  // give the identity of "--acp" alone.
  add("b", tool, {"--acp", ""});
  EXPECT_NE(launch("b")->identity, base);

  // A changed byte: registered again, the new digest changes the identity.
  zorva_test::append_to(tool, "x");
  // Entry "a" still holds the digest pinned before the append, and launch checks the file against
  // it, so the change is refused rather than taken over silently.
  EXPECT_EQ(external_harness_outcome(launch("a")), "registry_hash_pin_mismatch");
  add("a", tool, {"--acp"});
  EXPECT_NE(launch("a")->identity, base);
}

// The add calls all have to succeed, even for the odd files, so the refusals in the table come
// from building the launch and not from registering.
TEST_F(LaunchIdentity, RefusedDescriptions) {
  add("native", zorva_test::copy_elf(dir_.path() / "native"));
  add("script", zorva_test::write_program(dir_.path() / "script", "#!/bin/sh\necho\n"));
  add("bare", zorva_test::write_program(dir_.path() / "bare", "#!"));
  add("empty", zorva_test::write_program(dir_.path() / "empty", ""));
  // One byte is shorter than any file signature, so reading the start of the file must cope with a
  // short read.
  add("one", zorva_test::write_program(dir_.path() / "one", "\x7f"));
  add("text", zorva_test::write_program(dir_.path() / "text", "echo hi\n"));
  // A valid ELF file, so that the source is the only thing left to refuse.
  add("bundled", zorva_test::copy_elf(dir_.path() / "bundled"), {}, "bundled");
  // The explicit length 3 keeps the NUL and the "b"; built from the literal alone, the string
  // would end after "a".
  add("nul", zorva_test::copy_elf(dir_.path() / "nul"), {std::string("a\0b", 3)});

  struct Case {
    std::string name;
    std::string id;
    std::optional<std::string> interpreter;
    std::string reason;
  };
  // The last row uses the same script entry as the first and succeeds, so the script rows above it
  // fail over their interpreter and not over the script.
  const std::vector<Case> cases = {
      {"script without interpreter", "script", std::nullopt, "registry_entry_invalid"},
      {"#! alone, no interpreter", "bare", std::nullopt, "registry_entry_invalid"},
      {"empty file", "empty", std::nullopt, "registry_entry_invalid"},
      {"one byte", "one", std::nullopt, "registry_entry_invalid"},
      {"text without #!", "text", std::nullopt, "registry_entry_invalid"},
      {"bundled entry", "bundled", std::nullopt, "registry_entry_invalid"},
      {"native with interpreter", "native", "native", "registry_entry_invalid"},
      {"script interpreter", "script", "script", "registry_entry_invalid"},
      {"argument with NUL", "nul", std::nullopt, "registry_entry_invalid"},
      {"unknown entry", "none", std::nullopt, "registry_entry_not_registered"},
      {"unknown interpreter", "script", "none", "registry_entry_not_registered"},
      {"script with native interpreter", "script", "native", "ok"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(external_harness_outcome(launch(c.id, ExternalHarnessKind::pi, c.interpreter)), c.reason) << c.name;
}

// Writing gives the plain string; reading also takes an object with the kind as its single key and
// null as its value.
TEST(HarnessKind, JsonForms) {
  EXPECT_EQ(base::json::to_json(ExternalHarnessKind::external_acp), "\"external_acp\"");
  for (const auto& [text, kind] : std::vector<std::pair<std::string, ExternalHarnessKind>>{
           {R"("claude")", ExternalHarnessKind::claude}, {R"({"omp":null})", ExternalHarnessKind::omp}}) {
    auto read = base::json::read_text<ExternalHarnessKind>(text);
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(*read, kind);
  }
  // In order: wrong case, a value other than null, two keys at once, and a number.
  for (const std::string bad : {R"("Claude")", R"({"pi":1})", R"({"pi":null,"omp":null})", "3"}) {
    EXPECT_FALSE(base::json::read_text<ExternalHarnessKind>(bad)) << bad;
  }
  EXPECT_EQ(broker::external_harness::display_name(ExternalHarnessKind::claude), "Claude Code");
}

}  // namespace
