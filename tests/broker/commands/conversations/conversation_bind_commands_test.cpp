// zorva_product_conversation_bind_acceptance end to end through
// zorva-harness: conversation states and an older binding seeded before the
// start, the repository set-up context bound through the harness seam, and
// the stored records read back through it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "broker/conversations/conversation_store.hpp"
#include "broker/plan_worktrees/plan_worktree_legacy.hpp"
#include "harness/harness_client.hpp"
#include "harness/stepped_harness.hpp"

namespace {

namespace fs = std::filesystem;
namespace cs = broker::conversation_store;
namespace pw = broker::plan_worktree;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

const std::string kHandle = "repo_0123456789abcdef0123456789abcdef";
const std::string kDraftFp = "sha256:" + std::string(64, 'd');
const std::string kAcceptanceFp = "sha256:" + std::string(64, 'f');
const std::string kAt = "2026-01-02T00:00:00.000Z";
// The planning evidence as the page writes it into its state (members out of
// order, white space, a fraction that is an integer, an exponent) and as it
// fingerprints it.
const std::string kEvidenceAsStored = R"({ "b" : { "d" : 1e21, "c" : true }, "e" : 1.0, "a" : [1, 1.50, "x"] })";
const std::string kEvidenceCanonical = R"({"a":[1,1.5,"x"],"b":{"c":true,"d":1e+21},"e":1})";
const std::string kEvidenceFp = cs::fingerprint(kEvidenceCanonical);

std::string draft(std::uint64_t cursor, const std::string& evidence) {
  return R"({"attachmentId":"att","sourceCursor":)" + std::to_string(cursor) + R"(,"draftFingerprint":")" + kDraftFp +
         R"(","planningEvidence":)" + evidence + "}";
}

// A conversation's stored state record at `cursor` whose document holds
// these drafts.
json state_entry(const std::string& ref, std::uint64_t cursor, const std::string& drafts) {
  const std::string document = R"({"contractVersion":"zorva-product-conversation.v1","cursor":)" +
                               std::to_string(cursor) + R"(,"draftAttachments":[)" + drafts + "]}";
  const ordered_json record = {{"contractVersion", "zorva-product-conversation.v1"},
                               {"conversationRef", ref},
                               {"repositoryHandleId", kHandle},
                               {"sourceCursor", cursor},
                               {"revision", 3},
                               {"stateCiphertextBase64", base::base64_encode(document)},
                               {"stateContentHash", cs::fingerprint(document)},
                               {"draftFingerprint", kDraftFp},
                               {"planningEvidenceFingerprint", kEvidenceFp},
                               {"updatedAt", "2026-01-01T00:00:00Z"}};
  return {{"accountRef", "acct"},
          {"deviceRef", "dev"},
          {"conversationRef", ref},
          {"kind", "state"},
          {"payload", record.dump()}};
}

std::string state_hash(const json& entry) {
  return json::parse(entry["payload"].get<std::string>())["stateContentHash"];
}

ordered_json request(const std::string& ref, const std::string& state_hash, std::uint64_t cursor,
                     const std::string& revision, const std::string& workspace,
                     std::optional<std::string> expected = {}, const std::string& at = kAt,
                     const std::string& device = "dev") {
  ordered_json r = {{"contractVersion", "zorva-product-conversation-binding.v1"},
                    {"conversationRef", ref},
                    {"sourceCursor", cursor},
                    {"conversationStateContentHash", state_hash},
                    {"draftFingerprint", kDraftFp},
                    {"planningEvidenceFingerprint", kEvidenceFp},
                    {"acceptanceEvidenceFingerprint", kAcceptanceFp},
                    {"acceptedRevisionId", revision},
                    {"planWorkspaceId", workspace},
                    {"directConversationId", "dc_1"},
                    {"repositoryHandleId", kHandle},
                    {"placement",
                     {{"kind", "local"},
                      {"deviceId", device},
                      {"repositoryHandleId", kHandle},
                      {"localRuntimeReleaseId", "tazlet.local-driver.v1"}}},
                    {"acceptedAt", at}};
  if (expected) r["expectedPreviousAcceptedRevisionId"] = *expected;
  return r;
}

// The binding a request makes, as the reply and the store write it.
std::string binding_text(ordered_json r) {
  r.erase("expectedPreviousAcceptedRevisionId");
  return r.dump();
}

std::string refused_text(const std::string& reason) { return R"({"ok":false,"error":{"reason":")" + reason + "\"}}"; }

class BindAcceptanceCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path checkout = fs::canonical(home.root.path()) / "checkout";
    fs::create_directories(checkout / ".git");
    json records = json::array();
    for (const auto& entry :
         {state_entry("conv_1", 7, ""),
          state_entry("conv_moved", 9, draft(5, "{}") + "," + draft(7, kEvidenceAsStored)),
          state_entry("conv_two", 9, draft(7, kEvidenceAsStored) + "," + draft(7, kEvidenceAsStored)),
          state_entry("conv_none", 9, draft(8, kEvidenceAsStored)),
          state_entry("conv_other_evidence", 9, draft(7, R"({"a":2})"))}) {
      hashes[entry["conversationRef"].get<std::string>()] = state_hash(entry);
      records.push_back(entry);
    }
    // A plan accepted before plan worktrees existed.
    ordered_json old = request("conv_old", kDraftFp, 3, "rev_old", "pw_old");
    records.push_back({{"accountRef", "acct"},
                       {"deviceRef", "dev"},
                       {"conversationRef", "conv_old"},
                       {"kind", "binding"},
                       {"payload", binding_text(old)}});
    const json seed = {{"records", records},
                       {"repositories",
                        {{{"accountRef", "acct"},
                          {"deviceRef", "dev"},
                          {"repositoryHandleId", kHandle},
                          {"path", checkout.string()}}}}};
    const fs::path seed_file = home.root.path() / "seed.json";
    std::ofstream(seed_file) << seed.dump();
    h.emplace(home.environment(),
              std::vector<std::string>{std::string(zorva_test::fixture_bin_dir()) + "/conversation_store_seed",
                                       seed_file.string()});
    ASSERT_TRUE(h->started());
    ASSERT_TRUE(h->send({{"repositorySetup", {{"accountRef", "acct"}, {"deviceRef", "dev"}}}}));
    ASSERT_EQ(h->wait_for(R"({"seam")"), R"({"seam":"ok"})");
  }

  std::string bind(const ordered_json& r) {
    return h->settled("zorva_product_conversation_bind_acceptance", {{"request", r}});
  }
  // The stored record's revision, or the custody failure's text.
  std::string stored(const std::string& ns, const std::string& key) {
    EXPECT_TRUE(h->send({{"custodianGet", {{"namespace", ns}, {"key", key}}}}));
    const json line = json::parse(h->wait_for(R"({"seam")"));
    if (line["seam"] != "ok") return line["seam"];
    return "revision " + std::to_string(line["record"]["revision"].get<std::uint64_t>());
  }
  std::string current(const std::string& ref) { return stored("account", cs::binding_key("acct", "dev", ref)); }
  std::string archive(const std::string& ref, const std::string& rev) {
    return stored("account", cs::binding_archive_key("acct", "dev", ref, rev));
  }
  // The plan workspace of the shell session, read from a grant issued under
  // it; empty when there is no shell session.
  std::string session_workspace() {
    const json input = {{"action", "repository_read"},
                        {"resourceScope", {{"kind", "repository"}, {"value", "r/a"}}},
                        {"persistence", "session"},
                        {"issuedAt", "2024-01-01T00:00:00.000Z"},
                        {"expiresAt", "2099-01-01T00:00:00.000Z"}};
    const json issued = json::parse(h->settled("zorva_local_broker_issue_grant", {{"input", input}}));
    return issued["ok"] == true ? issued["value"]["planWorkspaceRef"].get<std::string>() : "";
  }
  std::string revoke_all() { return h->settled("zorva_local_broker_revoke_all", {{"reason", "test"}}); }

  zorva_test::HarnessHome home;
  std::optional<zorva_test::SteppedHarness> h;
  std::map<std::string, std::string> hashes;
};

TEST_F(BindAcceptanceCommand, CompareAndSwapOverTheStoredConversation) {
  const std::string marker = pw::legacy_marker_key("acct", "dev");
  const auto first = request("conv_1", hashes["conv_1"], 7, "rev_1", "pw_1");

  // Refused before anything is closed or classified: a malformed request,
  // and another device's placement, the latter before its (unknown) handle
  // is resolved.
  auto malformed = first;
  malformed["sourceCursor"] = 0;
  EXPECT_EQ(bind(malformed), refused_text("product_conversation_invalid"));
  auto foreign = request("conv_1", hashes["conv_1"], 7, "rev_1", "pw_1", {}, kAt, "dev2");
  foreign["repositoryHandleId"] = foreign["placement"]["repositoryHandleId"] = "repo_unknown";
  EXPECT_EQ(bind(foreign), refused_text("product_conversation_device_changed"));
  foreign["placement"]["deviceId"] = "dev";
  EXPECT_EQ(bind(foreign), refused_text("repository_handle_invalid"));
  EXPECT_EQ(stored("workspace", marker), "custody_record_not_found");
  EXPECT_EQ(session_workspace(), "");

  // First bind: the pair's older binding is classified and the marker
  // stored before the new binding, which is never classified.
  EXPECT_EQ(bind(first), R"({"ok":true,"value":)" + binding_text(first) + "}");
  EXPECT_EQ(stored("workspace", marker), "revision 0");
  EXPECT_EQ(stored("workspace", pw::legacy_classification_key("acct", "dev", kHandle, "pw_old", "rev_old")),
            "revision 0");
  EXPECT_EQ(stored("workspace", pw::legacy_classification_key("acct", "dev", kHandle, "pw_1", "rev_1")),
            "custody_record_not_found");
  EXPECT_EQ(archive("conv_1", "rev_1"), "revision 1");
  EXPECT_EQ(current("conv_1"), "revision 1");
  EXPECT_EQ(session_workspace(), "pw_1");

  // The same request again: nothing written (a rewrite at revision 1 would
  // be refused by the store), the grants revoked again.
  EXPECT_EQ(bind(first), R"({"ok":true,"value":)" + binding_text(first) + "}");
  EXPECT_EQ(current("conv_1"), "revision 1");
  EXPECT_EQ(revoke_all(), R"({"ok":true,"value":0})");

  // Conflicts change neither the grants nor the session.
  const struct {
    const char* name;
    ordered_json request;
  } conflicts[] = {
      {"expected revision on a first bind",
       request("conv_moved", hashes["conv_moved"], 7, "rev_m", "pw_m", std::string("rev_0"))},
      {"new acceptedAt", request("conv_1", hashes["conv_1"], 7, "rev_1", "pw_1", {}, "2026-01-03T00:00:00.000Z")},
      {"expecting another revision", request("conv_1", hashes["conv_1"], 7, "rev_2", "pw_2", std::string("rev_0"))},
      {"reused plan workspace", request("conv_1", hashes["conv_1"], 7, "rev_2", "pw_1", std::string("rev_1"))},
  };
  for (const auto& c : conflicts) {
    ASSERT_EQ(session_workspace(), "pw_1") << c.name;
    EXPECT_EQ(bind(c.request), refused_text("product_conversation_acceptance_conflict")) << c.name;
    EXPECT_EQ(revoke_all(), R"({"ok":true,"value":1})") << c.name;
  }
  EXPECT_EQ(current("conv_1"), "revision 1");
  EXPECT_EQ(current("conv_moved"), "custody_record_not_found");

  // A successor: the current binding stays archived, the new one is
  // archived and becomes current at r + 1, and the session follows it.
  const auto successor = request("conv_1", hashes["conv_1"], 7, "rev_2", "pw_2", std::string("rev_1"));
  EXPECT_EQ(bind(successor), R"({"ok":true,"value":)" + binding_text(successor) + "}");
  EXPECT_EQ(current("conv_1"), "revision 2");
  EXPECT_EQ(archive("conv_1", "rev_1"), "revision 1");
  EXPECT_EQ(archive("conv_1", "rev_2"), "revision 1");
  EXPECT_EQ(session_workspace(), "pw_2");
  // Its workspace again for a third revision.
  EXPECT_EQ(bind(request("conv_1", hashes["conv_1"], 7, "rev_3", "pw_2", std::string("rev_2"))),
            refused_text("product_conversation_acceptance_conflict"));

  // The conversation moved on after the accepted draft: exactly one draft
  // of the request's cursor and fingerprint, with the same evidence once
  // written in key order.
  const auto accepted_late = request("conv_moved", hashes["conv_moved"], 7, "rev_m", "pw_m");
  EXPECT_EQ(bind(accepted_late), R"({"ok":true,"value":)" + binding_text(accepted_late) + "}");
  const struct {
    const char* ref;
    std::uint64_t cursor;
    const char* reason;
  } changed[] = {
      {"conv_two", 7, "product_conversation_changed"},
      {"conv_none", 7, "product_conversation_changed"},
      {"conv_other_evidence", 7, "product_conversation_changed"},
      {"conv_1", 8, "product_conversation_changed"},  // ahead of the stored cursor
      {"conv_missing", 7, "custody_record_not_found"},
  };
  for (const auto& c : changed) {
    const std::string hash = hashes.count(c.ref) ? hashes[c.ref] : kDraftFp;
    EXPECT_EQ(bind(request(c.ref, hash, c.cursor, "rev_x", "pw_x")), refused_text(c.reason)) << c.ref;
  }
}

}  // namespace
