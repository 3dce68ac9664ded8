/*
 * Carries out the status, preflight, integrate, archive, remove and reveal actions on a plan's
 * worktree. The coroutines at the end hand blocking work to the pool, while the service functions
 * read stored state under the broker lock and return copies, so that the catalog's git work can go
 * on with the lock let go. A preflight gives out a digest of what it read; integrate and remove
 * recompute it and refuse when the two differ. Both then claim the plan worktree, write a pending
 * intent, run git, and take the lock again to store the outcome. Archive needs no git and does its
 * whole sequence under one lock. Refusals a page can show come back as action results, and failed
 * reads or writes of the store as failures.
 */
#include "broker/commands/plan_worktrees/plan_worktree_action_commands.hpp"

#include <algorithm>
#include <future>
#include <system_error>
#include <utility>

#include "base/runtime.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "broker/commands/support.hpp"
#include "broker/core/plan_worktree_flow.hpp"
#include "broker/core/runner.hpp"
#include "broker/core/service.hpp"
#include "broker/core/session_types.hpp"
#include "broker/git/untrusted_git.hpp"
#include "broker/local_execution/local_execution.hpp"

namespace broker::commands::service {

namespace {

namespace pw = broker::plan_worktree;
namespace wc = broker::worktree_catalog;
namespace fs = std::filesystem;
using Failure = BrokerCommandFailure;
using pw::PlanWorktreeActionStatus;
using pw::PlanWorktreePreflightAction;
using pw::PlanWorktreeSettlement;

base::Unexpected<Failure> reject(std::string_view reason) { return base::unexpected(Failure::of(reason)); }
base::Unexpected<Failure> reject(const pw::PlanWorktreeError& error) { return reject(error.code()); }

// The limit counts bytes, not characters: an identifier of exactly kMaxPlanIdBytes passes, while
// an empty one fails. Every entry point checks this before it takes the lock.
bool valid_plan_id(const std::string& plan_id) { return !plan_id.empty() && plan_id.size() <= kMaxPlanIdBytes; }

// The values go in by position, so this order has to follow the field order of
// PlanWorktreeChangeCountsV1. The counts are shown to the page and also go into the preflight
// digest, where two swapped numbers would matter.
pw::PlanWorktreeChangeCountsV1 counts_of(const wc::WorktreeChangeCounts& c) {
  return {c.modified, c.added, c.deleted, c.untracked};
}

// A failed read becomes none rather than zero counts, so a folder that can't be read isn't taken
// for one without changes. Callers decide what none means: status leaves the counts as they were,
// and a continuing removal goes on without them.
std::optional<pw::PlanWorktreeChangeCountsV1> read_counts(const fs::path& folder) {
  auto counts = wc::WorktreeCatalog::worktree_change_counts(folder);
  if (!counts) return std::nullopt;
  return counts_of(*counts);
}

// The plan worktree's change counts, read on a thread of their own (in line
// when no thread can be had) while the caller looks at the repository root:
// the two reads share nothing, and the caller judges both answers in its own
// order, so the outcome is the one reading them one after the other gives.
std::future<wc::Result<wc::WorktreeChangeCounts>> change_counts_alongside(fs::path worktree) {
  // The path is moved into the closure, so the read doesn't depend on the caller's variables
  // staying alive on the other thread.
  auto read = [worktree = std::move(worktree)] { return wc::WorktreeCatalog::worktree_change_counts(worktree); };
  try {
    // The closure is passed as a copy, which leaves `read` whole for the fallback below. A future
    // from this policy waits in its destructor, so a caller that returns early without get() still
    // waits for the read to end.
    return std::async(std::launch::async, read);
  } catch (const std::system_error&) {
    // std::async throws system_error when it can't start a thread. The deferred form runs the read
    // inside the caller's get(), and doesn't run it at all if the caller returns first.
    return std::async(std::launch::deferred, std::move(read));
  }
}

// The record of the plan among the context's records, with any step a crash
// interrupted settled first (unless another action on it is at work now).
struct Found {
  ShellSessionContext context;
  pw::PlanWorktreeRecordV1 record;
  // Another action on this plan worktree is at work outside the lock.
  bool busy = false;
};

// Looks the plan up among the records of the current account and device, so a plan bound under
// another account is answered as not bound. The caller must hold the broker lock, and keep it for
// as long as it relies on the record still matching the store.
base::Expected<Found, Failure> find_record(BrokerRuntimeState& state, const std::string& plan_id) {
  auto context = require_context(state);
  if (!context) return base::unexpected(context.error());
  auto records = pw::list_records(*state.custodian, context->account_ref, context->device_ref, pw::kMaxListedRecords,
                                  state.listed_plan_worktrees);
  // A failed read of the store is kept apart from "no such plan", which is answered further down;
  // the page must not be told that a plan is unbound because the store couldn't be read.
  if (!records) return reject(records.error());
  auto it = std::find_if(records->begin(), records->end(),
                         [&](const pw::PlanWorktreeRecordV1& r) { return r.planId == plan_id; });
  if (it == records->end()) return reject("plan_worktree_not_bound");
  Found found{std::move(*context), std::move(*it), false};
  // The record goes in by reference, so callers judge it as settling left it. When another action
  // holds the claim, settling is skipped and the call gives false, which becomes `busy`; each
  // caller then decides whether that stops it.
  auto settled = settle_interrupted_unless_claimed(state, found.record);
  if (!settled) return base::unexpected(settled.error());
  found.busy = !*settled;
  return found;
}

pw::PlanWorktreeActionResultV1 reply(PlanWorktreeActionStatus status, std::optional<std::string_view> reason,
                                     std::optional<pw::PlanWorktreeStatusV1> worktree = std::nullopt) {
  return pw::action_result(status, reason, std::move(worktree));
}

// A removal is continuing when the record is archived or a removal of this
// plan worktree is stored in any state; a pending removal of another one is
// a conflict (none: not continuing).
base::Expected<bool, Failure> removal_continues(pw::Custodian& custodian, const pw::PlanWorktreeRecordV1& record,
                                                const std::string& plan_worktree_id, bool* conflict) {
  *conflict = false;
  // The intent is read in whatever state it was stored. For example, a failed removal of this same
  // plan worktree still makes the next one continuing, an applied removal of another plan worktree
  // is ignored, and a pending one of another sets `conflict`. An archived record can give true and
  // a conflict together, so a caller that cares has to look at both.
  auto stored =
      pw::load_intent(custodian, pw::PlanWorktreeScope::of(record), pw::PlanWorktreeIntentKind::remove_physical);
  if (!stored) return reject(stored.error());
  bool continuing = record.lifecycle == pw::PlanWorktreeLifecycle::archived;
  if (*stored) {
    if ((*stored)->planWorktreeId == plan_worktree_id) {
      continuing = true;
    } else if ((*stored)->state == pw::PlanWorktreeIntentState::pending) {
      *conflict = true;
    }
  }
  return continuing;
}

// Prefers the verified path and falls back to the path as recorded. The fallback is for removals
// that continue: their folder may no longer verify, yet the catalog still needs to be told which
// folder is meant.
std::optional<fs::path> removal_folder_of(const pw::PlanWorktreeRecordV1& record) {
  if (auto verified = session_types::verified_worktree_path(record)) return verified;
  if (record.physical.worktreePath) return fs::path(*record.physical.worktreePath);
  return std::nullopt;
}

}  // namespace

// Gives false when the plan worktree is claimed and true once settling has run. The claim has to
// be looked at first: an action working outside the lock has a pending intent in the store, just
// as an interrupted one does, and settling it would close the step of an action that is still
// running.
base::Expected<bool, Failure> settle_interrupted_unless_claimed(BrokerRuntimeState& state,
                                                                pw::PlanWorktreeRecordV1& record) {
  if (plan_worktree_claimed(state, pw::PlanWorktreeScope::of(record))) return false;
  if (auto settled = pw::settle_interrupted_steps(*state.custodian, record, rfc3339::now_text()); !settled) {
    return reject(settled.error());
  }
  return true;
}

// Turns the catalog's refusal into the reason the page gets. A moved HEAD and a general failure
// share the last reason, and so would a value added to the enum without a case here.
std::string_view merge_refusal_reason(wc::MergeRefusal refusal) {
  switch (refusal) {
    case wc::MergeRefusal::not_a_worktree:
      return "plan_worktree_not_a_worktree";
    case wc::MergeRefusal::target_not_checked_out:
      return "plan_worktree_target_not_checked_out";
    case wc::MergeRefusal::operation_in_progress:
      return "plan_worktree_operation_in_progress";
    case wc::MergeRefusal::root_held:
      return "plan_worktree_root_held";
    case wc::MergeRefusal::nothing_to_merge:
      return "plan_worktree_nothing_to_merge";
    case wc::MergeRefusal::head_moved:
    case wc::MergeRefusal::failed:
      break;
  }
  return "plan_worktree_preflight_failed";
}

// The one place that says where the catalog is opened. Callers copy the path while they hold the
// lock, since the catalog itself is used after the state has been let go.
fs::path worktree_catalog_directory(const BrokerRuntimeState& state) { return state.state_dir; }

// Decides whether work on the plan has ended, which integrate, archive and remove all require. An
// active lane on the same plan answers first. After that, only a stored lifecycle that is
// terminal, cleaned up and about the accepted revision gives `settled`; terminal with cleanup
// unfinished, for example, is still `settlement_unknown`.
PlanWorktreeSettlement plan_worktree_settlement(BrokerRuntimeState& state, const pw::PlanWorktreeRecordV1& record) {
  if (state.active_lane && state.active_lane->binding.planId == record.planId) {
    return PlanWorktreeSettlement::live_settlement_required;
  }
  auto lifecycle = local_execution::read_retained_workspace_lifecycle(*state.custodian, record.accountRef,
                                                                      record.deviceRef, record.repositoryHandleId,
                                                                      record.acceptedSource.planWorkspaceId);
  // A failed read and an absent lifecycle both count as unknown, so neither lets an action
  // through.
  if (!lifecycle || !*lifecycle) return PlanWorktreeSettlement::settlement_unknown;
  const auto& retained = **lifecycle;
  // A lifecycle kept for another revision says nothing about the accepted one, even if that other
  // revision ended and was cleaned up.
  if (retained.acceptedRevisionId != record.acceptedSource.acceptedRevisionId) {
    return PlanWorktreeSettlement::settlement_unknown;
  }
  return retained.isTerminal && retained.cleanupComplete ? PlanWorktreeSettlement::settled
                                                         : PlanWorktreeSettlement::settlement_unknown;
}

// ---------------------------------------------------------------------------
// Status.

namespace {

base::Expected<std::pair<Found, pw::PlanWorktreeStatusV1>, Failure> status_of(BrokerRuntimeState& state,
                                                                              const std::string& plan_id) {
  // The lookup comes first because it may settle an interrupted step. Settlement and pending
  // intent are read after it, so the status describes the store as settling left it. The status is
  // also built before `found` is moved into the pair.
  auto found = find_record(state, plan_id);
  if (!found) return base::unexpected(found.error());
  const auto settlement = plan_worktree_settlement(state, found->record);
  auto pending = pw::pending_intent(*state.custodian, found->record);
  if (!pending) return reject(pending.error());
  auto status = pw::build_status(found->record, *pending, settlement);
  return std::make_pair(std::move(*found), std::move(status));
}

}  // namespace

base::Expected<PlanWorktreeStatusInputs, Failure> plan_worktree_status_inputs(BrokerStateMutex& mutex,
                                                                              const std::string& plan_id) {
  // Gathers the stored half of a status under the lock. The folder itself is read later by
  // with_live_worktree_facts, from the path copied here, so a slow disk or git run doesn't hold up
  // other users of the broker state.
  if (!valid_plan_id(plan_id)) return reject("plan_worktree_invalid");
  auto guard = lock(mutex);
  if (!guard) return base::unexpected(guard.error());
  auto found = status_of(**guard, plan_id);
  if (!found) return base::unexpected(found.error());
  PlanWorktreeStatusInputs inputs;
  inputs.status = std::move(found->second);
  // A record without a path leaves this empty, and the status command then answers with the stored
  // status alone.
  if (const auto& path = found->first.record.physical.worktreePath) inputs.worktree_path = fs::path(*path);
  inputs.catalog_directory = worktree_catalog_directory(**guard);
  return inputs;
}

// Adds what the folder says now to a stored status. It has no failure of its own: when the counts
// can't be read, the status goes back as it came and the branch isn't asked for either.
pw::PlanWorktreeStatusV1 with_live_worktree_facts(pw::PlanWorktreeStatusV1 status, const fs::path& worktree) {
  auto counts = read_counts(worktree);
  if (!counts) return status;
  status.changeCounts = *counts;
  // A recorded branch wins over the live one. Git is asked only when the record has none, and
  // `symbolic-ref --quiet` fails on a detached HEAD, which leaves the branch absent.
  if (!status.branch) {
    auto live = untrusted_git::plumbing_capture(worktree, {"symbolic-ref", "--quiet", "--short", "HEAD"});
    if (live) {
      // Git ends its output with a newline, which would otherwise become part of the branch name.
      std::string name(base::trim(*live, " \t\r\n"));
      if (!name.empty()) status.branch = std::move(name);
    }
  }
  return status;
}

base::Expected<PlanWorktreeActionInputs, Failure> plan_worktree_action_inputs(BrokerStateMutex& mutex,
                                                                              const std::string& plan_id) {
  if (!valid_plan_id(plan_id)) return reject("plan_worktree_invalid");
  auto guard = lock(mutex);
  if (!guard) return base::unexpected(guard.error());
  auto found = status_of(**guard, plan_id);
  if (!found) return base::unexpected(found.error());
  // Hands out the folder only as verified_worktree_path gives it, with no fallback to the recorded
  // path. None means that there is no folder to act on, which the reveal command answers as not
  // ready.
  return PlanWorktreeActionInputs{std::move(found->second), session_types::verified_worktree_path(found->first.record)};
}

// ---------------------------------------------------------------------------
// Preflight.

base::Expected<PlanWorktreePreflightSeed, Failure> plan_worktree_preflight_seed(BrokerStateMutex& mutex,
                                                                                const std::string& plan_id,
                                                                                const std::string& plan_worktree_id) {
  // Copies out of the store everything the preflight answer needs, so that
  // plan_worktree_preflight_answer can run its git reads without the lock. Nothing is claimed
  // here: the digest in the answer is what later shows whether things have changed.
  if (!valid_plan_id(plan_id) || !pw::is_plan_worktree_id(plan_worktree_id)) return reject("plan_worktree_invalid");
  auto guard = lock(mutex);
  if (!guard) return base::unexpected(guard.error());
  BrokerRuntimeState& state = **guard;
  auto found = find_record(state, plan_id);
  if (!found) return base::unexpected(found.error());
  const auto& record = found->record;
  // The plan can be bound to another plan worktree than the one the page still shows. Comparing
  // the identifiers keeps an answer about one from being used to confirm an action on the other.
  if (record.planWorktreeId != plan_worktree_id) return reject("plan_worktree_conflict");

  PlanWorktreePreflightSeed seed;
  seed.settlement = plan_worktree_settlement(state, record);
  bool conflict = false;
  auto continuing = removal_continues(*state.custodian, record, plan_worktree_id, &conflict);
  if (!continuing) return base::unexpected(continuing.error());
  // Decides how a removal is judged later: from the record when it continues an earlier one, or
  // from the live folder when it is a first attempt.
  seed.removal_from_record = *continuing;
  if (!seed.removal_from_record) {
    auto pending = pw::pending_intent(*state.custodian, record, pw::PlanWorktreeIntentKind::remove_physical);
    if (!pending) return reject(pending.error());
    // A pending removal intent also counts as continuing, even where the check above said no.
    seed.removal_from_record = pending->has_value();
  }
  seed.plan_worktree_id = record.planWorktreeId;
  seed.baseline_commit = record.acceptedSource.baselineCommit;
  seed.catalog_directory = worktree_catalog_directory(state);
  seed.worktree_path = session_types::verified_worktree_path(record);
  seed.repository_root = record.physical.repositoryRoot;
  seed.branch = record.physical.branch;
  seed.base_ref = record.physical.baseRef;
  // Kept beside worktree_path because the two can differ: worktree_path is none when verification
  // gives none, while this one can still name the recorded folder for a removal that continues.
  seed.removal_folder = removal_folder_of(record);
  return seed;
}

pw::PlanWorktreePreflightV1 plan_worktree_preflight_answer(const PlanWorktreePreflightSeed& seed,
                                                           PlanWorktreePreflightAction action,
                                                           const std::optional<std::string>& requested_target) {
  // Builds the answer field by field, so that a refusal still carries whatever was read before it.
  // A conflict, for instance, comes back with both commits, the ahead and behind counts and the
  // change counts, but without a digest.
  pw::PlanWorktreePreflightV1 answer;
  answer.planWorktreeId = seed.plan_worktree_id;
  answer.action = action;
  answer.branch = seed.branch;
  answer.baseRef = seed.base_ref;
  const wc::WorktreeCatalog catalog(seed.catalog_directory);
  // Captures `answer` by reference and returns a copy of it as it stands. Clearing the digest
  // keeps an unavailable answer from carrying anything the page could confirm with.
  const auto unavailable = [&](std::string_view reason) {
    answer.available = false;
    answer.reason = std::string(reason);
    answer.preflightDigest.reset();
    return answer;
  };
  const auto settlement_block = pw::settlement_reason(seed.settlement);

  if (action == PlanWorktreePreflightAction::integrate) {
    // A requested target is used as given. The catalog is asked for a known target only when none
    // was requested, so an empty string isn't replaced: it fails the check below as not ready.
    std::optional<std::string> target = requested_target;
    if (!target && seed.repository_root) {
      if (auto known = catalog.integration_target(*seed.repository_root)) target = std::move(*known);
    }
    answer.targetBranch = target;
    // Settlement is judged before any read of the worktree, so a plan whose work hasn't ended
    // costs no git run on it.
    if (settlement_block) return unavailable(*settlement_block);
    if (!seed.worktree_path || !seed.repository_root || !seed.branch || !target || target->empty()) {
      return unavailable("plan_worktree_not_ready");
    }
    const fs::path root(*seed.repository_root);
    auto worktree_counts = change_counts_alongside(*seed.worktree_path);
    // Runs while the counts are being read on the other thread. Its result is judged first and the
    // counts after it, so the order of the answers doesn't depend on which read ends first.
    auto pre = catalog.integrate_preflight(root, *target, *seed.branch);
    if (!pre) return unavailable("plan_worktree_state_unreadable");
    // The plan branch's commit and HEAD as the report read them.
    const std::string& source = pre->source_commit;
    const std::string& head = pre->head_commit;
    auto read = worktree_counts.get();
    if (!read) return unavailable("plan_worktree_state_unreadable");
    const auto counts = counts_of(*read);
    answer.sourceCommit = source;
    answer.targetHead = head;
    answer.ahead = pre->ahead;
    answer.behind = pre->behind;
    answer.changeCounts = counts;
    // With several obstacles at once the first one named here is reported: a merge that conflicts
    // into a dirty checkout is answered as a conflict. The facts were filled in above, so the page
    // can show them beside the reason.
    if (pre->conflicts) return unavailable("plan_worktree_integration_conflict");
    if (!pre->checkout_clean) return unavailable("plan_worktree_target_dirty");
    if (!pre->target_checked_out) return unavailable("plan_worktree_target_not_checked_out");
    answer.available = true;
    // The digest covers the values that plan_worktree_integrate_inputs reads again: both commits,
    // the target, the change counts and the ahead and behind counts. The last argument is the
    // conflict flag, which can only be false here because a conflict has already returned. A field
    // added on one side has to be added on the other, or every confirmation would be refused as
    // stale.
    answer.preflightDigest = pw::preflight_digest(seed.plan_worktree_id, action, source, *target,
                                                  std::string_view(head), counts, pre->ahead, pre->behind, false);
    return answer;
  }

  // From here on the action is a removal. The requested target is shown back and goes into the
  // digest, while plan_worktree_remove recomputes its digest with no target, so the two agree when
  // none was requested.
  answer.targetBranch = requested_target;
  const std::optional<std::string_view> target =
      requested_target ? std::optional<std::string_view>(*requested_target) : std::nullopt;
  if (seed.settlement == PlanWorktreeSettlement::settlement_unknown) return unavailable(*settlement_block);
  if (settlement_block) return unavailable(*settlement_block);
  // A removal that continues may find its folder partly or wholly gone, so neither a verified path
  // nor a readable HEAD is required of it.
  if (seed.removal_from_record) {
    // Judged as the removal judges it: the baseline, with the counts of the
    // folder when it can still be read.
    if (seed.removal_folder) answer.changeCounts = read_counts(*seed.removal_folder);
    // The baseline commit from the record takes the place of HEAD. plan_worktree_remove makes the
    // same choice for a continuing removal, which is what lets the two digests agree.
    answer.sourceCommit = seed.baseline_commit;
    answer.available = true;
    answer.preflightDigest = pw::preflight_digest(seed.plan_worktree_id, action, seed.baseline_commit, target,
                                                  std::nullopt, answer.changeCounts, 0, 0, false);
    return answer;
  }
  if (!seed.worktree_path) return unavailable("plan_worktree_not_ready");
  // A first removal needs both answers from the folder. If either can't be read there is no
  // telling what would be lost, so the removal isn't offered.
  auto counts = read_counts(*seed.worktree_path);
  auto head = wc::WorktreeCatalog::head_commit(*seed.worktree_path);
  if (!counts || !head) return unavailable("plan_worktree_state_unreadable");
  answer.sourceCommit = *head;
  answer.changeCounts = counts;
  // The commit and counts are set before this refusal, so the page can show what stands in the
  // way. It also means that a first removal gets its digest only while nothing is counted as
  // changed.
  if (counts->any()) return unavailable("plan_worktree_dirty_removal_refused");
  answer.available = true;
  answer.preflightDigest =
      pw::preflight_digest(seed.plan_worktree_id, action, *head, target, std::nullopt, counts, 0, 0, false);
  return answer;
}

// ---------------------------------------------------------------------------
// Integration.

base::Expected<PlanWorktreeIntegratePlan, Failure> plan_worktree_integrate_inputs(
    BrokerStateMutex& mutex, const std::string& plan_id, const std::string& plan_worktree_id,
    const std::string& target_branch, const std::string& preflight_digest, bool confirm) {
  // First stage of an integration: checks the stored state, reads the repository, and compares the
  // digest. It gives either a result that ends the action or a plan for
  // plan_worktree_integrate_apply, and it neither claims the plan worktree nor begins an intent.
  if (!valid_plan_id(plan_id) || !pw::is_plan_worktree_id(plan_worktree_id)) return reject("plan_worktree_invalid");
  // A call without confirmation fails the command here, while the removal answers the same case
  // with a refused result. Both end before the lock is taken.
  if (!confirm) return reject("plan_worktree_confirmation_required");
  // Stored state, under the lock.
  PlanWorktreeIntegration plan;
  fs::path worktree;
  {
    auto guard = lock(mutex);
    if (!guard) return base::unexpected(guard.error());
    BrokerRuntimeState& state = **guard;
    auto found = find_record(state, plan_id);
    if (!found) return base::unexpected(found.error());
    const auto& record = found->record;
    if (record.planWorktreeId != plan_worktree_id) {
      return PlanWorktreeIntegratePlan(reply(PlanWorktreeActionStatus::refused, "plan_worktree_conflict"));
    }
    // Another action on this plan worktree is at work: this one cannot be
    // carried out now.
    if (found->busy) {
      return PlanWorktreeIntegratePlan(reply(PlanWorktreeActionStatus::unavailable, "plan_worktree_intent_pending"));
    }
    const auto settlement = plan_worktree_settlement(state, record);
    // This refusal carries a status, so the page can show the settlement that stands in the way
    // along with the reason.
    if (const auto blocker = pw::settlement_reason(settlement)) {
      return PlanWorktreeIntegratePlan(
          reply(PlanWorktreeActionStatus::refused, *blocker, pw::build_status(record, std::nullopt, settlement)));
    }
    const auto verified = session_types::verified_worktree_path(record);
    const auto& physical = record.physical;
    // All four are needed later: the folder for the counts, the root and branch for the merge, and
    // the workspace identifier for the catalog row that the command loads.
    if (!verified || !physical.repositoryRoot || !physical.branch || !physical.catalogWorkspaceId) {
      return PlanWorktreeIntegratePlan(reply(PlanWorktreeActionStatus::unavailable, "plan_worktree_not_ready"));
    }
    worktree = *verified;
    // The account and device are noted so that the apply stage can tell when somebody else has
    // signed in meanwhile.
    plan.account_ref = found->context.account_ref;
    plan.device_ref = found->context.device_ref;
    plan.repository_handle_id = record.repositoryHandleId;
    plan.plan_id = record.planId;
    plan.plan_worktree_id = record.planWorktreeId;
    plan.repository_root = *physical.repositoryRoot;
    plan.catalog_workspace_id = *physical.catalogWorkspaceId;
    plan.branch = *physical.branch;
    plan.target_branch = target_branch;
    plan.catalog_directory = worktree_catalog_directory(state);
    // A snapshot from before the merge. The later replies of this integration carry it, including
    // the one that reports success.
    plan.status = pw::build_status(record, std::nullopt, settlement);
  }
  // The repository, with the lock let go: these reads write nothing, and the
  // apply stage checks the record again before anything is written.
  const wc::WorktreeCatalog catalog(plan.catalog_directory);
  // The same two reads as in the preflight answer, again judged with the repository first and the
  // counts second.
  auto worktree_counts = change_counts_alongside(worktree);
  auto pre = catalog.integrate_preflight(fs::path(plan.repository_root), target_branch, plan.branch);
  if (!pre) return reject(pre.error().text());
  auto counts = worktree_counts.get();
  if (!counts) return reject(counts.error().text());
  // Takes the conflict flag as found, where the preflight gives out a digest only with false. If
  // the target's HEAD moved from one commit to another after the page asked, the new commit goes
  // in here, the digests differ, and the integration is refused as stale.
  const auto digest = pw::preflight_digest(plan_worktree_id, PlanWorktreePreflightAction::integrate, pre->source_commit,
                                           std::string_view(target_branch), std::string_view(pre->head_commit),
                                           counts_of(*counts), pre->ahead, pre->behind, pre->conflicts);
  if (!digest) return reject("plan_worktree_invalid");
  if (*digest != preflight_digest) {
    return PlanWorktreeIntegratePlan(
        reply(PlanWorktreeActionStatus::refused, "plan_worktree_preflight_stale", std::move(plan.status)));
  }
  // The commits that went into the matching digest are fixed in the plan. The merge gets these
  // instead of looking up the branch tips again, so it is told exactly what was confirmed.
  plan.source_commit = pre->source_commit;
  plan.target_head = pre->head_commit;
  return PlanWorktreeIntegratePlan(std::move(plan));
}

namespace {

// Names why an integration didn't land. Callers rule out a merged outcome first, because the last
// line answers for whatever is left after the conflict and merge driver cases.
std::string_view outcome_reason(const IntegrateApplyResult& outcome) {
  if (!outcome) return outcome.error().text();
  using O = wc::IntegrateApplyOutcome;
  if (std::holds_alternative<O::Conflicted>(outcome->v)) return "plan_worktree_integration_conflict";
  if (std::holds_alternative<O::MergeDriverUnsupported>(outcome->v)) {
    return "plan_worktree_integration_merge_driver_unsupported";
  }
  return "plan_worktree_operation_in_progress";
}

}  // namespace

namespace {

// An integration between writing its pending intent and settling it.
struct IntegrationBegun {
  pw::PlanWorktreeRecordV1 record;  // as stored: "integrating"
  // Travels with the begun integration, so the plan worktree stays claimed while git runs without
  // the lock.
  PlanWorktreeClaims::Claim claim;
  fs::path catalog_directory;
  std::uint64_t device_erasures = 0;  // as counted when the intent was begun
};

// Whether the device's stored state was erased since an action noted the
// count: then the action neither writes nor reads the store again (a read
// would open a new, empty vault in the erased state folder).
bool erased_since(const BrokerRuntimeState& state, std::uint64_t erasures_before) {
  // Compares for inequality against a noted count, so one erase is enough: noted as 3 and found as
  // 4 means that the store the action started from is gone.
  return state.device_erasures != erasures_before;
}

// Checks the record once more, claims the plan worktree, begins the
// "integrate" intent and stores the record "integrating".
base::Expected<IntegrationBegun, Failure> begin_integration(BrokerStateMutex& mutex,
                                                            const PlanWorktreeIntegration& plan) {
  // The lock was let go after the plan was made, so everything the plan relies on is checked again
  // here, under the same lock that then writes the intent.
  auto guard = lock(mutex);
  if (!guard) return base::unexpected(guard.error());
  BrokerRuntimeState& state = **guard;
  auto context = require_context(state);
  if (!context) return base::unexpected(context.error());
  // A sign-in as another account, or a changed device, since the plan was made ends the
  // integration before that account's record is touched.
  if (context->account_ref != plan.account_ref || context->device_ref != plan.device_ref) {
    return reject("plan_worktree_conflict");
  }
  auto& custodian = *state.custodian;
  const pw::PlanWorktreeScope scope{plan.account_ref, plan.device_ref, plan.repository_handle_id, plan.plan_id};
  // Loads by the plan's own scope instead of searching by plan identifier, so the record can't
  // turn out to be one from another repository handle.
  auto loaded = pw::load_record(custodian, scope);
  if (!loaded) return reject(loaded.error());
  if (!*loaded) return reject("plan_worktree_not_bound");
  pw::PlanWorktreeRecordV1 record = std::move(**loaded);
  // Released on every early return below while the lock is still held.
  auto claim = claim_plan_worktree(state, scope);
  if (!claim) return reject("plan_worktree_intent_pending");
  // Comes after the claim on purpose. With the claim in hand no other action is at work on this
  // plan worktree, so a step still pending was left by one that stopped.
  if (auto settled = pw::settle_interrupted_steps(custodian, record, rfc3339::now_text()); !settled) {
    return reject(settled.error());
  }
  // The root and branch are optional in the record, and an absent value compares unequal to the
  // plan's text. A record that lost either one is therefore a conflict as well.
  if (record.planWorktreeId != plan.plan_worktree_id || record.lifecycle != pw::PlanWorktreeLifecycle::ready ||
      record.physical.repositoryRoot != plan.repository_root || record.physical.branch != plan.branch) {
    return reject("plan_worktree_conflict");
  }
  auto pending = pw::pending_intent(custodian, record);
  if (!pending) return reject(pending.error());
  // A step of any kind that is still pending after settling blocks the merge; beginning another
  // intent would leave two unfinished steps on one record.
  if (*pending) return reject("plan_worktree_intent_pending");
  // Judged a second time because a lane on this plan could have started while the lock was let go
  // for the repository reads.
  if (const auto blocker = pw::settlement_reason(plan_worktree_settlement(state, record))) return reject(*blocker);
  // Looks at every local session in the state, not only those of this plan, and counts stranded
  // ones as well as a live one. Any of them is taken as holding the repository root, where the
  // merge works.
  if (state.local_sessions.live().has_value() || !state.local_sessions.stranded().empty()) {
    return reject("plan_worktree_root_held");
  }

  const std::string begun_at = rfc3339::now_text();
  // The intent is written before the record changes and before git runs. If the process stops at
  // any later point, the store already says that an integration was under way, and the next lookup
  // has something to settle.
  if (auto begun =
          pw::begin_intent(custodian, scope, plan.plan_worktree_id, pw::PlanWorktreeIntentKind::integrate, begun_at);
      !begun) {
    return reject(begun.error());
  }
  record.lifecycle = pw::PlanWorktreeLifecycle::integrating;
  record.updatedAt = begun_at;
  if (auto stored = pw::store_record(custodian, record); !stored) return reject(stored.error());
  // The claim moves into the result and so outlives the guard of this function. The erase count is
  // taken under the same lock as the intent, which makes an erase at any time after that visible
  // to settle_integration.
  return IntegrationBegun{std::move(record), std::move(*claim), worktree_catalog_directory(state),
                          state.device_erasures};
}

// Settles the intent with the merge's outcome and makes the record "ready"
// again; the plan worktree is let go once that is stored (or could not be).
// The merge's outcome is the answer whatever happened meanwhile, as if the
// merge had come first: a lifecycle sweep or a bind that ended the session
// while git ran leaves the record in place, and a merge that landed is
// recorded applied. Only an erase (device revocation) or a record gone
// leaves nothing to write.
base::Expected<IntegrateApplyResult, Failure> settle_integration(BrokerStateMutex& mutex,
                                                                 const PlanWorktreeIntegration& plan,
                                                                 IntegrationBegun begun, IntegrateApplyResult outcome) {
  auto guard = lock(mutex);
  if (!guard) return base::unexpected(guard.error());
  const PlanWorktreeClaims::Claim claim = std::move(begun.claim);  // ends before the guard
  BrokerRuntimeState& state = **guard;
  auto& custodian = *state.custodian;
  const pw::PlanWorktreeScope scope{plan.account_ref, plan.device_ref, plan.repository_handle_id, plan.plan_id};
  // Comes before the store is read, since reading it is what has to be avoided after an erase. The
  // merge's outcome is still the answer.
  if (erased_since(state, begun.device_erasures)) return outcome;
  auto current = pw::load_record(custodian, scope);
  if (!current) return reject(current.error());
  if (!*current) return outcome;
  // Only a merge that landed counts as applied. An outcome that holds a conflict is a value rather
  // than an error, so having a value isn't enough.
  const bool applied = outcome && std::holds_alternative<wc::IntegrateApplyOutcome::Merged>(outcome->v);
  const std::string settled_at = rfc3339::now_text();
  std::optional<std::string_view> reason;
  if (!applied) reason = outcome_reason(outcome);
  // The intent is closed whether or not the record is still the one stored at the start. Otherwise
  // a record changed by another writer would keep a pending integration that blocks the actions
  // after it.
  if (auto settled = pw::settle_intent(
          custodian, scope, pw::PlanWorktreeIntentKind::integrate,
          applied ? pw::PlanWorktreeIntentState::applied : pw::PlanWorktreeIntentState::failed, reason, settled_at);
      !settled) {
    return reject(settled.error());
  }
  // The claim kept every other action off this record; a record that is not
  // the one stored at the start anyway is left to whoever wrote it.
  if (**current == begun.record) {
    pw::PlanWorktreeRecordV1 record = std::move(begun.record);
    // The record becomes ready after a failed merge too, so that the integration can be tried
    // again; the intent is what keeps the difference between applied and failed.
    record.lifecycle = pw::PlanWorktreeLifecycle::ready;
    record.updatedAt = settled_at;
    if (auto stored = pw::store_record(custodian, record); !stored) return reject(stored.error());
  }
  return outcome;
}

}  // namespace

// Runs the second stage: begin under the lock, merge without it, settle under the lock. A failure
// to begin returns at once, with git not yet run.
base::Expected<IntegrateApplyResult, Failure> plan_worktree_integrate_apply(BrokerStateMutex& mutex,
                                                                            const PlanWorktreeIntegration& plan) {
  auto begun = begin_integration(mutex, plan);
  if (!begun) return base::unexpected(begun.error());
  // The merge runs with the broker lock let go: only this plan worktree
  // (claimed) and this checkout (the catalog's lock) wait for it.
  const wc::WorktreeCatalog catalog(begun->catalog_directory);
  // A failed merge isn't returned from here. It goes on to settle_integration like any other
  // outcome, since an intent has been begun by now and has to be closed.
  IntegrateApplyResult outcome = catalog.integrate_apply(fs::path(plan.repository_root), plan.target_branch,
                                                         plan.branch, plan.target_head, plan.source_commit);
  return settle_integration(mutex, plan, std::move(*begun), std::move(outcome));
}

// Turns the merge's outcome into the page's result. A landed merge can still carry a reason, which
// left_out_reason derives from the kinds of things the merge left out; everything else is refused
// with the name outcome_reason gives it.
pw::PlanWorktreeActionResultV1 integrate_reply(const IntegrateApplyResult& outcome,
                                               const pw::PlanWorktreeStatusV1& status) {
  if (outcome) {
    if (const auto* merged = std::get_if<wc::IntegrateApplyOutcome::Merged>(&outcome->v)) {
      const std::vector<untrusted_git::LeftOut> kinds(merged->left_out.begin(), merged->left_out.end());
      return reply(PlanWorktreeActionStatus::applied, left_out_reason(kinds), status);
    }
  }
  return reply(PlanWorktreeActionStatus::refused, outcome_reason(outcome), status);
}

// ---------------------------------------------------------------------------
// Archive and removal.

base::Expected<pw::PlanWorktreeActionResultV1, Failure> plan_worktree_archive(BrokerStateMutex& mutex,
                                                                              const std::string& plan_id,
                                                                              const std::string& plan_worktree_id) {
  // Changes stored state only, with the lock held from the first check to the last write. That is
  // why it takes no claim: nothing else can work on the state in between, and it is enough to
  // refuse when a claim is already held.
  if (!valid_plan_id(plan_id) || !pw::is_plan_worktree_id(plan_worktree_id)) return reject("plan_worktree_invalid");
  auto guard = lock(mutex);
  if (!guard) return base::unexpected(guard.error());
  BrokerRuntimeState& state = **guard;
  auto found = find_record(state, plan_id);
  if (!found) return base::unexpected(found.error());
  auto& record = found->record;
  if (record.planWorktreeId != plan_worktree_id)
    return reply(PlanWorktreeActionStatus::refused, "plan_worktree_conflict");
  auto& custodian = *state.custodian;
  auto pending = pw::pending_intent(custodian, record);
  if (!pending) return reject(pending.error());
  // A claim held by another action and an intent left pending look the same to the page: something
  // on this plan worktree isn't finished yet.
  if (found->busy || *pending) return reply(PlanWorktreeActionStatus::refused, "plan_worktree_intent_pending");
  const auto settlement = plan_worktree_settlement(state, record);
  if (const auto blocker = pw::settlement_reason(settlement)) {
    return reply(PlanWorktreeActionStatus::refused, *blocker, pw::build_status(record, std::nullopt, settlement));
  }
  const std::string now = rfc3339::now_text();
  const pw::PlanWorktreeRecordV1 identity = record;  // apply_archive replaces `record`
  const auto scope = pw::PlanWorktreeScope::of(identity);
  // The order is intent, record, then intent applied. Whichever write fails or is cut off, the
  // pending intent is in the store before the record says archived, so an unfinished archive can
  // be recognised. One timestamp serves all three, which makes them readable as one step.
  if (auto begun = pw::begin_intent(custodian, scope, plan_worktree_id, pw::PlanWorktreeIntentKind::archive, now);
      !begun) {
    return reject(begun.error());
  }
  // Changes the record in memory only; the store sees it with the next line. A refusal here
  // returns with the intent still pending and the stored record as it was.
  if (auto archived = pw::apply_archive(record, now); !archived) return reject(archived.error());
  if (auto stored = pw::store_record(custodian, record); !stored) return reject(stored.error());
  if (auto settled = pw::settle_intent(custodian, scope, pw::PlanWorktreeIntentKind::archive,
                                       pw::PlanWorktreeIntentState::applied, std::nullopt, now);
      !settled) {
    return reject(settled.error());
  }
  // Settlement can be given as settled without another read, because every other answer of
  // plan_worktree_settlement that blocks has already returned above and the lock is still held.
  return reply(PlanWorktreeActionStatus::applied, std::nullopt,
               pw::build_status(record, std::nullopt, PlanWorktreeSettlement::settled));
}

namespace {

// What a removal relies on, as read from the store under the lock.
struct RemovalRead {
  ShellSessionContext context;
  pw::PlanWorktreeRecordV1 record;
  bool continuing = false;
  fs::path folder;
  std::string repository_root;
  std::string catalog_workspace_id;
  fs::path catalog_folder;
  std::uint64_t device_erasures = 0;  // as counted when read
  // begin_removal compares two reads with this. Being defaulted, it covers each field, so a field
  // added here becomes part of the check that nothing has changed.
  bool operator==(const RemovalRead&) const = default;
};

// The removal's checks of stored state, in order (the caller holds the lock):
// a reply when they end it, else what the removal goes on with. `again`: the
// caller claimed the plan worktree itself and reads it a second time.
base::Expected<std::variant<pw::PlanWorktreeActionResultV1, RemovalRead>, Failure> read_for_removal(
    BrokerRuntimeState& state, const std::string& plan_id, const std::string& plan_worktree_id, bool again) {
  using Read = std::variant<pw::PlanWorktreeActionResultV1, RemovalRead>;
  const auto refused = [](std::string_view reason) { return Read(reply(PlanWorktreeActionStatus::refused, reason)); };
  const auto unavailable = [](std::string_view reason) {
    return Read(reply(PlanWorktreeActionStatus::unavailable, reason));
  };
  auto found = find_record(state, plan_id);
  if (!found) return base::unexpected(found.error());
  auto& record = found->record;
  if (record.planWorktreeId != plan_worktree_id) return refused("plan_worktree_conflict");
  auto& custodian = *state.custodian;
  auto pending = pw::pending_intent(custodian, record, pw::PlanWorktreeIntentKind::remove_physical);
  if (!pending) return reject(pending.error());
  // On the second read the claim found is the caller's own, so `busy` is expected and passed over.
  // A pending removal intent is refused on both reads.
  if ((found->busy && !again) || *pending) return refused("plan_worktree_intent_pending");
  // Archived is accepted beside ready because archiving leaves the folder in place, and a removal
  // may follow it. States such as "integrating" are turned away.
  if (record.lifecycle != pw::PlanWorktreeLifecycle::ready && record.lifecycle != pw::PlanWorktreeLifecycle::archived) {
    return refused("plan_worktree_not_ready");
  }
  if (const auto blocker = pw::settlement_reason(plan_worktree_settlement(state, record))) return refused(*blocker);
  bool conflict = false;
  auto continuing = removal_continues(custodian, record, plan_worktree_id, &conflict);
  if (!continuing) return base::unexpected(continuing.error());
  // A pending removal of another plan worktree in the same scope is stored under the same kind of
  // intent, so this one can't begin its own.
  if (conflict) return refused("plan_worktree_conflict");

  std::optional<fs::path> folder = session_types::verified_worktree_path(record);
  if (!folder) {
    // A first removal without a verified folder can't be offered now and gets an unavailable
    // result. A continuing one falls back to the recorded path, and fails the command only if the
    // record names no path at all.
    if (!*continuing) return unavailable("plan_worktree_not_ready");
    folder = removal_folder_of(record);
    if (!folder) return reject("plan_worktree_not_ready");
  }
  const auto& physical = record.physical;
  if (!physical.repositoryRoot || !physical.catalogWorkspaceId) return unavailable("plan_worktree_not_ready");
  // The context is moved but the record is copied, since `physical` still refers into the record
  // found and is read for the fields that follow.
  RemovalRead read{std::move(found->context),
                   record,
                   *continuing,
                   std::move(*folder),
                   *physical.repositoryRoot,
                   *physical.catalogWorkspaceId,
                   worktree_catalog_directory(state),
                   state.device_erasures};
  return Read(std::move(read));
}

// The removal once its digest matched: the intent is begun (or resumed)
// only if everything read before still holds.
base::Expected<std::optional<pw::PlanWorktreeActionResultV1>, Failure> begin_removal(
    BrokerRuntimeState& state, const RemovalRead& before, const std::string& plan_id,
    const std::string& plan_worktree_id, const std::string& now) {
  // Repeats all the checks, because the lock was let go while git read the folder. With `again`
  // set, the caller's own claim doesn't end it.
  auto again = read_for_removal(state, plan_id, plan_worktree_id, true);
  if (!again) return base::unexpected(again.error());
  using Answer = std::optional<pw::PlanWorktreeActionResultV1>;
  if (auto* answer = std::get_if<pw::PlanWorktreeActionResultV1>(&*again)) return Answer(std::move(*answer));
  // Compares the context, record, paths and erase count as a whole. If the store was erased
  // between the two reads, for example, the count differs and the removal stops before it writes
  // an intent.
  if (!(std::get<RemovalRead>(*again) == before)) {
    return Answer(reply(PlanWorktreeActionStatus::refused, "plan_worktree_conflict"));
  }
  pw::PlanWorktreeRecordV1 record = before.record;
  // A removal that continues takes up the intent it finds instead of starting afresh, and the
  // intent is in the store before the catalog touches the folder.
  if (auto intent = pw::resume_or_begin_removal_intent(*state.custodian, record, now); !intent) {
    return reject(intent.error());
  }
  // An empty answer means go ahead; a filled one is the reply that ends the removal.
  return Answer();
}

// Stores what the catalog's removal came to and settles the intent. The
// catalog's outcome is the answer whatever happened meanwhile, as if the
// removal had come first: a lifecycle sweep or a bind that ended the session
// while git ran leaves the record in place, and a folder that went is
// recorded archived. An erase (device revocation) or a record gone leaves
// nothing to write; a record another writer changed is left to it as it
// is, with the removal pending for the next removal to resume, and the
// answer is still what git did.
base::Expected<pw::PlanWorktreeActionResultV1, Failure> settle_removal(BrokerRuntimeState& state,
                                                                       const RemovalRead& read,
                                                                       const wc::Result<void>& removed,
                                                                       const std::string& now) {
  // The answer from git's outcome alone, for the cases below where there is nothing in the store
  // to update.
  const auto answer = [&removed] {
    if (!removed) return reply(PlanWorktreeActionStatus::refused, removed.error().reason());
    return reply(PlanWorktreeActionStatus::applied, std::nullopt);
  };
  if (erased_since(state, read.device_erasures)) return answer();
  auto& custodian = *state.custodian;
  pw::PlanWorktreeRecordV1 record = read.record;
  const pw::PlanWorktreeRecordV1 identity = record;
  const auto scope = pw::PlanWorktreeScope::of(identity);
  auto current = pw::load_record(custodian, scope);
  if (!current) return reject(current.error());
  if (!*current) return answer();
  if (!(**current == record)) return answer();
  // The folder wasn't removed, so the record keeps its lifecycle and only the intent is marked
  // failed. The stored intent then makes the next attempt a continuing one.
  if (!removed) {
    const std::string reason = removed.error().reason();
    if (auto settled = pw::settle_intent(custodian, scope, pw::PlanWorktreeIntentKind::remove_physical,
                                         pw::PlanWorktreeIntentState::failed, reason, now);
        !settled) {
      return reject(settled.error());
    }
    return reply(PlanWorktreeActionStatus::refused, reason);
  }
  record.lifecycle = pw::PlanWorktreeLifecycle::archived;
  record.updatedAt = now;
  // The record is stored as archived before the intent is marked applied. If the work stops
  // between the two, the archived record alone is enough for removal_continues to let another
  // removal go on.
  if (auto stored = pw::store_record(custodian, record); !stored) return reject(stored.error());
  if (auto settled = pw::settle_intent(custodian, scope, pw::PlanWorktreeIntentKind::remove_physical,
                                       pw::PlanWorktreeIntentState::applied, std::nullopt, now);
      !settled) {
    return reject(settled.error());
  }
  return reply(PlanWorktreeActionStatus::applied, std::nullopt);
}

}  // namespace

base::Expected<pw::PlanWorktreeActionResultV1, Failure> plan_worktree_remove(BrokerStateMutex& mutex,
                                                                             const std::string& plan_id,
                                                                             const std::string& plan_worktree_id,
                                                                             const std::string& preflight_digest,
                                                                             bool confirm) {
  if (!valid_plan_id(plan_id) || !pw::is_plan_worktree_id(plan_worktree_id)) return reject("plan_worktree_invalid");
  // Answered as a refused result, and before the lock is taken, so an unconfirmed call leaves
  // neither a claim nor an intent behind.
  if (!confirm) return reply(PlanWorktreeActionStatus::refused, "plan_worktree_confirmation_required");
  // The record, under the lock; the plan worktree stays claimed until the
  // removal's outcome is stored, so no other action on it interleaves, while
  // every git run below goes on with the lock let go.
  RemovalRead read;
  PlanWorktreeClaims::Claim claim;
  {
    auto guard = lock(mutex);
    if (!guard) return base::unexpected(guard.error());
    auto first = read_for_removal(**guard, plan_id, plan_worktree_id, false);
    if (!first) return base::unexpected(first.error());
    // The first read may already have decided the answer, such as a conflict or an unsettled plan;
    // then nothing has been claimed.
    if (auto* answer = std::get_if<pw::PlanWorktreeActionResultV1>(&*first)) return std::move(*answer);
    read = std::get<RemovalRead>(std::move(*first));
    // Taken under the same lock as the read, so no other action can get in between reading the
    // record and claiming it.
    auto claimed = claim_plan_worktree(**guard, pw::PlanWorktreeScope::of(read.record));
    if (!claimed) return reply(PlanWorktreeActionStatus::refused, "plan_worktree_intent_pending");
    claim = std::move(*claimed);
  }

  // A checkout whose git files would hold git in open() is refused before
  // any git runs on it, and nothing is written.
  for (const fs::path& checked : {read.folder, fs::path(read.repository_root)}) {
    if (auto trusted = untrusted_git::check_git_files(checked); !trusted) {
      return reply(PlanWorktreeActionStatus::refused, trusted.error().text());
    }
  }

  // The worktree as it is now, for the digest.
  const auto counts = read_counts(read.folder);
  std::string source;
  if (read.continuing) {
    // The same choice as in the preflight answer. The folder's HEAD may no longer be readable, and
    // the counts may be none, without stopping a removal that continues.
    source = read.record.acceptedSource.baselineCommit;
  } else {
    auto head = wc::WorktreeCatalog::head_commit(read.folder);
    // A first removal needs both, as its preflight did. Leaving here ends the claim too, with
    // nothing written to the store.
    if (!head || !counts) return reply(PlanWorktreeActionStatus::unavailable, "plan_worktree_state_unreadable");
    source = std::move(*head);
  }
  // The preflight gives a first removal its digest only while no changes are counted. If a file
  // was edited since then, so that the modified count went from 0 to 1, the counts that go in here
  // differ and the removal is refused as stale.
  const auto digest = pw::preflight_digest(plan_worktree_id, PlanWorktreePreflightAction::remove, source, std::nullopt,
                                           std::nullopt, counts, 0, 0, false);
  if (!digest) return reject("plan_worktree_invalid");
  if (*digest != preflight_digest) return reply(PlanWorktreeActionStatus::refused, "plan_worktree_preflight_stale");

  const std::string now = rfc3339::now_text();
  {
    auto guard = lock(mutex);
    if (!guard) return base::unexpected(guard.error());
    auto begun = begin_removal(**guard, read, plan_id, plan_worktree_id, now);
    if (!begun) return base::unexpected(begun.error());
    // A reply from begin_removal ends the action before the catalog is asked to remove anything.
    if (*begun) return std::move(**begun);
  }
  const wc::WorktreeCatalog catalog(read.catalog_folder);
  // The result is kept rather than checked here: a failure has to reach settle_removal, which
  // marks the begun intent as failed.
  const auto removed =
      catalog.remove_worktree(read.folder.string(), read.repository_root, read.catalog_workspace_id, false);
  auto guard = lock(mutex);
  if (!guard) return base::unexpected(guard.error());
  auto settled = settle_removal(**guard, read, removed, now);
  // `claim` was declared before this guard, so left to its destructor it would end after the lock
  // was let go. Releasing it here keeps other actions from seeing the plan worktree unclaimed
  // before its outcome is in the store.
  claim.release();  // with the outcome stored, under the lock
  return settled;
}

}  // namespace broker::commands::service

// ---------------------------------------------------------------------------
// Command bodies.

namespace broker::commands {

namespace pw = broker::plan_worktree;
namespace wc = broker::worktree_catalog;

// Works in two steps on the blocking pool: the stored status under the broker lock, then the
// folder's live counts and branch without it. A record without a path skips the second step.
boost::asio::awaitable<PlanWorktreeStatusReply> plan_worktree_status_command(
    std::reference_wrapper<platform::shell::Shell> app, std::string plan_id) {
  auto work = [plan_id = std::move(plan_id)](BrokerStateMutex& state) {
    return service::plan_worktree_status_inputs(state, plan_id);
  };
  auto inputs = co_await run_blocking_broker_command(app.get(), std::move(work));
  if (!inputs) co_return base::unexpected(inputs.error());
  if (!inputs->worktree_path) co_return std::move(inputs->status);
  // The closure owns both values, because it runs on another thread. It is mutable so that the
  // status can be moved on into the call.
  auto reads = [status = std::move(inputs->status), path = std::move(*inputs->worktree_path)]() mutable {
    return service::with_live_worktree_facts(std::move(status), path);
  };
  auto status = co_await app.get().runtime().spawn_blocking(std::move(reads));
  co_return status;
}

// Reads the seed under the broker lock and then works out the answer from that copy alone. Nothing
// in the store is changed by the second step, which may take as long as git needs.
boost::asio::awaitable<PlanWorktreePreflightReply> plan_worktree_preflight_command(
    std::reference_wrapper<platform::shell::Shell> app, std::string plan_id, std::string plan_worktree_id,
    pw::PlanWorktreePreflightAction action, std::optional<std::string> target_branch) {
  auto work = [plan_id = std::move(plan_id), plan_worktree_id = std::move(plan_worktree_id)](BrokerStateMutex& state) {
    return service::plan_worktree_preflight_seed(state, plan_id, plan_worktree_id);
  };
  auto seed = co_await run_blocking_broker_command(app.get(), std::move(work));
  if (!seed) co_return base::unexpected(seed.error());
  auto reads = [seed = std::move(*seed), action, target = std::move(target_branch)] {
    return service::plan_worktree_preflight_answer(seed, action, target);
  };
  auto answer = co_await app.get().runtime().spawn_blocking(std::move(reads));
  co_return answer;
}

// Runs an integration in order: check the state and digest, load the catalog row, ask whether the
// checkout can take a merge, then apply. Up to the last step no intent has been begun, so the
// early returns have nothing to settle.
boost::asio::awaitable<PlanWorktreeActionReply> plan_worktree_integrate_command(
    std::reference_wrapper<platform::shell::Shell> app, std::string plan_id, std::string plan_worktree_id,
    std::string target_branch, std::string preflight_digest, bool confirm) {
  auto inputs_work = [=](BrokerStateMutex& state) {
    return service::plan_worktree_integrate_inputs(state, plan_id, plan_worktree_id, target_branch, preflight_digest,
                                                   confirm);
  };
  auto inputs = co_await run_blocking_broker_command(app.get(), std::move(inputs_work));
  if (!inputs) co_return base::unexpected(inputs.error());
  // The inputs hold either a finished answer, such as a stale digest, or the plan; only the plan
  // goes on to the steps below.
  if (auto* immediate = std::get_if<pw::PlanWorktreeActionResultV1>(&*inputs)) co_return std::move(*immediate);
  const auto plan = std::get<service::PlanWorktreeIntegration>(std::move(*inputs));

  auto load_row = [catalog_directory = plan.catalog_directory, id = plan.catalog_workspace_id] {
    return wc::WorktreeCatalog(catalog_directory).workspace_row(id);
  };
  auto row = co_await app.get().runtime().spawn_blocking(std::move(load_row));
  // A catalog that can't be read and a workspace it has no row for get the same answer, as the
  // merge checks need the row either way.
  if (!row || !*row) {
    co_return pw::action_result(pw::PlanWorktreeActionStatus::unavailable, "plan_worktree_catalog_unavailable",
                                plan.status);
  }
  std::filesystem::path root(plan.repository_root);
  wc::WorkspaceRow workspace = std::move(**row);
  std::string target = plan.target_branch;
  // Comes after the digest has matched and before the claim and the intent, so a refusal here
  // leaves the record ready and no pending step behind.
  auto refusal = co_await wc::merge_preflight(std::move(root), std::move(workspace), std::move(target));
  if (refusal) {
    co_return pw::action_result(pw::PlanWorktreeActionStatus::refused, service::merge_refusal_reason(*refusal),
                                plan.status);
  }
  // The plan is copied into the closure, since its status is needed again for the reply after the
  // work has run.
  auto apply_work = [plan](BrokerStateMutex& state) { return service::plan_worktree_integrate_apply(state, plan); };
  auto outcome = co_await run_blocking_broker_command(app.get(), std::move(apply_work));
  if (!outcome) co_return base::unexpected(outcome.error());
  co_return service::integrate_reply(*outcome, plan.status);
}

// A single blocking step is enough, because archiving does no git work and finishes under one hold
// of the lock.
boost::asio::awaitable<PlanWorktreeActionReply> plan_worktree_archive_command(
    std::reference_wrapper<platform::shell::Shell> app, std::string plan_id, std::string plan_worktree_id) {
  auto work = [plan_id = std::move(plan_id), plan_worktree_id = std::move(plan_worktree_id)](BrokerStateMutex& state) {
    return service::plan_worktree_archive(state, plan_id, plan_worktree_id);
  };
  co_return co_await run_blocking_broker_command(app.get(), std::move(work));
}

// The whole removal runs as one blocking step. plan_worktree_remove takes and lets go of the lock
// itself, so the git work inside it doesn't keep the broker state locked.
boost::asio::awaitable<PlanWorktreeActionReply> plan_worktree_remove_command(
    std::reference_wrapper<platform::shell::Shell> app, std::string plan_id, std::string plan_worktree_id,
    std::string preflight_digest, bool confirm) {
  auto work = [=](BrokerStateMutex& state) {
    return service::plan_worktree_remove(state, plan_id, plan_worktree_id, preflight_digest, confirm);
  };
  co_return co_await run_blocking_broker_command(app.get(), std::move(work));
}

// Shows the folder in the file manager and changes no stored lifecycle. Each reply carries the
// status read at the start, whether or not the folder could be shown.
boost::asio::awaitable<PlanWorktreeActionReply> plan_worktree_reveal_command(
    std::reference_wrapper<platform::shell::Shell> app, std::string plan_id) {
  auto work = [plan_id = std::move(plan_id)](BrokerStateMutex& state) {
    return service::plan_worktree_action_inputs(state, plan_id);
  };
  auto inputs = co_await run_blocking_broker_command(app.get(), std::move(work));
  if (!inputs) co_return base::unexpected(inputs.error());
  // Without a verified folder there is nothing to open, so the file manager isn't started for a
  // path that is merely recorded.
  if (!inputs->worktree_folder) {
    co_return pw::action_result(pw::PlanWorktreeActionStatus::unavailable, "plan_worktree_not_ready",
                                std::move(inputs->status));
  }
  auto show = [folder = *inputs->worktree_folder] { return reveal_in_file_manager(folder); };
  // The result is true when showing the folder failed, the reverse of the usual sense, so the
  // branch below is the failure case.
  const bool failed = co_await app.get().runtime().spawn_blocking(std::move(show));
  if (failed) {
    co_return pw::action_result(pw::PlanWorktreeActionStatus::unavailable, "plan_worktree_reveal_failed",
                                std::move(inputs->status));
  }
  co_return pw::action_result(pw::PlanWorktreeActionStatus::applied, std::nullopt, std::move(inputs->status));
}

}  // namespace broker::commands
