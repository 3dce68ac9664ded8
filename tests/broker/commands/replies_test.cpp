/*
 * Checks the exact JSON text of the broker command replies and the ways a domain error turns into
 * a BrokerCommandFailure. Two local error types feed that conversion: one is described by the free
 * function reason_text, the other by its own reason() member. Replies are compared as whole
 * strings, so a changed member order, or an empty member written where it should be left out,
 * fails the test.
 */
#include "broker/commands/replies.hpp"

#include <gtest/gtest.h>

#include "broker/core/failure.hpp"

// A namespace of its own: the using-directive below must not reach the
// other test files compiled in the same unit.
namespace broker_commands_replies_test {
namespace {

using namespace broker::commands;
using base::json::to_json;

struct DomainError {
  int kind = 0;
};
// Must stay in the namespace of DomainError: the failure type's header cannot name this function,
// so its conversion finds it by argument-dependent lookup. The views returned point at string
// literals and so never dangle.
std::string_view reason_text(const DomainError& e) {
  return e.kind == 0 ? "custody_revision_conflict" : "fail_closed:encrypted_local_store_unavailable";
}

struct ErrorWithReason {
  std::string reason() const { return "registry_entry_not_registered"; }
};

base::Expected<int, BrokerCommandFailure> service(int kind) {
  return base::unexpected(DomainError{kind});  // converted by the failure type
}

TEST(BrokerCommandFailure, OneReasonMemberNothingElse) {
  EXPECT_EQ(to_json(BrokerCommandFailure::of(kBrokerStatePoisoned)), R"({"reason":"broker_state_poisoned"})");
  EXPECT_EQ(service(0).error(), BrokerCommandFailure::of("custody_revision_conflict"));
  EXPECT_EQ(to_json(service(1).error()), R"({"reason":"fail_closed:encrypted_local_store_unavailable"})");
  EXPECT_EQ(BrokerCommandFailure(ErrorWithReason{}).reason, "registry_entry_not_registered");
}

TEST(BrokerReplies, MembersLeftOutOrWrittenAsNull) {
  // An empty reasonCode is left out altogether, while the empty defaultRoute further down is
  // written as null. The two kinds of absence differ on the wire and must not be unified.
  EXPECT_EQ(to_json(LocalReadinessComponent{}), R"({"status":"ready"})");
  EXPECT_EQ(to_json(LocalReadinessComponent{ReadinessStatus::unavailable, "registry_hash_pin_mismatch"}),
            R"({"status":"unavailable","reasonCode":"registry_hash_pin_mismatch"})");
  LocalReadinessReport report;
  report.contractVersion = "v";
  report.overall = ReadinessStatus::setup_required;
  report.browser.status = ReadinessStatus::setup_required;
  EXPECT_EQ(to_json(report),
            R"({"contractVersion":"v","overall":"setup_required","broker":{"status":"ready"},)"
            R"("custody":{"status":"ready"},"browser":{"status":"setup_required"},"agentHost":{"status":"ready"}})");
  EXPECT_EQ(to_json(ProviderDefaultLoadReport{"c", std::nullopt}), R"({"contractVersion":"c","defaultRoute":null})");
  EXPECT_EQ(
      to_json(ProjectToolPermissionSetResult{"c", "p", "read_only", "r", true, 2}),
      R"({"contractVersion":"c","projectRef":"p","mode":"read_only","policyRevision":"r","changed":true,"revokedGrantCount":2})");
  EXPECT_EQ(to_json(ProjectToolPermissionResolution{"c", "p", "full_access", "r", false}),
            R"({"contractVersion":"c","projectRef":"p","mode":"full_access","policyRevision":"r","failClosed":false})");
  EXPECT_EQ(to_json(RepositorySetupBindReport{}), R"({"status":"bound"})");
  EXPECT_EQ(to_json(LocalExecutionRotateDeviceResult{}), R"({"status":"rotated"})");
  EXPECT_EQ(to_json(RevokeReport{2, {"lgr_a", "lgr_b"}}), R"({"count":2,"revokedGrantIds":["lgr_a","lgr_b"]})");
  // An empty optional around a whole report also becomes null, not an empty object.
  EXPECT_EQ(to_json(std::optional<HarnessAddReport>{}), "null");
  EXPECT_EQ(to_json(SessionReasoningEffort::xhigh), R"("xhigh")");
}

}  // namespace
}  // namespace broker_commands_replies_test
