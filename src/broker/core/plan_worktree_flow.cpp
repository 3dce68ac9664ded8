/*
 * Writes the results of worktree work back into the plan worktree store and hands out the claims
 * that keep two actions on one plan worktree apart. Each write step takes the broker lock anew,
 * reads the shell session context again and builds the store scope from that context and the
 * binding, so it fails if the context has gone in the meantime. The physical record comes before
 * the publication; the failure step stands in for a step that did not succeed.
 */
#include "broker/core/plan_worktree_flow.hpp"

#include <utility>

#include "base/time.hpp"
#include "broker/core/runner.hpp"
#include "broker/core/service.hpp"

namespace broker::commands::service {

namespace {

namespace pw = broker::plan_worktree;
using Binding = local_execution::ZorvaLocalExecutionBindingV1;

// Account and device come from the current session context, the repository handle and the plan
// from the binding.
pw::PlanWorktreeScope scope_of(const ShellSessionContext& context, const Binding& binding) {
  return {context.account_ref, context.device_ref, binding.repositoryHandleId, binding.planId};
}

pw::AdmittedRevision admitted_of(const Binding& binding) {
  return {binding.acceptedRevisionId, binding.planWorkspaceId};
}

// The store functions answer with bare reason text; this turns it into the failure type the
// commands return.
base::Expected<void, BrokerCommandFailure> as_failure(const base::Expected<void, std::string>& result) {
  if (!result) return base::unexpected(BrokerCommandFailure::of(result.error()));
  return {};
}

}  // namespace

bool plan_worktree_claimed(const BrokerRuntimeState& state, const pw::PlanWorktreeScope& scope) {
  return state.plan_worktree_claims.claimed(pw::scoped_identity(scope));
}

std::optional<PlanWorktreeClaims::Claim> claim_plan_worktree(BrokerRuntimeState& state,
                                                             const pw::PlanWorktreeScope& scope) {
  // The key comes from the scope, which carries no accepted revision, so admissions of two
  // revisions of one plan compete for the same claim.
  return state.plan_worktree_claims.try_claim(pw::scoped_identity(scope));
}

base::Expected<void, BrokerCommandFailure> plan_worktree_flow_record_physical(
    BrokerStateMutex& mutex, const Binding& binding, const worktree_catalog::PlanWorktreePhysical& created) {
  auto guard = lock(mutex);
  if (!guard) return base::unexpected(std::move(guard).error());
  auto context = require_context(**guard);
  if (!context) return base::unexpected(std::move(context).error());
  return as_failure(pw::record_physical(*(*guard)->custodian, scope_of(*context, binding), admitted_of(binding),
                                        pw::physical_from(created), rfc3339::now_text()));
}

base::Expected<void, BrokerCommandFailure> plan_worktree_flow_finish_publication(
    BrokerStateMutex& mutex, const Binding& binding, std::string_view repository_snapshot_id,
    std::string_view repository_world_model_id, const std::optional<pw::CapturedInputs>& captured) {
  auto guard = lock(mutex);
  if (!guard) return base::unexpected(std::move(guard).error());
  auto context = require_context(**guard);
  if (!context) return base::unexpected(std::move(context).error());
  return as_failure(pw::finish_publication(*(*guard)->custodian, scope_of(*context, binding), admitted_of(binding),
                                           repository_snapshot_id, repository_world_model_id, captured,
                                           rfc3339::now_text()));
}

base::Expected<void, BrokerCommandFailure> plan_worktree_flow_fail(BrokerStateMutex& mutex, const Binding& binding,
                                                                   std::string_view reason) {
  auto guard = lock(mutex);
  if (!guard) return base::unexpected(std::move(guard).error());
  auto context = require_context(**guard);
  if (!context) return base::unexpected(std::move(context).error());
  auto failed = pw::fail_steps(*(*guard)->custodian, scope_of(*context, binding), reason, rfc3339::now_text());
  if (!failed) return base::unexpected(BrokerCommandFailure::of(failed.error().reason()));
  return {};
}

}  // namespace broker::commands::service

namespace broker::commands {

boost::asio::awaitable<void> fail_plan_worktree(platform::shell::Shell& app,
                                                local_execution::ZorvaLocalExecutionBindingV1 binding,
                                                std::string reason) {
  // The closure owns the binding and the reason, so the blocking work does not reach into the
  // coroutine's parameters.
  auto work = [binding = std::move(binding), reason = std::move(reason)](BrokerStateMutex& mutex) {
    return service::plan_worktree_flow_fail(mutex, binding, reason);
  };
  auto outcome = co_await run_blocking_broker_command(app, std::move(work));
  (void)outcome;
}

}  // namespace broker::commands
