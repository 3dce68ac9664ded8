#pragma once
// The grant commands: issue, revoke, revoke all and resolve a permission
// decision. Each runs its service function on the blocking pool through the
// broker command runner, holds the broker state mutex for its whole run and
// reaches the grant broker only through BrokerRuntimeState::with_broker.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "broker/commands/replies.hpp"
#include "broker/core/failure.hpp"
#include "broker/core/runtime_state.hpp"
#include "broker/grants/grants.hpp"
#include "platform/shell.hpp"

namespace broker::commands {

// The "input" of zorva_local_broker_issue_grant: these eleven keys (or an
// array of eleven values in this order); null optionals read as absent.
struct IssueGrantScopeInput {
  std::string action;
  grants::ResourceScope resourceScope;
  std::optional<std::string> pathSubscope;
  std::optional<std::string> networkDestination;
  std::optional<std::string> parentGrantId;
  std::optional<std::string> issuedBy;
  std::optional<std::string> boundSessionId;
  std::optional<std::string> requestFingerprintHash;
  std::string persistence;
  std::string issuedAt;
  std::string expiresAt;
};
constexpr auto json_record(base::json::Tag<IssueGrantScopeInput>) {
  return base::json::record<IssueGrantScopeInput>("IssueGrantScopeInput")
      .field("action", &IssueGrantScopeInput::action)
      .field("resourceScope", &IssueGrantScopeInput::resourceScope)
      .field("pathSubscope", &IssueGrantScopeInput::pathSubscope)
      .field("networkDestination", &IssueGrantScopeInput::networkDestination)
      .field("parentGrantId", &IssueGrantScopeInput::parentGrantId)
      .field("issuedBy", &IssueGrantScopeInput::issuedBy)
      .field("boundSessionId", &IssueGrantScopeInput::boundSessionId)
      .field("requestFingerprintHash", &IssueGrantScopeInput::requestFingerprintHash)
      .field("persistence", &IssueGrantScopeInput::persistence)
      .field("issuedAt", &IssueGrantScopeInput::issuedAt)
      .field("expiresAt", &IssueGrantScopeInput::expiresAt);
}

// The "input" of zorva_local_broker_resolve_decision: six strings.
struct ResolveDecisionScopeInput {
  std::string sessionId;
  std::string turnId;
  std::string toolCallId;
  std::string outcome;
  std::string requestedAt;
  std::string action;
};
constexpr auto json_record(base::json::Tag<ResolveDecisionScopeInput>) {
  return base::json::record<ResolveDecisionScopeInput>("ResolveDecisionScopeInput")
      .field("sessionId", &ResolveDecisionScopeInput::sessionId)
      .field("turnId", &ResolveDecisionScopeInput::turnId)
      .field("toolCallId", &ResolveDecisionScopeInput::toolCallId)
      .field("outcome", &ResolveDecisionScopeInput::outcome)
      .field("requestedAt", &ResolveDecisionScopeInput::requestedAt)
      .field("action", &ResolveDecisionScopeInput::action);
}

// The reply of zorva_local_broker_revoke_all: a bare integer.
struct RevokeAllCount {
  std::uint64_t count = 0;
};
inline void json_write(base::json::Writer& w, const RevokeAllCount& c) { w.value(c.count); }

inline constexpr std::string_view kGrantParentUnknown = "grant_parent_unknown";
inline constexpr std::string_view kGrantNotOwnedByContext = "grant_not_owned_by_context";
inline constexpr std::string_view kGrantScopeIncomplete = "grant_scope_incomplete";

// The denied decision the command answers with when it cannot reach the
// broker: zero digest, no grant; not logged and nothing consumed.
grants::DecisionResolution command_denied_decision(const ResolveDecisionScopeInput& input, bool copy_session_and_turn,
                                                   std::string_view reason);

boost::asio::awaitable<base::Expected<grants::GrantRecord, BrokerCommandFailure>> broker_issue_grant_command(
    std::reference_wrapper<platform::shell::Shell> app, IssueGrantScopeInput input);
boost::asio::awaitable<base::Expected<RevokeReport, BrokerCommandFailure>> broker_revoke_grant_command(
    std::reference_wrapper<platform::shell::Shell> app, std::string grant_id, std::string reason);
boost::asio::awaitable<base::Expected<RevokeAllCount, BrokerCommandFailure>> broker_revoke_all_command(
    std::reference_wrapper<platform::shell::Shell> app, std::string reason);
boost::asio::awaitable<base::Expected<grants::DecisionResolution, BrokerCommandFailure>>
broker_resolve_decision_command(std::reference_wrapper<platform::shell::Shell> app, ResolveDecisionScopeInput input);

}  // namespace broker::commands

namespace broker::commands::service {

base::Expected<grants::GrantRecord, BrokerCommandFailure> broker_issue_grant(BrokerStateMutex& mutex,
                                                                             const IssueGrantScopeInput& input);
base::Expected<RevokeReport, BrokerCommandFailure> broker_revoke_grant(BrokerStateMutex& mutex,
                                                                       const std::string& grant_id,
                                                                       const std::string& reason);
base::Expected<std::uint64_t, BrokerCommandFailure> broker_revoke_all(BrokerStateMutex& mutex,
                                                                      const std::string& reason);
// Never fails: every refusal is a denied receipt.
grants::DecisionResolution broker_resolve_decision(BrokerStateMutex& mutex, const ResolveDecisionScopeInput& input);

}  // namespace broker::commands::service
