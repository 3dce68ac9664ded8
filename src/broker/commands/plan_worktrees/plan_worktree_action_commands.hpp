#pragma once
// What the page does with a plan worktree once it exists: its status, the
// integration and removal preflights, integration into the checked-out
// branch, archive, removal and showing its folder.
//
// Stored state is read and written only under the broker lock, on the
// blocking pool; no git run happens under it. Git reads that decide no write
// run after the lock is released, and the preflight digest ties what they
// saw to the later locked action, which reads the repository again and
// compares. An action that changes the repository (the merge of an
// integration, the removal of a folder) writes its pending intent under the
// lock, lets go of it for the git run and takes it again to settle; it
// claims its plan worktree meanwhile, so that nothing takes that pending
// intent for one a crash cut off, and a second action on the same plan
// worktree is answered "plan_worktree_intent_pending". Other plan worktrees
// and other commands never wait for it.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "broker/core/failure.hpp"
#include "broker/core/runtime_state.hpp"
#include "broker/git/worktree_catalog.hpp"
#include "broker/plan_worktrees/plan_worktree.hpp"
#include "platform/shell.hpp"

namespace broker::commands {

using PlanWorktreeStatusReply = base::Expected<plan_worktree::PlanWorktreeStatusV1, BrokerCommandFailure>;
using PlanWorktreePreflightReply = base::Expected<plan_worktree::PlanWorktreePreflightV1, BrokerCommandFailure>;
using PlanWorktreeActionReply = base::Expected<plan_worktree::PlanWorktreeActionResultV1, BrokerCommandFailure>;

boost::asio::awaitable<PlanWorktreeStatusReply> plan_worktree_status_command(
    std::reference_wrapper<platform::shell::Shell> app, std::string plan_id);
boost::asio::awaitable<PlanWorktreePreflightReply> plan_worktree_preflight_command(
    std::reference_wrapper<platform::shell::Shell> app, std::string plan_id, std::string plan_worktree_id,
    plan_worktree::PlanWorktreePreflightAction action, std::optional<std::string> target_branch);
boost::asio::awaitable<PlanWorktreeActionReply> plan_worktree_integrate_command(
    std::reference_wrapper<platform::shell::Shell> app, std::string plan_id, std::string plan_worktree_id,
    std::string target_branch, std::string preflight_digest, bool confirm);
boost::asio::awaitable<PlanWorktreeActionReply> plan_worktree_archive_command(
    std::reference_wrapper<platform::shell::Shell> app, std::string plan_id, std::string plan_worktree_id);
boost::asio::awaitable<PlanWorktreeActionReply> plan_worktree_remove_command(
    std::reference_wrapper<platform::shell::Shell> app, std::string plan_id, std::string plan_worktree_id,
    std::string preflight_digest, bool confirm);
boost::asio::awaitable<PlanWorktreeActionReply> plan_worktree_reveal_command(
    std::reference_wrapper<platform::shell::Shell> app, std::string plan_id);

}  // namespace broker::commands

namespace broker::commands::service {

inline constexpr std::size_t kMaxPlanIdBytes = 256;

// The catalog folder every plan worktree catalog is opened over: the state
// folder of the application data folder.
std::filesystem::path worktree_catalog_directory(const BrokerRuntimeState& state);

// The reason of a merge preflight refusal; its message is not passed on.
std::string_view merge_refusal_reason(worktree_catalog::MergeRefusal refusal);

// Settles what a crash or a failed write left pending for the record
// (plan_worktree::settle_interrupted_steps), unless its plan worktree is
// claimed: then the pending step is at work right now, and nothing is
// touched. True when it looked; the caller holds the broker lock.
base::Expected<bool, BrokerCommandFailure> settle_interrupted_unless_claimed(
    BrokerRuntimeState& state, plan_worktree::PlanWorktreeRecordV1& record);

// Whether the plan's last lane is settled; reads under the caller's lock.
plan_worktree::PlanWorktreeSettlement plan_worktree_settlement(BrokerRuntimeState& state,
                                                               const plan_worktree::PlanWorktreeRecordV1& record);

struct PlanWorktreeStatusInputs {
  plan_worktree::PlanWorktreeStatusV1 status;
  std::optional<std::filesystem::path> worktree_path;  // as recorded; not checked
  std::filesystem::path catalog_directory;
};
base::Expected<PlanWorktreeStatusInputs, BrokerCommandFailure> plan_worktree_status_inputs(BrokerStateMutex& mutex,
                                                                                           const std::string& plan_id);
// The status with the change counts and, when none is recorded, the live
// branch of the worktree; unreadable ones leave the status as it is. Runs
// git; no lock.
plan_worktree::PlanWorktreeStatusV1 with_live_worktree_facts(plan_worktree::PlanWorktreeStatusV1 status,
                                                             const std::filesystem::path& worktree);

struct PlanWorktreeActionInputs {
  plan_worktree::PlanWorktreeStatusV1 status;
  std::optional<std::filesystem::path> worktree_folder;  // verified
};
base::Expected<PlanWorktreeActionInputs, BrokerCommandFailure> plan_worktree_action_inputs(BrokerStateMutex& mutex,
                                                                                           const std::string& plan_id);

struct PlanWorktreePreflightSeed {
  std::string plan_worktree_id;
  std::string baseline_commit;
  std::filesystem::path catalog_directory;
  std::optional<std::filesystem::path> worktree_path;  // verified
  std::optional<std::string> repository_root;
  std::optional<std::string> branch;
  std::optional<std::string> base_ref;
  // A removal continues from the record: it is archived, a removal of this
  // plan worktree is stored, or another kind of step is pending.
  bool removal_from_record = false;
  // The folder a continuing removal looks at: the verified one, else the
  // recorded one.
  std::optional<std::filesystem::path> removal_folder;
  plan_worktree::PlanWorktreeSettlement settlement = plan_worktree::PlanWorktreeSettlement::settlement_unknown;
};
base::Expected<PlanWorktreePreflightSeed, BrokerCommandFailure> plan_worktree_preflight_seed(
    BrokerStateMutex& mutex, const std::string& plan_id, const std::string& plan_worktree_id);
// The preflight answer from the seed and a fresh look at the repository.
// Runs git; no lock.
plan_worktree::PlanWorktreePreflightV1 plan_worktree_preflight_answer(const PlanWorktreePreflightSeed& seed,
                                                                      plan_worktree::PlanWorktreePreflightAction action,
                                                                      const std::optional<std::string>& target_branch);

// What the inputs stage of an integration hands on.
struct PlanWorktreeIntegration {
  std::string account_ref;
  std::string device_ref;
  std::string repository_handle_id;
  std::string plan_id;
  std::string plan_worktree_id;
  std::string repository_root;
  std::string catalog_workspace_id;
  std::string branch;
  std::string target_branch;
  std::string source_commit;
  std::string target_head;
  std::filesystem::path catalog_directory;
  plan_worktree::PlanWorktreeStatusV1 status;
};
// An immediate reply, or the integration to carry on with.
using PlanWorktreeIntegratePlan = std::variant<plan_worktree::PlanWorktreeActionResultV1, PlanWorktreeIntegration>;
base::Expected<PlanWorktreeIntegratePlan, BrokerCommandFailure> plan_worktree_integrate_inputs(
    BrokerStateMutex& mutex, const std::string& plan_id, const std::string& plan_worktree_id,
    const std::string& target_branch, const std::string& preflight_digest, bool confirm);

using IntegrateApplyResult = worktree_catalog::Result<worktree_catalog::IntegrateApplyOutcome>;
base::Expected<IntegrateApplyResult, BrokerCommandFailure> plan_worktree_integrate_apply(
    BrokerStateMutex& mutex, const PlanWorktreeIntegration& plan);
// The reply of an integration that reached the catalog's merge.
plan_worktree::PlanWorktreeActionResultV1 integrate_reply(const IntegrateApplyResult& outcome,
                                                          const plan_worktree::PlanWorktreeStatusV1& status);

base::Expected<plan_worktree::PlanWorktreeActionResultV1, BrokerCommandFailure> plan_worktree_archive(
    BrokerStateMutex& mutex, const std::string& plan_id, const std::string& plan_worktree_id);
base::Expected<plan_worktree::PlanWorktreeActionResultV1, BrokerCommandFailure> plan_worktree_remove(
    BrokerStateMutex& mutex, const std::string& plan_id, const std::string& plan_worktree_id,
    const std::string& preflight_digest, bool confirm);

}  // namespace broker::commands::service
