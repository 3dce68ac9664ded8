/*
 * Checks how plan worktree records and intents are validated, written as JSON, read back, keyed,
 * stored and moved from creating to ready. Early tests work on values in memory; the store tests
 * share a fixture with a custodian in a temporary folder. There a record is stored, a
 * create_physical intent is begun, record_physical fills in the physical part and leaves a
 * materialize_accepted_source intent pending, and finish_publication makes the record ready;
 * fail_steps ends that path instead. A scope taken from a record leads to both the record's key
 * and its intents' keys, so state left by one call is read back through the same scope.
 */
#include "broker/plan_worktrees/plan_worktree.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/hash.hpp"
#include "broker/git/worktree_catalog.hpp"
#include "harness/harness_client.hpp"
#include "storage/memory_root_secret.hpp"

// A namespace of its own: the using-directive below must not reach the
// other test files compiled in the same unit.
namespace broker_plan_worktree_test {
namespace {

namespace fs = std::filesystem;
using namespace broker::plan_worktree;
using broker::custodian::EncryptedStateCustodian;
using broker::custodian::EncryptedStoreRecord;
using PlanWorktreeE = PlanWorktreeError;
using PlanWorktreeKind = PlanWorktreeIntentKind;
using PlanWorktreeState = PlanWorktreeIntentState;
using Lifecycle = PlanWorktreeLifecycle;

// Forty lower-case hex digits pass the hash check. Commit and tree use different letters, so a
// swap of the two would show up in a comparison.
const std::string kCommit(40, 'a');
const std::string kTree(40, 'b');
// The id check wants the prefix pwt_ and 32 lower-case hex digits. Records for different plans
// share this one id in these tests, which works because record and intent keys are built from the
// scope, not from the id.
const std::string kPlanWorktreePwt = "pwt_" + std::string(32, '0');
const std::string kPlanWorktreeNow = "2026-12-14T22:00:00.000Z";

// The digest stays empty and both counts stay zero, the combination validate wants when no inputs
// were captured. Its snap-1 is also the default of publication below, which is what lets
// ready_record pass.
AcceptedSourceRefV1 accepted_source() {
  AcceptedSourceRefV1 s;
  s.acceptedRevisionId = "rev-1";
  s.planWorkspaceId = "ws-1";
  s.snapshotReference = "snap-1";
  s.baselineCommit = kCommit;
  s.baselineTree = kTree;
  s.acceptedAt = kPlanWorktreeNow;
  return s;
}

// A ready record must carry a publication whose snapshot equals the accepted source's
// snapshotReference; passing another name builds the mismatch cases.
SourcePublicationV1 publication(std::string snapshot = "snap-1") {
  SourcePublicationV1 p;
  p.repositorySnapshotId = std::move(snapshot);
  p.repositoryWorldModelId = "world-1";
  p.publishedAt = kPlanWorktreeNow;
  return p;
}

// Plan, device and account are parameters so that tests can place records under other plans' keys
// and in other listings. The physical part and the publication stay empty, which validate allows
// while the lifecycle is creating.
PlanWorktreeRecordV1 plan_worktree_record(std::string plan = "plan-1", std::string device = "device_1",
                                          std::string account = "acct-1") {
  PlanWorktreeRecordV1 r;
  r.planWorktreeId = kPlanWorktreePwt;
  r.accountRef = std::move(account);
  r.deviceRef = std::move(device);
  r.repositoryHandleId = "repo_" + std::string(32, '0');
  r.planId = std::move(plan);
  r.label = "Plan one";
  r.lifecycle = Lifecycle::creating;
  r.acceptedSource = accepted_source();
  r.createdAt = kPlanWorktreeNow;
  r.updatedAt = kPlanWorktreeNow;
  return r;
}

// Adds just what ready demands over creating: a publication of the accepted snapshot, a worktree
// path and a repository root. Branch, base ref and catalog id stay empty, which shows that they
// are not required.
PlanWorktreeRecordV1 ready_record() {
  auto r = plan_worktree_record();
  r.lifecycle = Lifecycle::ready;
  r.sourcePublication = publication();
  r.physical.worktreePath = "/tmp/wt";
  r.physical.repositoryRoot = "/tmp/repo";
  return r;
}

// ---------------------------------------------------------------------------
// Records.

TEST(PlanWorktreeRecords, Validation) {
  using Edit = std::function<void(PlanWorktreeRecordV1&)>;
  // The label limit counts bytes, not characters: 43 of these make 129 bytes, one over the limit
  // of 128, although a reader sees only 43 characters.
  const std::string three_byte = "\xE2\x82\xAC";  // one character, three bytes
  std::string label_129_chars;
  for (int i = 0; i < 43; ++i) label_129_chars += three_byte;
  struct Case {
    std::string name;
    Edit edit;
    bool valid;
  };
  // Rows sit on both sides of a limit where there is one: labels of 128 and 129 bytes, ids of 31
  // and 33 digits around the valid 32, times of 40 and 41 bytes. The publication must match the
  // accepted snapshot once the record is ready, so the same mismatch passes under creating and
  // archived. A time needs a closing Z and at most 40 bytes but no date form, so a bare Z passes
  // and a numeric offset fails.
  const std::vector<Case> cases = {
      {"creating, nothing physical", [](auto&) {}, true},
      {"ready, full", [](auto& r) { r = ready_record(); }, true},
      {"ready, publication of another snapshot",
       [](auto& r) {
         // Starts from a full ready record, so the snapshot mismatch is the one thing left to
         // refuse.
         r = ready_record();
         r.sourcePublication = publication("snap-2");
       },
       false},
      {"creating, publication of another snapshot", [](auto& r) { r.sourcePublication = publication("snap-2"); }, true},
      {"ready without publication",
       [](auto& r) {
         r = ready_record();
         r.sourcePublication.reset();
       },
       false},
      {"ready without worktree path",
       [](auto& r) {
         r = ready_record();
         r.physical.worktreePath.reset();
       },
       false},
      {"ready without repository root",
       [](auto& r) {
         r = ready_record();
         r.physical.repositoryRoot.reset();
       },
       false},
      {"failed, integrating, archived, bound: no rule",
       [](auto& r) {
         r.lifecycle = Lifecycle::archived;
         r.sourcePublication = publication("other");
       },
       true},
      {"id with an upper-case digit", [](auto& r) { r.planWorktreeId = "pwt_" + std::string(31, '0') + "A"; }, false},
      {"id of 31 digits", [](auto& r) { r.planWorktreeId = "pwt_" + std::string(31, '0'); }, false},
      {"id of 33 digits", [](auto& r) { r.planWorktreeId = "pwt_" + std::string(33, '0'); }, false},
      {"id with another prefix", [](auto& r) { r.planWorktreeId = "pwx_" + std::string(32, '0'); }, false},
      {"baseline commit of 64 digits", [](auto& r) { r.acceptedSource.baselineCommit = std::string(64, 'a'); }, false},
      {"baseline tree upper case", [](auto& r) { r.acceptedSource.baselineTree = std::string(40, 'A'); }, false},
      {"no digest, byte count 1", [](auto& r) { r.acceptedSource.capturedInputByteCount = 1; }, false},
      {"no digest, file count 1", [](auto& r) { r.acceptedSource.capturedInputFileCount = 1; }, false},
      {"digest with any counts",
       [](auto& r) {
         // With a digest present the two counts are not compared with each other: four billion
         // files in one byte pass. The number still fits an unsigned 32-bit count, whose top is
         // 4294967295, but not a signed one.
         r.acceptedSource.capturedInputDigest = "sha256:" + std::string(64, 'f');
         r.acceptedSource.capturedInputFileCount = 4000000000u;
         r.acceptedSource.capturedInputByteCount = 1;
       },
       true},
      {"digest upper case", [](auto& r) { r.acceptedSource.capturedInputDigest = "sha256:" + std::string(64, 'F'); },
       false},
      {"digest of 63 digits", [](auto& r) { r.acceptedSource.capturedInputDigest = "sha256:" + std::string(63, 'f'); },
       false},
      {"label of 128 bytes", [](auto& r) { r.label = std::string(128, 'x'); }, true},
      {"label of 129 bytes", [](auto& r) { r.label = std::string(129, 'x'); }, false},
      {"label of 43 three-byte characters", [&](auto& r) { r.label = label_129_chars; }, false},
      {"empty label", [](auto& r) { r.label.clear(); }, false},
      {"time \"Z\"", [](auto& r) { r.updatedAt = "Z"; }, true},
      {"time with a numeric offset", [](auto& r) { r.createdAt = "2026-12-14T22:00:00.000+00:00"; }, false},
      {"time of 41 bytes ending in Z", [](auto& r) { r.createdAt = std::string(40, '1') + "Z"; }, false},
      {"time of 40 bytes ending in Z", [](auto& r) { r.createdAt = std::string(39, '1') + "Z"; }, true},
      {"accepted time without Z", [](auto& r) { r.acceptedSource.acceptedAt = "2026-12-14"; }, false},
      {"identifier with . : - _", [](auto& r) { r.planId = "a.b:c-d_e"; }, true},
      {"identifier with a space", [](auto& r) { r.planId = "plan 1"; }, false},
      {"identifier with a slash", [](auto& r) { r.deviceRef = "dev/1"; }, false},
      {"identifier with a non-ASCII letter", [](auto& r) { r.accountRef = "acct-\xC3\xA9"; }, false},
      {"identifier of 129 bytes", [](auto& r) { r.repositoryHandleId = std::string(129, 'r'); }, false},
      {"predecessor revision with a space", [](auto& r) { r.acceptedSource.predecessorAcceptedRevisionId = "a b"; },
       false},
      {"contract with one character more", [](auto& r) { r.contractVersion += " "; }, false},
      {"accepted source contract changed",
       [](auto& r) { r.acceptedSource.contractVersion = "zorva-plan-worktree-accepted-source.v2"; }, false},
      {"retained list of three valid sources", [](auto& r) { r.retainedAcceptedSources.assign(3, accepted_source()); },
       true},
      {"retained list with one invalid source",
       [](auto& r) {
         // The spoiled source sits last of three, so a check that looked only at the first entry
         // would miss it.
         r.retainedAcceptedSources.assign(3, accepted_source());
         r.retainedAcceptedSources[2].snapshotReference.clear();
       },
       false},
      {"publication world model of 257 bytes",
       [](auto& r) {
         // The record is still creating here, so the refusal shows that a publication is checked
         // as soon as it is present, not just for ready records.
         r.sourcePublication = publication();
         r.sourcePublication->repositoryWorldModelId = std::string(257, 'w');
       },
       false},
  };
  for (const auto& c : cases) {
    // Each row edits a fresh record, so nothing carries over from the row before.
    auto r = plan_worktree_record();
    c.edit(r);
    const auto result = r.validate();
    EXPECT_EQ(static_cast<bool>(result), c.valid) << c.name;
    // Whatever rule fails, the reason is the same text; the row name in the failure message is
    // what tells the rows apart.
    if (!result) {
      EXPECT_EQ(result.error().reason(), "plan_worktree_invalid") << c.name;
    }
  }
}

TEST(PlanWorktreeRecords, IntentValidation) {
  struct Case {
    // Absent and empty differ: no reason is fine, an empty text is not. The upper limit is 64
    // bytes.
    std::optional<std::string> reason;
    bool valid;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true}, {"", false}, {std::string(64, 'r'), true}, {std::string(65, 'r'), false}};
  for (const auto& c : cases) {
    PlanWorktreeIntentV1 intent;
    intent.planWorktreeId = kPlanWorktreePwt;
    intent.createdAt = intent.updatedAt = kPlanWorktreeNow;
    intent.reason = c.reason;
    EXPECT_EQ(static_cast<bool>(intent.validate()), c.valid) << (c.reason ? c.reason->size() : 0);
  }
  // The failure step's reasons: at most 64 bytes, never a split character.
  std::string euros;
  for (int i = 0; i < 30; ++i) euros += "\xE2\x82\xAC";  // 90 bytes
  // The cut falls at 63, not 64: 21 whole characters take 63 bytes and a 22nd would end at 66, so
  // the cut moves back to the last boundary.
  EXPECT_EQ(intent_reason(euros), euros.substr(0, 63));
  EXPECT_EQ(intent_reason(std::string(70, 'x')), std::string(64, 'x'));
  EXPECT_EQ(intent_reason("plan_worktree_git_failed"), "plan_worktree_git_failed");
  // An empty reason becomes an absent one, because an intent with an empty reason text would fail
  // validation.
  EXPECT_EQ(intent_reason(""), std::nullopt);
}

// The text of a document with one member replaced (or removed with an empty
// value), keeping the writer's order.
std::string with_member(std::string json, const std::string& key, const std::string& value) {
  // The opening quote and the colon belong to the search text, so acceptedSource does not match
  // inside retainedAcceptedSources, nor a string value that merely equals the key.
  const std::string tag = "\"" + key + "\":";
  const auto at = json.find(tag);
  EXPECT_NE(at, std::string::npos) << key;
  std::size_t end = at + tag.size();
  int depth = 0;
  bool in_string = false;
  // Walks to the first comma or closing bracket at the value's own level. Brackets inside the
  // value move depth, and text inside strings is skipped, so a comma there does not end the value.
  for (; end < json.size(); ++end) {
    const char c = json[end];
    if (in_string) {
      // Skips the escaped character as well, so an escaped quote does not close the string.
      if (c == '\\')
        ++end;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"')
      in_string = true;
    else if (c == '{' || c == '[')
      ++depth;
    else if (c == '}' || c == ']') {
      // At depth zero this bracket belongs to the enclosing object, so the value was its last
      // member.
      if (depth == 0) break;
      --depth;
    } else if (c == ',' && depth == 0) {
      break;
    }
  }
  if (value.empty()) {
    // Remove the member and one comma.
    if (json[end] == ',') return json.erase(at, end + 1 - at);
    // The last member has no comma after it, so the one before it goes. Dropping b from
    // {"a":1,"b":2} has at 7 and end 12 and erases six characters from position 6, leaving
    // {"a":1}. A sole member would take the opening brace with it, so this path needs a member in
    // front.
    return json.erase(at - 1, end - at + 1);
  }
  // The tag stays and only the value is swapped. The new value goes in unescaped, so callers pass
  // finished JSON, such as a string with its quotes.
  return json.replace(at + tag.size(), end - at - tag.size(), value);
}

TEST(PlanWorktreeRecords, ReadingForms) {
  auto r = plan_worktree_record();
  r.sourcePublication = publication();
  // A publication and a branch are filled in so that the round trip at the end also covers
  // optional members that are not null.
  r.physical.branch = "tamsel/plan-1";
  const std::string text = write_document(r);
  const std::string source = write_document(r.acceptedSource);
  struct Case {
    std::string name;
    std::string text;
    bool reads;
  };
  // The reader is strict about names and types but not about order. An unknown member is refused
  // at the top level and inside physical, and so is a repeated label. updatedAt is the writer's
  // last member, so the reordered row removes it, drops the opening brace with substr(1) and puts
  // the member in front. Two count rows sit at the type limits: 4294967296 is one past 32 bits,
  // 18446744073709551615 is the largest unsigned 64-bit value.
  const std::vector<Case> cases = {
      {"as written", text, true},
      {"members in another order",
       "{\"updatedAt\":\"" + kPlanWorktreeNow + "\"," + with_member(text, "updatedAt", "").substr(1), true},
      {"no retainedAcceptedSources", with_member(text, "retainedAcceptedSources", ""), true},
      {"retainedAcceptedSources null", with_member(text, "retainedAcceptedSources", "null"), false},
      {"retainedAcceptedSources of one", with_member(text, "retainedAcceptedSources", "[" + source + "]"), true},
      {"one member more", text.substr(0, text.size() - 1) + ",\"extra\":null}", false},
      {"one member more, inside physical", with_member(text, "physical", "{\"branch\":null,\"x\":1}"), false},
      {"a member twice", text.substr(0, text.size() - 1) + ",\"label\":\"again\"}", false},
      {"physical empty", with_member(text, "physical", "{}"), true},
      {"physical missing", with_member(text, "physical", ""), false},
      {"physical null", with_member(text, "physical", "null"), false},
      {"sourcePublication missing", with_member(text, "sourcePublication", ""), true},
      {"sourcePublication null", with_member(text, "sourcePublication", "null"), true},
      {"acceptedSource null", with_member(text, "acceptedSource", "null"), false},
      {"label missing", with_member(text, "label", ""), false},
      {"label null", with_member(text, "label", "null"), false},
      {"lifecycle as a one-member object", with_member(text, "lifecycle", "{\"ready\":null}"), true},
      {"lifecycle object with a value", with_member(text, "lifecycle", "{\"ready\":1}"), false},
      {"lifecycle object of two members", with_member(text, "lifecycle", "{\"ready\":null,\"bound\":null}"), false},
      {"lifecycle unknown", with_member(text, "lifecycle", "\"legacy_selected_checkout\""), false},
      {"lifecycle in other case", with_member(text, "lifecycle", "\"Ready\""), false},
      {"file count over 32 bits",
       with_member(text, "acceptedSource", with_member(source, "capturedInputFileCount", "4294967296")), false},
      {"file count with a fraction",
       with_member(text, "acceptedSource", with_member(source, "capturedInputFileCount", "1.0")), false},
      {"byte count at 64 bits",
       with_member(text, "acceptedSource", with_member(source, "capturedInputByteCount", "18446744073709551615")),
       true},
      {"digest missing in the source",
       with_member(text, "acceptedSource", with_member(source, "capturedInputDigest", "")), true},
      {"not JSON", text.substr(1), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<bool>(read_record_document(c.text)), c.reads) << c.name << ": " << c.text;
  }
  // Missing is not the same as null for this list: left out it reads as empty, given as null it is
  // refused above. physical differs again: it must be there, but may be an empty object.
  EXPECT_TRUE(read_record_document(with_member(text, "retainedAcceptedSources", ""))->retainedAcceptedSources.empty());
  EXPECT_EQ(read_record_document(with_member(text, "physical", "{}"))->physical, PlanWorktreePhysicalV1{});
  EXPECT_EQ(read_record_document(with_member(text, "lifecycle", "{\"ready\":null}"))->lifecycle, Lifecycle::ready);

  // The array form, in writer order, enumerations as one-member objects too.
  const std::string intent_array = "[\"" + std::string(kIntentContract) + "\",\"" + kPlanWorktreePwt +
                                   "\",{\"archive\":null},\"applied\",null,\"Z\",\"Z\"]";
  // The array carries no member names, so position alone decides: contract, id, kind, state,
  // reason, then the two times.
  auto intent = read_intent_document(intent_array);
  ASSERT_TRUE(intent) << intent.error();
  EXPECT_EQ(intent->kind, PlanWorktreeKind::archive);
  EXPECT_EQ(intent->state, PlanWorktreeState::applied);
  // The last five characters are the comma, the quoted Z and the bracket, so this cuts the final
  // time and closes the array again. A short array is refused, not filled up with defaults.
  EXPECT_FALSE(read_intent_document(intent_array.substr(0, intent_array.size() - 5) + "]"));
  auto round = read_record_document(text);
  ASSERT_TRUE(round);
  EXPECT_EQ(*round, r);
}

TEST(PlanWorktreeRecords, OneWriterWritesEveryMemberInOrder) {
  auto r = plan_worktree_record();
  r.label = "tab\there \"q\" \\ \x01 \x7F \xC3\xA9";
  // Written out in full so that a change of member order, name or null handling fails here. The
  // stored hash is taken over these bytes, so such a change would also alter the hash of a record
  // whose values are the same.
  const std::string expected =
      "{\"contractVersion\":\"zorva-plan-worktree.v1\",\"planWorktreeId\":\"" + kPlanWorktreePwt +
      "\",\"accountRef\":\"acct-1\",\"deviceRef\":\"device_1\",\"repositoryHandleId\":\"repo_" + std::string(32, '0') +
      "\",\"planId\":\"plan-1\",\"label\":\"tab\\there \\\"q\\\" \\\\ \\u0001 \x7F "
      "\xC3\xA9\",\"lifecycle\":\"creating\","
      "\"acceptedSource\":{\"contractVersion\":\"zorva-plan-worktree-accepted-source.v1\",\"acceptedRevisionId\":"
      "\"rev-1\",\"planWorkspaceId\":\"ws-1\",\"snapshotReference\":\"snap-1\",\"baselineCommit\":\"" +
      kCommit + "\",\"baselineTree\":\"" + kTree +
      "\",\"capturedInputDigest\":null,\"capturedInputFileCount\":0,\"capturedInputByteCount\":0,"
      "\"predecessorAcceptedRevisionId\":null,\"acceptedAt\":\"" +
      kPlanWorktreeNow +
      "\"},\"retainedAcceptedSources\":[],\"physical\":{\"worktreePath\":null,\"branch\":null,\"baseRef\":null,"
      "\"catalogWorkspaceId\":null,\"repositoryRoot\":null},\"sourcePublication\":null,\"createdAt\":\"" +
      kPlanWorktreeNow + "\",\"updatedAt\":\"" + kPlanWorktreeNow + "\"}";
  EXPECT_EQ(write_document(r), expected);

  PlanWorktreeIntentV1 intent;
  intent.planWorktreeId = kPlanWorktreePwt;
  // The state is left at its default, which the expected text shows to be pending.
  intent.kind = PlanWorktreeKind::materialize_accepted_source;
  intent.createdAt = intent.updatedAt = "Z";
  EXPECT_EQ(write_document(intent), "{\"contractVersion\":\"zorva-plan-worktree-intent.v1\",\"planWorktreeId\":\"" +
                                        kPlanWorktreePwt +
                                        "\",\"kind\":\"materialize_accepted_source\",\"state\":\"pending\","
                                        "\"reason\":null,\"createdAt\":\"Z\",\"updatedAt\":\"Z\"}");
  EXPECT_EQ(write_document(publication()),
            "{\"contractVersion\":\"zorva-plan-worktree-publication.v1\",\"repositorySnapshotId\":\"snap-1\","
            "\"repositoryWorldModelId\":\"world-1\",\"publishedAt\":\"" +
                kPlanWorktreeNow + "\"}");

  // The store record holds exactly these bytes; a text that is not UTF-8 has
  // no faithful form and is refused rather than stored altered.
  auto stored = record_for_payload("k", 3, kPlanWorktreeNow, r);
  ASSERT_TRUE(stored);
  // The hash covers the plain JSON, not its base64 form, and fingerprint yields the same text with
  // the prefix.
  EXPECT_EQ(stored->content_hash, "sha256:" + base::sha256_hex(expected));
  EXPECT_EQ(stored->content_hash, fingerprint(expected));
  // At this stage the field named ciphertext_base64 holds plain base64 of the document.
  EXPECT_EQ(stored->ciphertext_base64, broker::custodian::encode_standard_base64(expected));
  EXPECT_EQ(stored->revision, 3u);
  EXPECT_EQ(stored->namespace_, "workspace");
  EXPECT_EQ(decode_payload(stored->ciphertext_base64).value(), r);
  EXPECT_EQ(decode_payload("not base64!").error(), PlanWorktreeE::RecordCorrupt);
  // An empty object decodes and parses but lacks its required members, so it counts as corrupt
  // just like a text that is not base64.
  EXPECT_EQ(decode_payload(broker::custodian::encode_standard_base64("{}")).error(), PlanWorktreeE::RecordCorrupt);
  r.label = "bad \xFF";
  // The byte 0xFF occurs nowhere in UTF-8. The error is Invalid and not RecordCorrupt, because the
  // value handed in is at fault, not something already stored.
  EXPECT_EQ(record_for_payload("k", 0, kPlanWorktreeNow, r).error(), PlanWorktreeE::Invalid);
}

TEST(PlanWorktreeRecords, ErrorTextsInVariantOrder) {
  const std::vector<std::string> reasons = {
      "plan_worktree_invalid",
      "plan_worktree_not_bound",
      "plan_worktree_record_corrupt",
      "plan_worktree_conflict",
      "plan_worktree_intent_pending",
      "plan_worktree_legacy_unclassified",
      "plan_worktree_not_ready",
      "plan_worktree_live_settlement_required",
      "plan_worktree_capture_unavailable",
      "plan_worktree_randomness_unavailable",
      "plan_worktree_custody_unavailable",
  };
  // The position in the list is the numeric value of the enumerator, from 0 for
  // plan_worktree_invalid to 10 for plan_worktree_custody_unavailable. Inserting or reordering
  // values shifts the ones after them and fails here.
  for (std::size_t i = 0; i < reasons.size(); ++i) {
    EXPECT_EQ(PlanWorktreeError(static_cast<PlanWorktreeE::Value>(i)).reason(), reasons[i]);
  }
}

// ---------------------------------------------------------------------------
// Keys.

TEST(PlanWorktreeKeys, ScopedIdentityFramesEachPartByItsLength) {
  std::string framed;
  for (char letter : {'a', 'b', 'c', 'd'}) {
    // A frame is the length as eight bytes, high byte first, then the text. Seven zero bytes, 0x01
    // and the letter make 9 bytes, and four parts make the 36 checked below.
    framed += std::string(7, '\0') + '\x01' + letter;
  }
  ASSERT_EQ(framed.size(), 36u);
  EXPECT_EQ(scoped_identity("a", "b", "c", "d"), base::sha256_hex(framed));
  EXPECT_NE(scoped_identity("b", "a", "c", "d"), scoped_identity("a", "b", "c", "d"));
  // Joined without lengths, both sides would be the same bytes, abcd. The framed lengths 1, 2, 0,
  // 1 against 2, 1, 0, 1 keep them apart.
  EXPECT_NE(scoped_identity("a", "bc", "", "d"), scoped_identity("ab", "c", "", "d"));
  EXPECT_NE(scoped_identity("a", "b", "cd", ""), scoped_identity("a", "b", "c", "d"));

  const PlanWorktreeScope scope{"a", "b", "c", "d"};
  const std::string id = scoped_identity(scope);
  // Records, intents and predecessor copies have different prefixes, so they can share one
  // namespace and still be told apart. An intent key also ends in the kind, which gives each kind
  // its own slot within a scope.
  EXPECT_EQ(record_key(scope), "plan-worktree:v1:" + id);
  EXPECT_EQ(intent_key(scope, PlanWorktreeKind::materialize_accepted_source),
            "plan-worktree-intent:v1:" + id + ":materialize_accepted_source");
  // The worktree id is part of this key, so copies for two worktrees of the same plan do not meet
  // in one slot.
  EXPECT_EQ(predecessor_key(scope, kPlanWorktreePwt), "plan-worktree-predecessor:v1:" + id + ":" + kPlanWorktreePwt);
  auto minted = mint_plan_worktree_id();
  ASSERT_TRUE(minted);
  EXPECT_TRUE(is_plan_worktree_id(*minted));
  EXPECT_NE(*minted, *mint_plan_worktree_id());
}

// ---------------------------------------------------------------------------
// Store.

class PlanWorktreeStore : public ::testing::Test {
 protected:
  // Declared before the custodian because the custodian's initializer uses its path. Members are
  // destroyed in reverse order, so the custodian goes before the folder object.
  zorva_test::TempDir dir_;
  // The fixture is built anew for each test, so every test starts with its own custodian and
  // in-memory secret store and sees no records of another.
  std::unique_ptr<EncryptedStateCustodian> custodian_ = std::make_unique<EncryptedStateCustodian>(
      "owner-1", dir_.path() / "state", std::make_unique<storage::memory_root_secret::MemoryRootSecretStore>());
  EncryptedStateCustodian& c() { return *custodian_; }

  // A failed read comes back empty just like a missing key, so tests that check a particular error
  // call load_record or load_intent instead.
  std::optional<EncryptedStoreRecord> stored(const std::string& key) {
    auto got = c().get("workspace", key);
    if (!got) return std::nullopt;
    return *got;
  }
  // Stores `json` under `key` as a raw document.
  void put_raw(const std::string& key, const std::string& json) {
    const auto old = stored(key);
    // ASSERT_TRUE leaves only this helper: the test is marked as failed but goes on after the
    // call.
    ASSERT_TRUE(c().put(EncryptedStoreRecord::for_payload("workspace", key, json, old ? old->revision + 1 : 0)));
  }
};

TEST_F(PlanWorktreeStore, RecordsAreWrittenFromRevisionZeroAndReadBackValidated) {
  auto r = plan_worktree_record();
  const auto scope = PlanWorktreeScope::of(r);
  // Absence is a success with an empty value, so a caller can tell it from a damaged record.
  EXPECT_EQ(load_record(c(), scope).value(), std::nullopt);
  ASSERT_TRUE(store_record(c(), r));
  EXPECT_EQ(stored(record_key(scope))->revision, 0u);
  r.label = "renamed";
  r.updatedAt = "2026-12-14T23:00:00.000Z";
  ASSERT_TRUE(store_record(c(), r));
  // A second store under the same key takes the next revision, and the time on the store record
  // comes from the record's own updatedAt.
  const auto second = stored(record_key(scope));
  EXPECT_EQ(second->revision, 1u);
  EXPECT_EQ(second->updated_at, r.updatedAt);
  EXPECT_EQ(load_record(c(), scope).value(), r);

  // An invalid record is refused before anything is read or written.
  auto bad = r;
  bad.label.clear();
  EXPECT_EQ(store_record(c(), bad).error(), PlanWorktreeE::Invalid);
  // The revision still being 1 shows that the refused store wrote nothing.
  EXPECT_EQ(stored(record_key(scope))->revision, 1u);

  // Damaged documents are reported, never repaired.
  put_raw(record_key(scope), "{\"contractVersion\":1}");
  EXPECT_EQ(load_record(c(), scope).error(), PlanWorktreeE::RecordCorrupt);
  auto invalid_text = write_document(r);
  // Nine characters are the word and its two quotes. The result still parses, so the error moves
  // from corrupt to invalid: the document can be read, but its empty label breaks a rule.
  invalid_text.replace(invalid_text.find("\"renamed\""), 9, "\"\"");
  put_raw(record_key(scope), invalid_text);
  EXPECT_EQ(load_record(c(), scope).error(), PlanWorktreeE::Invalid);

  // A record copied under another plan's key is not that plan's record.
  const auto other = plan_worktree_record("plan-2");
  put_raw(record_key(PlanWorktreeScope::of(other)), write_document(r));
  // The document is valid in itself. It counts as corrupt because its planId leads to another key
  // than the one it was read from.
  EXPECT_EQ(load_record(c(), PlanWorktreeScope::of(other)).error(), PlanWorktreeE::RecordCorrupt);
}

TEST_F(PlanWorktreeStore, IntentDiscipline) {
  const auto r = plan_worktree_record();
  const auto scope = PlanWorktreeScope::of(r);
  const auto revision = [&](PlanWorktreeKind kind) { return stored(intent_key(scope, kind))->revision; };

  // An id with upper-case digits is refused before an intent exists. The settle below therefore
  // finds none, and settling what was not begun is invalid too.
  EXPECT_EQ(begin_intent(c(), scope, "pwt_" + std::string(32, 'A'), PlanWorktreeKind::create_physical, kPlanWorktreeNow)
                .error(),
            PlanWorktreeE::Invalid);
  EXPECT_EQ(settle_intent(c(), scope, PlanWorktreeKind::create_physical, PlanWorktreeState::applied, std::nullopt,
                          kPlanWorktreeNow)
                .error(),
            PlanWorktreeE::Invalid);

  auto begun = begin_intent(c(), scope, kPlanWorktreePwt, PlanWorktreeKind::create_physical, kPlanWorktreeNow);
  ASSERT_TRUE(begun);
  EXPECT_EQ(begun->state, PlanWorktreeState::pending);
  EXPECT_EQ(revision(PlanWorktreeKind::create_physical), 0u);
  // A pending intent blocks a second begin of its kind, even with the same id and time; the
  // revision check after it shows that nothing was rewritten.
  EXPECT_EQ(begin_intent(c(), scope, kPlanWorktreePwt, PlanWorktreeKind::create_physical, kPlanWorktreeNow).error(),
            PlanWorktreeE::IntentPending);
  EXPECT_EQ(revision(PlanWorktreeKind::create_physical), 0u);

  const std::string later = "2026-12-14T22:30:00.000Z";
  // A reason of 65 bytes is refused without a write, which is why the settle below brings the
  // revision to just 1.
  EXPECT_EQ(settle_intent(c(), scope, PlanWorktreeKind::create_physical, PlanWorktreeState::failed,
                          std::string(65, 'r'), later)
                .error(),
            PlanWorktreeE::Invalid);
  auto settled = settle_intent(c(), scope, PlanWorktreeKind::create_physical, PlanWorktreeState::failed,
                               std::string(64, 'r'), later);
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->reason, std::string(64, 'r'));
  // createdAt keeps the time of the begin; updatedAt moves with the settle.
  EXPECT_EQ(settled->createdAt, kPlanWorktreeNow);
  EXPECT_EQ(settled->updatedAt, later);
  EXPECT_EQ(revision(PlanWorktreeKind::create_physical), 1u);
  // A settled intent can be written again, and its reason removed.
  settled =
      settle_intent(c(), scope, PlanWorktreeKind::create_physical, PlanWorktreeState::applied, std::nullopt, later);
  EXPECT_EQ(settled->reason, std::nullopt);
  EXPECT_EQ(load_intent(c(), scope, PlanWorktreeKind::create_physical).value(), settled.value());

  // A settled intent is replaced by the next of its kind.
  auto again = begin_intent(c(), scope, kPlanWorktreePwt, PlanWorktreeKind::create_physical, later);
  ASSERT_TRUE(again);
  // Writes under this key so far: begin 0, failed 1, applied 2, begin again 3. The refused calls
  // took no revision.
  EXPECT_EQ(revision(PlanWorktreeKind::create_physical), 3u);
  // The new intent does not inherit the creation time of the one it replaced.
  EXPECT_EQ(again->createdAt, later);

  // Two pending kinds conflict, unless one is left out.
  ASSERT_TRUE(begin_intent(c(), scope, kPlanWorktreePwt, PlanWorktreeKind::archive, kPlanWorktreeNow));
  EXPECT_EQ(pending_intent(c(), r).error(), PlanWorktreeE::Conflict);
  // The kind left out is ignored although it is pending, so one intent remains and there is no
  // conflict.
  auto left = pending_intent(c(), r, PlanWorktreeKind::archive);
  ASSERT_TRUE(left);
  EXPECT_EQ((*left)->kind, PlanWorktreeKind::create_physical);
  ASSERT_TRUE(
      settle_intent(c(), scope, PlanWorktreeKind::create_physical, PlanWorktreeState::applied, std::nullopt, later));
  EXPECT_EQ(pending_intent(c(), r).value()->kind, PlanWorktreeKind::archive);
  EXPECT_EQ(pending_intent(c(), r, PlanWorktreeKind::archive).value(), std::nullopt);

  // An intent stored under another kind's key is corrupt.
  PlanWorktreeIntentV1 wrong;
  wrong.planWorktreeId = kPlanWorktreePwt;
  wrong.kind = PlanWorktreeKind::integrate;
  wrong.createdAt = wrong.updatedAt = kPlanWorktreeNow;
  // The document is valid in itself; only the kind inside it disagrees with the kind in the key.
  put_raw(intent_key(scope, PlanWorktreeKind::archive), write_document(wrong));
  EXPECT_EQ(load_intent(c(), scope, PlanWorktreeKind::archive).error(), PlanWorktreeE::RecordCorrupt);
  // pending_intent passes the corruption on instead of treating the bad slot as empty.
  EXPECT_EQ(pending_intent(c(), r).error(), PlanWorktreeE::RecordCorrupt);
}

TEST_F(PlanWorktreeStore, RemovalIntentResumesOrBegins) {
  const auto r = plan_worktree_record();
  const auto scope = PlanWorktreeScope::of(r);
  auto first = resume_or_begin_removal_intent(c(), r, kPlanWorktreeNow);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, PlanWorktreeKind::remove_physical);
  // The same worktree with its removal still pending: the stored intent comes back with its first
  // times, and the later time passed here is not used. The revision stays 0 because nothing is
  // written.
  auto resumed = resume_or_begin_removal_intent(c(), r, "2026-12-15T00:00:00.000Z");
  EXPECT_EQ(resumed.value(), first.value());
  EXPECT_EQ(stored(intent_key(scope, PlanWorktreeKind::remove_physical))->revision, 0u);

  ASSERT_TRUE(settle_intent(c(), scope, PlanWorktreeKind::remove_physical, PlanWorktreeState::applied, std::nullopt,
                            kPlanWorktreeNow));
  // An applied removal is not resumed, so this call begins a new one in the same slot.
  auto fresh = resume_or_begin_removal_intent(c(), r, kPlanWorktreeNow);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->state, PlanWorktreeState::pending);

  // Another plan worktree's removal under way is a conflict; once settled it
  // is replaced like any settled intent.
  auto other = r;
  // The intent key is made of scope and kind, not of the worktree id, so both worktrees meet in
  // one slot. The id inside the stored intent is what tells them apart.
  other.planWorktreeId = "pwt_" + std::string(32, '1');
  EXPECT_EQ(resume_or_begin_removal_intent(c(), other, kPlanWorktreeNow).error(), PlanWorktreeE::Conflict);
  ASSERT_TRUE(settle_intent(c(), scope, PlanWorktreeKind::remove_physical, PlanWorktreeState::failed,
                            "plan_worktree_git_failed", kPlanWorktreeNow));
  auto replaced = resume_or_begin_removal_intent(c(), other, kPlanWorktreeNow);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->planWorktreeId, other.planWorktreeId);
  EXPECT_EQ(replaced->state, PlanWorktreeState::pending);
}

TEST_F(PlanWorktreeStore, PredecessorCopies) {
  const auto r = plan_worktree_record();
  const auto key = predecessor_key(PlanWorktreeScope::of(r), r.planWorktreeId);
  // Storing an equal record again succeeds, so the step can be repeated; the revision below shows
  // that the second call wrote nothing.
  ASSERT_TRUE(store_predecessor_record(c(), r));
  ASSERT_TRUE(store_predecessor_record(c(), r));
  EXPECT_EQ(stored(key)->revision, 0u);  // written once
  auto changed = r;
  changed.updatedAt = "2026-12-15T00:00:00.000Z";
  // Even a later updatedAt alone is a conflict: the copy is fixed at its first write.
  EXPECT_EQ(store_predecessor_record(c(), changed).error(), PlanWorktreeE::Conflict);
  changed = r;
  changed.retainedAcceptedSources.push_back(accepted_source());
  EXPECT_EQ(store_predecessor_record(c(), changed).error(), PlanWorktreeE::Conflict);
  EXPECT_EQ(decode_payload(stored(key)->ciphertext_base64).value(), r);
  // Predecessor copies are not records.
  EXPECT_EQ(load_record(c(), PlanWorktreeScope::of(r)).value(), std::nullopt);
  EXPECT_TRUE(list_records(c(), r.accountRef, r.deviceRef, 10).value().empty());
}

TEST_F(PlanWorktreeStore, ListingIsBoundedAndFailsWhole) {
  // A limit of 0 is a bad request, not a request for an empty list.
  EXPECT_EQ(list_records(c(), "acct-1", "device_1", 0).error(), PlanWorktreeE::Invalid);
  // Records of another device sit between them in key order; they are never
  // counted.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(store_record(c(), plan_worktree_record("other-" + std::to_string(i), "device_2")));
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(store_record(c(), plan_worktree_record("plan-" + std::to_string(i))));
  // Puts an intent and a predecessor copy into the same namespace; the count of 64 below shows
  // that neither is taken for a record.
  ASSERT_TRUE(begin_intent(c(), PlanWorktreeScope::of(plan_worktree_record("plan-0")), kPlanWorktreePwt,
                           PlanWorktreeKind::archive, kPlanWorktreeNow));
  ASSERT_TRUE(store_predecessor_record(c(), plan_worktree_record("plan-1")));

  auto listed = list_records(c(), "acct-1", "device_1", 100);
  ASSERT_TRUE(listed);
  // A listing holds at most 64 records, even when a larger limit is asked for: 64 pass here with a
  // limit of 100, and the 65th stored below makes the same call fail.
  ASSERT_EQ(listed->size(), 64u);
  for (std::size_t i = 1; i < listed->size(); ++i) {
    // The order is that of the record keys, which end in a hash, so it does not follow the plan
    // names.
    EXPECT_LT(record_key(PlanWorktreeScope::of((*listed)[i - 1])), record_key(PlanWorktreeScope::of((*listed)[i])));
  }
  EXPECT_EQ(list_records(c(), "acct-1", "device_2", 100).value().size(), 3u);
  // More records than the limit fail the call instead of being cut short, so a caller cannot take
  // part of a list for the whole.
  EXPECT_EQ(list_records(c(), "acct-1", "device_1", 10).error(), PlanWorktreeE::Invalid);

  ASSERT_TRUE(store_record(c(), plan_worktree_record("plan-64")));
  EXPECT_EQ(list_records(c(), "acct-1", "device_1", 100).error(), PlanWorktreeE::Invalid);
  // The bound counts per account and device: the 65 records of device_1 do not stop the listing of
  // device_2.
  EXPECT_EQ(list_records(c(), "acct-1", "device_2", 100).value().size(), 3u);

  // One record copied by hand under another's key spoils every listing.
  put_raw(record_key(PlanWorktreeScope::of(plan_worktree_record("other-0", "device_2"))),
          write_document(plan_worktree_record("plan-3")));
  EXPECT_EQ(list_records(c(), "acct-1", "device_2", 100).error(), PlanWorktreeE::RecordCorrupt);
  // An account and device without records get the error too, so a misplaced record is found before
  // the listing is narrowed to its owner.
  EXPECT_EQ(list_records(c(), "acct-9", "device_9", 1).error(), PlanWorktreeE::RecordCorrupt);
}

// A listing that keeps what it read answers, after every kind of change to
// the namespace, exactly as a listing that reads everything afresh.
TEST_F(PlanWorktreeStore, ListingThroughKeptRecordsAnswersAsAFreshListing) {
  // Lives through the whole test and is shared by both devices, so an outdated entry kept from one
  // listing would show up in a later one.
  ListedRecords seen;
  // Compares three answers for each device: a fresh listing, one through the kept records after
  // the change, and a repeat that can draw on what was just kept. Errors are compared too, since
  // some steps make the listing fail.
  const auto same_as_fresh = [&](const std::string& after) {
    SCOPED_TRACE(after);
    for (const char* device : {"device_1", "device_2"}) {
      SCOPED_TRACE(device);
      const auto fresh = list_records(c(), "acct-1", device, 100);
      const auto kept = list_records(c(), "acct-1", device, 100, seen);
      // On a mismatch ASSERT_EQ leaves only the lambda. Later steps of the test still run, and the
      // traces name the step and the device.
      ASSERT_EQ(kept.has_value(), fresh.has_value());
      if (fresh) {
        EXPECT_EQ(*kept, *fresh);
      } else {
        EXPECT_EQ(kept.error(), fresh.error());
      }
      // Listed again from what it kept, the answer stays.
      const auto again = list_records(c(), "acct-1", device, 100, seen);
      ASSERT_EQ(again.has_value(), fresh.has_value());
      if (fresh) {
        EXPECT_EQ(*again, *fresh);
      }
    }
  };
  const auto key_of = [](const PlanWorktreeRecordV1& r) { return record_key(PlanWorktreeScope::of(r)); };

  same_as_fresh("nothing stored");
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(store_record(c(), plan_worktree_record("plan-" + std::to_string(i))));
  ASSERT_TRUE(store_record(c(), plan_worktree_record("other-0", "device_2")));
  same_as_fresh("records stored");

  auto renamed = plan_worktree_record("plan-2");
  renamed.label = "renamed";
  renamed.updatedAt = "2026-12-15T00:00:00.000Z";
  // The key stays and the content changes, so the entry kept for revision 0 must give way.
  ASSERT_TRUE(store_record(c(), renamed));
  same_as_fresh("a record changed");

  // One record added and one removed leave device_1 at six, so a listing that watched only the
  // number of records would miss the change.
  ASSERT_TRUE(store_record(c(), plan_worktree_record("plan-0a")));
  ASSERT_TRUE(c().remove("workspace", key_of(plan_worktree_record("plan-3"))));
  same_as_fresh("a record added between kept ones and another removed");

  // Read again from the file by a new session: nothing known without a read.
  c().discard_session();
  same_as_fresh("the session reopened");

  // The same payload in a text with stray low bits in its last character.
  auto four = plan_worktree_record("plan-4");
  while (write_document(four).size() % 3 == 0) four.label += "x";  // padded base64
  ASSERT_TRUE(store_record(c(), four));
  // Built from the same document, so the hash still fits the payload; only the base64 text is
  // altered afterwards. The revision is one past the stored one, as for a regular change.
  auto stray = EncryptedStoreRecord::for_payload("workspace", key_of(four), write_document(four),
                                                 stored(key_of(four))->revision + 1);
  std::string& text = stray.ciphertext_base64;
  const auto last = text.find_last_not_of('=');
  // Padding means that the last character before it has unused low bits: four with two equals
  // signs, two with one. The loop above grew the label until the length was no multiple of 3, so
  // there must be padding here.
  ASSERT_LT(last + 1, text.size());
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // One place further in the alphabet sets the lowest unused bit. If the closing brace is the
  // single leftover byte, the text ends in fQ== and becomes fR==, and the bits that carry the byte
  // are the same in both.
  text[last] = kAlphabet[kAlphabet.find(text[last]) + 1];
  // The test does not fix whether such a text is read or refused, just that both ways of listing
  // agree on it.
  ASSERT_TRUE(c().put(stray));
  same_as_fresh("a record stored in a text with stray bits");

  // A record copied by hand under another's key, then put right again.
  put_raw(key_of(plan_worktree_record("plan-5")), write_document(plan_worktree_record("plan-1")));
  same_as_fresh("a record misplaced");
  put_raw(key_of(plan_worktree_record("plan-5")), write_document(plan_worktree_record("plan-5")));
  same_as_fresh("the record put right");

  // Brings device_1 to 65 records: plan-0 to plan-64 without the removed plan-3 are 64, and
  // plan-0a is one more. That is past the 64 a listing holds, so both ways must fail alike.
  for (int i = 6; i < 65; ++i) ASSERT_TRUE(store_record(c(), plan_worktree_record("plan-" + std::to_string(i))));
  same_as_fresh("more records than a listing holds");
}

TEST(PlanWorktreeMarkReady, AcceptsOnlyTheAcceptedSnapshot) {
  auto r = plan_worktree_record();
  r.physical.worktreePath = "/tmp/wt";
  r.physical.repositoryRoot = "/tmp/repo";
  // mark_ready edits the caller's record in place, so a copy is needed to show that a refused call
  // left it untouched.
  const auto before = r;
  EXPECT_EQ(mark_ready(r, publication("snap-2"), kPlanWorktreeNow).error(), PlanWorktreeE::Invalid);
  auto malformed = publication();
  malformed.publishedAt = "2026-12-14";
  EXPECT_EQ(mark_ready(r, malformed, kPlanWorktreeNow).error(), PlanWorktreeE::Invalid);
  EXPECT_EQ(r, before);

  const std::string later = "2026-12-15T00:00:00.000Z";
  ASSERT_TRUE(mark_ready(r, publication(), later));
  EXPECT_EQ(r.lifecycle, Lifecycle::ready);
  EXPECT_EQ(r.updatedAt, later);
  EXPECT_EQ(r.sourcePublication, publication());
  // Repeating the same publication succeeds, while another world model for a record that is
  // already ready is a conflict below.
  ASSERT_TRUE(mark_ready(r, publication(), later));

  auto different = publication();
  different.repositoryWorldModelId = "world-2";
  const auto ready = r;
  EXPECT_EQ(mark_ready(r, different, later).error(), PlanWorktreeE::Conflict);
  EXPECT_EQ(r, ready);

  // A record without its worktree folder cannot become ready.
  auto bare = plan_worktree_record();
  // Worktree path and repository root are both absent, so the ready form would fail validation;
  // the record must stay creating.
  EXPECT_EQ(mark_ready(bare, publication(), later).error(), PlanWorktreeE::Invalid);
  EXPECT_EQ(bare, plan_worktree_record());
}

TEST(PlanWorktreeRefresh, NewerRevisionMovesTheRecordOnOnlyWhenValid) {
  const std::string later = "2026-12-15T00:00:00.000Z";
  // The same revision: equal is no change, different is a conflict.
  auto r = ready_record();
  // updatedAt keeps its old value as well: the later time passed in is not taken up when the
  // source is unchanged.
  ASSERT_TRUE(apply_refresh_accepted_source(r, accepted_source(), later));
  EXPECT_EQ(r, ready_record());
  auto changed = accepted_source();
  // Only the tree differs under the same revision id. What an accepted revision stands for is
  // fixed once recorded, so this is a conflict and not an update.
  changed.baselineTree = std::string(40, 'c');
  EXPECT_EQ(apply_refresh_accepted_source(r, changed, later).error(), PlanWorktreeE::Conflict);
  EXPECT_EQ(r, ready_record());

  // A newer revision: the old source is retained, the publication dropped.
  auto newer = accepted_source();
  newer.acceptedRevisionId = "rev-2";
  newer.snapshotReference = "snap-2";
  newer.predecessorAcceptedRevisionId = "rev-1";
  ASSERT_TRUE(apply_refresh_accepted_source(r, newer, later));
  // The physical part is kept while lifecycle and publication go back: a ready record needs a
  // publication of its accepted snapshot, and the old one names snap-1 where the new source has
  // snap-2.
  auto expected = ready_record();
  expected.retainedAcceptedSources = {accepted_source()};
  expected.acceptedSource = newer;
  expected.sourcePublication.reset();
  expected.lifecycle = Lifecycle::creating;
  expected.updatedAt = later;
  EXPECT_EQ(r, expected);

  // An invalid source or time leaves the record as it was.
  auto invalid = newer;
  invalid.acceptedRevisionId = "rev-3";
  // HEAD is a ref name where validation wants 40 hex digits. The revision id is new, so the
  // refusal comes from the invalid source and not from a conflict with rev-2.
  invalid.baselineCommit = "HEAD";
  EXPECT_FALSE(apply_refresh_accepted_source(r, invalid, later));
  auto third = newer;
  third.acceptedRevisionId = "rev-3";
  // The source is valid this time; the time without a closing Z is what fails. The comparison
  // after it covers both refused calls.
  EXPECT_FALSE(apply_refresh_accepted_source(r, third, "yesterday"));
  EXPECT_EQ(r, expected);
}

// ---------------------------------------------------------------------------
// Outcome steps of an admission.

namespace outcome {

// Must name the same revision and workspace as accepted_source(), because the steps check both
// against the stored record.
const AdmittedRevision kAdmitted{"rev-1", "ws-1"};

// The path is a parameter so that a test can pass bytes that are not valid text.
broker::worktree_catalog::PlanWorktreePhysical created(std::string path = "/tmp/wt") {
  return {std::move(path), "tamsel/plan-" + std::string(32, '0'), kCommit, "ws-row", "/tmp/repo"};
}

}  // namespace outcome

TEST_F(PlanWorktreeStore, PhysicalRecordThenPublicationMakeTheRecordReady) {
  using outcome::kAdmitted;
  auto r = plan_worktree_record();
  const auto scope = PlanWorktreeScope::of(r);
  const auto physical = physical_from(outcome::created());
  // The step fills in a stored record; without one the scope is not bound.
  EXPECT_EQ(record_physical(c(), scope, kAdmitted, physical, kPlanWorktreeNow).error(), "plan_worktree_not_bound");

  ASSERT_TRUE(store_record(c(), r));
  ASSERT_TRUE(begin_intent(c(), scope, kPlanWorktreePwt, PlanWorktreeKind::create_physical, kPlanWorktreeNow));
  // Revision and workspace must both match, and a difference in one is enough for a conflict. The
  // intent begun above stays open for the valid call that follows.
  EXPECT_EQ(record_physical(c(), scope, {"rev-2", "ws-1"}, physical, kPlanWorktreeNow).error(),
            "plan_worktree_conflict");
  EXPECT_EQ(record_physical(c(), scope, {"rev-1", "ws-2"}, physical, kPlanWorktreeNow).error(),
            "plan_worktree_conflict");

  const std::string later = "2026-12-14T23:00:00.000Z";
  ASSERT_TRUE(record_physical(c(), scope, kAdmitted, physical, later));
  auto loaded = load_record(c(), scope).value().value();
  // A recorded worktree is not enough for ready: the publication is still missing.
  EXPECT_EQ(loaded.lifecycle, Lifecycle::creating);
  EXPECT_EQ(loaded.physical,
            (PlanWorktreePhysicalV1{"/tmp/wt", "tamsel/plan-" + std::string(32, '0'), kCommit, "ws-row", "/tmp/repo"}));
  EXPECT_EQ(loaded.updatedAt, later);
  // The one call moves two intents: create_physical is applied and materialize_accepted_source is
  // begun, so the scope still has exactly one pending.
  EXPECT_EQ(load_intent(c(), scope, PlanWorktreeKind::create_physical).value()->state, PlanWorktreeState::applied);
  EXPECT_EQ(pending_intent(c(), loaded).value()->kind, PlanWorktreeKind::materialize_accepted_source);

  // The captured inputs must be exactly the accepted source's.
  const CapturedInputs captured{"sha256:" + std::string(64, 'c'), 10, 2};
  // The accepted source here has no digest, so it was accepted without captured inputs; offering
  // some is refused just as offering the wrong ones is.
  EXPECT_EQ(finish_publication(c(), scope, kAdmitted, "snap-1", "world-1", captured, later).error(),
            "plan_worktree_accepted_source_unavailable");
  EXPECT_EQ(load_record(c(), scope).value()->lifecycle, Lifecycle::creating);

  const std::string published = "2026-12-14T23:10:00.000Z";
  ASSERT_TRUE(finish_publication(c(), scope, kAdmitted, "snap-1", "world-1", std::nullopt, published));
  loaded = load_record(c(), scope).value().value();
  EXPECT_EQ(loaded.lifecycle, Lifecycle::ready);
  EXPECT_EQ(loaded.sourcePublication,
            (SourcePublicationV1{std::string(kPublicationContract), "snap-1", "world-1", published}));
  // The materialize intent was settled by the same call that made the record ready, so nothing is
  // left open.
  EXPECT_EQ(pending_intent(c(), loaded).value(), std::nullopt);

  // Publishing again makes a new publication time, which is not the one
  // recorded: refused, and the record stays as it was.
  EXPECT_EQ(finish_publication(c(), scope, kAdmitted, "snap-1", "world-1", std::nullopt, later).error(),
            "plan_worktree_conflict");
  EXPECT_EQ(load_record(c(), scope).value().value(), loaded);
}

TEST_F(PlanWorktreeStore, CapturedSourcesAndPathsThatAreNotText) {
  using outcome::kAdmitted;
  auto r = plan_worktree_record();
  // Digest, byte count and file count together describe the captured inputs; the table below
  // changes one of them at a time.
  r.acceptedSource.capturedInputDigest = "sha256:" + std::string(64, 'c');
  r.acceptedSource.capturedInputByteCount = 10;
  r.acceptedSource.capturedInputFileCount = 2;
  const auto scope = PlanWorktreeScope::of(r);
  ASSERT_TRUE(store_record(c(), r));
  ASSERT_TRUE(begin_intent(c(), scope, kPlanWorktreePwt, PlanWorktreeKind::create_physical, kPlanWorktreeNow));

  // A worktree path that is not UTF-8 is recorded absent; the intents move on.
  const auto physical = physical_from(outcome::created("/tmp/wt-\xFF"));
  // A document must be UTF-8 to be stored, so keeping the path with its 0xFF would make the whole
  // record unwritable. It is dropped here, and the cost shows at the last row of the table below.
  EXPECT_EQ(physical.worktreePath, std::nullopt);
  ASSERT_TRUE(record_physical(c(), scope, kAdmitted, physical, kPlanWorktreeNow));
  EXPECT_EQ(load_intent(c(), scope, PlanWorktreeKind::materialize_accepted_source).value()->state,
            PlanWorktreeState::pending);

  struct Case {
    std::optional<CapturedInputs> captured;
    std::string reason;
  };
  // The rows run one after another against the same stored record, which works because a refused
  // finish leaves it creating, as the check at the end shows. The last row matches in every value
  // and so gets further, failing on the rule for ready records instead.
  const std::vector<Case> cases = {
      {std::nullopt, "plan_worktree_accepted_source_unavailable"},  // a knowledge source
      {CapturedInputs{"sha256:" + std::string(64, 'c'), 11, 2}, "plan_worktree_accepted_source_unavailable"},
      {CapturedInputs{"sha256:" + std::string(64, 'c'), 10, 3}, "plan_worktree_accepted_source_unavailable"},
      {CapturedInputs{"sha256:" + std::string(64, 'd'), 10, 2}, "plan_worktree_accepted_source_unavailable"},
      // Matching inputs, but a ready record needs its worktree path.
      {CapturedInputs{"sha256:" + std::string(64, 'c'), 10, 2}, "plan_worktree_invalid"},
  };
  // Named c_ because a variable called c would hide the fixture's c().
  for (const auto& c_ : cases) {
    EXPECT_EQ(finish_publication(c(), scope, kAdmitted, "snap-1", "world-1", c_.captured, kPlanWorktreeNow).error(),
              c_.reason);
  }
  EXPECT_EQ(load_record(c(), scope).value()->lifecycle, Lifecycle::creating);
}

TEST_F(PlanWorktreeStore, FailedStepsAlwaysSettleTheirIntents) {
  std::string long_reason;
  for (int i = 0; i < 30; ++i) long_reason += "\xE2\x82\xAC";  // 90 bytes of three-byte characters
  struct Case {
    const char* name;
    Lifecycle lifecycle;
    std::string reason;
    Lifecycle after;
    std::optional<std::string> kept;
  };
  // Besides the plain failure, the rows show that a ready record is not demoted by a failed step,
  // that a 90-byte reason is kept as 21 characters in 63 bytes, and that an empty reason is stored
  // as none, since an intent with an empty text would be invalid.
  const std::vector<Case> cases = {
      {"creating", Lifecycle::creating, "plan_worktree_daemon_unavailable", Lifecycle::failed,
       "plan_worktree_daemon_unavailable"},
      {"ready stays ready", Lifecycle::ready, "plan_worktree_publication_failed", Lifecycle::ready,
       "plan_worktree_publication_failed"},
      {"a long reason is cut on a character boundary", Lifecycle::creating, long_reason, Lifecycle::failed,
       long_reason.substr(0, 63)},
      {"an empty reason still settles", Lifecycle::creating, "", Lifecycle::failed, std::nullopt},
  };
  int n = 0;
  for (const auto& c_ : cases) {
    auto r = c_.lifecycle == Lifecycle::ready ? ready_record() : plan_worktree_record();
    // Each row has its own plan, so the intents left by earlier rows do not block begin_intent.
    // The plan must be set before the scope is taken, as the scope views this text.
    r.planId = "plan-" + std::to_string(n++);
    const auto scope = PlanWorktreeScope::of(r);
    ASSERT_TRUE(store_record(c(), r));
    ASSERT_TRUE(begin_intent(c(), scope, kPlanWorktreePwt, PlanWorktreeKind::create_physical, kPlanWorktreeNow));
    ASSERT_TRUE(
        begin_intent(c(), scope, kPlanWorktreePwt, PlanWorktreeKind::materialize_accepted_source, kPlanWorktreeNow));
    ASSERT_TRUE(begin_intent(c(), scope, kPlanWorktreePwt, PlanWorktreeKind::archive, kPlanWorktreeNow));
    // Several intents are pending at once here, a state that pending_intent reports as a conflict;
    // fail_steps has to settle its two kinds all the same.
    ASSERT_TRUE(fail_steps(c(), scope, c_.reason, "2026-12-15T00:00:00.000Z")) << c_.name;
    EXPECT_EQ(load_record(c(), scope).value()->lifecycle, c_.after) << c_.name;
    for (const auto kind : {PlanWorktreeKind::create_physical, PlanWorktreeKind::materialize_accepted_source}) {
      const auto intent = load_intent(c(), scope, kind).value().value();
      EXPECT_EQ(intent.state, PlanWorktreeState::failed) << c_.name;
      EXPECT_EQ(intent.reason, c_.kept) << c_.name;
    }
    // Archiving is not one of the steps that failed, so its intent must stay pending.
    EXPECT_EQ(load_intent(c(), scope, PlanWorktreeKind::archive).value()->state, PlanWorktreeState::pending) << c_.name;
  }
  // No record: success, nothing written.
  const auto never = plan_worktree_record("never");  // the scope views its texts
  const auto none = PlanWorktreeScope::of(never);
  ASSERT_TRUE(fail_steps(c(), none, "plan_worktree_git_failed", kPlanWorktreeNow));
  EXPECT_FALSE(stored(record_key(none)));
  EXPECT_FALSE(stored(intent_key(none, PlanWorktreeKind::create_physical)));
}

}  // namespace
}  // namespace broker_plan_worktree_test
