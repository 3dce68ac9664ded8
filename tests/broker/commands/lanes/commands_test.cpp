/*
 * Runs the lane queries through the harness and compares each settlement whole. The calls are
 * first made without an account and device, to see which refusal comes first; then the identity is
 * set and lane records are put straight into the encrypted store for the queries to find. The
 * single test is one long sequence over that store, so later steps see the records of earlier
 * ones, and the corrupt record has to come last.
 */
#include "broker/commands/lanes/kavri_lanes_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "broker/lanes/kavri_lane_store.hpp"
#include "broker/state/custodian.hpp"
#include "harness/harness_client.hpp"
#include "harness/stepped_harness.hpp"

namespace {

using nlohmann::json;
namespace store = broker::kavri_lane_store;

// The call's settlement without its id: {"ok":..,"value"|"error":..}.
json kavri_lanes_commands_settled(zorva_test::SteppedHarness& h, const std::string& cmd, const json& request,
                                  const std::string& window = "main") {
  const std::string text = h.call(cmd, json{{"request", request}}, window);
  // No settlement gives null, which equals none of the expected values, so the comparison fails
  // instead of the parser throwing.
  if (text.empty()) return nullptr;
  json line = json::parse(text);
  // The id belongs to the single call; without it the rest can be compared as a whole.
  line.erase("id");
  return line;
}

// These commands refuse with an object that holds only a reason, with no message beside it.
json kavri_lanes_commands_reason(std::string_view text) { return json{{"ok", false}, {"error", {{"reason", text}}}}; }
json value(const json& v) { return json{{"ok", true}, {"value", v}}; }

// Stores a lane record as the recording step would have left it.
std::string put_line(store::KavriLaneRecordV1 record) {
  // The key is made from the account, the device and the session, so the record has to be stored
  // under the same three values it carries.
  const std::string key = store::lane_key(record.account_ref, record.device_ref, record.session_id);
  const auto stored =
      broker::custodian::EncryptedStoreRecord::for_payload(store::kNamespace, key, store::to_json(record), 1);
  return R"({"custodianPut":)" + stored.to_json() + "}";
}

// The account, and the device by default, match the identity the test sets up, so such a lane
// belongs to the caller.
store::KavriLaneRecordV1 lane(std::string session, std::string repo, std::string device = "dev") {
  auto r = store::new_record("acct", device, session, repo, broker::session_types::HostSessionPurpose::product_planning,
                             "/w", "claude", std::nullopt);
  // A fixed time makes the order in the listing predictable, and lets two lanes fall on the same
  // millisecond.
  r.recorded_at = "2026-03-01T10:00:00.000Z";
  return r;
}

TEST(KavriLaneQueries, ThroughTheHarness) {
  zorva_test::HarnessHome home;
  zorva_test::SteppedHarness h(home);
  ASSERT_TRUE(h.started());
  const json repo = {{"repositoryHandleId", "repo-1"}};
  const json session = {{"sessionId", "s-a"}};
  const json receipt = {{"receiptId", "lrx_" + std::string(32, '0')}};
  const struct {
    const char* cmd;
    json request;
  } all[] = {{"zorva_kavri_lanes_open", repo},
             {"zorva_kavri_receipts_refused", repo},
             {"zorva_kavri_receipt_refused_clear", receipt},
             {"zorva_kavri_session_repository", session},
             {"zorva_kavri_worktree_gone", session}};
  for (const auto& c : all) {
    SCOPED_TRACE(c.cmd);
    // At this point the identity is missing as well, so the answer shows that the window is
    // checked first.
    EXPECT_EQ(kavri_lanes_commands_settled(h, c.cmd, c.request, "settings"),
              kavri_lanes_commands_reason("local_session_kavri_not_allowed"));
    EXPECT_EQ(kavri_lanes_commands_settled(h, c.cmd, c.request),
              kavri_lanes_commands_reason("local_session_kavri_identity_unavailable"));
  }

  ASSERT_TRUE(h.send(json{{"repositorySetup", {{"accountRef", "acct"}, {"deviceRef", "dev"}}}}));
  ASSERT_NE(h.line_starting(R"({"seam":"ok")"), "");
  const auto worktree = home.root.path() / "own-worktree";
  std::filesystem::create_directories(worktree);
  auto unconfirmed = lane("s-b", "repo-1");
  // The listing shows this as cleanupUnconfirmed.
  unconfirmed.settle_incomplete = true;
  unconfirmed.own_worktree = worktree.string();
  unconfirmed.purpose = broker::session_types::HostSessionPurpose::defect_resolution;
  // By its id this session would sort before the others, but its time is a day later. It must come
  // last, which shows that time decides before the id does.
  auto later = lane("s-0", "repo-1");
  later.recorded_at = "2026-03-02T10:00:00.000Z";
  // Stored out of order, with one lane of another repository and one of another device that the
  // listing must leave out.
  for (const auto& record :
       {unconfirmed, lane("s-a", "repo-1"), later, lane("s-c", "repo-2"), lane("s-d", "repo-1", "other-device")}) {
    ASSERT_TRUE(h.send(json::parse(put_line(record))));
    ASSERT_NE(h.line_starting(R"({"seam":"ok")"), "");
  }

  // Same millisecond: session order; then the later lane.
  EXPECT_EQ(kavri_lanes_commands_settled(h, "zorva_kavri_lanes_open", repo), value(json::parse(R"({"lanes":[
              {"sessionId":"s-a","purpose":"product_planning","recordedAt":"2026-03-01T10:00:00.000Z","cleanupUnconfirmed":false},
              {"sessionId":"s-b","purpose":"defect_resolution","recordedAt":"2026-03-01T10:00:00.000Z","cleanupUnconfirmed":true},
              {"sessionId":"s-0","purpose":"product_planning","recordedAt":"2026-03-02T10:00:00.000Z","cleanupUnconfirmed":false}]})")));
  // A repository without lanes gives an empty list, not an error.
  EXPECT_EQ(kavri_lanes_commands_settled(h, "zorva_kavri_lanes_open", {{"repositoryHandleId", "repo-9"}}),
            value({{"lanes", json::array()}}));
  // One character too long, empty, and two with a character that isn't allowed. The same rule
  // holds for repository handles and session ids.
  for (const std::string& bad : {std::string(129, 'r'), std::string(), std::string("repo/1"), std::string("rep o")}) {
    EXPECT_EQ(kavri_lanes_commands_settled(h, "zorva_kavri_lanes_open", {{"repositoryHandleId", bad}}),
              kavri_lanes_commands_reason("local_session_kavri_request_invalid"));
    EXPECT_EQ(kavri_lanes_commands_settled(h, "zorva_kavri_receipts_refused", {{"repositoryHandleId", bad}}),
              kavri_lanes_commands_reason("local_session_kavri_request_invalid"));
    EXPECT_EQ(kavri_lanes_commands_settled(h, "zorva_kavri_session_repository", {{"sessionId", bad}}),
              kavri_lanes_commands_reason("local_session_kavri_request_invalid"));
  }
  // 128 characters is the longest handle accepted, against the 129 refused above.
  EXPECT_EQ(kavri_lanes_commands_settled(h, "zorva_kavri_lanes_open", {{"repositoryHandleId", std::string(128, 'r')}}),
            value({{"lanes", json::array()}}));
  // A request of another shape fails before the body runs.
  const json wrong_shape =
      kavri_lanes_commands_settled(h, "zorva_kavri_lanes_open", {{"repositoryHandleId", "repo-1"}, {"x", 1}});
  EXPECT_EQ(wrong_shape["ok"], false);
  // A refusal from the body would be an object with a reason, so anything else shows that the
  // request was turned down earlier.
  EXPECT_FALSE(wrong_shape["error"].is_object());

  EXPECT_EQ(kavri_lanes_commands_settled(h, "zorva_kavri_session_repository", session),
            value({{"repositoryHandleId", "repo-1"}}));
  // The session exists, but under another device, so it is answered as one that isn't known.
  EXPECT_EQ(kavri_lanes_commands_settled(h, "zorva_kavri_session_repository", {{"sessionId", "s-d"}}),
            value({{"repositoryHandleId", nullptr}}));
  // This lane has no worktree of its own, so the answer is null, neither gone nor present.
  EXPECT_EQ(kavri_lanes_commands_settled(h, "zorva_kavri_worktree_gone", session), value({{"gone", nullptr}}));
  EXPECT_EQ(kavri_lanes_commands_settled(h, "zorva_kavri_worktree_gone", {{"sessionId", "s-b"}}),
            value({{"gone", false}}));
  // This removes only an empty folder, so nothing may be written into the worktree before it.
  std::filesystem::remove(worktree);
  EXPECT_EQ(kavri_lanes_commands_settled(h, "zorva_kavri_worktree_gone", {{"sessionId", "s-b"}}),
            value({{"gone", true}}));

  EXPECT_EQ(kavri_lanes_commands_settled(h, "zorva_kavri_receipts_refused", repo),
            value({{"receipts", json::array()}}));
  // No such receipt was stored; clearing it succeeds all the same.
  EXPECT_EQ(kavri_lanes_commands_settled(h, "zorva_kavri_receipt_refused_clear", receipt), value(json::object()));
  // Both the prefix and the digits must be lowercase.
  for (const std::string& bad : {"LRX_" + std::string(32, '0'), "lrx_" + std::string(32, 'A')}) {
    EXPECT_EQ(kavri_lanes_commands_settled(h, "zorva_kavri_receipt_refused_clear", {{"receiptId", bad}}),
              kavri_lanes_commands_reason("local_execution_receipt_invalid"));
  }

  // One unreadable lane record of any account fails the listing.
  const auto corrupt = broker::custodian::EncryptedStoreRecord::for_payload(
      store::kNamespace, store::lane_key("x", "y", "z"), "{not json", 1);
  // The stored record itself is well formed and only its payload isn't JSON, so the failure comes
  // when the lane is read.
  ASSERT_TRUE(h.send(json::parse(R"({"custodianPut":)" + corrupt.to_json() + "}")));
  ASSERT_NE(h.line_starting(R"({"seam":"ok")"), "");
  EXPECT_EQ(kavri_lanes_commands_settled(h, "zorva_kavri_lanes_open", repo),
            kavri_lanes_commands_reason("custody_record_corrupt"));
}

}  // namespace
