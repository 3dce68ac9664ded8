// The one-time classification of plans accepted before plan worktrees
// existed, over a real custodian: what one run stores, that a done pair is
// never classified again, and that an interrupted run is redone whole.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "broker/conversations/conversation_store.hpp"
#include "broker/core/plan_worktree_legacy_migration.hpp"
#include "broker/plan_worktrees/plan_worktree_legacy.hpp"
#include "broker/state/custodian.hpp"
#include "harness/harness_client.hpp"
#include "storage/memory_root_secret.hpp"

namespace {

namespace cs = broker::conversation_store;
namespace pw = broker::plan_worktree;
namespace custodian = broker::custodian;
using broker::commands::service::plan_worktree_legacy_migrate_locked;
using nlohmann::ordered_json;

// These tests write bindings into a custodian's "account" namespace, run the migration for one
// account and device, and read back what it left in "workspace". A finished run leaves one
// classification for each binding's workspace and revision, plus a marker holding the count, and
// the marker makes later runs return at once. The record revisions tell a first write (0) from a
// rewrite (1). The last test skips the migration and feeds stored documents straight to the
// loader. The constant only fills the binding's fingerprint fields with a well-formed value.
const std::string kServicePlanWorktreeLegacyFp = "sha256:" + std::string(64, 'a');

class LegacyMigration : public ::testing::Test {
 protected:
  LegacyMigration()
      : store("owner-1", tmp.path() / "state", std::make_unique<storage::memory_root_secret::MemoryRootSecretStore>()) {
  }

  // Removes the key first so that a test can store the same key again at the default revision 1,
  // as the repaired binding and the table of cases do. Removing an absent key must succeed too,
  // since the first write of a key passes here as well. A failed assertion ends only this helper,
  // not the calling test.
  void put(std::string_view ns, const std::string& key, const std::string& payload, std::uint64_t revision = 1) {
    const custodian::EncryptedStoreRecord record{std::string(custodian::kStoreContract),
                                                 std::string(ns),
                                                 key,
                                                 custodian::encode_standard_base64(payload),
                                                 custodian::content_hash_for(payload),
                                                 "2026-01-01T00:00:00Z",
                                                 revision};
    ASSERT_TRUE(store.remove(ns, key));
    ASSERT_TRUE(store.put(record));
  }
  // Builds an accepted binding whose conversation, workspace and revision vary. The repository
  // handle stays "repo_1", which is why the classification keys in these tests all use it.
  static ordered_json binding(const std::string& conversation, const std::string& workspace,
                              const std::string& revision) {
    return {{"contractVersion", "zorva-product-conversation-binding.v1"},
            {"conversationRef", conversation},
            {"sourceCursor", 7},
            {"conversationStateContentHash", kServicePlanWorktreeLegacyFp},
            {"draftFingerprint", kServicePlanWorktreeLegacyFp},
            {"planningEvidenceFingerprint", kServicePlanWorktreeLegacyFp},
            {"acceptanceEvidenceFingerprint", kServicePlanWorktreeLegacyFp},
            {"acceptedRevisionId", revision},
            {"planWorkspaceId", workspace},
            {"directConversationId", "dc_1"},
            {"repositoryHandleId", "repo_1"},
            {"placement",
             {{"kind", "local"},
              {"deviceId", "dev"},
              {"repositoryHandleId", "repo_1"},
              {"localRuntimeReleaseId", "tazlet.local-driver.v1"}}},
            {"acceptedAt", "2026-01-02T00:00:00Z"}};
  }
  void bind(const std::string& conversation, const std::string& workspace, const std::string& revision) {
    put("account", cs::binding_key("acct", "dev", conversation), binding(conversation, workspace, revision).dump());
  }
  // Turns any failed read into an empty result, so a test can check for absence without looking at
  // the error.
  std::optional<custodian::EncryptedStoreRecord> stored(const std::string& key) {
    auto got = store.get("workspace", key);
    if (!got) return std::nullopt;
    return *got;
  }
  std::optional<custodian::EncryptedStoreRecord> classification(const std::string& workspace,
                                                                const std::string& revision) {
    return stored(pw::legacy_classification_key("acct", "dev", "repo_1", workspace, revision));
  }
  // Parses into ordered JSON because the tests compare dumped text, where the order of the members
  // counts.
  static ordered_json payload_of(const custodian::EncryptedStoreRecord& record) {
    const auto bytes = custodian::decode_base64(record.ciphertext_base64);
    return ordered_json::parse(std::string(bytes->begin(), bytes->end()));
  }

  // Must stay above the store: members are initialised in declaration order, and the store's
  // folder is taken from this one. In reverse, the store is destroyed before the folder.
  zorva_test::TempDir tmp;
  custodian::EncryptedStateCustodian store;
};

TEST_F(LegacyMigration, NoBindingsStoresAMarkerOnlyAndASecondRunReadsOnlyTheMarker) {
  ASSERT_TRUE(plan_worktree_legacy_migrate_locked(store, "acct", "dev"));
  // The key is spelled out here, not taken from the key function, so a change of the stored format
  // fails the test.
  const auto marker = stored("plan-worktree-legacy-migration:v1:acct:dev");
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->revision, 0u);
  const auto document = payload_of(*marker);
  // Compares the whole text, so member order and spacing are fixed as well. The completion time
  // must equal the record's own update time.
  EXPECT_EQ(document.dump(),
            R"({"contractVersion":"zorva-plan-worktree-legacy-migration.v1","accountRef":"acct","deviceRef":"dev",)"
            R"("classifiedCount":0,"completedAt":")" +
                marker->updated_at + "\"}");
  EXPECT_TRUE(marker->updated_at.ends_with("Z")) << marker->updated_at;
  auto listing = store.list_keys("workspace", 10);
  ASSERT_TRUE(listing);
  // One key means the marker alone: with no bindings, no classification was written.
  EXPECT_EQ(listing->keys.size(), 1u);

  // Done is final: a binding that would fail a run, and one that would be
  // classified, are not even read.
  bind("conv_1", "pw_1", "rev_1");
  // The slash makes this workspace reference invalid, so a run that read it would fail instead of
  // returning success.
  bind("conv_2", "pw/2", "rev_2");
  ASSERT_TRUE(plan_worktree_legacy_migrate_locked(store, "acct", "dev"));
  EXPECT_FALSE(classification("pw_1", "rev_1"));
  // Still revision 0, so the second run did not rewrite the marker either.
  EXPECT_EQ(stored("plan-worktree-legacy-migration:v1:acct:dev")->revision, 0u);
  auto loaded = pw::load_legacy_classification(store, "acct", "dev", "repo_1", "pw_1", "rev_1");
  ASSERT_TRUE(loaded);
  // An unclassified plan is a successful load with an empty value, not an error.
  EXPECT_FALSE(*loaded);
}

TEST_F(LegacyMigration, AnInterruptedRunLeavesNoMarkerAndTheRerunRewritesAll) {
  bind("conv_a", "pw_1", "rev_1");
  // Same workspace with another revision, so it needs its own record. The colon also tests an
  // identifier that contains the key's separator.
  bind("conv_b", "pw_1", "rev:2");
  // The broken binding must come last in key order, so that the run stores
  // the others before it fails.
  std::string broken = "conv_x";
  // Key order need not follow the order of the conversation names, so the loop tries "conv_x",
  // "conv_x0", "conv_x1" and so on until the key sorts after both others.
  for (int i = 0; cs::binding_key("acct", "dev", broken) < cs::binding_key("acct", "dev", "conv_a") ||
                  cs::binding_key("acct", "dev", broken) < cs::binding_key("acct", "dev", "conv_b");
       ++i) {
    broken = "conv_x" + std::to_string(i);
  }
  bind(broken, "pw/3", "rev_3");
  // Another device's binding is not this pair's.
  put("account", cs::binding_key("acct", "dev2", "conv_z"), binding("conv_z", "pw_9", "rev_9").dump());

  auto failed = plan_worktree_legacy_migrate_locked(store, "acct", "dev");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().reason, "plan_worktree_invalid");
  // Without a marker the pair does not count as done, which is what lets the next run start over.
  EXPECT_FALSE(stored(pw::legacy_marker_key("acct", "dev")));
  // What was stored before the failure stays; the run does not roll back.
  ASSERT_TRUE(classification("pw_1", "rev_1"));
  EXPECT_EQ(classification("pw_1", "rev_1")->revision, 0u);
  EXPECT_EQ(classification("pw_1", "rev:2")->revision, 0u);

  // Repairs the binding under the same conversation, so the rerun finds three valid ones.
  bind(broken, "pw_3", "rev_3");
  ASSERT_TRUE(plan_worktree_legacy_migrate_locked(store, "acct", "dev"));
  // Revision 1 shows that the rerun wrote these two again, while the repaired plan below gets its
  // first write at 0.
  EXPECT_EQ(classification("pw_1", "rev_1")->revision, 1u);
  EXPECT_EQ(classification("pw_1", "rev:2")->revision, 1u);
  EXPECT_EQ(classification("pw_3", "rev_3")->revision, 0u);
  EXPECT_FALSE(stored(pw::legacy_classification_key("acct", "dev", "repo_1", "pw_9", "rev_9")));
  const auto marker = stored(pw::legacy_marker_key("acct", "dev"));
  ASSERT_TRUE(marker);
  // The count covers the whole rerun: two rewritten records and one new one make 3, not 1.
  EXPECT_EQ(payload_of(*marker)["classifiedCount"], 3);

  // Two revisions of one plan workspace differ only after the last ":".
  const auto first = pw::legacy_classification_key("acct", "dev", "repo_1", "pw_1", "rev_1");
  const auto second = pw::legacy_classification_key("acct", "dev", "repo_1", "pw_1", "rev:2");
  // Both revision names have five characters, so cutting five from the end leaves the part of the
  // key before the revision.
  EXPECT_EQ(first.substr(0, first.size() - 5), second.substr(0, second.size() - 5));
  EXPECT_EQ(first.substr(0, 24), "plan-worktree-legacy:v1:");

  auto loaded = pw::load_legacy_classification(store, "acct", "dev", "repo_1", "pw_1", "rev:2");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->kind, pw::LegacyPlanWorktreeKind::legacy_selected_checkout);
  // The classification carries the time of the rerun that rewrote it, the same as the marker's,
  // not the binding's acceptance time.
  EXPECT_EQ((*loaded)->classifiedAt, marker->updated_at);
  EXPECT_EQ(payload_of(*classification("pw_1", "rev:2")).dump(),
            R"({"contractVersion":"zorva-plan-worktree-legacy.v1","accountRef":"acct","deviceRef":"dev",)"
            R"("repositoryHandleId":"repo_1","planWorkspaceId":"pw_1","acceptedRevisionId":"rev:2",)"
            R"("kind":"legacy_selected_checkout","classifiedAt":")" +
                marker->updated_at + "\"}");
}

TEST_F(LegacyMigration, LoadingAStoredClassification) {
  const auto key = pw::legacy_classification_key("acct", "dev", "repo_1", "pw_1", "rev_1");
  // The member order matters for the array case below, which takes the values by position.
  const ordered_json valid = {{"contractVersion", "zorva-plan-worktree-legacy.v1"},
                              {"accountRef", "acct"},
                              {"deviceRef", "dev"},
                              {"repositoryHandleId", "repo_1"},
                              {"planWorkspaceId", "pw_1"},
                              {"acceptedRevisionId", "rev_1"},
                              {"kind", "legacy_selected_checkout"},
                              {"classifiedAt", "2026-01-01T00:00:00.000Z"}};
  // Each case builds its own document from a copy of the valid one, so no change leaks into the
  // next case.
  struct Case {
    const char* name;
    std::function<ordered_json()> document;
    const char* reason;  // null: loads
  };
  const Case cases[] = {
      {"as written", [&] { return valid; }, nullptr},
      {"superseded",
       [&] {
         auto d = valid;
         d["kind"] = "superseded_by_plan_worktree";
         return d;
       },
       nullptr},
      {"kind as a one-member object",
       [&] {
         auto d = valid;
         // This gives {"legacy_selected_checkout": null}, a second accepted spelling of the same
         // kind.
         d["kind"] = {{"legacy_selected_checkout", nullptr}};
         return d;
       },
       nullptr},
      {"array form",
       [&] {
         ordered_json a = ordered_json::array();
         // Ordered JSON keeps insertion order, so the array lists the contract version first and
         // the time last.
         for (const auto& [k, v] : valid.items()) a.push_back(v);
         return a;
       },
       nullptr},
      {"extra member",
       [&] {
         auto d = valid;
         // Documents that do not fit the record's shape, by an unknown member or an unknown kind,
         // are reported as corrupt.
         d["extra"] = 1;
         return d;
       },
       "plan_worktree_record_corrupt"},
      {"unknown kind",
       [&] {
         auto d = valid;
         d["kind"] = "selected_checkout";
         return d;
       },
       "plan_worktree_record_corrupt"},
      {"time without Z",
       [&] {
         auto d = valid;
         // The same instant, but only the form ending in Z is accepted. Here the shape is right
         // and a value is wrong, so the reason is invalid, not corrupt.
         d["classifiedAt"] = "2026-01-01T00:00:00+00:00";
         return d;
       },
       "plan_worktree_invalid"},
      {"other contract",
       [&] {
         auto d = valid;
         d["contractVersion"] = "zorva-plan-worktree-legacy.v2";
         return d;
       },
       "plan_worktree_invalid"},
  };
  for (const auto& c : cases) {
    // Each round replaces the record under one key, so the load sees only this case's document.
    put("workspace", key, c.document().dump());
    auto loaded = pw::load_legacy_classification(store, "acct", "dev", "repo_1", "pw_1", "rev_1");
    if (c.reason == nullptr) {
      ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().code();
      // The load must also have found the record; an empty value would pass the assertion above.
      EXPECT_TRUE(*loaded) << c.name;
    } else {
      ASSERT_FALSE(loaded) << c.name;
      EXPECT_EQ(loaded.error().code(), c.reason) << c.name;
    }
  }
}

}  // namespace
