#pragma once
// The provisioning flow of a plan's worktree as the admission command runs
// it: the preparation step, then the steps that write the outcome of the
// worktree work back into the store, each taking the broker lock again (the
// lock is released while the worktree catalog and the sidecar host work);
// the check of a recorded worktree against the catalog, which the system map
// load makes too; and the claims that keep two actions on one plan worktree
// apart, which the page's plan worktree actions take as well.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "base/runtime.hpp"
#include "broker/core/failure.hpp"
#include "broker/core/runtime_state.hpp"
#include "broker/git/system_map.hpp"
#include "broker/git/worktree_catalog.hpp"
#include "broker/local_execution/local_execution.hpp"
#include "broker/plan_worktrees/plan_worktree.hpp"
#include "platform/shell.hpp"

namespace broker::commands::service {

// Whether another action on the plan worktree of `scope` is at work outside
// the broker lock; the caller holds it.
bool plan_worktree_claimed(const BrokerRuntimeState& state, const plan_worktree::PlanWorktreeScope& scope);
// Claims the plan worktree for an action that lets go of the broker lock in
// the middle (the caller holds it); none when another action holds it.
std::optional<PlanWorktreeClaims::Claim> claim_plan_worktree(BrokerRuntimeState& state,
                                                             const plan_worktree::PlanWorktreeScope& scope);

// What the admission command needs to create (or reuse), materialise and
// publish a plan's worktree, as the preparation step leaves it.
struct PlanWorktreeFlowInputs {
  std::string plan_worktree_id;
  // The checkout behind the binding's repository handle (both members).
  std::filesystem::path repository_root;
  std::filesystem::path checkout_path;
  std::filesystem::path catalog_directory;
  system_map::LocalSystemMapAuthority authority;
  system_map::AcceptedLocalSystemMapEvidence evidence;
  std::string repository_snapshot_id;
  std::string repository_world_model_id;
  std::string project_name;
  std::string workspace_label;
  std::string slug;
  std::string branch;
  std::string base_commit;
  // The shipped sidecar host, for a captured source only.
  std::optional<std::filesystem::path> sidecar_host;
  // The recorded worktree, when it is reused.
  std::optional<worktree_catalog::PlanWorktreePhysical> physical;
  // An interrupted create of this worktree is to be repaired first.
  bool recover = false;
  // How long the materialising host run waits for its reply.
  std::chrono::milliseconds host_deadline{};
};

// The first step of provisioning: none when the plan's worktree is ready and
// published for this revision; otherwise the record and its pending intent
// are stored and the inputs of the remaining steps returned. Stored state is
// read under the broker lock; the checkout's git, the catalog and the plan
// source host run with the lock let go (the plan worktree claimed, so no
// other action on it interleaves); the writes come under the lock again,
// only if a second read finds everything the work relied on unchanged
// ("plan_worktree_conflict" otherwise). The ancestry check of a recorded
// worktree runs on `runtime`'s workers while this thread waits for it.
base::Expected<std::optional<PlanWorktreeFlowInputs>, BrokerCommandFailure> plan_worktree_flow_prepare(
    BrokerStateMutex& mutex, base::Runtime& runtime, const local_execution::ZorvaLocalExecutionBindingV1& binding);

// The record's worktree, checked against the worktree catalog in
// `catalog_directory` (an active workspace at the recorded path, on the
// recorded branch, an existing folder: else "plan_worktree_catalog_mismatch")
// and its accepted baseline ("plan_worktree_baseline_mismatch").
base::Expected<worktree_catalog::PlanWorktreePhysical, BrokerCommandFailure> existing_plan_worktree_physical(
    const plan_worktree::PlanWorktreeRecordV1& record, const std::filesystem::path& catalog_directory);

// After the catalog created or repaired the worktree: records where it is
// and moves the write-ahead discipline on to materialising.
base::Expected<void, BrokerCommandFailure> plan_worktree_flow_record_physical(
    BrokerStateMutex& mutex, const local_execution::ZorvaLocalExecutionBindingV1& binding,
    const worktree_catalog::PlanWorktreePhysical& created);

// After the accepted source was materialised: publishes it and makes the
// record "ready". `captured` is none for a knowledge source.
base::Expected<void, BrokerCommandFailure> plan_worktree_flow_finish_publication(
    BrokerStateMutex& mutex, const local_execution::ZorvaLocalExecutionBindingV1& binding,
    std::string_view repository_snapshot_id, std::string_view repository_world_model_id,
    const std::optional<plan_worktree::CapturedInputs>& captured);

// Records a failed step (best effort); fails only before the record is read.
base::Expected<void, BrokerCommandFailure> plan_worktree_flow_fail(
    BrokerStateMutex& mutex, const local_execution::ZorvaLocalExecutionBindingV1& binding, std::string_view reason);

}  // namespace broker::commands::service

namespace broker::commands {

// Runs plan_worktree_flow_fail on the blocking pool and waits for it; its
// outcome is dropped, since the caller fails with the reason of its own
// failed step.
boost::asio::awaitable<void> fail_plan_worktree(platform::shell::Shell& app,
                                                local_execution::ZorvaLocalExecutionBindingV1 binding,
                                                std::string reason);

}  // namespace broker::commands
