// Permission decisions, receipts and dispatch authorisation of the grant
// broker, with a clock and entropy the test controls. Registrations are
// inserted through the test-only accessor: no operation of the system adds
// them.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/time.hpp"
#include "broker/grants/grants.hpp"
#include "broker/state/canonical.hpp"

namespace {

using broker::grants::DispatchContext;
using broker::grants::DispatchRequest;
using broker::grants::GrantAction;
using broker::grants::GrantBroker;
using broker::grants::RegisteredDispatchScope;
using broker::grants::ResolveDecisionInput;

constexpr std::int64_t kGrantDecisionsJan1 = 1704067200000;  // 2024-01-01T00:00:00.000Z
// The same instant as the clock's start, written as text. The two must agree, because a decision's
// age is the clock's reading minus this time; the text also goes into the fingerprint.
constexpr const char* kRequestedAt = "2024-01-01T00:00:00.000Z";

// The lambdas given to the broker copy the shared pointers, so a test moves the broker's clock by
// writing through now. Both pointers must be declared before broker: members are initialised in
// order of declaration, and the broker's initialiser reads them.
struct GrantDecisionsFixture {
  std::shared_ptr<std::int64_t> now = std::make_shared<std::int64_t>(kGrantDecisionsJan1);
  std::shared_ptr<std::uint32_t> counter = std::make_shared<std::uint32_t>(0);
  GrantBroker broker{[now = now] { return *now; }, "zorva-local-broker",
                     [counter = counter](std::span<std::uint8_t> out) {
                       std::fill(out.begin(), out.end(), std::uint8_t{0});
                       // Counts from 1 and writes the low 16 bits into the last two bytes, high
                       // byte first: the 1st draw ends in 0, 1 and the 258th in 1, 2. Identifiers
                       // would repeat after 65,536 draws, and the buffer must hold at least 16
                       // bytes.
                       const std::uint32_t n = ++*counter;
                       out[14] = static_cast<std::uint8_t>(n >> 8);
                       out[15] = static_cast<std::uint8_t>(n);
                       return true;
                     }};
};

// Two calls with the same tool call give the same fingerprint, so a test that needs independent
// decisions must name different tool calls. The policy revision is left at its default.
ResolveDecisionInput decision(std::string tool_call = "c", std::string outcome = "allowed") {
  ResolveDecisionInput in;
  in.sessionId = "s";
  in.turnId = "t";
  in.toolCallId = std::move(tool_call);
  in.outcome = std::move(outcome);
  in.requestedAt = kRequestedAt;
  in.action = "process_spawn";
  in.accountRef = "acct";
  in.deviceRef = "dev";
  in.planWorkspaceRef = "plan";
  return in;
}

// The outcome is not among the hashed fields: "allowed", "denied" and a misspelt outcome for the
// same call all share one fingerprint.
std::string fingerprint_of(const ResolveDecisionInput& in) {
  return broker::canonical::compute_request_fingerprint_hash(in.sessionId, in.turnId, in.toolCallId, in.action,
                                                             in.requestedAt);
}

// Builds the registration that lets this decision pass. The hash is computed here once, so a test
// that changes a field of the result afterwards keeps the old hash. The resource is the one
// spawn_request() asks for by default; project and policy revision stay unset.
RegisteredDispatchScope registration_for(const ResolveDecisionInput& in) {
  RegisteredDispatchScope reg;
  reg.sessionId = in.sessionId;
  reg.turnId = in.turnId;
  reg.toolCallId = in.toolCallId;
  reg.action = in.action;
  reg.resourceScope = {"process_group", "entry-1"};
  reg.requestFingerprintHash = fingerprint_of(in);
  reg.requestedAt = in.requestedAt;
  return reg;
}

DispatchContext context() { return {"acct", "dev", "plan", std::nullopt}; }

// Carries no session and no fingerprint. To use a grant that came from a decision, the test must
// add both.
DispatchRequest spawn_request(std::string value = "entry-1") {
  DispatchRequest r;
  r.kind = "process_group";
  r.value = std::move(value);
  r.action = GrantAction{GrantAction::process_spawn};
  return r;
}

// Captures standard error for the denial lines.
struct StderrCapture {
  // GoogleTest allows one capture of standard error at a time, so take() must be called before
  // another capture starts, and once per object.
  StderrCapture() { testing::internal::CaptureStderr(); }
  std::string take() { return testing::internal::GetCapturedStderr(); }
};

TEST(GrantDecisions, InvalidInputIsDeniedWithTheReceiptAsSpecified) {
  GrantDecisionsFixture f;
  StderrCapture err;
  auto bad_time = decision();
  // A time that cannot be parsed leaves nothing to compute a fingerprint from: the receipt has an
  // empty hash and a request identifier with a fixed ending. The unknown action is still copied
  // into the receipt as it came.
  bad_time.requestedAt = "x";
  bad_time.action = "Whatever";
  auto r1 = f.broker.resolve_decision(bad_time);
  EXPECT_EQ(r1.receipt.requestId, "tamsel:broker-decision:opaque");
  EXPECT_EQ(r1.receipt.requestFingerprintHash, "");
  EXPECT_EQ(r1.receipt.action, "Whatever");
  EXPECT_EQ(r1.receipt.reason, "grant_decision_invalid_input");
  EXPECT_FALSE(r1.granted);

  // Outcomes are case-sensitive. The time is valid here, so the receipt has a real fingerprint
  // although the input is refused.
  auto cased = decision("c", "Allowed");
  auto r2 = f.broker.resolve_decision(cased);
  const std::string fp = fingerprint_of(cased);
  EXPECT_EQ(r2.receipt.requestFingerprintHash, fp);
  // The request identifier takes 16 characters of the fingerprint, starting after its first seven.
  EXPECT_EQ(r2.receipt.requestId, "tamsel:broker-decision:" + fp.substr(7, 16));
  EXPECT_EQ(r2.receipt.reason, "grant_decision_invalid_input");
  // Compares the whole text, so the order of the keys counts. An absent grantId is written as
  // null, whereas an absent grant leaves out its key altogether, and the outcome reads "denied"
  // whatever the client sent.
  EXPECT_EQ(base::json::to_json(r2),
            R"({"receipt":{"contractVersion":"zorva-local.grant.v1","requestId":"tamsel:broker-decision:)" +
                fp.substr(7, 16) +
                R"(","sessionId":"s","turnId":"t","toolCallId":"c","action":"process_spawn","outcome":"denied",)"
                R"("grantId":null,"requestFingerprintHash":")" +
                fp +
                R"(","decidedBy":"zorva-local-broker","decidedAt":"2024-01-01T00:00:00.000Z",)"
                R"("reason":"grant_decision_invalid_input"}})");

  // Without a registration the same decision gets the same answer twice:
  // nothing is consumed.
  auto r3 = f.broker.resolve_decision(decision());
  auto r4 = f.broker.resolve_decision(decision());
  EXPECT_EQ(r3.receipt.reason, "grant_decision_registration_missing");
  EXPECT_EQ(r4.receipt.reason, "grant_decision_registration_missing");
  EXPECT_EQ(f.broker.consumed_count(), 0u);

  // One line for each denial, in the order of the calls. The text names the reason and nothing
  // from the request.
  EXPECT_EQ(err.take(),
            "tamsel_zorva_grant_decision_denied=grant_decision_invalid_input\n"
            "tamsel_zorva_grant_decision_denied=grant_decision_invalid_input\n"
            "tamsel_zorva_grant_decision_denied=grant_decision_registration_missing\n"
            "tamsel_zorva_grant_decision_denied=grant_decision_registration_missing\n");
  // All four denials are logged, including those whose input was invalid.
  EXPECT_EQ(f.broker.receipt_log().size(), 4u);
}

TEST(GrantDecisions, AnAllowedDecisionIssuesAOnceGrantThatAuthorisesExactlyOneDispatch) {
  GrantDecisionsFixture f;
  const auto in = decision();
  // Must come before the decision is resolved; without it the answer would be the missing
  // registration of the previous test.
  f.broker.insert_registration_for_testing(registration_for(in));
  auto resolution = f.broker.resolve_decision(in);
  ASSERT_TRUE(resolution.granted);
  EXPECT_EQ(resolution.receipt.outcome, "allowed");
  EXPECT_FALSE(resolution.receipt.reason);
  EXPECT_EQ(resolution.receipt.grantId, resolution.granted->grantId);
  EXPECT_EQ(resolution.granted->persistence, "once");
  EXPECT_EQ(resolution.granted->boundSessionId, "s");
  EXPECT_EQ(resolution.granted->requestFingerprintHash, fingerprint_of(in));
  // One minute after the request. The clock stands at that same moment, so this check does not
  // tell whether the minute runs from the request or from the decision.
  EXPECT_EQ(resolution.granted->expiresAt, "2024-01-01T00:01:00.000Z");
  EXPECT_EQ(f.broker.receipt_log().back(), resolution.receipt);

  // A bound grant never answers a request without its session and
  // fingerprint.
  EXPECT_EQ(f.broker.authorize_dispatch(context(), spawn_request()).error(), "no_live_grant_matches_dispatch_scope");
  auto request = spawn_request();
  request.sessionId = "s";
  request.requestFingerprintHash = fingerprint_of(in);
  // The first dispatch takes the grant and the identical second one finds nothing, so the use
  // itself removes it, not a change in the request.
  EXPECT_EQ(f.broker.authorize_dispatch(context(), request).value(), resolution.granted->grantId);
  EXPECT_EQ(f.broker.authorize_dispatch(context(), request).error(), "no_live_grant_matches_dispatch_scope");
  EXPECT_FALSE(f.broker.find(resolution.granted->grantId)) << "a used once-grant leaves the table";

  // Sent again: a replay.
  EXPECT_EQ(f.broker.resolve_decision(in).receipt.reason, "grant_decision_replay_rejected");
}

TEST(GrantDecisions, DeniedMismatchedAndStaleDecisions) {
  GrantDecisionsFixture f;
  StderrCapture err;
  auto denied = decision("d", "denied");
  f.broker.insert_registration_for_testing(registration_for(denied));
  // A denial by the client is a valid decision: it needs its registration and consumes the
  // fingerprint, just as an allowed one does.
  EXPECT_EQ(f.broker.resolve_decision(denied).receipt.reason, "Client denied the permission request");
  EXPECT_TRUE(f.broker.is_consumed(fingerprint_of(denied)));

  auto other = decision("m");
  auto reg = registration_for(other);
  // The hash was computed before this change, so the registration is still found by fingerprint
  // but disagrees in its turn. A matching fingerprint alone is not enough, and the answer is the
  // same as for no registration at all.
  reg.turnId = "other";
  f.broker.insert_registration_for_testing(reg);
  EXPECT_EQ(f.broker.resolve_decision(other).receipt.reason, "grant_decision_registration_missing");

  auto revision = decision("p");
  reg = registration_for(revision);
  // The registration names a revision and the decision does not carry it, which is enough to
  // refuse.
  reg.policyRevision = "rev-1";
  f.broker.insert_registration_for_testing(reg);
  EXPECT_EQ(f.broker.resolve_decision(revision).receipt.reason, "grant_decision_policy_revision_mismatch");

  // +60,000 ms is still fresh, one more is not.
  auto fresh = decision("fresh");
  auto stale = decision("stale");
  f.broker.insert_registration_for_testing(registration_for(fresh));
  f.broker.insert_registration_for_testing(registration_for(stale));
  *f.now = kGrantDecisionsJan1 + 60'000;
  EXPECT_EQ(f.broker.resolve_decision(fresh).receipt.outcome, "allowed");
  *f.now = kGrantDecisionsJan1 + 60'001;
  EXPECT_EQ(f.broker.resolve_decision(stale).receipt.reason, "grant_decision_fingerprint_expired");
  // A stale decision is refused without using up its fingerprint, unlike the client's denial
  // above.
  EXPECT_FALSE(f.broker.is_consumed(fingerprint_of(stale)));

  // Allowed without a plan workspace and without a project: issue refuses,
  // and the fingerprint is still consumed.
  *f.now = kGrantDecisionsJan1;
  // The clock is back at the request time, so age cannot be the cause of the refusal; the empty
  // plan workspace is what differs from a decision that passes.
  auto no_plan = decision("np");
  no_plan.planWorkspaceRef.clear();
  f.broker.insert_registration_for_testing(registration_for(no_plan));
  EXPECT_EQ(f.broker.resolve_decision(no_plan).receipt.reason, "grant_issue_failed_in_broker");
  EXPECT_TRUE(f.broker.is_consumed(fingerprint_of(no_plan)));

  const std::string lines = err.take();
  // The five are the client's denial, the missing registration, the revision mismatch, the stale
  // decision and the failed issue. The fresh, allowed decision writes no line.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 5) << lines;
}

TEST(GrantDecisions, TheMintedPathAuthorisesOneProjectDispatch) {
  GrantDecisionsFixture f;
  auto in = decision("mint");
  in.planWorkspaceRef.clear();
  in.policyRevision = "rev-2";
  auto reg = registration_for(in);
  // With an empty plan workspace, the project on the registration is what sends the decision down
  // this path instead of the failed issue of the previous test.
  reg.projectRef = "proj";
  reg.policyRevision = "rev-2";
  f.broker.insert_registration_for_testing(reg);
  auto resolution = f.broker.resolve_decision(in);
  EXPECT_EQ(resolution.receipt.outcome, "allowed");
  // No grant record is handed back, although the outcome is allowed. The receipt's grantId is the
  // caller's one handle on what was minted.
  EXPECT_FALSE(resolution.granted);
  ASSERT_TRUE(resolution.receipt.grantId);
  EXPECT_EQ(f.broker.minted_count(), 1u);

  DispatchContext project{"acct", "dev", "", std::string("proj")};
  auto request = spawn_request();
  request.sessionId = "s";
  request.requestFingerprintHash = fingerprint_of(in);
  request.policyRevision = "rev-2";
  // Tried before the right project, because a successful dispatch uses the minted grant up. The
  // success that follows also shows that a failed attempt does not.
  auto wrong_project = project;
  wrong_project.projectRef = "other";
  EXPECT_FALSE(f.broker.authorize_dispatch(wrong_project, request));
  EXPECT_EQ(f.broker.authorize_dispatch(project, request).value(), *resolution.receipt.grantId);
  EXPECT_FALSE(f.broker.authorize_dispatch(project, request));
}

TEST(GrantDecisions, ConsumedFingerprintsAndTheReceiptLogAreBounded) {
  GrantDecisionsFixture f;
  testing::internal::CaptureStderr();
  std::vector<std::string> fingerprints;
  for (int i = 0; i < 1025; ++i) {
    // Denied decisions fill both stores without issuing any grants. The number in the tool call
    // makes the fingerprints distinct, and fingerprints[i] belongs to "call-i".
    auto in = decision("call-" + std::to_string(i), "denied");
    f.broker.insert_registration_for_testing(registration_for(in));
    f.broker.resolve_decision(in);
    fingerprints.push_back(fingerprint_of(in));
  }
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(f.broker.consumed_count(), 1024u);
  EXPECT_FALSE(f.broker.is_consumed(fingerprints.front())) << "the 1,025th evicts the first";
  // With the first gone and the second still there, exactly one entry was evicted, the oldest.
  EXPECT_TRUE(f.broker.is_consumed(fingerprints[1]));
  EXPECT_TRUE(f.broker.is_consumed(fingerprints.back()));
  ASSERT_EQ(f.broker.receipt_log().size(), 512u);
  // The log keeps the newest 512 of 1,025 receipts: 1,025 - 512 = 513, so "call-513" is the oldest
  // left.
  EXPECT_EQ(f.broker.receipt_log().front().toolCallId, "call-513");
  EXPECT_EQ(f.broker.receipt_log().back().toolCallId, "call-1024");

  // The evicted fingerprint is no replay any more: without a registration it
  // is simply missing.
  testing::internal::CaptureStderr();
  EXPECT_EQ(f.broker.resolve_decision(decision("call-0", "denied")).receipt.reason,
            "grant_decision_registration_missing");
  testing::internal::GetCapturedStderr();
}

// The requests before the first success each differ from the accepted one in a single field, which
// is put back before the next is tried. A refusal can thus be traced to that field.
TEST(GrantDispatch, OnlyAnExactLiveScopeAuthorises) {
  GrantDecisionsFixture f;
  broker::grants::IssueGrantInput in;
  in.accountRef = "acct";
  in.deviceRef = "dev";
  in.planWorkspaceRef = "plan";
  in.action = "repository_write";
  in.resourceScope = {"repository", "r/a"};
  in.persistence = "session";
  in.issuedAt = "2024-01-01T00:00:00.000Z";
  in.expiresAt = "2024-01-01T01:00:00.000Z";
  const std::string id = f.broker.issue(in)->grantId;

  DispatchRequest request;
  request.kind = "repository";
  request.value = "r/a/b";
  request.action = GrantAction{GrantAction::repository_write};
  EXPECT_EQ(f.broker.authorize_dispatch(context(), request).error(), "no_live_grant_matches_dispatch_scope")
      << "a parent folder never authorises";
  request.value = "r/a";
  // The context still names the right plan; a different plan in the request itself is enough to
  // refuse.
  request.planWorkspaceRef = "other-plan";
  EXPECT_FALSE(f.broker.authorize_dispatch(context(), request));
  request.planWorkspaceRef = "plan";
  // The grant was issued without a path subscope, and a request that asks for one does not fall
  // back to the wider grant.
  request.pathSubscope = "src";
  EXPECT_FALSE(f.broker.authorize_dispatch(context(), request));
  request.pathSubscope.reset();
  request.policyRevision = "rev";
  EXPECT_FALSE(f.broker.authorize_dispatch(context(), request)) << "no policy binding";
  request.policyRevision.reset();
  EXPECT_EQ(f.broker.authorize_dispatch(context(), request).value(), id);
  EXPECT_EQ(f.broker.authorize_dispatch(context(), request).value(), id) << "a session grant stays";

  *f.now = kGrantDecisionsJan1 + 3600 * 1000;
  // The clock stands exactly on the grant's expiry, 3,600,000 ms after the start. A grant is live
  // strictly before that moment, not at it.
  EXPECT_FALSE(f.broker.authorize_dispatch(context(), request)) << "expired";
  *f.now = kGrantDecisionsJan1;
  // The clock was set back first, so the grant would be live again and the refusal below can come
  // from the revocation alone.
  f.broker.revoke(id, "r");
  EXPECT_FALSE(f.broker.authorize_dispatch(context(), request)) << "revoked";

  // A kind in the wrong case is treated like an empty one. The grant is revoked by now, yet the
  // error speaks of the scope, so an incomplete scope is reported ahead of the lack of a live
  // grant.
  for (auto [kind, value] : {std::pair{"Repository", "r/a"}, std::pair{"", "r/a"}, std::pair{"repository", ""}}) {
    request.kind = kind;
    request.value = value;
    EXPECT_EQ(f.broker.authorize_dispatch(context(), request).error(), "dispatch_scope_incomplete");
  }
}

}  // namespace
