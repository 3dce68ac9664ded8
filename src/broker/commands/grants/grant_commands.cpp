/*
 * Carries grant requests from the shell to the grant broker. Each command coroutine moves its
 * arguments into a closure, which the runner calls with the state mutex, and the closure calls the
 * matching service function. Those functions lock the state, require a session context and only
 * then reach the broker, keeping the guard until the broker has answered. Issuing and single
 * revocation also compare a found record's owner with the context. Resolving a decision differs in
 * its failures: a lock or context that cannot be had becomes a denied receipt instead of an error.
 */
#include "broker/commands/grants/grant_commands.hpp"

#include <utility>

#include "base/time.hpp"
#include "broker/core/runner.hpp"
#include "broker/core/service.hpp"

namespace broker::commands {

namespace {

// Fills the digest places of a receipt made without the broker, where no request fingerprint was
// worked out.
constexpr std::string_view kZeroDigest = "sha256:0000000000000000000000000000000000000000000000000000000000000000";

// Account, device and plan workspace must all match; the same account on another device does not
// own the grant.
bool owned_by(const grants::GrantRecord& record, const ShellSessionContext& context) {
  return record.accountRef == context.account_ref && record.deviceRef == context.device_ref &&
         record.planWorkspaceRef == context.plan_workspace_ref;
}

}  // namespace

// The request id is the same text for every denial made here, so such receipts can be told apart
// only by their other fields. With copy_session_and_turn false, the session and turn ids keep
// their defaults, while the tool call id and action are filled in either way.
grants::DecisionResolution command_denied_decision(const ResolveDecisionScopeInput& input, bool copy_session_and_turn,
                                                   std::string_view reason) {
  grants::DecisionReceipt receipt;
  receipt.contractVersion = std::string(grants::kGrantContractVersion);
  receipt.requestId = std::string("tamsel:broker-decision:").append(kZeroDigest);
  if (copy_session_and_turn) {
    receipt.sessionId = input.sessionId;
    receipt.turnId = input.turnId;
  }
  receipt.toolCallId = input.toolCallId;
  receipt.action = input.action;
  receipt.outcome = "denied";
  receipt.requestFingerprintHash = std::string(kZeroDigest);
  receipt.decidedBy = std::string(grants::kBrokerIdentifier);
  receipt.decidedAt = rfc3339::now_text();
  receipt.reason = std::string(reason);
  return grants::DecisionResolution{std::move(receipt), std::nullopt};
}

boost::asio::awaitable<base::Expected<grants::GrantRecord, BrokerCommandFailure>> broker_issue_grant_command(
    std::reference_wrapper<platform::shell::Shell> app, IssueGrantScopeInput input) {
  // The closure owns the input, because the work runs on another thread while this coroutine is
  // suspended; the service function only borrows it for the call.
  auto work = [input = std::move(input)](BrokerStateMutex& state) { return service::broker_issue_grant(state, input); };
  co_return co_await run_blocking_broker_command(app.get(), std::move(work));
}

boost::asio::awaitable<base::Expected<RevokeReport, BrokerCommandFailure>> broker_revoke_grant_command(
    std::reference_wrapper<platform::shell::Shell> app, std::string grant_id, std::string reason) {
  auto work = [grant_id = std::move(grant_id), reason = std::move(reason)](BrokerStateMutex& state) {
    return service::broker_revoke_grant(state, grant_id, reason);
  };
  co_return co_await run_blocking_broker_command(app.get(), std::move(work));
}

boost::asio::awaitable<base::Expected<RevokeAllCount, BrokerCommandFailure>> broker_revoke_all_command(
    std::reference_wrapper<platform::shell::Shell> app, std::string reason) {
  // The service answers a plain number; it is wrapped here so that the reply is written through
  // RevokeAllCount's own json_write.
  auto work = [reason =
                   std::move(reason)](BrokerStateMutex& state) -> base::Expected<RevokeAllCount, BrokerCommandFailure> {
    auto count = service::broker_revoke_all(state, reason);
    if (!count) return base::unexpected(std::move(count).error());
    return RevokeAllCount{*count};
  };
  co_return co_await run_blocking_broker_command(app.get(), std::move(work));
}

boost::asio::awaitable<base::Expected<grants::DecisionResolution, BrokerCommandFailure>>
broker_resolve_decision_command(std::reference_wrapper<platform::shell::Shell> app, ResolveDecisionScopeInput input) {
  // The service function has no error to give, so its resolution, denied or not, is the success
  // value; a failure can only come from the runner itself.
  auto work = [input = std::move(input)](
                  BrokerStateMutex& state) -> base::Expected<grants::DecisionResolution, BrokerCommandFailure> {
    return service::broker_resolve_decision(state, input);
  };
  co_return co_await run_blocking_broker_command(app.get(), std::move(work));
}

}  // namespace broker::commands

namespace broker::commands::service {

// Checks run in a fixed order, and the first to fail names the refusal: lock, context, parent,
// scope, then the broker's own rules. A request with both an unknown parent and an empty scope is
// therefore answered with grant_parent_unknown.
base::Expected<grants::GrantRecord, BrokerCommandFailure> broker_issue_grant(BrokerStateMutex& mutex,
                                                                             const IssueGrantScopeInput& input) {
  auto guard = lock(mutex);
  if (!guard) return base::unexpected(std::move(guard).error());
  auto context = require_context(**guard);
  if (!context) return base::unexpected(std::move(context).error());
  BrokerRuntimeState& state = **guard;

  // The parent's state is the broker's to judge; only its owner is checked
  // here.
  if (input.parentGrantId) {
    // Looking up the parent and issuing the grant are two separate visits to the broker; the guard
    // held across both keeps other holders of the mutex from changing the parent in between.
    auto parent = state.with_broker([&](grants::GrantBroker& broker) { return broker.find(*input.parentGrantId); });
    if (!parent) return base::unexpected(BrokerCommandFailure::of(kGrantParentUnknown));
    if (!owned_by(*parent, *context)) {
      return base::unexpected(BrokerCommandFailure::of(kGrantNotOwnedByContext));
    }
  }
  // Only an empty scope value is refused here; the remaining fields go to the broker as they came.
  if (input.resourceScope.value.empty()) {
    return base::unexpected(BrokerCommandFailure::of(kGrantScopeIncomplete));
  }

  grants::IssueGrantInput issue;
  // The owner comes from the session context, never from the input, so a caller cannot issue a
  // grant in another account's, device's or workspace's name.
  issue.accountRef = context->account_ref;
  issue.deviceRef = context->device_ref;
  issue.planWorkspaceRef = context->plan_workspace_ref;
  issue.action = input.action;
  issue.resourceScope = input.resourceScope;
  issue.persistence = input.persistence;
  issue.issuedAt = input.issuedAt;
  issue.expiresAt = input.expiresAt;
  issue.pathSubscope = input.pathSubscope;
  issue.networkDestination = input.networkDestination;
  issue.parentGrantId = input.parentGrantId;
  issue.issuedBy = input.issuedBy;
  issue.boundSessionId = input.boundSessionId;
  issue.requestFingerprintHash = input.requestFingerprintHash;
  auto record = state.with_broker([&](grants::GrantBroker& broker) { return broker.issue(issue); });
  if (!record) return base::unexpected(BrokerCommandFailure(record.error()));
  return std::move(*record);
}

base::Expected<RevokeReport, BrokerCommandFailure> broker_revoke_grant(BrokerStateMutex& mutex,
                                                                       const std::string& grant_id,
                                                                       const std::string& reason) {
  auto guard = lock(mutex);
  if (!guard) return base::unexpected(std::move(guard).error());
  auto context = require_context(**guard);
  if (!context) return base::unexpected(std::move(context).error());
  BrokerRuntimeState& state = **guard;

  // The lookup serves the owner check only. A record owned by another context stops the call
  // before anything is revoked, and a missing record does not count as a failure.
  auto record = state.with_broker([&](grants::GrantBroker& broker) { return broker.find(grant_id); });
  if (record && !owned_by(*record, *context)) {
    return base::unexpected(BrokerCommandFailure::of(kGrantNotOwnedByContext));
  }
  // An identifier without a record may still name a minted dispatch grant.
  auto revoked = state.with_broker([&](grants::GrantBroker& broker) { return broker.revoke(grant_id, reason); });
  return RevokeReport{revoked.count, std::move(revoked.grantIds)};
}

// A session context is still required, although it does not narrow what is revoked; without one
// the call fails and no grant is touched.
base::Expected<std::uint64_t, BrokerCommandFailure> broker_revoke_all(BrokerStateMutex& mutex,
                                                                      const std::string& reason) {
  auto guard = lock(mutex);
  if (!guard) return base::unexpected(std::move(guard).error());
  auto context = require_context(**guard);
  if (!context) return base::unexpected(std::move(context).error());
  // Every context's grants, not only the bound one's.
  return (*guard)->with_broker([&](grants::GrantBroker& broker) { return broker.revoke_all(reason); });
}

grants::DecisionResolution broker_resolve_decision(BrokerStateMutex& mutex, const ResolveDecisionScopeInput& input) {
  auto guard = lock(mutex);
  // Without the lock the receipt leaves out the session and turn ids, whereas a missing context
  // below copies them; both carry the failure's reason.
  if (!guard) return command_denied_decision(input, false, guard.error().reason);
  auto context = require_context(**guard);
  if (!context) {
    // Let go of the state before answering.
    { auto released = std::move(*guard); }
    return command_denied_decision(input, true, context.error().reason);
  }
  grants::ResolveDecisionInput decision;
  decision.sessionId = input.sessionId;
  decision.turnId = input.turnId;
  decision.toolCallId = input.toolCallId;
  decision.outcome = input.outcome;
  decision.requestedAt = input.requestedAt;
  decision.action = input.action;
  // As with issuing, the owner is taken from the context, because the input has no field for it.
  decision.accountRef = context->account_ref;
  decision.deviceRef = context->device_ref;
  decision.planWorkspaceRef = context->plan_workspace_ref;
  decision.policyRevision = "";
  return (*guard)->with_broker([&](grants::GrantBroker& broker) { return broker.resolve_decision(decision); });
}

}  // namespace broker::commands::service
