/*
 * Checks the rules that decide what a broker session may be and where it may work: which identity
 * a runtime state yields for a purpose, which JSON texts name a purpose or a create control, and
 * which worktree record gives a usable path. The checks are mostly tables of named rows, run in a
 * loop with the row's name or text printed on failure. Refusals count as much as successes here:
 * an identity or path that fails its rule comes back as nullopt, while a JSON text that fails
 * comes back as an error whose wording is compared too. Only the worktree test touches the disk.
 */
#include "broker/core/session_types.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "broker/core/runtime_state.hpp"
#include "broker/plan_worktrees/plan_worktree.hpp"
#include "harness/harness_client.hpp"

namespace {

using broker::commands::BrokerRuntimeState;
using broker::commands::ShellSessionContext;
using broker::repository::RepositorySetupContext;
using broker::session_types::HostBrokerIdentity;
using broker::session_types::HostNativeCreateControl;
using broker::session_types::HostNativeFeatureValue;
using broker::session_types::HostSessionPurpose;

constexpr HostSessionPurpose kPlanning = HostSessionPurpose::product_planning;
constexpr HostSessionPurpose kExecution = HostSessionPurpose::workspace_execution;
constexpr HostSessionPurpose kResolution = HostSessionPurpose::defect_resolution;

// The set-up context decides first: without it no purpose gets an identity, even when a shell
// context is present. Execution also needs a shell context with the same account and device,
// compared case-sensitively, and is the one purpose whose identity carries the shell's third text.
// Planning and resolution leave that text out even when the shell context matches, yet a shell
// context of another device still blocks resolution.
TEST(HostBrokerIdentity, FromRuntime) {
  const RepositorySetupContext setup{"acct", "dev"};
  struct Case {
    const char* name;
    std::optional<RepositorySetupContext> setup;
    // nullopt leaves the state without a shell context, which is a different case from one that
    // holds the wrong account or device.
    std::optional<ShellSessionContext> shell;
    HostSessionPurpose purpose;
    std::optional<HostBrokerIdentity> expected;
  };
  const std::vector<Case> cases = {
      {"no set-up context, execution", std::nullopt, ShellSessionContext{"acct", "dev", "plan"}, kExecution,
       std::nullopt},
      {"no set-up context, planning", std::nullopt, ShellSessionContext{"acct", "dev", "plan"}, kPlanning,
       std::nullopt},
      {"no set-up context, resolution", std::nullopt, std::nullopt, kResolution, std::nullopt},
      {"execution, matching shell context", setup, ShellSessionContext{"acct", "dev", "plan/ws 1"}, kExecution,
       HostBrokerIdentity{"acct", "dev", "plan/ws 1"}},
      {"execution without shell context", setup, std::nullopt, kExecution, std::nullopt},
      {"execution, other account", setup, ShellSessionContext{"other", "dev", "plan"}, kExecution, std::nullopt},
      {"execution, other device", setup, ShellSessionContext{"acct", "dev2", "plan"}, kExecution, std::nullopt},
      {"execution, account differing in case", setup, ShellSessionContext{"ACCT", "dev", "plan"}, kExecution,
       std::nullopt},
      {"planning without shell context", setup, std::nullopt, kPlanning,
       HostBrokerIdentity{"acct", "dev", std::nullopt}},
      {"planning, matching shell context", setup, ShellSessionContext{"acct", "dev", "plan"}, kPlanning,
       HostBrokerIdentity{"acct", "dev", std::nullopt}},
      {"resolution, shell context of another device", setup, ShellSessionContext{"acct", "other", "plan"}, kResolution,
       std::nullopt},
      {"resolution, matching shell context", setup, ShellSessionContext{"acct", "dev", "plan"}, kResolution,
       HostBrokerIdentity{"acct", "dev", std::nullopt}},
  };
  for (const auto& c : cases) {
    // A new state for each row keeps one row's contexts from reaching the next.
    BrokerRuntimeState state;
    state.repository_setup_context = c.setup;
    state.shell_context = c.shell;
    EXPECT_EQ(HostBrokerIdentity::from_runtime(state, c.purpose), c.expected) << c.name;
  }
}

// The same purpose can be read from raw text or from an already parsed value. Raw text must be one
// JSON string and nothing more, so an object holding a purpose fails, and so does a valid string
// followed by a stray x.
TEST(HostSessionPurpose, ReadsTheThreeTextsExactly) {
  using broker::session_types::purpose_from_json;
  using broker::session_types::purpose_from_json_text;
  EXPECT_EQ(purpose_from_json_text(R"("product_planning")").value(), kPlanning);
  EXPECT_EQ(purpose_from_json_text(R"("workspace_execution")").value(), kExecution);
  EXPECT_EQ(purpose_from_json(nlohmann::json("defect_resolution")).value(), kResolution);
  for (const char* text : {R"("Workspace_Execution")", R"("DEFECT_RESOLUTION")", R"("planning")", "1", "null",
                           R"({"purpose":"product_planning"})", R"("product_planning" x)"}) {
    EXPECT_FALSE(purpose_from_json_text(text)) << text;
  }
  // The message repeats the rejected text with its own capital letter, then lists the accepted
  // spellings in a fixed order.
  EXPECT_EQ(purpose_from_json(nlohmann::json("Product_planning")).error(),
            "unknown variant `Product_planning`, expected one of `product_planning`, "
            "`workspace_execution`, `defect_resolution`");
}

// The "kind" member selects the form and so decides which other members are required and allowed.
// A feature's value is itself an object whose single key, Bool or Choice, names the type of its
// content.
TEST(HostNativeCreateControl, ReadsTheThreeFormsAndRefusesEverythingElse) {
  using Control = HostNativeCreateControl;
  struct Good {
    const char* text;
    Control expected;
  };
  // The second row puts "value" before "kind", so a reader cannot count on meeting the kind first.
  // It also shows that an effort is free text, not a fixed set of words.
  const std::vector<Good> good = {
      {R"({"kind":"mode","value":"plan"})", Control{Control::Mode{"plan"}}},
      {R"({"value":"anything at all","kind":"effort"})", Control{Control::Effort{"anything at all"}}},
      {R"({"kind":"feature","id":"web","value":{"Bool":true}})",
       Control{Control::Feature{"web", HostNativeFeatureValue{true}}}},
      {R"({"kind":"feature","id":"model","value":{"Choice":"large"}})",
       Control{Control::Feature{"model", HostNativeFeatureValue{std::string("large")}}}},
  };
  for (const auto& g : good) {
    auto read = base::json::read_text<Control>(g.text);
    // ASSERT rather than EXPECT, because the next line dereferences the result, which is only
    // valid after a successful read.
    ASSERT_TRUE(read) << g.text << ": " << read.error();
    EXPECT_EQ(*read, g.expected) << g.text;
  }

  struct Bad {
    const char* text;
    const char* error;
  };
  // Messages are matched word for word. A bare string as a feature value is taken as a variant
  // name, which gives two different errors: "large" names no variant, while "Bool" names one but
  // brings no content. An object with no key or with both keys gets the single-key message.
  const std::vector<Bad> bad = {
      {R"({"value":"plan"})", "missing field `kind`"},
      {R"({"kind":"Mode","value":"plan"})", "unknown variant `Mode`, expected one of `mode`, `effort`, `feature`"},
      {R"({"kind":"mode"})", "missing field `value`"},
      {R"({"kind":"mode","value":"plan","extra":1})", "unknown field `extra`, expected `value`"},
      {R"({"kind":"mode","value":"plan","id":"x"})", "unknown field `id`, expected `value`"},
      {R"({"kind":"effort","value":3})", "invalid type: integer `3`, expected a string"},
      {R"({"kind":"feature","value":{"Bool":true}})", "missing field `id`"},
      {R"({"kind":"feature","id":"web","value":true})",
       "invalid type: boolean `true`, expected enum HostNativeFeatureValue"},
      {R"({"kind":"feature","id":"web","value":"large"})", "unknown variant `large`, expected `Bool` or `Choice`"},
      {R"({"kind":"feature","id":"web","value":"Bool"})", "invalid type: unit variant, expected newtype variant"},
      {R"({"kind":"feature","id":"web","value":"Choice"})", "invalid type: unit variant, expected newtype variant"},
      {R"({"kind":"feature","id":"web","value":{"bool":true}})", "unknown variant `bool`, expected `Bool` or `Choice`"},
      {R"({"kind":"feature","id":"web","value":{"Bool":"true"}})", "invalid type: string \"true\", expected a boolean"},
      {R"({"kind":"feature","id":"web","value":{"Choice":true}})", "invalid type: boolean `true`, expected a string"},
      {R"({"kind":"feature","id":"web","value":{"Bool":true,"Choice":"x"}})",
       "invalid value: map, expected map with a single key"},
      {R"({"kind":"feature","id":"web","value":{}})", "invalid value: map, expected map with a single key"},
      {R"(["mode","plan"])", "invalid type: sequence, expected internally tagged enum HostNativeCreateControl"},
      {R"({"kind":7,"value":"plan"})", "invalid type: integer `7`, expected a string"},
  };
  for (const auto& b : bad) {
    auto read = base::json::read_text<Control>(b.text);
    // Stops the test if a bad text was accepted, since there would then be no error to compare.
    ASSERT_FALSE(read) << b.text;
    EXPECT_EQ(read.error(), b.error) << b.text;
  }

  // A request carries its controls as a list; one bad control fails it whole.
  EXPECT_FALSE(base::json::read_text<std::vector<Control>>(
      R"([{"kind":"mode","value":"a"},{"kind":"feature","id":"x","value":true}])"));
  EXPECT_EQ(
      base::json::read_text<std::vector<Control>>(R"([{"kind":"mode","value":"a"},{"kind":"effort","value":"high"}])")
          ->size(),
      2u);
}

// A path is returned only if all conditions hold together: lifecycle ready, a publication of the
// accepted snapshot, a non-empty catalog workspace id, and a stored path that leads to an existing
// folder.
TEST(VerifiedWorktreePath, OnlyAReadyPublishedRecordWithItsFolder) {
  namespace fs = std::filesystem;
  using broker::plan_worktree::PlanWorktreeLifecycle;
  using broker::plan_worktree::PlanWorktreeRecordV1;
  using broker::plan_worktree::SourcePublicationV1;
  zorva_test::TempDir dir;
  const fs::path folder = dir.path() / "wt";
  const fs::path link = dir.path() / "link";
  const fs::path file = dir.path() / "file";
  fs::create_directory(folder);
  // The link leads to a real folder, so it passes the folder check; the test then sees whether the
  // stored path or its target is returned.
  fs::create_directory_symlink(folder, link);
  // The temporary stream is closed at the end of this statement, so the file is on disk before any
  // row runs.
  std::ofstream(file) << "x";

  // Builds a record that meets every condition; both snapshot fields hold "snap-1" because they
  // must agree. A row then spoils one thing, so a nullopt can be traced to that one change.
  const auto ready = [&](const fs::path& path) {
    PlanWorktreeRecordV1 r;
    r.lifecycle = PlanWorktreeLifecycle::ready;
    r.acceptedSource.snapshotReference = "snap-1";
    SourcePublicationV1 p;
    p.repositorySnapshotId = "snap-1";
    r.sourcePublication = p;
    r.physical.catalogWorkspaceId = "ws-row";
    r.physical.worktreePath = path.string();
    return r;
  };
  struct Case {
    const char* name;
    std::function<void(PlanWorktreeRecordV1&)> edit;
    std::optional<fs::path> expected;
  };
  // The NUL row is built with std::string(1, '\0') because a plain literal would end at the NUL.
  // Cut off there, as a C string would be, the path becomes the existing folder, so asking the
  // system alone could wrongly accept it.
  const std::vector<Case> cases = {
      {"ready, folder present", [](auto&) {}, folder},
      {"a link to a folder, kept as stored", [&](auto& r) { r.physical.worktreePath = link.string(); }, link},
      {"folder deleted", [&](auto& r) { r.physical.worktreePath = (dir.path() / "gone").string(); }, std::nullopt},
      {"a file, not a folder", [&](auto& r) { r.physical.worktreePath = file.string(); }, std::nullopt},
      {"a NUL inside the path",
       [&](auto& r) { r.physical.worktreePath = folder.string() + std::string(1, '\0') + "x"; }, std::nullopt},
      {"no worktree path", [](auto& r) { r.physical.worktreePath.reset(); }, std::nullopt},
      {"empty catalog workspace id", [](auto& r) { r.physical.catalogWorkspaceId = ""; }, std::nullopt},
      {"no catalog workspace id", [](auto& r) { r.physical.catalogWorkspaceId.reset(); }, std::nullopt},
      {"no publication", [](auto& r) { r.sourcePublication.reset(); }, std::nullopt},
      {"publication of another snapshot", [](auto& r) { r.sourcePublication->repositorySnapshotId = "snap-2"; },
       std::nullopt},
      {"creating", [](auto& r) { r.lifecycle = PlanWorktreeLifecycle::creating; }, std::nullopt},
      {"archived", [](auto& r) { r.lifecycle = PlanWorktreeLifecycle::archived; }, std::nullopt},
      {"integrating", [](auto& r) { r.lifecycle = PlanWorktreeLifecycle::integrating; }, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = ready(folder);
    c.edit(r);
    // Paths compare by their text, not by the folder they lead to, so the link row would fail if
    // the link were resolved to its target.
    EXPECT_EQ(broker::session_types::verified_worktree_path(r), c.expected) << c.name;
  }
}

}  // namespace
