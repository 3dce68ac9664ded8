// Accepted plan evidence, the planning world store and the plan source runs
// against real child processes standing in for the sidecar host.

#include "broker/git/system_map.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "base/encoding.hpp"
#include "temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
namespace sm = broker::system_map;
namespace cs = broker::conversation_store;
using SystemMapKind = sm::LocalSystemMapError::Kind;
using nlohmann::json;

// Collapses a Result into an optional error kind in which nullopt means success. The tables below
// can then hold refusals and accepted inputs in one expected column and check both with a single
// EXPECT_EQ.
template <class T>
std::optional<SystemMapKind> kind_of(const sm::Result<T>& r) {
  if (r) return std::nullopt;
  return r.error().kind();
}

// The three values use different fill letters, so a snapshot id, draft fingerprint or evidence
// fingerprint put in another's place makes a comparison fail.
const std::string kSnapshotId = "repo_sha256_" + std::string(64, 'a');
const std::string kSystemMapDraftFp = "sha256:" + std::string(64, 'd');
const std::string kSystemMapEvidenceFp = "sha256:" + std::string(64, 'e');

// Has to name the same device, repository handle and runtime release as the Local placement in
// Stored's binding; the "placement differs" refusal changes just one letter's case here.
json placement() {
  return {{"kind", "local"},
          {"deviceId", "dev_1"},
          {"repositoryHandleId", "repo_1"},
          {"localRuntimeReleaseId", "tazlet.local-driver.v1"}};
}

// Parsed from text so that 1 stays an integer beside the fraction 1.5, which lets tests tell 1
// from 1.0. Attachments and acceptance binding are both filled from here, so they agree until a
// test alters one of them.
json system_map_planning_evidence() {
  return json::parse(R"({"schemaVersion":2,"basis":"snapshot","world":{"repositorySnapshotId":")" + kSnapshotId +
                     R"(","repositoryWorldModelId":"wm_1"},"weights":[1,1.5]})");
}

// A state document, record and binding that agree; cursor 7 everywhere.
struct Stored {
  // Kept as editable JSON and turned into text only inside evidence(), so a test makes its changes
  // before that call.
  json state;
  // Its encoded state stays empty until evidence() fills it in.
  cs::ProductConversationPersistRequest record;
  cs::ProductConversationAcceptanceBinding binding;

  // Two attachments share a fingerprint and planning evidence and differ in cursor, 5 and 7. The
  // binding's cursor 7 therefore has to pick att_1, whose draft is titled "Plan", and never
  // att_old.
  Stored() {
    state = {{"contractVersion", "zorva-product-conversation.v1"},
             {"conversationRef", "conv_1"},
             {"repositoryHandleId", "repo_1"},
             {"cursor", 7},
             {"revision", 3},
             {"settledTurns", json::array({json::object(), "turn"})},
             {"draftAttachments", json::array({{{"attachmentId", "att_old"},
                                                {"sourceCursor", 5},
                                                {"draft", {{"title", "old"}}},
                                                {"draftFingerprint", kSystemMapDraftFp},
                                                {"planningEvidence", system_map_planning_evidence()},
                                                {"createdAt", 1}},
                                               {{"attachmentId", "att_1"},
                                                {"sourceCursor", 7},
                                                {"draft", {{"title", "Plan"}, {"steps", {1, 2}}}},
                                                {"draftFingerprint", kSystemMapDraftFp},
                                                {"planningEvidence", system_map_planning_evidence()},
                                                {"createdAt", 2}}})},
             {"acceptanceBinding",
              {{"acceptedRevisionId", "rev_1"},
               {"planWorkspaceId", "pw_1"},
               {"directConversationId", "dc_1"},
               {"continuity", {{"deviceConversationRef", "conv_1"}, {"sourceCursor", 7}}},
               {"planningEvidence", system_map_planning_evidence()},
               {"acceptanceEvidenceFingerprint", "sha256:" + std::string(64, 'f')},
               {"placement", placement()},
               {"acceptedAt", 9}}},
             {"updatedAt", 10},
             {"modelRouteId", "route"}};
    // Filled by position, so a new field in the struct shifts what follows. The 7 and 3 repeat the
    // state's cursor and revision, and the two fingerprint constants reappear in the binding.
    record = {"zorva-product-conversation.v1",
              "conv_1",
              "repo_1",
              7,
              3,
              "",
              "sha256:" + std::string(64, 'c'),
              kSystemMapDraftFp,
              kSystemMapEvidenceFp,
              "2026-01-01T00:00:00Z"};
    // The fingerprint of 'c' digits equals the record's, the one of 'f' digits equals
    // acceptanceEvidenceFingerprint in the state, and the revision, workspace and conversation ids
    // repeat those in acceptanceBinding.
    binding = {"zorva-product-conversation-binding.v1",
               "conv_1",
               7,
               "sha256:" + std::string(64, 'c'),
               kSystemMapDraftFp,
               kSystemMapEvidenceFp,
               "sha256:" + std::string(64, 'f'),
               "rev_1",
               "pw_1",
               "dc_1",
               "repo_1",
               cs::ProductConversationAcceptancePlacement{
                   cs::ProductConversationAcceptancePlacement::Local{"dev_1", "repo_1", "tazlet.local-driver.v1"}},
               "2026-01-01T00:00:00Z"};
  }

  // Encodes the state afresh on each call and overwrites what the record held, so a test that
  // needs a damaged encoding has to call accepted_plan_evidence itself. Passing raw replaces the
  // serialised state with exact bytes, which the size test relies on.
  sm::Result<sm::AcceptedLocalSystemMapEvidence> evidence(const std::string* raw = nullptr) {
    record.state_ciphertext_base64 = base::base64_encode(raw ? *raw : state.dump());
    return sm::accepted_plan_evidence(record, binding);
  }
};

// The success path with two allowed differences: object members may be in another order, and the
// conversation may have moved on since the plan was accepted.
TEST(AcceptedPlanEvidence, TheAcceptedAttachmentIsProven) {
  Stored s;
  // Members in another order, and a record cursor ahead of the binding's.
  s.state["acceptanceBinding"]["planningEvidence"] =
      json::parse(R"({"world":{"repositoryWorldModelId":"wm_1","repositorySnapshotId":")" + kSnapshotId +
                  R"("},"weights":[1,1.5],"basis":"snapshot","schemaVersion":2})");
  // Record and state move to 8 together while the binding stays at 7. The state has to match the
  // record, but the attachment is still looked up at the binding's 7; moving the record alone is
  // refused in the table below.
  s.record.source_cursor = 8;
  s.state["cursor"] = 8;
  auto ev = s.evidence();
  ASSERT_TRUE(ev) << ev.error().reason();
  EXPECT_EQ(ev->draft_fingerprint, kSystemMapDraftFp);
  EXPECT_EQ(ev->planning_evidence_fingerprint, kSystemMapEvidenceFp);
  // Stays unset at this stage; bind_planning_world_store is the step that fills it in.
  EXPECT_FALSE(ev->world_storage_root);
  // The title "Plan" shows that att_1 was chosen; att_old would give "old".
  EXPECT_EQ(ev->draft, (json{{"title", "Plan"}, {"steps", {1, 2}}}));
  EXPECT_EQ(ev->planning_evidence, system_map_planning_evidence());
}

// Each case spoils one thing in an otherwise good Stored, so the expected kind belongs to that
// change. Unknown members, a missing binding and attachments that cannot be matched give
// evidence_invalid; identities, cursors, placements and limits that disagree give
// authority_mismatch.
TEST(AcceptedPlanEvidence, Refusals) {
  struct Case {
    const char* name;
    // Runs before evidence() serialises the state, so an edit to the JSON reaches the encoded
    // text.
    std::function<void(Stored&)> change;
    SystemMapKind expected;
  };
  // A record at cursor 6 is behind the binding's 7 and is refused at once. A record at 8 is ahead,
  // which is allowed, but it fails here because the state still says 7.
  const Case cases[] = {
      {"record names another conversation", [](Stored& s) { s.record.conversation_ref = "conv_2"; },
       SystemMapKind::authority_mismatch},
      {"record behind the binding", [](Stored& s) { s.record.source_cursor = 6; }, SystemMapKind::authority_mismatch},
      {"draft fingerprints differ", [](Stored& s) { s.binding.draft_fingerprint = kSystemMapEvidenceFp; },
       SystemMapKind::authority_mismatch},
      {"null binding", [](Stored& s) { s.state["acceptanceBinding"] = nullptr; }, SystemMapKind::evidence_invalid},
      {"absent binding", [](Stored& s) { s.state.erase("acceptanceBinding"); }, SystemMapKind::evidence_invalid},
      {"unknown member in the state", [](Stored& s) { s.state["extra"] = 1; }, SystemMapKind::evidence_invalid},
      {"unknown member in an attachment", [](Stored& s) { s.state["draftAttachments"][0]["extra"] = 1; },
       SystemMapKind::evidence_invalid},
      {"unknown member in the binding", [](Stored& s) { s.state["acceptanceBinding"]["extra"] = 1; },
       SystemMapKind::evidence_invalid},
      {"unknown member in the continuity", [](Stored& s) { s.state["acceptanceBinding"]["continuity"]["extra"] = 1; },
       SystemMapKind::evidence_invalid},
      {"unknown member in the placement", [](Stored& s) { s.state["acceptanceBinding"]["placement"]["extra"] = 1; },
       SystemMapKind::evidence_invalid},
      {"cursor written as a fraction", [](Stored& s) { s.state["cursor"] = 7.0; }, SystemMapKind::evidence_invalid},
      {"twin attachments", [](Stored& s) { s.state["draftAttachments"].push_back(s.state["draftAttachments"][1]); },
       SystemMapKind::evidence_invalid},
      {"no attachment at the cursor", [](Stored& s) { s.state["draftAttachments"][1]["sourceCursor"] = 6; },
       SystemMapKind::evidence_invalid},
      {"empty attachment id", [](Stored& s) { s.state["draftAttachments"][1]["attachmentId"] = ""; },
       SystemMapKind::evidence_invalid},
      {"1 is not 1.0", [](Stored& s) { s.state["draftAttachments"][1]["planningEvidence"]["weights"][0] = 1.0; },
       SystemMapKind::evidence_invalid},
      {"wrong contract", [](Stored& s) { s.state["contractVersion"] = "zorva-product-conversation.v2"; },
       SystemMapKind::authority_mismatch},
      {"state cursor is the binding's, not the record's", [](Stored& s) { s.record.source_cursor = 8; },
       SystemMapKind::authority_mismatch},
      {"revision 0", [](Stored& s) { s.state["revision"] = 0; }, SystemMapKind::authority_mismatch},
      {"updatedAt 0", [](Stored& s) { s.state["updatedAt"] = 0; }, SystemMapKind::authority_mismatch},
      {"10,001 turns",
       [](Stored& s) {
         // Replaces the two default turns, so the count is exactly 10,001, one above the limit;
         // the 10,000 case after the loop shows that the limit itself is accepted.
         s.state["settledTurns"] = json::array();
         for (int i = 0; i < 10001; ++i) s.state["settledTurns"].push_back(i);
       },
       SystemMapKind::authority_mismatch},
      {"continuity cursor", [](Stored& s) { s.state["acceptanceBinding"]["continuity"]["sourceCursor"] = 8; },
       SystemMapKind::authority_mismatch},
      {"placement differs",
       [](Stored& s) { s.state["acceptanceBinding"]["placement"]["localRuntimeReleaseId"] = "Tazlet.local-driver.v1"; },
       SystemMapKind::authority_mismatch},
      {"placement of the other kind",
       [](Stored& s) {
         // A complete placement of the other kind with its own members, so the refusal is a
         // mismatch of authority and not evidence_invalid for an unknown member.
         s.state["acceptanceBinding"]["placement"] = {
             {"kind", "managed_cloud"}, {"managedWorkspaceBindingId", "m"}, {"resourceProfileReleaseId", "r"}};
       },
       SystemMapKind::authority_mismatch},
      {"acceptedAt 0", [](Stored& s) { s.state["acceptanceBinding"]["acceptedAt"] = 0; },
       SystemMapKind::authority_mismatch},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so one change cannot leak into the next.
    Stored s;
    c.change(s);
    EXPECT_EQ(kind_of(s.evidence()), c.expected) << c.name;
  }
  // The accepted side of the turn limit. The turns are plain numbers, while the default state
  // holds an object and a string, so the element type does not matter here.
  Stored ten_thousand;
  ten_thousand.state["settledTurns"] = json::array();
  for (int i = 0; i < 10000; ++i) ten_thousand.state["settledTurns"].push_back(i);
  EXPECT_TRUE(ten_thousand.evidence());

  // Bypasses evidence(), which would encode the state again and drop the surplus "=". The decoded
  // text would be a good state, so the refusal comes from the encoding alone.
  Stored bad_base64;
  bad_base64.record.state_ciphertext_base64 = base::base64_encode(bad_base64.state.dump()) + "=";
  EXPECT_EQ(kind_of(sm::accepted_plan_evidence(bad_base64.record, bad_base64.binding)),
            SystemMapKind::evidence_invalid);
}

// A state of exactly 16 MiB (padded with trailing white space) is read; one
// byte more is refused before it is parsed.
TEST(AcceptedPlanEvidence, SizeBound) {
  // The raw text goes through evidence(&text), since dumping the JSON again would lose the
  // padding.
  Stored s;
  std::string text = s.state.dump();
  // The serialised state is far shorter than the limit, so resize only adds spaces. JSON permits
  // white space after the value, so the document keeps its meaning at exactly kMaxStateBytes.
  text.resize(sm::kMaxStateBytes, ' ');
  EXPECT_TRUE(s.evidence(&text));
  // One more space still leaves valid JSON, so the length is the only possible reason for the
  // refusal.
  text.push_back(' ');
  EXPECT_EQ(kind_of(s.evidence(&text)), SystemMapKind::evidence_invalid);
}

// Member order is ignored at every depth, while array order and the kind of number count.
TEST(JsonValueEquality, IgnoresMemberOrderKeepsNumberKinds) {
  EXPECT_TRUE(sm::same_json_value(json::parse(R"({"a":1,"b":[1,2.5,{"c":null}]})"),
                                  json::parse(R"({"b":[1,2.5,{"c":null}],"a":1})")));
  // The library's own == converts between number types and finds 1 equal to 1.0, so it cannot
  // stand in for same_json_value.
  EXPECT_FALSE(sm::same_json_value(json::parse("1"), json::parse("1.0")));
  EXPECT_FALSE(sm::same_json_value(json::parse("[1,2]"), json::parse("[2,1]")));
  EXPECT_TRUE(sm::same_json_value(json::parse("-3"), json::parse("-3")));
  // The second number is 2^64 - 1, which becomes -1 when converted to a signed 64-bit integer. A
  // comparison that converts first would call the two equal.
  EXPECT_FALSE(sm::same_json_value(json::parse("-1"), json::parse("18446744073709551615")));
}

// Knowledge evidence looks for a folder and snapshot evidence for a file named after the snapshot
// id. A missing entry is a success that binds nothing, while an entry of the wrong type, or a
// link, is an error.
TEST(PlanningWorldStore, LooksWithoutFollowingLinks) {
  zorva_test::TempDir tmp;
  const fs::path vault = tmp.path() / "vault";
  const fs::path repo = tmp.path() / "checkout";
  // The test never creates the checkout, so the folder name has to be worked out without the
  // repository being on disk.
  const fs::path world = sm::planning_world_folder(vault, repo);
  EXPECT_EQ(world.parent_path(), vault / "host-local-control" / "planning-world");
  EXPECT_EQ(world.filename().string().size(), 64u);
  const json knowledge = {{"schemaVersion", 3}, {"basis", "knowledge"}};
  // Parsed from text to keep 3.0 a floating-point number. It then does not count as knowledge
  // evidence, and with no snapshot id to fall back on it is refused even though the knowledge
  // folder exists.
  const json knowledge_fraction = json::parse(R"({"schemaVersion":3.0,"basis":"knowledge"})");
  const json snapshot = system_map_planning_evidence();
  // Upper-case digits are accepted when the store is looked up, but validate_plan_source_snapshot
  // refuses them later; the two checks differ, and both tests hold them to it.
  json upper = system_map_planning_evidence();
  upper["world"]["repositorySnapshotId"] = "repo_sha256_" + std::string(64, 'A');

  struct Case {
    const char* name;
    json evidence;
    // Creates the files a case needs, and runs after the previous case's files are gone.
    std::function<void()> arrange;
    std::optional<SystemMapKind> expected;
    // Kept apart from expected because success has two forms: "nothing there" returns no error and
    // leaves the root unset.
    bool bound;
  };
  // Clears the vault only. The link targets lie outside it, and the loop removes those separately.
  const auto reset = [&] { fs::remove_all(vault); };
  const auto make_dir = [&](const fs::path& p) { fs::create_directories(p); };
  // Creates the parent folders first, because an ofstream does not. The content is an empty
  // object, which is enough for a snapshot file to bind.
  const auto make_file = [&](const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "{}";
  };
  // The id with a path in it still has the right length: "../" is 3 characters and 61 more make
  // 64. Only a check of the characters themselves can refuse it, before it becomes part of a file
  // name.
  const Case cases[] = {
      {"knowledge, nothing there", knowledge, [] {}, std::nullopt, false},
      {"knowledge folder", knowledge, [&] { make_dir(world / "knowledge-bindings"); }, std::nullopt, true},
      {"knowledge entry a file", knowledge, [&] { make_file(world / "knowledge-bindings"); },
       SystemMapKind::evidence_invalid, false},
      {"knowledge entry a link to a folder", knowledge,
       [&] {
         // The target is a real folder, so a check that followed the link would accept it. The
         // refusal shows that the entry itself is examined.
         make_dir(tmp.path() / "elsewhere");
         make_dir(world);
         fs::create_directory_symlink(tmp.path() / "elsewhere", world / "knowledge-bindings");
       },
       SystemMapKind::evidence_invalid, false},
      {"3.0 is not knowledge", knowledge_fraction, [&] { make_dir(world / "knowledge-bindings"); },
       SystemMapKind::evidence_invalid, false},
      {"snapshot, nothing there", snapshot, [] {}, std::nullopt, false},
      {"snapshot file", snapshot, [&] { make_file(world / "snapshots" / (kSnapshotId + ".json")); }, std::nullopt,
       true},
      {"upper-case snapshot id", upper,
       [&] { make_file(world / "snapshots" / ("repo_sha256_" + std::string(64, 'A') + ".json")); }, std::nullopt, true},
      {"snapshot a folder", snapshot, [&] { make_dir(world / "snapshots" / (kSnapshotId + ".json")); },
       SystemMapKind::evidence_invalid, false},
      {"snapshot a link", snapshot,
       [&] {
         // The same for a snapshot: the link leads to an ordinary file, and it is refused for
         // being a link.
         make_file(tmp.path() / "real.json");
         make_dir(world / "snapshots");
         fs::create_symlink(tmp.path() / "real.json", world / "snapshots" / (kSnapshotId + ".json"));
       },
       SystemMapKind::evidence_invalid, false},
      {"no snapshot id", json{{"world", json::object()}}, [] {}, SystemMapKind::evidence_invalid, false},
      {"snapshot id one digit short",
       json{{"world", {{"repositorySnapshotId", "repo_sha256_" + std::string(63, 'a')}}}}, [] {},
       SystemMapKind::evidence_invalid, false},
      {"snapshot id with a path in it",
       json{{"world", {{"repositorySnapshotId", "repo_sha256_../" + std::string(61, 'a')}}}}, [] {},
       SystemMapKind::evidence_invalid, false},
  };
  for (const auto& c : cases) {
    // Has to come before arrange, because creating a link where one already exists throws.
    // Removing something that is not there is no error, so the first pass needs no special case.
    reset();
    fs::remove_all(tmp.path() / "elsewhere");
    fs::remove(tmp.path() / "real.json");
    c.arrange();
    // Starts with no storage root, so a root found afterwards was set by this one call.
    sm::AcceptedLocalSystemMapEvidence ev{kSystemMapDraftFp, kSystemMapEvidenceFp, std::nullopt, json::object(),
                                          c.evidence};
    auto bound = sm::bind_planning_world_store(vault, repo, ev);
    EXPECT_EQ(kind_of(bound), c.expected) << c.name;
    // Checked for failures too: a refused lookup has to leave the root unset.
    EXPECT_EQ(ev.world_storage_root.has_value(), c.bound) << c.name;
    if (c.bound) {
      // The root is the world folder as a whole, not the knowledge folder or snapshot file that
      // was found inside it.
      EXPECT_EQ(*ev.world_storage_root, world.string()) << c.name;
    }
  }
}

// ---------------------------------------------------------------------------

sm::PlanSourceSnapshotV1 good_snapshot() {
  // Filled by position, and agrees with system_map_planning_evidence() through kSnapshotId. The
  // commit has 40 digits and the tree 64, so both accepted lengths appear in the valid case; the
  // nullopt is the submodule state.
  return {1,
          kSnapshotId,
          "sha256_" + std::string(64, 'b'),
          std::string(40, 'c'),
          std::string(64, 'c'),
          "sha256_" + std::string(64, '1'),
          std::nullopt,
          "worldrel_sha256_" + std::string(64, '2')};
}

// Hashes have to carry the right prefix, length and lower-case digits, and the snapshot id has to
// fit the evidence. With snapshot evidence the ids must be equal; with knowledge evidence an equal
// id is the refusal.
TEST(PlanSourceSnapshot, ValidationTable) {
  const json evidence = system_map_planning_evidence();
  // Schema version 3 with the "knowledge" basis is what turns the snapshot rule round; the id is
  // the same one good_snapshot() carries.
  json knowledge = {{"schemaVersion", 3}, {"basis", "knowledge"}, {"world", {{"repositorySnapshotId", kSnapshotId}}}};
  struct Case {
    const char* name;
    std::function<void(sm::PlanSourceSnapshotV1&)> change;
    std::optional<SystemMapKind> expected;
  };
  // A commit of 64 digits passes and one of 41 does not, so the length is one of two fixed sizes
  // and not a range.
  const Case cases[] = {
      {"valid", [](auto&) {}, std::nullopt},
      {"schema version 2", [](auto& s) { s.schemaVersion = 2; }, SystemMapKind::authority_mismatch},
      {"another snapshot", [](auto& s) { s.repositorySnapshotId = "repo_sha256_" + std::string(64, 'b'); },
       SystemMapKind::authority_mismatch},
      {"upper-case identity", [](auto& s) { s.repositoryIdentityHash = "sha256_" + std::string(64, 'B'); },
       SystemMapKind::authority_mismatch},
      {"commit of 64", [](auto& s) { s.baselineCommitHash = std::string(64, 'e'); }, std::nullopt},
      {"commit of 41", [](auto& s) { s.baselineCommitHash = std::string(41, 'e'); }, SystemMapKind::authority_mismatch},
      {"upper-case tree", [](auto& s) { s.baselineTreeHash = std::string(40, 'E'); },
       SystemMapKind::authority_mismatch},
      {"delta without prefix", [](auto& s) { s.worktreeDeltaHash = std::string(64, '1'); },
       SystemMapKind::authority_mismatch},
      {"submodule state", [](auto& s) { s.submoduleStateHash = "sha256_" + std::string(64, '3'); }, std::nullopt},
      {"bad release", [](auto& s) { s.captureReleaseId = "worldrel_sha256_" + std::string(63, '2'); },
       SystemMapKind::authority_mismatch},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, since change edits it in place.
    auto snap = good_snapshot();
    c.change(snap);
    EXPECT_EQ(kind_of(sm::validate_plan_source_snapshot(evidence, snap)), c.expected) << c.name;
  }
  // Upper-case digits are refused even when the evidence had them too.
  json upper = system_map_planning_evidence();
  // Evidence and snapshot both get the upper-case id, so they agree with each other and only the
  // digit check is left to refuse them.
  upper["world"]["repositorySnapshotId"] = "repo_sha256_" + std::string(64, 'A');
  auto snap = good_snapshot();
  snap.repositorySnapshotId = "repo_sha256_" + std::string(64, 'A');
  EXPECT_EQ(kind_of(sm::validate_plan_source_snapshot(upper, snap)), SystemMapKind::authority_mismatch);
  // Knowledge: the same snapshot again is refused, another one passes.
  EXPECT_EQ(kind_of(sm::validate_plan_source_snapshot(knowledge, good_snapshot())), SystemMapKind::authority_mismatch);
  // Only the snapshot id differs from the refused call before it, so the id alone decides the
  // result.
  snap = good_snapshot();
  snap.repositorySnapshotId = "repo_sha256_" + std::string(64, 'f');
  EXPECT_TRUE(sm::validate_plan_source_snapshot(knowledge, snap));
  // Evidence that names no snapshot id leaves nothing to compare with, so this is evidence_invalid
  // where a differing snapshot is authority_mismatch.
  EXPECT_EQ(kind_of(sm::validate_plan_source_snapshot(json{{"world", json::object()}}, good_snapshot())),
            SystemMapKind::evidence_invalid);
}

// Captured inputs are optional, but when given they need a worktree delta in the snapshot, a
// digest that fits it, and counts within bounds.
TEST(PlanSourceSnapshot, CapturedInputsTable) {
  // Carries the same 64 digits as worktreeDeltaHash in good_snapshot(), but after "sha256:" where
  // the snapshot writes "sha256_". The underscore form is refused as a digest in the table.
  const std::string digest = "sha256:" + std::string(64, '1');
  struct Case {
    const char* name;
    std::optional<sm::CapturedPlanInputsV1> inputs;
    bool with_delta;
    std::optional<SystemMapKind> expected;
  };
  // Files may number 1 to 4,096. Bytes may be 0 and reach 64 * 1024 * 1024 = 67,108,864, so
  // 67,108,865 is the first value refused.
  const Case cases[] = {
      {"none, with delta", std::nullopt, true, std::nullopt},
      {"none, without delta", std::nullopt, false, std::nullopt},
      {"matching", sm::CapturedPlanInputsV1{digest, 1, 0}, true, std::nullopt},
      {"without delta", sm::CapturedPlanInputsV1{digest, 1, 0}, false, SystemMapKind::authority_mismatch},
      {"digest with underscore", sm::CapturedPlanInputsV1{"sha256_" + std::string(64, '1'), 1, 0}, true,
       SystemMapKind::authority_mismatch},
      {"0 files", sm::CapturedPlanInputsV1{digest, 0, 0}, true, SystemMapKind::authority_mismatch},
      {"4,096 files", sm::CapturedPlanInputsV1{digest, 4096, 0}, true, std::nullopt},
      {"4,097 files", sm::CapturedPlanInputsV1{digest, 4097, 0}, true, SystemMapKind::authority_mismatch},
      {"64 MiB", sm::CapturedPlanInputsV1{digest, 1, 67108864}, true, std::nullopt},
      {"64 MiB and one", sm::CapturedPlanInputsV1{digest, 1, 67108865}, true, SystemMapKind::authority_mismatch},
  };
  for (const auto& c : cases) {
    auto snap = good_snapshot();
    // Drops the delta that good_snapshot() sets, which is harmless without captured inputs and a
    // refusal with them.
    if (!c.with_delta) snap.worktreeDeltaHash.reset();
    auto verified = sm::verified_plan_source(snap, c.inputs);
    EXPECT_EQ(kind_of(verified), c.expected) << c.name;
    if (verified) {
      // The inputs come back unchanged, including the case where there were none.
      EXPECT_EQ(verified->captured_inputs, c.inputs) << c.name;
    }
  }
}

// ---------------------------------------------------------------------------
// The runs, against shell scripts standing in for the host.

class PlanSourceRun : public ::testing::Test {
 protected:
  // Takes its evidence through the same path as the tests above, so the requests carry a draft and
  // planning evidence that have been accepted.
  PlanSourceRun() {
    Stored s;
    auto ev = s.evidence();
    evidence = *ev;
  }

  // A host that records its argument and request and then runs `body`.
  fs::path host(const std::string& body) {
    // The counter gives each host its own script file. The flag and request files are shared and
    // overwritten, so recorded() shows the latest host that ran.
    const fs::path script = tmp.path() / ("host-" + std::to_string(++hosts) + ".sh");
    // Reading with an empty IFS and -r keeps spaces and backslashes as sent, and printf adds no
    // line feed, so the request file can be compared byte for byte. The flag is written with echo
    // and does end in a line feed.
    std::ofstream(script) << "#!/bin/sh\necho \"$1\" > '" << (tmp.path() / "flag").string() << "'\n"
                          << "IFS= read -r line\nprintf '%s' \"$line\" > '" << (tmp.path() / "request").string()
                          << "'\n"
                          << body << "\n";
    // Sets the owner's execute permission, without which the script could not be started.
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }
  // The quoted 'EOF' stops the shell from expanding dollar signs or backslashes in the JSON.
  // dump() writes a single line, and the line feed after it completes the reply.
  fs::path reply_host(const json& reply) { return host("cat <<'EOF'\n" + reply.dump() + "\nEOF"); }
  // A file that does not exist reads as an empty string, so a host that never ran fails the
  // comparison instead of throwing.
  std::string recorded(const char* name) const {
    std::ifstream in(tmp.path() / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Derives the id from the fixture's authority just as the caller does, so a reply is accepted
  // unless a test changes it.
  json reply(const char* contract, const std::string& status) const {
    return {{"contractVersion", contract}, {"requestId", sm::request_id(authority)}, {"status", status}};
  }
  // Leaves out the submodule state, which therefore has to be read back as unset for the result to
  // equal good_snapshot().
  json snapshot_json() const {
    const auto s = good_snapshot();
    return {{"schemaVersion", 1},
            {"repositorySnapshotId", s.repositorySnapshotId},
            {"repositoryIdentityHash", s.repositoryIdentityHash},
            {"baselineCommitHash", s.baselineCommitHash},
            {"baselineTreeHash", s.baselineTreeHash},
            {"worktreeDeltaHash", *s.worktreeDeltaHash},
            {"captureReleaseId", s.captureReleaseId}};
  }

  zorva_test::TempDir tmp;
  int hosts = 0;
  sm::AcceptedLocalSystemMapEvidence evidence;
  // The repository, workspace and revision ids, and the acceptance time, are the ones in Stored's
  // binding.
  const sm::LocalSystemMapAuthority authority{"acct_1", "repo_1", "pw_1", "rev_1", "2026-01-01T00:00:00Z"};
  // Only travels inside the request; the scripts never open it, so it need not exist.
  const fs::path repo = "/work/checkout";
  // Ends the wait for the silent host below, which would otherwise sleep for 30 seconds, yet
  // leaves time for a script to start and answer.
  static constexpr std::chrono::milliseconds kShort{1500};
};

TEST_F(PlanSourceRun, RequestIdentifierAndRequestLine) {
  const std::string id = sm::request_id(authority);
  // The prefix "local-map-" is 10 characters, followed by 32 more.
  EXPECT_EQ(id.size(), 10u + 32u);
  EXPECT_EQ(id.rfind("local-map-", 0), 0u);
  auto later = authority;
  // A different acceptance time keeps the id, while a different workspace changes it.
  later.acceptedAt = "2027-01-01T00:00:00Z";
  EXPECT_EQ(sm::request_id(later), id);
  auto other = authority;
  other.planWorkspaceId = "pw_2";
  EXPECT_NE(sm::request_id(other), id);
  // Length framing keeps texts apart: "ab"+"c" is not "a"+"bc".
  auto a = authority, b = authority;
  // Joined without lengths, both pairs would read "abc" and give the same id.
  a.accountId = "ab";
  a.repositoryHandleId = "c";
  b.accountId = "a";
  b.repositoryHandleId = "bc";
  EXPECT_NE(sm::request_id(a), sm::request_id(b));

  // Set by hand so that worldStorageRoot appears in the line.
  evidence.world_storage_root = "/vault/world";
  // Compared as exact text. The outer members keep a fixed order, while draft and planningEvidence
  // come out sorted by name, steps before title, because the JSON library stores objects in a
  // sorted map. The weights still read 1 and 1.5.
  const auto line = sm::host_request_line("zorva-local-plan-source-materialize-host.v1", repo, authority, evidence,
                                          fs::path("/dest"));
  const std::string expected =
      R"({"contractVersion":"zorva-local-plan-source-materialize-host.v1","requestId":")" + id +
      R"(","repositoryPath":"/work/checkout","worldStorageRoot":"/vault/world","destinationRepositoryPath":"/dest",)"
      R"("accountId":"acct_1","repositoryHandleId":"repo_1","planWorkspaceId":"pw_1","acceptedRevisionId":"rev_1",)"
      R"("acceptedAt":"2026-01-01T00:00:00Z","draft":{"steps":[1,2],"title":"Plan"},"draftFingerprint":")" +
      kSystemMapDraftFp +
      R"(","planningEvidence":{"basis":"snapshot","schemaVersion":2,"weights":[1,1.5],"world":{)"
      R"("repositorySnapshotId":")" +
      kSnapshotId +
      R"(","repositoryWorldModelId":"wm_1"}},)"
      R"("planningEvidenceFingerprint":")" +
      kSystemMapEvidenceFp + R"("})";
  EXPECT_EQ(line, expected);
}

TEST_F(PlanSourceRun, PlanSourceReplies) {
  const char* contract = "zorva-local-plan-source-host.v1";
  // The valid reply from which ready_cases below are derived; each of those changes one member of
  // a copy.
  auto ready = reply(contract, "ready");
  ready["snapshot"] = snapshot_json();
  auto got = sm::run_local_plan_source_host(reply_host(ready), repo, authority, evidence, kShort);
  ASSERT_TRUE(got) << got.error().reason();
  // The result has two layers: the outer one reports errors, and the inner one is empty when the
  // host says the source is unavailable. Both have to be checked before the snapshot is read.
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->snapshot, good_snapshot());
  EXPECT_EQ(recorded("flag"), "--local-plan-source\n");
  // Built without a destination path, which only the materialize request carries.
  EXPECT_EQ(recorded("request"), sm::host_request_line(contract, repo, authority, evidence));

  auto unavailable = reply(contract, "unavailable");
  // A proper refusal by the host counts as a successful run with an empty inner value, not as an
  // error.
  unavailable["reason"] = "local_plan_source_unavailable";
  got = sm::run_local_plan_source_host(reply_host(unavailable), repo, authority, evidence, kShort);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);

  struct Case {
    const char* name;
    std::function<void(json&)> change;
    SystemMapKind expected;
  };
  // Captured inputs beside "unavailable", and the reason that asks for them, break this contract
  // although the materialize contract accepts both.
  const Case cases[] = {
      {"unavailable with captured inputs",
       [](json& r) {
         r["capturedInputs"] = {{"digest", "d"}, {"fileCount", 1}, {"byteCount", 1}};
       },
       SystemMapKind::protocol_invalid},
      {"requires captured inputs", [](json& r) { r["reason"] = "local_plan_source_requires_captured_inputs"; },
       SystemMapKind::protocol_invalid},
      {"wrong request id", [](json& r) { r["requestId"] = "local-map-0"; }, SystemMapKind::protocol_invalid},
      {"wrong contract", [](json& r) { r["contractVersion"] = "zorva-local-system-map-host.v1"; },
       SystemMapKind::protocol_invalid},
      {"unknown member", [](json& r) { r["extra"] = true; }, SystemMapKind::protocol_invalid},
      {"other status", [](json& r) { r["status"] = "busy"; }, SystemMapKind::protocol_invalid},
  };
  for (const auto& c : cases) {
    auto r = unavailable;
    c.change(r);
    EXPECT_EQ(kind_of(sm::run_local_plan_source_host(reply_host(r), repo, authority, evidence, kShort)), c.expected)
        << c.name;
  }
  // A schema version of -1 or 1.5 cannot be read as the field's type and is protocol_invalid. A 2
  // can be read, and is refused later by the snapshot validation as authority_mismatch.
  const Case ready_cases[] = {
      {"ready with a reason", [](json& r) { r["reason"] = "x"; }, SystemMapKind::protocol_invalid},
      {"ready without snapshot", [](json& r) { r.erase("snapshot"); }, SystemMapKind::protocol_invalid},
      {"negative schema version", [](json& r) { r["snapshot"]["schemaVersion"] = -1; },
       SystemMapKind::protocol_invalid},
      {"fractional schema version", [](json& r) { r["snapshot"]["schemaVersion"] = 1.5; },
       SystemMapKind::protocol_invalid},
      {"schema version 2", [](json& r) { r["snapshot"]["schemaVersion"] = 2; }, SystemMapKind::authority_mismatch},
      {"captured inputs out of bounds",
       [](json& r) {
         // The digest is well formed and fits the delta, so the file count of 0 is what breaks the
         // bounds.
         r["capturedInputs"] = {{"digest", "sha256:" + std::string(64, '1')}, {"fileCount", 0}, {"byteCount", 1}};
       },
       SystemMapKind::authority_mismatch},
  };
  for (const auto& c : ready_cases) {
    auto r = ready;
    c.change(r);
    EXPECT_EQ(kind_of(sm::run_local_plan_source_host(reply_host(r), repo, authority, evidence, kShort)), c.expected)
        << c.name;
  }
}

TEST_F(PlanSourceRun, MaterializeReplies) {
  const char* contract = "zorva-local-plan-source-materialize-host.v1";
  // Never created by the test; it only has to show up in the request line.
  const fs::path dest = tmp.path() / "dest";
  using Outcome = sm::PlanSourceMaterializeOutcome;
  auto r = reply(contract, "unavailable");
  r["reason"] = "local_plan_source_unavailable";
  // A digest of "d" would not pass in a ready reply, but here the reply is unavailable and the
  // outcome carries no inputs.
  r["capturedInputs"] = {{"digest", "d"}, {"fileCount", 1}, {"byteCount", 1}};
  auto got = sm::run_local_plan_source_materialize_host(reply_host(r), repo, dest, authority, evidence, kShort);
  ASSERT_TRUE(got) << got.error().reason();
  EXPECT_EQ(*got, Outcome{Outcome::Unavailable{}});
  EXPECT_EQ(recorded("flag"), "--local-plan-source-materialize\n");
  EXPECT_EQ(recorded("request"), sm::host_request_line(contract, repo, authority, evidence, dest));

  // Only the reason changes, and it alone moves the outcome from Unavailable to
  // CapturedInputsRequired.
  r["reason"] = "local_plan_source_requires_captured_inputs";
  got = sm::run_local_plan_source_materialize_host(reply_host(r), repo, dest, authority, evidence, kShort);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Outcome{Outcome::CapturedInputsRequired{}});

  // Reasons form a closed set: unknown text is a protocol error and is not treated as plain
  // unavailability.
  r["reason"] = "something else";
  EXPECT_EQ(kind_of(sm::run_local_plan_source_materialize_host(reply_host(r), repo, dest, authority, evidence, kShort)),
            SystemMapKind::protocol_invalid);

  auto ready = reply(contract, "ready");
  ready["snapshot"] = snapshot_json();
  // The digits equal the snapshot's delta, and 3 files with 10 bytes lie within bounds, so the
  // counts come through unchanged.
  ready["capturedInputs"] = {{"digest", "sha256:" + std::string(64, '1')}, {"fileCount", 3}, {"byteCount", 10}};
  got = sm::run_local_plan_source_materialize_host(reply_host(ready), repo, dest, authority, evidence, kShort);
  ASSERT_TRUE(got);
  // The outcome is a variant, so get_if yields null if the run ended in one of the other outcomes.
  const auto* verified = std::get_if<sm::VerifiedPlanSourceV1>(&got->v);
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->captured_inputs, (sm::CapturedPlanInputsV1{"sha256:" + std::string(64, '1'), 3, 10}));
}

TEST_F(PlanSourceRun, HostProcessFailures) {
  auto ready = reply("zorva-local-plan-source-host.v1", "ready");
  ready["snapshot"] = snapshot_json();
  // A host that answers and lingers is stopped at once and its line used.
  const auto started = std::chrono::steady_clock::now();
  // The reply is complete before the sleep. Finishing within 10 seconds shows that neither the
  // 30-second sleep nor the 20-second limit was waited out.
  auto lingering = host("cat <<'EOF'\n" + ready.dump() + "\nEOF\nsleep 30");
  auto got = sm::run_local_plan_source_host(lingering, repo, authority, evidence, std::chrono::milliseconds(20000));
  EXPECT_TRUE(got);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  struct Case {
    const char* name;
    std::string body;
    SystemMapKind expected;
  };
  // Without a complete line the host counts as unavailable, whether it stays silent, exits with
  // status 0 or stops in mid-line. Once there is too much output or a line that is not JSON, it is
  // a protocol error. 2,097,153 bytes is 2 MiB and one more.
  const Case cases[] = {
      {"silent", "sleep 30", SystemMapKind::host_unavailable},
      {"exits at once", "exit 0", SystemMapKind::host_unavailable},
      {"no line feed", "printf '%s' '{\"contractVersion\"'", SystemMapKind::host_unavailable},
      {"reply too large", "head -c 2097153 /dev/zero | tr '\\0' 'x'", SystemMapKind::protocol_invalid},
      {"not JSON", "echo 'not json'", SystemMapKind::protocol_invalid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kind_of(sm::run_local_plan_source_host(host(c.body), repo, authority, evidence, kShort)), c.expected)
        << c.name;
  }
  // A program that cannot be started gives the same kind as one that never answers.
  EXPECT_EQ(kind_of(sm::run_local_plan_source_host(tmp.path() / "missing", repo, authority, evidence, kShort)),
            SystemMapKind::host_unavailable);
  // A request over the bound starts nothing.
  evidence.draft = std::string(sm::kMaxRequestBytes, 'x');
  // Earlier hosts in this test left the flag file behind. The draft alone already fills the
  // request bound, so the members around it push the line over, and a new flag would mean that the
  // host was started regardless.
  fs::remove(tmp.path() / "flag");
  EXPECT_EQ(kind_of(sm::run_local_plan_source_host(host("exit 0"), repo, authority, evidence, kShort)),
            SystemMapKind::protocol_invalid);
  EXPECT_FALSE(fs::exists(tmp.path() / "flag"));
}

}  // namespace
