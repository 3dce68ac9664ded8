/*
 * Drives two steps of the plan worktree flow, recording a created worktree and recording a
 * failure, directly against an encrypted store in a temporary folder. The test seeds a record and
 * a pending creation intent, then calls the steps through the shared broker state while changing
 * only its shell context. With no context, or one for another device, the steps are refused; with
 * the matching one they run in order, and the outcome is read back from the same store.
 */
#include "broker/core/plan_worktree_flow.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "harness/harness_client.hpp"
#include "storage/memory_root_secret.hpp"

namespace {

namespace pw = broker::plan_worktree;
using broker::commands::BrokerStateMutex;
using broker::commands::ShellSessionContext;
using broker::local_execution::ZorvaLocalExecutionBindingV1;

const std::string kPlanWorktreeCommandsNow = "2026-12-14T22:00:00.000Z";

// The admission steps act on the record of the bound context's account and
// device with the binding's handle and plan, under the broker lock.
TEST(PlanWorktreeFlowSteps, WorkOnTheContextsRecordUnderTheLock) {
  zorva_test::TempDir dir;
  // Shared between the test and the broker state, so the loads at the end read the very store the
  // steps wrote to.
  auto custodian = std::make_shared<broker::custodian::EncryptedStateCustodian>(
      "owner-1", dir.path() / "state", std::make_unique<storage::memory_root_secret::MemoryRootSecretStore>());
  BrokerStateMutex mutex;
  // The guard is a temporary that ends with this statement, leaving the mutex free for the steps.
  // No shell context is set yet.
  mutex.lock()->custodian = custodian;

  ZorvaLocalExecutionBindingV1 binding;
  binding.accountId = "acct-1";
  binding.deviceId = "device_1";
  binding.planId = "plan-1";
  binding.acceptedRevisionId = "rev-1";
  binding.planWorkspaceId = "ws-1";
  binding.repositoryHandleId = "repo_" + std::string(32, '0');

  pw::PlanWorktreeRecordV1 record;
  record.planWorktreeId = "pwt_" + std::string(32, '0');
  record.accountRef = "acct-1";
  record.deviceRef = "device_1";
  record.repositoryHandleId = binding.repositoryHandleId;
  record.planId = "plan-1";
  record.label = "Plan";
  record.acceptedSource.acceptedRevisionId = "rev-1";
  record.acceptedSource.planWorkspaceId = "ws-1";
  record.acceptedSource.snapshotReference = "snap-1";
  record.acceptedSource.baselineCommit = std::string(40, 'a');
  record.acceptedSource.baselineTree = std::string(40, 'b');
  record.acceptedSource.acceptedAt = kPlanWorktreeCommandsNow;
  record.createdAt = record.updatedAt = kPlanWorktreeCommandsNow;
  // Taken only once the record's identity fields are filled in, since the intent and both loads
  // below are looked up by it.
  const auto scope = pw::PlanWorktreeScope::of(record);
  ASSERT_TRUE(pw::store_record(*custodian, record));
  ASSERT_TRUE(pw::begin_intent(*custodian, scope, record.planWorktreeId, pw::PlanWorktreeIntentKind::create_physical,
                               kPlanWorktreeCommandsNow));

  // Plain values: no git runs and the folder "wt" is never made. The commit repeats the record's
  // baseline, forty times 'a'.
  const broker::worktree_catalog::PlanWorktreePhysical created{(dir.path() / "wt").string(), "tamsel/plan-x",
                                                               std::string(40, 'a'), "row-1", dir.path().string()};
  namespace service = broker::commands::service;
  EXPECT_EQ(service::plan_worktree_flow_record_physical(mutex, binding, created).error().reason,
            "broker_context_unestablished");
  EXPECT_EQ(service::plan_worktree_flow_fail(mutex, binding, "x").error().reason, "broker_context_unestablished");

  // Another device's context does not reach this record.
  mutex.lock()->shell_context = ShellSessionContext{"acct-1", "device_2", "ws-1"};
  // Account and workspace match here; only device_2 differs from the binding's device_1, so the
  // device alone decides the refusal.
  EXPECT_EQ(service::plan_worktree_flow_record_physical(mutex, binding, created).error().reason,
            "plan_worktree_not_bound");

  mutex.lock()->shell_context = ShellSessionContext{"acct-1", "device_1", "ws-1"};
  // Recording comes first: it moves the flow past creation, so the failure that follows lands on
  // the next intent.
  ASSERT_TRUE(service::plan_worktree_flow_record_physical(mutex, binding, created));
  ASSERT_TRUE(service::plan_worktree_flow_fail(mutex, binding, "plan_worktree_publication_failed"));
  const auto failed = pw::load_record(*custodian, scope).value().value();
  EXPECT_EQ(failed.lifecycle, pw::PlanWorktreeLifecycle::failed);
  // Failing the plan keeps the physical details recorded just before.
  EXPECT_EQ(failed.physical.catalogWorkspaceId, "row-1");
  // The test began only the create_physical intent, so this one exists because the steps made it.
  const auto intent =
      pw::load_intent(*custodian, scope, pw::PlanWorktreeIntentKind::materialize_accepted_source).value().value();
  EXPECT_EQ(intent.state, pw::PlanWorktreeIntentState::failed);
  EXPECT_EQ(intent.reason, "plan_worktree_publication_failed");
  EXPECT_FALSE(custodian->in_use_mark().load());
}

}  // namespace
