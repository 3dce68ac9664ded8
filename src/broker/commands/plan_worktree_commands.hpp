#pragma once
// Plan worktree steps of the admission command that write the outcome of the
// worktree work back into the store, each taking the broker lock again (the
// lock is released while the worktree catalog and the sidecar host work).

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "broker/commands/failure.hpp"
#include "broker/commands/runtime_state.hpp"
#include "broker/local_execution.hpp"
#include "broker/plan_worktree.hpp"
#include "broker/worktree_catalog.hpp"
#include "platform/shell.hpp"

namespace broker::commands::service {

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
