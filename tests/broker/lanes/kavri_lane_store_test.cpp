/*
 * Runs the lane record store against a real encrypted custodian in a temporary folder. Records
 * made by lane() go through save, load and list, while plant() puts raw bytes under a key so that
 * the readers meet payloads that save did not write. The expectations fix the key format, the
 * exact JSON, the revision count, the listing order and the limit on new lanes. A damaged record
 * must surface as an error, not as a lane silently left out.
 */
#include "broker/lanes/kavri_lane_store.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "storage/memory_root_secret.hpp"
#include "temp_folder.hpp"

// A namespace of its own: the using-directive below must not reach the
// other test files compiled in the same unit.
namespace broker_kavri_lane_store_test {
namespace {

namespace fs = std::filesystem;
using namespace broker::kavri_lane_store;
using broker::custodian::CustodyError;
using broker::custodian::EncryptedStateCustodian;
using broker::custodian::EncryptedStoreRecord;
using broker::session_types::HostSessionPurpose;

class LaneStore : public ::testing::Test {
 protected:
  // Declared before c_, whose initializer uses its path; members are destroyed in reverse order,
  // so the custodian goes first.
  zorva_test::TempDir dir_;
  EncryptedStateCustodian c_{"owner-1", dir_.path() / "state",
                             std::make_unique<storage::memory_root_secret::MemoryRootSecretStore>()};

  static KavriLaneRecordV1 lane(std::string session, std::string device = "dev-1") {
    return new_record("acct-1", device, session, "repo-1", HostSessionPurpose::product_planning, "/w", "claude",
                      std::nullopt);
  }
  // Plants raw payload bytes under a key, as a damaged or foreign writer would.
  void plant(const std::string& key, std::string_view payload) {
    ASSERT_TRUE(c_.put(EncryptedStoreRecord::for_payload(kNamespace, key, payload, 1)));
  }
};

TEST_F(LaneStore, KeysAreTerminatedPartsAndAlways78Characters) {
  EXPECT_EQ(lane_key("a", "d", "s"), "kavri-lane:v1:4bb95021a1b61765884b054e59a782fe0512bffd3cadca2930c48528deabfe2e");
  // Both triples join to "abcd", so the keys differ only because the end of each part counts.
  EXPECT_NE(lane_key("ab", "c", "d"), lane_key("a", "bc", "d"));
  // The 14 characters of "kavri-lane:v1:" and 64 hex digits make 78, even for empty parts.
  EXPECT_EQ(lane_key("", "", "").size(), 78u);
}

TEST_F(LaneStore, RecordReading) {
  const std::string head =
      R"({"contract":"zorva-kavri-lane.v1","accountRef":"a","deviceRef":"d","sessionId":"s","repositoryHandleId":"r",)";
  // Each refused tail breaks one rule: an unknown member, a missing recordedAt, an unknown
  // purpose, cwd given twice, null for settleIncomplete. Null is accepted for ownWorktree, so it
  // depends on the member.
  const struct {
    std::string tail;
    bool reads;
  } cases[] = {
      {R"("purpose":"defect_resolution","cwd":"/w","provider":"p","recordedAt":"t"})", true},
      {R"("purpose":"product_planning","cwd":"/w","provider":"p","ownWorktree":null,"receiptLaneId":"l","recordedAt":"t","settleIncomplete":true})",
       true},
      {R"("purpose":"product_planning","cwd":"/w","provider":"p","recordedAt":"t","extra":1})", false},
      {R"("purpose":"product_planning","cwd":"/w","provider":"p"})", false},
      {R"("purpose":"planning","cwd":"/w","provider":"p","recordedAt":"t"})", false},
      {R"("purpose":"product_planning","cwd":"/w","provider":"p","recordedAt":"t","cwd":"/x"})", false},
      {R"("purpose":"product_planning","cwd":"/w","provider":"p","recordedAt":"t","settleIncomplete":null})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    // "k" is no lane key, yet good payloads read: read() judges the payload alone, and load()
    // matches it to the key.
    auto got = read(EncryptedStoreRecord::for_payload(kNamespace, "k", head + c.tail, 1));
    ASSERT_EQ(got.has_value(), c.reads);
    if (!c.reads) {
      EXPECT_EQ(got.error(), CustodyError::RecordCorrupt);
    }
  }
  auto wrong_contract = read(EncryptedStoreRecord::for_payload(
      kNamespace, "k",
      R"({"contract":"zorva-kavri-lane.v2","accountRef":"a","deviceRef":"d","sessionId":"s","repositoryHandleId":"r","purpose":"product_planning","cwd":"/w","provider":"p","recordedAt":"t"})",
      1));
  EXPECT_FALSE(wrong_contract.has_value());
  // cases[0] leaves out all three optional members, which must read as false and as empty.
  auto defaults = read(EncryptedStoreRecord::for_payload(kNamespace, "k", head + cases[0].tail, 1));
  EXPECT_FALSE(defaults->settle_incomplete);
  EXPECT_FALSE(defaults->own_worktree.has_value());
  EXPECT_FALSE(defaults->receipt_lane_id.has_value());
}

TEST_F(LaneStore, SaveLoadRevisionsAndTheWrittenForm) {
  auto record = lane("s1");
  record.recorded_at = "2026-01-01T00:00:00.000Z";
  record.receipt_lane_id = "lln_1";
  EXPECT_EQ(
      to_json(record),
      R"({"contract":"zorva-kavri-lane.v1","accountRef":"acct-1","deviceRef":"dev-1","sessionId":"s1",)"
      R"("repositoryHandleId":"repo-1","purpose":"product_planning","cwd":"/w","provider":"claude",)"
      R"("ownWorktree":null,"receiptLaneId":"lln_1","recordedAt":"2026-01-01T00:00:00.000Z","settleIncomplete":false})");
  // A lane not yet stored is a successful load holding an empty optional, not an error.
  EXPECT_EQ(*load(c_, "acct-1", "dev-1", "s1"), std::nullopt);
  ASSERT_TRUE(save(c_, record));
  record.settle_incomplete = true;
  ASSERT_TRUE(save(c_, record));
  const std::string key = lane_key("acct-1", "dev-1", "s1");
  // The second save replaced the record under the same key, taking the revision from 1 to 2.
  EXPECT_EQ(c_.get(kNamespace, key)->revision, 2u);
  auto loaded = load(c_, "acct-1", "dev-1", "s1");
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ(**loaded, record);

  // A record stored under another lane's key is not that lane.
  auto other = lane("s2");
  plant(lane_key("acct-1", "dev-1", "s3"), to_json(other));
  EXPECT_EQ(load(c_, "acct-1", "dev-1", "s3").error(), CustodyError::RecordCorrupt);
}

TEST_F(LaneStore, ListingOrderAndTheLimitOfNewLanes) {
  for (int i = 0; i < 128; ++i) {
    // i from 0 to 127 gives s1000 down to s873; the first two get the earlier day.
    auto record = lane("s" + std::to_string(1000 - i));
    record.recorded_at = i < 2 ? "2026-01-01T00:00:00.000Z" : "2026-01-02T00:00:00.000Z";
    // Stored directly: a save per lane would list every earlier one.
    plant(lane_key(record.account_ref, record.device_ref, record.session_id), to_json(record));
  }
  auto listed = list(c_, "acct-1", "dev-1");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 128u);
  // Same time: session order (s1000 was written first).
  EXPECT_EQ((*listed)[0].session_id, "s1000");
  EXPECT_EQ((*listed)[1].session_id, "s999");
  // Ids compare as text, so "s1000" precedes "s999", and s873, written last, leads the 126 later
  // lanes. Time is compared first, or s873 would stand ahead of s999.
  EXPECT_EQ((*listed)[2].session_id, "s873");

  // With 128 lanes stored a new one is refused, but rewriting a stored one adds none and passes.
  // Lanes of another device do not count: dev-2 still has room.
  EXPECT_EQ(save(c_, lane("s-new")).error(), CustodyError::InvalidRecord);
  EXPECT_TRUE(save(c_, (*listed)[5]));
  EXPECT_TRUE(save(c_, lane("s-new", "dev-2")));
  EXPECT_EQ(list(c_, "acct-1", "dev-2")->size(), 1u);
}

TEST_F(LaneStore, OneCorruptLaneRecordFailsListingAndNewLanes) {
  ASSERT_TRUE(save(c_, lane("s1")));
  plant(lane_key("someone", "else", "x"), "{not json");
  // The damaged record sits under another account and device, yet it fails this listing; saving a
  // new lane meets the same error because it lists first.
  EXPECT_EQ(list(c_, "acct-1", "dev-1").error(), CustodyError::RecordCorrupt);
  EXPECT_EQ(save(c_, lane("s2")).error(), CustodyError::RecordCorrupt);
  // Overwriting a readable lane costs no listing.
  EXPECT_TRUE(save(c_, lane("s1")));
  // Other keys of the namespace are not lane records and are skipped.
  zorva_test::TempDir other;
  EncryptedStateCustodian fresh{"owner-2", other.path() / "state",
                                std::make_unique<storage::memory_root_secret::MemoryRootSecretStore>()};
  ASSERT_TRUE(fresh.put(EncryptedStoreRecord::for_payload(kNamespace, "kavri-lane:v2:x", "junk", 1)));
  EXPECT_TRUE(list(fresh, "acct-1", "dev-1")->empty());
}

}  // namespace
}  // namespace broker_kavri_lane_store_test
