// The grant commands: as the page sees them through zorva-harness (a real
// child process with its own Secret Service), and in process where a test
// needs to reach inside the broker state (the in-use mark, grants of two
// contexts, a poisoned authority lock).

#include "broker/commands/grants/grant_commands.hpp"

#include <memory>
#include <regex>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "base/json_writer.hpp"
#include "broker/command_table/dispatch.hpp"
#include "broker/commands/call_capture.hpp"
#include "broker/commands/session/session.hpp"
#include "broker/core/runner.hpp"
#include "broker/core/runtime_state.hpp"
#include "broker/core/service.hpp"
#include "harness/harness_client.hpp"
#include "harness/stepped_harness.hpp"
#include "platform/headless_shell.hpp"
#include "platform/process.hpp"
#include "storage/memory_root_secret.hpp"

namespace {

using nlohmann::json;
using zorva_test::HarnessHome;
using zorva_test::run_harness;

// Device and plan are fixed, so two contexts made here differ by account alone.
json grant_commands_bind(const std::string& account) {
  return {{"request", {{"accountRef", account}, {"deviceRef", "dev"}, {"planWorkspaceRef", "plan"}}}};
}

// Valid as it stands, with an expiry far enough away that the grant is live while the tests run.
// Passing an empty value gives a scope that is incomplete.
json issue_input(const std::string& value = "r/a") {
  return {{"action", "repository_read"},
          {"resourceScope", {{"kind", "repository"}, {"value", value}}},
          {"persistence", "session"},
          {"issuedAt", "2024-01-01T00:00:00.000Z"},
          {"expiresAt", "2099-01-01T00:00:00.000Z"}};
}

json issue(const json& input) { return {{"input", input}}; }

// Asks for the outcome "allowed", so a receipt that says "denied" shows the broker decided for
// itself and did not copy the page's wish.
json decision_input() {
  return {{"sessionId", "s"},
          {"turnId", "t"},
          {"toolCallId", "c"},
          {"outcome", "allowed"},
          {"requestedAt", "2024-01-01T00:00:00.000Z"},
          {"action", "process_spawn"}};
}

// The reply text with its one time stamp replaced, for byte comparisons.
std::string without_stamp(const std::string& text) {
  // Static, so the pattern is compiled once. Replacing the stamp in the text, not in parsed JSON,
  // keeps the order of the fields under test.
  static const std::regex stamp(R"("decidedAt":"[0-9T:.Z-]+")");
  return std::regex_replace(text, stamp, R"("decidedAt":"<now>")");
}

using zorva_test::SteppedHarness;

// The settlement line without its id: {"ok":...}.
std::string settled(SteppedHarness& h, const std::string& cmd, const json& args) {
  // Relies on the id being the first field: {"id":7,"ok":true} is cut at the first comma and
  // becomes {"ok":true}. A line without a comma comes back whole, so a failed comparison shows it.
  std::string line = h.call(cmd, args);
  const auto comma = line.find(',');
  return comma == std::string::npos ? line : "{" + line.substr(comma + 1);
}

// The steps share one harness process and build on each other: the counts expected near the end
// depend on which grants were issued and revoked before, so a step added in the middle can change
// them.
TEST(GrantCommandsHarness, RepliesAndRefusalsAsThePageSeesThem) {
  HarnessHome home;
  SteppedHarness h(home);
  ASSERT_TRUE(h.started());
  const std::string unestablished = R"({"ok":false,"error":{"reason":"broker_context_unestablished"}})";
  const std::string zero = "sha256:" + std::string(64, '0');

  // Before any bind.
  EXPECT_EQ(settled(h, "zorva_local_broker_issue_grant", issue(issue_input())), unestablished);
  EXPECT_EQ(settled(h, "zorva_local_broker_revoke_all", {{"reason", "r"}}), unestablished);
  EXPECT_EQ(settled(h, "zorva_local_broker_revoke_grant", {{"grant_id", "x"}, {"reason", "r"}}), unestablished);
  // Unlike the three commands above, a decision without a context is no error: the call succeeds
  // and carries a denied receipt, with the reason inside it.
  EXPECT_EQ(without_stamp(settled(h, "zorva_local_broker_resolve_decision", {{"input", decision_input()}})),
            R"({"ok":true,"value":{"receipt":{"contractVersion":"zorva-local.grant.v1",)"
            R"("requestId":"tamsel:broker-decision:)" +
                zero +
                R"(","sessionId":"s","turnId":"t","toolCallId":"c","action":"process_spawn",)"
                R"("outcome":"denied","grantId":null,"requestFingerprintHash":")" +
                zero +
                R"(","decidedBy":"zorva-local-broker","decidedAt":"<now>",)"
                R"("reason":"broker_context_unestablished"}}})");

  // The first bind has nothing to revoke, hence the zero counts; from here on the commands have a
  // context to work in.
  EXPECT_EQ(settled(h, "zorva_local_shell_session_bind", grant_commands_bind("acct")),
            R"({"ok":true,"value":{"revokedGrants":0,"browserSessionsClosed":0}})");

  const std::string first = settled(h, "zorva_local_broker_issue_grant", issue(issue_input()));
  // Identifier and hash differ or are computed per run, so they are read from the reply and
  // spliced into the expected text below. The comparison then still covers field order and the
  // absence of unset optional fields.
  const json issued = json::parse(first)["value"];
  const std::string grant = issued.value("grantId", "");
  EXPECT_TRUE(std::regex_match(grant, std::regex("lgr_[0-9a-f]{32}"))) << grant;
  EXPECT_EQ(first,
            R"({"ok":true,"value":{"contractVersion":"zorva-local.grant.v1","grantId":")" + grant +
                R"(","accountRef":"acct","deviceRef":"dev","planWorkspaceRef":"plan","action":"repository_read",)"
                R"("resourceScope":{"kind":"repository","value":"r/a"},"issuedBy":"zorva-local-broker",)"
                R"("persistence":"session","issuedAt":"2024-01-01T00:00:00.000Z",)"
                R"("expiresAt":"2099-01-01T00:00:00.000Z","receiptHash":")" +
                issued.value("receiptHash", "") + R"("}})");
  // Issued again with the same input: a new identifier, the same hash (it
  // covers no identifier).
  const json again = json::parse(settled(h, "zorva_local_broker_issue_grant", issue(issue_input())))["value"];
  EXPECT_NE(again.value("grantId", ""), grant);
  EXPECT_EQ(again.value("receiptHash", ""), issued.value("receiptHash", ""));

  // An unknown field is refused while the arguments are read, so the error is a plain string that
  // lists the accepted names. Refusals by the broker itself are objects with a reason.
  json twelve = issue_input();
  twelve["extra"] = 1;
  EXPECT_EQ(settled(h, "zorva_local_broker_issue_grant", issue(twelve)),
            R"({"ok":false,"error":"invalid args `input` for command `zorva_local_broker_issue_grant`: )"
            R"(unknown field `extra`, expected one of `action`, `resourceScope`, `pathSubscope`, )"
            R"(`networkDestination`, `parentGrantId`, `issuedBy`, `boundSessionId`, )"
            R"(`requestFingerprintHash`, `persistence`, `issuedAt`, `expiresAt`"})");
  // An empty kind counts as invalid input, whereas an empty value, tried further down, counts as
  // an incomplete scope.
  json empty_kind = issue_input();
  empty_kind["resourceScope"]["kind"] = "";
  EXPECT_EQ(settled(h, "zorva_local_broker_issue_grant", issue(empty_kind)),
            R"({"ok":false,"error":{"reason":"grant_issue_invalid_input"}})");
  // Two things are wrong here, the parent and the empty value. The parent is the one reported, so
  // it is looked up before the scope is judged; the next call has the same empty value without a
  // parent and gets the scope reason.
  json unknown_parent = issue_input("");
  unknown_parent["parentGrantId"] = "lgr_missing";
  EXPECT_EQ(settled(h, "zorva_local_broker_issue_grant", issue(unknown_parent)),
            R"({"ok":false,"error":{"reason":"grant_parent_unknown"}})");
  EXPECT_EQ(settled(h, "zorva_local_broker_issue_grant", issue(issue_input(""))),
            R"({"ok":false,"error":{"reason":"grant_scope_incomplete"}})");
  // The input may also be an array, read by position in the order of the field list in the message
  // above: action and scope, six nulls for pathSubscope to requestFingerprintHash, then
  // persistence and the two times.
  json as_array =
      json::array({"repository_read", json::array({"repository", "r/b"}), nullptr, nullptr, nullptr, nullptr, nullptr,
                   nullptr, "session", "2024-01-01T00:00:00.000Z", "2099-01-01T00:00:00.000Z"});
  const json from_array = json::parse(settled(h, "zorva_local_broker_issue_grant", {{"input", as_array}}));
  EXPECT_EQ(from_array["value"]["resourceScope"], (json{{"kind", "repository"}, {"value", "r/b"}}));
  // A null counts as not given, so the field is left out of the reply instead of being returned as
  // null.
  EXPECT_FALSE(from_array["value"].contains("pathSubscope"));

  // Revoking an unknown identifier succeeds with a count of 0, and an empty reason is accepted.
  EXPECT_EQ(settled(h, "zorva_local_broker_revoke_grant", {{"grant_id", "lgr_unknown"}, {"reason", ""}}),
            R"({"ok":true,"value":{"count":0,"revokedGrantIds":[]}})");
  EXPECT_EQ(settled(h, "zorva_local_broker_revoke_grant", {{"grant_id", grant}, {"reason", "done"}}),
            R"({"ok":true,"value":{"count":1,"revokedGrantIds":[")" + grant + R"("]}})");

  // With a context bound the same request is still denied, now for want of a registration, and the
  // receipt names no grant.
  const json denied = json::parse(settled(h, "zorva_local_broker_resolve_decision", {{"input", decision_input()}}));
  EXPECT_FALSE(denied["value"].contains("granted"));
  EXPECT_EQ(denied["value"]["receipt"]["reason"], "grant_decision_registration_missing");
  EXPECT_TRUE(denied["value"]["receipt"]["grantId"].is_null());

  // Two live grants are left (the second issue and the array one).
  EXPECT_EQ(settled(h, "zorva_local_shell_session_bind", grant_commands_bind("acct")),
            R"({"ok":true,"value":{"revokedGrants":2,"browserSessionsClosed":0}})");
  // Position 1 is just behind the opening brace, so this checks that the line begins with a
  // successful reply. The rebind above revoked the earlier grants, which is why revoke_all then
  // counts exactly one.
  EXPECT_EQ(settled(h, "zorva_local_broker_issue_grant", issue(issue_input("r/q"))).find("\"ok\":true"), 1u);
  EXPECT_EQ(settled(h, "zorva_local_broker_revoke_all", {{"reason", "user"}}), R"({"ok":true,"value":1})");
  EXPECT_EQ(settled(h, "zorva_local_broker_revoke_all", {{"reason", 5}}),
            R"({"ok":false,"error":"invalid args `reason` for command `zorva_local_broker_revoke_all`: )"
            R"(invalid type: integer `5`, expected a string"})");
}

// ---------------------------------------------------------------------------
// In process.

broker::commands::RootSecretStoreFactory memory_stores(
    std::shared_ptr<storage::memory_root_secret::MemoryKeyring> keyring) {
  // Each call makes a new store over the same keyring, so what one store saves the next one can
  // load.
  return [keyring] { return std::make_unique<storage::memory_root_secret::MemoryRootSecretStore>(keyring); };
}

// Holds one broker state in a temporary directory with a keyring in memory. The state is also
// handed to a headless shell, so direct service calls and commands sent through the dispatcher act
// on the same grants.
class GrantCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built =
        broker::commands::build_shared_runtime_state(dir_.path() / "state", std::nullopt, memory_stores(keyring_));
    ASSERT_TRUE(built) << built.error().code();
    state_ = *built;
    shell_.managed().manage(state_);
  }

  // Hides the free function of the same name inside the fixture's tests: there a bind goes
  // straight to the service, not through a request.
  void grant_commands_bind(const std::string& account) {
    auto bound = broker::commands::service::shell_session_bind(*state_, {account, "dev", "plan"});
    ASSERT_TRUE(bound) << bound.error().reason;
  }
  // Returns either the grant identifier or "error:" and the reason, so a test can compare a single
  // string for both outcomes.
  std::string issue(const std::string& value, std::optional<std::string> parent = std::nullopt) {
    broker::commands::IssueGrantScopeInput in;
    in.action = "repository_read";
    in.resourceScope = {"repository", value};
    in.persistence = "session";
    in.issuedAt = "2024-01-01T00:00:00.000Z";
    in.expiresAt = "2099-01-01T00:00:00.000Z";
    in.parentGrantId = std::move(parent);
    auto record = broker::commands::service::broker_issue_grant(*state_, in);
    if (!record) return "error:" + record.error().reason;
    return record->grantId;
  }
  // Takes the way a page's command takes, through the dispatcher, and waits for the settlement.
  // EXPECT is used because ASSERT needs a function that returns void; a call that did not settle
  // yields a default Settled.
  zorva_test::Settled call(const std::string& command, json args) {
    zorva_test::CallCapture capture;
    auto inv = capture.invocation(command, std::move(args));
    EXPECT_TRUE(broker::command_table::command_dispatcher(shell_, inv));
    auto settled = capture.wait();
    EXPECT_TRUE(settled) << command << " never settled";
    return settled.value_or(zorva_test::Settled{});
  }

  // Members are destroyed in reverse order, so state_ lets go of the broker state before dir_
  // goes.
  zorva_test::TempDir dir_;
  std::shared_ptr<storage::memory_root_secret::MemoryKeyring> keyring_ =
      std::make_shared<storage::memory_root_secret::MemoryKeyring>();
  // The lambda is called on the spot, which lets a member initialiser change one option and keep
  // the defaults of the others.
  platform::shell::HeadlessShell shell_{platform::shell::ShellParts{}, [] {
                                          platform::shell::HeadlessShell::Options o;
                                          o.platform_paths = false;
                                          return o;
                                        }()};
  std::shared_ptr<broker::commands::BrokerStateMutex> state_;
};

TEST_F(GrantCommands, AParentOfAnotherContextIsRefusedEvenByLetterCaseAndNothingChanges) {
  grant_commands_bind("acct");
  const std::string parent = issue("r/a");
  // rfind with position 0 looks only at the start of the text, so 0 means the result is an
  // identifier and not an "error:" text.
  ASSERT_EQ(parent.rfind("lgr_", 0), 0u) << parent;
  EXPECT_EQ(issue("r/a/b", parent).rfind("lgr_", 0), 0u);
  grant_commands_bind("Acct");  // the rebind revokes the parent; it is still found by id
  // The scope is empty as well, yet ownership is what gets reported: the parent is checked before
  // the scope.
  EXPECT_EQ(issue("", parent), "error:grant_not_owned_by_context");
  EXPECT_EQ(issue("r/a/b", parent), "error:grant_not_owned_by_context");
  // Revoking by identifier is bound to the context too: a known grant of another context is
  // refused, not counted as 0 like an unknown one.
  auto revoke = broker::commands::service::broker_revoke_grant(*state_, parent, "r");
  ASSERT_FALSE(revoke);
  EXPECT_EQ(revoke.error().reason, "grant_not_owned_by_context");
  grant_commands_bind("acct");
  // Back in the first account the parent is owned again, but the rebind revoked it, so the reason
  // changes from ownership to liveness.
  EXPECT_EQ(issue("r/a/c", parent), "error:grant_issue_parent_not_live");
}

TEST_F(GrantCommands, RevokeAllReachesEveryContext) {
  grant_commands_bind("acct");
  issue("r/a");
  // A grant of another context, as a lifecycle of the broker could leave it.
  state_->lock()->with_broker([](broker::grants::GrantBroker& broker) {
    broker::grants::IssueGrantInput in;
    in.accountRef = "other";
    in.deviceRef = "dev";
    in.planWorkspaceRef = "plan";
    in.action = "repository_read";
    in.resourceScope = {"repository", "r/z"};
    in.persistence = "device";
    in.issuedAt = "2024-01-01T00:00:00.000Z";
    in.expiresAt = "2099-01-01T00:00:00.000Z";
    // Inside the lambda ASSERT leaves only the lambda; the test would go on and then miss the
    // expected count below.
    ASSERT_TRUE(broker.issue(in));
  });
  const auto settled = call("zorva_local_broker_revoke_all", {{"reason", "user"}});
  EXPECT_TRUE(settled.ok);
  // One grant from the bound context and one from "other": the caller's context does not limit
  // this command.
  EXPECT_EQ(settled.value, 2);
}

TEST_F(GrantCommands, ResolveWithTheMarkSetAnswersEmptyIdsAndTheFailClosedReason) {
  grant_commands_bind("acct");
  // The guard returned by lock() lives until the end of the statement, so the state is free again
  // when the service call below needs it.
  state_->lock()->custodian->in_use_mark().store(true);
  // The answer is a denied resolution, not an error. Session and turn come back empty although "s"
  // and "t" were given, while the tool call is kept.
  auto resolution = broker::commands::service::broker_resolve_decision(
      *state_, {"s", "t", "c", "allowed", "2024-01-01T00:00:00.000Z", "process_spawn"});
  EXPECT_EQ(resolution.receipt.sessionId, "");
  EXPECT_EQ(resolution.receipt.turnId, "");
  EXPECT_EQ(resolution.receipt.toolCallId, "c");
  EXPECT_EQ(resolution.receipt.reason, "fail_closed:encrypted_local_store_unavailable");
  EXPECT_FALSE(resolution.receipt.grantId);
  EXPECT_FALSE(resolution.granted);
  EXPECT_TRUE(state_->lock()->custodian->in_use_mark().load()) << "the other holder's mark stays";
  state_->lock()->custodian->in_use_mark().store(false);
  EXPECT_EQ(state_->lock()->with_broker([](auto& b) { return b.receipt_log().size(); }), 0u)
      << "the command's own denial is not logged";
}

TEST_F(GrantCommands, APoisonedAuthorityLockLosesTheCommandAndPoisonsTheBrokerState) {
  grant_commands_bind("acct");
  // Copies the pointer and releases the broker state at once, so the exception below is thrown
  // with only the authority lock held and poisons nothing else.
  std::shared_ptr<broker::authority::AuthorityLock> authority = state_->lock()->authority;
  EXPECT_THROW(
      {
        auto guard = authority->lock();
        throw std::runtime_error("fault under the authority lock");
      },
      std::runtime_error);
  ASSERT_TRUE(authority->is_poisoned());
  // The first command meets the poisoned lock while it works on the broker state. It is lost with
  // a general reason and leaves the state poisoned, so the second command is refused with a reason
  // of its own.
  const auto lost = call("zorva_local_broker_revoke_all", {{"reason", "r"}});
  EXPECT_FALSE(lost.ok);
  EXPECT_EQ(lost.value, (json{{"reason", "broker_command_unavailable"}}));
  const auto after = call("zorva_local_broker_revoke_all", {{"reason", "r"}});
  EXPECT_FALSE(after.ok);
  EXPECT_EQ(after.value, (json{{"reason", "broker_state_poisoned"}}));
}

}  // namespace
