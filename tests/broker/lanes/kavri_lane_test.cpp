/*
 * Checks that refused receipts are listed for one repository in stored order and can be cleared
 * singly by receipt id. The receipts are written straight into the custodian with store_refused,
 * then read and cleared through broker::kavri_lane. Both sides must name the same account and
 * device: the test spells them in the store key, and the calls take them from the repository setup
 * context in the runtime state.
 */
#include "broker/lanes/kavri_lane.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "broker/local_execution/local_execution.hpp"
#include "storage/memory_root_secret.hpp"
#include "temp_folder.hpp"

// A namespace of its own: the using-directive below must not reach the
// other test files compiled in the same unit.
namespace broker_kavri_lane_test {
namespace {

namespace fs = std::filesystem;
using namespace broker::local_execution;

// Wraps a started receipt in a refusal. Only the repository and the reason code vary by argument;
// lane and receipt ids are minted anew per call, so a receipt id picks out one entry.
RefusedReceiptV1 kavri_lane_refused(std::string_view repository, std::string_view code) {
  ZorvaLocalExecutionBindingV1 b;
  b.accountId = "acct";
  b.deviceId = "dev";
  b.planId = "plan-1";
  b.acceptedRevisionId = "rev-1";
  b.planWorkspaceId = "ws-1";
  b.repositoryConnectionId = "conn-1";
  b.repositoryHandleId = std::string(repository);
  b.directConversationId = "conv-1";
  b.localRuntimeReleaseId = "rel-1";
  b.draftFingerprint = "sha256:" + std::string(64, 'a');
  auto receipt = build_started_receipt(b, *mint_hex_id(kLanePrefix), *mint_hex_id(kReceiptPrefix), 1000,
                                       std::string(kEmptyEvidenceDigest));
  EXPECT_TRUE(receipt);
  return RefusedReceiptV1{LaneReportV1{*receipt}, std::string(code), "Not now.", "2026-03-01T10:00:00.000Z"};
}

TEST(KavriLaneRefusedReceipts, ListedByRepositoryInStoredOrderAndClearedOneByOne) {
  zorva_test::TempDir dir;
  broker::commands::BrokerRuntimeState state;
  state.custodian = std::make_shared<broker::custodian::EncryptedStateCustodian>(
      "owner", dir.path() / "state", std::make_unique<storage::memory_root_secret::MemoryRootSecretStore>());
  // The custodian is set but no account or device is known yet, so the call must fail instead of
  // returning an empty list.
  EXPECT_EQ(broker::kavri_lane::refused_receipts(state, "repo-1").error().reason,
            broker::kavri_lane::kIdentityUnavailable);
  state.repository_setup_context = broker::repository::RepositorySetupContext{"acct", "dev"};

  // The repo-2 entry lies between the two of repo-1, so both the filter and the kept order show.
  const std::vector<RefusedReceiptV1> stored = {kavri_lane_refused("repo-1", "first"),
                                                kavri_lane_refused("repo-2", "other"),
                                                kavri_lane_refused("repo-1", "second")};
  ASSERT_TRUE(store_refused(*state.custodian, *refused_store_key("acct", "dev"), stored));

  auto listed = broker::kavri_lane::refused_receipts(state, "repo-1");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  const auto& first = stored[0].envelope.receipt;
  base::json::Writer w;
  w.write((*listed)[0]);
  EXPECT_EQ(std::move(w).take(), R"({"receiptId":")" + first.receiptId + R"(","laneId":")" + first.laneId +
                                     R"(","planId":"plan-1","kind":"started","reasonCode":"first",)"
                                     R"("safeMessage":"Not now.","refusedAt":"2026-03-01T10:00:00.000Z"})");
  EXPECT_EQ((*listed)[1].reason_code, "second");

  ASSERT_TRUE(broker::kavri_lane::clear_refused_receipt(state, first.receiptId));
  listed = broker::kavri_lane::refused_receipts(state, "repo-1");
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].reason_code, "second");
  // Entries of other repositories survive the clearing, though all of them share one stored list.
  EXPECT_EQ(broker::kavri_lane::refused_receipts(state, "repo-2")->size(), 1u);
}

}  // namespace
}  // namespace broker_kavri_lane_test
