// The grant broker's grants: issuing with its refusals in check order, the
// parent/child rule, revocation through descendants, revoke-all, the order in
// which a crowded scope answers dispatches, and the receipt hash against
// digests computed independently with Node's crypto.

#include "broker/grants/grants.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_writer.hpp"
#include "base/time.hpp"
#include "broker/state/canonical.hpp"

namespace {

using broker::grants::GrantBroker;
using broker::grants::GrantRecord;
using broker::grants::IssueGrantInput;

// Drives the broker through a clock and an entropy source that the tests own, so ids, states and
// hashes can be compared with fixed literals. Issue tests start from one valid input, change what
// a case needs and read back the record or the refusal reason. The state, subset and hash rules
// are also called directly as free functions, without a broker. The last test keeps its own list
// of issued grants beside the broker, applies random operations to both and compares each answer.
constexpr std::int64_t kGrantsJan1 = 1704067200000;  // 2024-01-01T00:00:00.000Z

std::string at(std::int64_t millis) { return broker::rfc3339::format_rfc3339_from_epoch_millis(millis); }

// A broker with a clock and entropy the test controls.
struct GrantsFixture {
  // Shared with the broker's clock lambda, so a write through this pointer moves the broker's time
  // at once. The three shared members must stay above the broker, because its initializer copies
  // them and members are initialized in declaration order.
  std::shared_ptr<std::int64_t> now = std::make_shared<std::int64_t>(kGrantsJan1);
  std::shared_ptr<bool> entropy_fails = std::make_shared<bool>(false);
  // One byte, so ids would repeat after 256 draws. A test that issues more grants than that needs
  // a wider counter, as the dispatch test has.
  std::shared_ptr<std::uint8_t> counter = std::make_shared<std::uint8_t>(0);
  // The lambdas hold copies of the shared pointers and not the fixture itself, so fixture and
  // broker keep using the same three values.
  GrantBroker broker{[now = now] { return *now; }, "zorva-local-broker",
                     [fails = entropy_fails, counter = counter](std::span<std::uint8_t> out) {
                       // A failed draw returns before the counter moves, so it uses up no id.
                       if (*fails) return false;
                       std::fill(out.begin(), out.end(), std::uint8_t{0});
                       // Only the last of the sixteen bytes varies. The counter is raised before
                       // it is written, so the first draw ends in 01 and gives the id "lgr_" with
                       // 31 zeros and a 1.
                       out[15] = ++*counter;
                       return true;
                     }};
};

// A valid one-hour grant that begins at the fixture's starting clock, with no parent and no
// narrowing field set. Tests use it unchanged as a parent and narrow "r/a" to "r/a/b" for a child,
// so a change to its scope, persistence or times alters what many cases prove.
IssueGrantInput input() {
  IssueGrantInput in;
  in.accountRef = "acct";
  in.deviceRef = "dev";
  in.planWorkspaceRef = "plan";
  in.action = "repository_read";
  in.resourceScope = {"repository", "r/a"};
  in.persistence = "session";
  in.issuedAt = "2024-01-01T00:00:00.000Z";
  in.expiresAt = "2024-01-01T01:00:00.000Z";
  return in;
}

TEST(GrantBrokerIssue, StoresTheRecordWithItsNineteenKeysInOrder) {
  GrantsFixture f;
  IssueGrantInput in = input();
  in.pathSubscope = "src";
  auto record = f.broker.issue(in);
  ASSERT_TRUE(record) << record.error().reason();
  EXPECT_EQ(record->grantId, "lgr_00000000000000000000000000000001");
  // Compares the whole text, so key order counts as well as the values. Optional fields that were
  // not set, such as parentGrantId and revokedAt, are absent from the text and not written as
  // null. The digest belongs to exactly these field values, so a change to the input or to the id
  // source needs a new one.
  EXPECT_EQ(base::json::to_json(*record),
            R"({"contractVersion":"zorva-local.grant.v1","grantId":"lgr_00000000000000000000000000000001",)"
            R"("accountRef":"acct","deviceRef":"dev","planWorkspaceRef":"plan","action":"repository_read",)"
            R"("resourceScope":{"kind":"repository","value":"r/a"},"pathSubscope":"src",)"
            R"("issuedBy":"zorva-local-broker","persistence":"session",)"
            R"("issuedAt":"2024-01-01T00:00:00.000Z","expiresAt":"2024-01-01T01:00:00.000Z",)"
            R"("receiptHash":"sha256:45936be90d309bf1cbff71ed60832d08b6909cfab518d6083ce606c18e3d193f"})");
  // The returned record and the stored one must be equal, so a caller may rely on the result
  // without looking the grant up again.
  EXPECT_EQ(f.broker.find(record->grantId), *record);
  EXPECT_EQ(broker::grants::evaluate_state(*record, kGrantsJan1), "active");

  // An issuer named in the input replaces the broker's own name.
  in.issuedBy = "page";
  // Apart from the issuer this input repeats the first one, and it is accepted: without a parent
  // there is no rule against a second equal grant.
  EXPECT_EQ(f.broker.issue(in)->issuedBy, "page");
}

TEST(GrantBrokerIssue, RefusesInCheckOrder) {
  GrantsFixture f;
  auto parent = f.broker.issue(input());
  ASSERT_TRUE(parent);
  IssueGrantInput revoked_parent_in = input();
  revoked_parent_in.resourceScope.value = "r/b";
  // Revocation leaves the record in the store, so this id is known but not live. That makes it a
  // different case from "lgr_unknown", although both end in the same reason.
  const std::string revoked_parent = f.broker.issue(revoked_parent_in)->grantId;
  f.broker.revoke(revoked_parent, "gone");
  IssueGrantInput expired_in = input();
  // One millisecond after issuedAt is enough to pass the issued-before-expires check. The clock is
  // then set to that same instant, and an expiry equal to now already counts as expired, so the
  // grant is stored but cannot serve as a parent.
  expired_in.expiresAt = "2024-01-01T00:00:00.001Z";
  *f.now = kGrantsJan1 + 1;
  const std::string expired_parent = f.broker.issue(expired_in)->grantId;

  struct Case {
    const char* name;
    // A plain function pointer, which lambdas convert to only while they capture nothing. Values
    // known at run time, such as the parent ids, therefore travel in their own member.
    void (*change)(IssueGrantInput&);
    // An empty string means that the case names no parent at all, and parentGrantId is then left
    // unset.
    std::string parent;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"action case", [](IssueGrantInput& i) { i.action = "Repository_read"; }, "", "grant_issue_invalid_input"},
      {"persistence case", [](IssueGrantInput& i) { i.persistence = "Session"; }, "", "grant_issue_invalid_input"},
      {"kind case", [](IssueGrantInput& i) { i.resourceScope.kind = "Repository"; }, "", "grant_issue_invalid_input"},
      // An unknown action wins over every later check.
      {"action before persistence",
       [](IssueGrantInput& i) {
         i.action = "x";
         i.persistence = "x";
         i.accountRef.clear();
       },
       "", "grant_issue_invalid_input"},
      {"empty value", [](IssueGrantInput& i) { i.resourceScope.value.clear(); }, "", "grant_issue_invalid_input"},
      {"empty account", [](IssueGrantInput& i) { i.accountRef.clear(); }, "", "grant_issue_invalid_input"},
      {"empty device", [](IssueGrantInput& i) { i.deviceRef.clear(); }, "", "grant_issue_invalid_input"},
      {"empty plan", [](IssueGrantInput& i) { i.planWorkspaceRef.clear(); }, "", "grant_issue_invalid_input"},
      {"issued equals expires", [](IssueGrantInput& i) { i.expiresAt = i.issuedAt; }, "", "grant_issue_invalid_input"},
      {"issued after expires", [](IssueGrantInput& i) { i.issuedAt = "2024-01-01T02:00:00Z"; }, "",
       "grant_issue_invalid_input"},
      {"unparsable issued", [](IssueGrantInput& i) { i.issuedAt = "2024-01-01 00:00:00Z"; }, "",
       "grant_issue_invalid_input"},
      {"unparsable expires", [](IssueGrantInput& i) { i.expiresAt = "tomorrow"; }, "", "grant_issue_invalid_input"},
      // Bad times are refused before the parent is looked at.
      {"times before parent", [](IssueGrantInput& i) { i.expiresAt = "x"; }, "lgr_unknown",
       "grant_issue_invalid_input"},
      {"unknown parent", [](IssueGrantInput&) {}, "lgr_unknown", "grant_issue_parent_not_live"},
      {"revoked parent", [](IssueGrantInput&) {}, revoked_parent, "grant_issue_parent_not_live"},
      {"expired parent", [](IssueGrantInput&) {}, expired_parent, "grant_issue_parent_not_live"},
      {"equal to parent", [](IssueGrantInput&) {}, parent->grantId, "grant_issue_child_subset_violation"},
  };
  // Taken after the three parents are stored, so any growth from here on comes from a case that
  // should have been refused.
  const std::size_t stored = f.broker.grant_count();
  for (const auto& c : cases) {
    // Each case starts from a fresh input, so a change made by one row cannot leak into the next.
    IssueGrantInput in = input();
    c.change(in);
    if (!c.parent.empty()) in.parentGrantId = c.parent;
    auto result = f.broker.issue(in);
    // Must be fatal, because the next line reads the error, which exists only when issuing failed.
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().reason(), c.reason) << c.name;
  }
  EXPECT_EQ(f.broker.grant_count(), stored) << "a refusal stores nothing";

  // Entropy is drawn last: a failure there is invalid input, nothing stored.
  *f.entropy_fails = true;
  // The input is the one that succeeded at the top of this test, so only the failed entropy draw
  // can explain the refusal.
  auto no_entropy = f.broker.issue(input());
  ASSERT_FALSE(no_entropy);
  EXPECT_EQ(no_entropy.error().reason(), "grant_issue_invalid_input");
  EXPECT_EQ(f.broker.grant_count(), stored);
}

// Issuing compares issuedAt and expiresAt with each other and not with the clock. Here the clock
// stands at 02:00 while the grant ran from 00:00 to 01:00, and the grant is still stored.
TEST(GrantBrokerIssue, AnAlreadyExpiredGrantIsStoredAndExpiredAtOnce) {
  GrantsFixture f;
  *f.now = kGrantsJan1 + 2 * 3600 * 1000;
  auto record = f.broker.issue(input());
  ASSERT_TRUE(record);
  EXPECT_EQ(broker::grants::evaluate_state(*record, *f.now), "expired");
  IssueGrantInput child = input();
  child.parentGrantId = record->grantId;
  // The narrower scope would satisfy the subset rule, so the refusal can come only from the parent
  // being expired.
  child.resourceScope.value = "r/a/b";
  EXPECT_EQ(f.broker.issue(child).error().reason(), "grant_issue_parent_not_live");
}

TEST(GrantState, RevokedBeforeExpiryAndUnparsableExpiryReadsExpired) {
  GrantRecord r;
  r.expiresAt = at(kGrantsJan1 + 10);
  // The expiry instant itself is outside the grant's life: with an expiry of start + 10, the last
  // active millisecond is start + 9.
  EXPECT_EQ(broker::grants::evaluate_state(r, kGrantsJan1 + 9), "active");
  EXPECT_EQ(broker::grants::evaluate_state(r, kGrantsJan1 + 10), "expired");
  r.revokedAt = at(kGrantsJan1);
  // At this instant the grant would otherwise be active, so the revocation alone decides the
  // state.
  EXPECT_EQ(broker::grants::evaluate_state(r, kGrantsJan1), "revoked");
  r.revokedAt.reset();
  r.expiresAt = "never";
  // Even at time zero an expiry that cannot be parsed gives no life to the grant, so a damaged
  // record fails closed.
  EXPECT_EQ(broker::grants::evaluate_state(r, 0), "expired");
}

// Calls the rule without a broker, so liveness and storage play no part. To pass, a child may
// widen nothing and must be narrower in at least one respect. An equal child therefore fails, and
// an earlier expiry alone is enough.
TEST(GrantSubset, ChildMustBeStrictlyNarrower) {
  using broker::grants::GrantAction;
  using broker::grants::GrantPersistence;
  using broker::grants::ResourceScopeKind;
  // Agrees with input() in action, scope, persistence and expiry. A row that changes nothing is
  // therefore an exact copy of its parent, and in the others only the edited fields decide.
  GrantRecord parent;
  parent.action = "repository_read";
  parent.resourceScope = {"repository", "r/a"};
  parent.persistence = "session";
  parent.expiresAt = "2024-01-01T01:00:00.000Z";

  struct Case {
    const char* name;
    void (*parent)(GrantRecord&);
    void (*child)(IssueGrantInput&);
    bool ok;
  };
  const auto none_p = [](GrantRecord&) {};
  // Scope values nest at slashes and not by plain prefix: "r/a/b" lies beneath "r/a", while "r/ab"
  // shares its first three characters but is a sibling. The same holds for destinations, where
  // "hx" is not beneath "h".
  const std::vector<Case> cases = {
      {"equal", none_p, [](IssueGrantInput&) {}, false},
      {"beneath", none_p, [](IssueGrantInput& i) { i.resourceScope.value = "r/a/b"; }, true},
      {"sibling prefix", none_p, [](IssueGrantInput& i) { i.resourceScope.value = "r/ab"; }, false},
      {"shorter", none_p, [](IssueGrantInput& i) { i.resourceScope.value = "r"; }, false},
      {"subscope under none", none_p, [](IssueGrantInput& i) { i.pathSubscope = "src"; }, false},
      {"no subscope under one (not narrower)", [](GrantRecord& p) { p.pathSubscope = "src"; }, [](IssueGrantInput&) {},
       false},
      {"no subscope under one, earlier expiry", [](GrantRecord& p) { p.pathSubscope = "src"; },
       [](IssueGrantInput& i) { i.expiresAt = "2024-01-01T00:59:59.999Z"; }, true},
      {"subscope beneath", [](GrantRecord& p) { p.pathSubscope = "src"; },
       [](IssueGrantInput& i) { i.pathSubscope = "src/x"; }, true},
      {"destination beside", [](GrantRecord& p) { p.networkDestination = "h"; },
       [](IssueGrantInput& i) { i.networkDestination = "hx"; }, false},
      {"earlier expiry", none_p, [](IssueGrantInput& i) { i.expiresAt = "2024-01-01T00:30:00Z"; }, true},
      {"later expiry", none_p,
       [](IssueGrantInput& i) {
         // The scope is narrowed as well, so the child would pass if its expiry did not run to
         // 02:00, an hour past the parent's.
         i.resourceScope.value = "r/a/b";
         i.expiresAt = "2024-01-01T02:00:00Z";
       },
       false},
      {"device under session", none_p,
       [](IssueGrantInput& i) {
         // Again the scope is narrower, which leaves the wider persistence as the only ground for
         // refusal.
         i.resourceScope.value = "r/a/b";
         i.persistence = "device";
       },
       false},
      {"once under device", [](GrantRecord& p) { p.persistence = "device"; },
       [](IssueGrantInput& i) { i.persistence = "once"; }, true},
      {"unknown parent persistence ranks as device", [](GrantRecord& p) { p.persistence = "forever"; },
       [](IssueGrantInput& i) { i.persistence = "workspace"; }, true},
      {"unparsable parent expiry", [](GrantRecord& p) { p.expiresAt = "later"; },
       [](IssueGrantInput& i) { i.resourceScope.value = "r/a/b"; }, false},
      {"other action", none_p,
       [](IssueGrantInput& i) {
         // A narrower scope does not make up for a different action, even though the value lies
         // beneath the parent's.
         i.action = "repository_write";
         i.resourceScope.value = "r/a/b";
       },
       false},
      {"other kind", none_p,
       [](IssueGrantInput& i) {
         // The value still lies beneath the parent's text, so only the different kind can cause
         // the refusal.
         i.resourceScope.kind = "process_group";
         i.resourceScope.value = "r/a/b";
       },
       false},
  };
  for (const auto& c : cases) {
    GrantRecord p = parent;
    c.parent(p);
    IssueGrantInput in = input();
    c.child(in);
    // The parsed results are dereferenced at once, so a row must give the child an action,
    // persistence and kind that parse. The parent keeps raw strings, which is how the "forever"
    // row reaches the ranking.
    EXPECT_EQ(broker::grants::check_strict_child_subset(p, in, *GrantAction::parse(in.action),
                                                        *GrantPersistence::parse(in.persistence),
                                                        *ResourceScopeKind::parse(in.resourceScope.kind)),
              c.ok)
        << c.name;
  }
  EXPECT_TRUE(broker::grants::is_subset_value("a/b", "a"));
  // A trailing slash does not turn a shorter value into a descendant of a longer one.
  EXPECT_FALSE(broker::grants::is_subset_value("a/", "a/b"));
}

// The rule checked above in isolation, now applied by issue() to a stored, live parent.
TEST(GrantSubset, ANarrowerChildIsIssuedUnderItsParent) {
  GrantsFixture f;
  auto parent = f.broker.issue(input());
  IssueGrantInput child = input();
  child.parentGrantId = parent->grantId;
  child.resourceScope.value = "r/a/b";
  auto issued = f.broker.issue(child);
  ASSERT_TRUE(issued) << issued.error().reason();
  EXPECT_EQ(issued->parentGrantId, parent->grantId);
}

// Both arrays join to "abc", so a hash over the bare concatenation would give them one digest. Two
// different digests show that the boundary between parts is hashed too.
TEST(ReceiptHash, MatchesIndependentDigestsAndFramesEachPart) {
  const std::array<std::string_view, 2> ab_c = {"ab", "c"};
  const std::array<std::string_view, 2> a_bc = {"a", "bc"};
  EXPECT_EQ(broker::canonical::compute_receipt_hash(ab_c),
            "sha256:601d5476e2ccfe2c87a2bba7a322659734a05749d5b5aa781f513e4912db0d5f");
  EXPECT_EQ(broker::canonical::compute_receipt_hash(a_bc),
            "sha256:3fafa1cf2f19a7c1129beb20cf0983f73a489a221fc0dd2f16d1be292d089205");
  EXPECT_EQ(
      broker::canonical::compute_request_fingerprint_hash("s", "t", "c", "process_spawn", "2024-01-01T00:00:00.000Z"),
      "sha256:b315d758966baf9396dae5a07f3f9195573f14f72e619ba850ca2dc13d9d604d");
}

// Builds root, then mid, then two leaves under mid, each narrower by one path segment because
// issue() refuses an equal child.
TEST(GrantBrokerRevoke, ReachesDescendantsThroughARevokedMiddleGrantOnce) {
  GrantsFixture f;
  const std::string root = f.broker.issue(input())->grantId;
  IssueGrantInput mid_in = input();
  mid_in.parentGrantId = root;
  mid_in.resourceScope.value = "r/a/b";
  const std::string mid = f.broker.issue(mid_in)->grantId;
  // Copying the input for mid keeps its other fields, so each leaf differs only in its parent and
  // its deeper scope.
  IssueGrantInput leaf_in = mid_in;
  leaf_in.parentGrantId = mid;
  leaf_in.resourceScope.value = "r/a/b/c";
  const std::string leaf1 = f.broker.issue(leaf_in)->grantId;
  leaf_in.resourceScope.value = "r/a/b/d";
  const std::string leaf2 = f.broker.issue(leaf_in)->grantId;

  auto first = f.broker.revoke(mid, "m");
  // Mid and its two leaves make three. Revocation goes down the tree and never up, so root is left
  // for the second call.
  EXPECT_EQ(first.count, 3u);
  ASSERT_EQ(first.grantIds.size(), 3u);
  EXPECT_EQ(first.grantIds[0], mid) << "the named grant first, then breadth first";

  // Revoking the root again walks through the revoked middle; only the root
  // is still unrevoked.
  auto second = f.broker.revoke(root, "r");
  EXPECT_EQ(second.count, 1u);
  EXPECT_EQ(second.grantIds, std::vector<std::string>{root});
  // The reason stays "m" and does not become "r": a grant that is already revoked is passed
  // through without being rewritten.
  EXPECT_EQ(f.broker.find(leaf1)->revocationReason, "m") << "revocation is final";
  EXPECT_EQ(f.broker.find(leaf2)->revokedAt, at(kGrantsJan1));

  // An unknown id is not an error but an empty result, so a caller can tell that nothing happened
  // only from the count.
  auto unknown = f.broker.revoke("lgr_none", "r");
  EXPECT_EQ(unknown.count, 0u);
  EXPECT_TRUE(unknown.grantIds.empty());
}

TEST(GrantBrokerRevoke, ReasonIsCutToItsFirst512Characters) {
  GrantsFixture f;
  const std::string id = f.broker.issue(input())->grantId;
  std::string reason;
  // Characters of two and four bytes alternate, so the unit of the cut shows. The first 512
  // characters take 256 * 2 + 256 * 4 = 1536 bytes, whereas a cut at 512 bytes would keep only 171
  // characters.
  for (int i = 0; i < 600; ++i) reason += (i % 2 == 0) ? "\xC3\xA9" : "\xF0\x9F\x94\x91";  // é, 🔑
  f.broker.revoke(id, reason);
  std::string expected;
  for (int i = 0; i < 512; ++i) expected += (i % 2 == 0) ? "\xC3\xA9" : "\xF0\x9F\x94\x91";
  EXPECT_EQ(f.broker.find(id)->revocationReason, expected);
}

// Minted grants are kept apart from the issued records. Revoking one by id ignores its expiry and
// removes it, so a second call finds nothing, while a revoked record stays available to find().
TEST(GrantBrokerRevoke, AMintedGrantCountsOnceWhateverItsExpiry) {
  GrantsFixture f;
  broker::grants::ProjectDispatchGrant minted;
  minted.grantId = "lgr_0123456789abcdef0123456789abcdef";
  minted.expiresAtMillis = kGrantsJan1 - 1;  // long expired
  f.broker.insert_minted_for_testing(minted);
  auto result = f.broker.revoke(minted.grantId, "r");
  EXPECT_EQ(result.count, 1u);
  EXPECT_EQ(result.grantIds, std::vector<std::string>{minted.grantId});
  EXPECT_EQ(f.broker.minted_count(), 0u);
  EXPECT_EQ(f.broker.revoke(minted.grantId, "r").count, 0u);
}

TEST(GrantBrokerRevokeAll, CountsLiveGrantsOnceAndLeavesExpiredOnesUnrevoked) {
  GrantsFixture f;
  EXPECT_EQ(f.broker.revoke_all("empty"), 0u);

  IssueGrantInput expired = input();
  // Over an hour before the clock's start. It is issued first and alone, so the first sweep has
  // nothing live to count.
  expired.expiresAt = "2023-12-31T23:00:00Z";
  expired.issuedAt = "2023-12-31T22:00:00Z";
  const std::string expired_id = f.broker.issue(expired)->grantId;
  EXPECT_EQ(f.broker.revoke_all("x"), 0u);
  EXPECT_FALSE(f.broker.find(expired_id)->revokedAt);

  const std::string root = f.broker.issue(input())->grantId;
  IssueGrantInput child = input();
  child.parentGrantId = root;
  child.resourceScope.value = "r/a/b";
  ASSERT_TRUE(f.broker.issue(child));
  broker::grants::ProjectDispatchGrant live_minted;
  live_minted.grantId = "lgr_m1";
  // One millisecond of life left, so it is counted.
  live_minted.expiresAtMillis = kGrantsJan1 + 1;
  broker::grants::ProjectDispatchGrant dead_minted;
  dead_minted.grantId = "lgr_m2";
  // Expires exactly now and so is not live, the same boundary that records have.
  dead_minted.expiresAtMillis = kGrantsJan1;
  f.broker.insert_minted_for_testing(live_minted);
  f.broker.insert_minted_for_testing(dead_minted);
  EXPECT_EQ(f.broker.revoke_all("sweep"), 3u) << "two records, each once, and one live minted grant";
  // The expired minted grant is gone as well, although it was not part of the count of three.
  EXPECT_EQ(f.broker.minted_count(), 0u);
  EXPECT_EQ(f.broker.find(root)->revocationReason, "sweep");
  // Expiry and revocation stay separate facts: the sweep does not mark a grant that had already
  // run out.
  EXPECT_FALSE(f.broker.find(expired_id)->revokedAt);

  // Issuing still works afterwards.
  EXPECT_TRUE(f.broker.issue(input()));
}

// One dispatch scope crowded with a thousand records of few distinct
// expiries, churned by issues, revocations, one-use dispatches and the
// passing of time: each dispatch answers the live record of the latest
// expiry and, among equal expiries, the one issued first; revoke-all then
// counts exactly the live ones left.
TEST(GrantBrokerDispatch, ACrowdedScopeAnswersTheLatestExpiryIssuedFirstThroughChurn) {
  constexpr std::int64_t kMinute = 60'000;
  auto now = std::make_shared<std::int64_t>(kGrantsJan1);
  auto counter = std::make_shared<std::uint32_t>(0);
  // Builds its own broker because this test issues far more than 256 grants, and the fixture's
  // one-byte counter would repeat ids.
  GrantBroker broker([now] { return *now; }, "zorva-local-broker",
                     [counter](std::span<std::uint8_t> out) {
                       std::fill(out.begin(), out.end(), std::uint8_t{0});
                       const std::uint32_t n = ++*counter;
                       // Writes the counter into the last four bytes with its lowest byte last.
                       // For n = 258, which is 0x0102, out[15] becomes 2 and out[14] becomes 1.
                       for (std::size_t i = 0; i < 4; ++i) out[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
                       return true;
                     });
  // The test's own view of one grant. It must be updated with each broker call, since the expected
  // answers are computed from it alone.
  struct Issued {
    std::string id;
    std::int64_t expires = 0;
    bool once = false;
    bool gone = false;  // revoked, or used up
  };
  std::vector<Issued> issued;  // in issue order
  // A fixed seed repeats the same run with a given standard library, so a failing step can be
  // reached again.
  std::mt19937 rng(11);
  // n must not be zero, because n - 1 would wrap. The grants issued before the loop keep the list
  // from being empty.
  const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  const auto issue = [&] {
    IssueGrantInput in = input();
    // Forty expiries a minute apart, the first few already past.
    const std::int64_t expires = *now + (static_cast<std::int64_t>(pick(40)) - 4) * kMinute;
    // Two hours back keeps issuedAt before even the earliest expiry. A pick of 0 gives now minus
    // four minutes, 4 gives exactly now, which is already expired, and 39 gives now plus 35
    // minutes.
    in.issuedAt = at(*now - 120 * kMinute);
    in.expiresAt = at(expires);
    in.persistence = pick(4) == 0 ? "once" : "session";
    auto record = broker.issue(in);
    // A fatal assertion here leaves only this lambda. The caller carries on, without the failed
    // grant in the list.
    ASSERT_TRUE(record);
    issued.push_back({record->grantId, expires, in.persistence == "once"});
  };
  for (int i = 0; i < 400; ++i) issue();

  // Context and request match the account, device, plan, action and scope of input(), so each
  // grant issued here competes for the same dispatch.
  broker::grants::DispatchRequest request;
  request.kind = "repository";
  request.value = "r/a";
  request.action = broker::grants::GrantAction{broker::grants::GrantAction::repository_read};
  const broker::grants::DispatchContext context{"acct", "dev", "plan", std::nullopt};
  for (int step = 0; step < 2500; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const std::size_t op = pick(10);
    if (op < 3) {
      issue();
    } else if (op < 6) {
      Issued& target = issued[pick(issued.size())];
      // A grant that has expired but is not gone still counts as one here, unlike in revoke_all.
      // One already revoked or used up counts as zero.
      EXPECT_EQ(broker.revoke(target.id, "r").count, target.gone ? 0u : 1u);
      target.gone = true;
    } else if (op < 9) {
      Issued* want = nullptr;
      for (Issued& candidate : issued) {
        // Must use the broker's own boundary, where an expiry equal to now is no longer live.
        if (candidate.gone || candidate.expires <= *now) continue;
        // The strict comparison keeps the earlier entry when expiries are equal, and the list is
        // in issue order, so the grant issued first wins a tie.
        if (!want || candidate.expires > want->expires) want = &candidate;
      }
      auto answer = broker.authorize_dispatch(context, request);
      if (!want) {
        EXPECT_FALSE(answer);
        // Leaves the step before the null pointer is read below.
        continue;
      }
      ASSERT_TRUE(answer);
      // Fatal, because after a wrong answer the list and the broker may disagree on which grant
      // was used up, and later steps would fail for that reason alone.
      ASSERT_EQ(*answer, want->id);
      // The dispatch itself uses up a one-use grant, so later steps must neither expect it as an
      // answer nor count it when it is revoked.
      if (want->once) want->gone = true;
    } else {
      *now += kMinute;
    }
  }
  const auto live =
      std::count_if(issued.begin(), issued.end(), [&](const Issued& i) { return !i.gone && i.expires > *now; });
  // Guards the next check, which would prove little if both sides were zero.
  EXPECT_GT(live, 0);
  EXPECT_EQ(broker.revoke_all("sweep"), static_cast<std::uint64_t>(live));
  EXPECT_FALSE(broker.authorize_dispatch(context, request));
}

}  // namespace
