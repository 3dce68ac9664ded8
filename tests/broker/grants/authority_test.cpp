// The authority state: policy events on session bindings, external
// permissions and decision waiters, with real threads asleep on waiters.

#include "broker/grants/authority.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "broker/state/canonical.hpp"

namespace {

using broker::authority::AuthorityBinding;
using broker::authority::AuthorityState;
using broker::authority::DecisionWaiter;
using broker::authority::WaiterState;

// The broker's clock in these tests returns this one instant, so it never moves: a request stamped
// 2024-01-01T00:00:00.000Z has an age of zero, and a grant that ends at 01:00 stays live to the
// end of its test.
constexpr std::int64_t kJan1 = 1704067200000;
// Upper limit for both the sleeping thread and the test that waits for it. A sleeper starts its
// ten seconds first, so it would finish inside the test's later wait even if nobody woke it.
// Readiness alone therefore proves little; the check for revoked is what shows a real wake-up.
constexpr auto kBound = std::chrono::seconds(10);

// The state inside is reached by calling lock() on the returned object, and the guard gives access
// for as long as it lives.
std::shared_ptr<broker::authority::AuthorityLock> make_authority() {
  return broker::authority::shared_authority(broker::grants::GrantBroker([] { return kJan1; }, "zorva-local-broker"));
}

// Writes the same key into four places, so that a test can see which of them an operation clears.
// The caller must hold the lock, since the state comes in by reference. Use a key once per state:
// the maps would overwrite it, but the registered list would gain a second entry.
void bind_session(AuthorityState& state, const std::string& key, const std::string& project) {
  state.session_bindings[key] = AuthorityBinding{project, "ask_every_time", "rev-0"};
  state.external_permissions.bound_contexts[key] = {"acct", "dev", "plan"};
  state.external_permissions.registered.push_back({key, "perm-" + key});
  state.session_sets[key] = {"x"};
}

// A thread asleep on the waiter; its future gives what it read on waking.
std::future<std::optional<WaiterState>> sleeper(const std::shared_ptr<DecisionWaiter>& waiter) {
  // The async policy is needed: a deferred task would not start until get(), and the timed waits
  // on the future would report deferred instead of timeout or ready. The lambda copies the shared
  // pointer, so the waiter outlives its removal from the authority. The future's destructor joins
  // the thread, so leaving a test early can take up to kBound.
  return std::async(std::launch::async, [waiter] { return waiter->wait_for(kBound); });
}

enum class AuthorityOperation { update_policy, revoke_pending, clear };

// The two expected counts measure different things: the policy update counts changed bindings, the
// pending revocation counts released waiters. Both are 1 here because the caller sets up one
// binding for "proj" and one waiter. The caller must hold the lock.
void run(AuthorityState& state, AuthorityOperation op) {
  switch (op) {
    case AuthorityOperation::update_policy:
      EXPECT_EQ(state.update_policy_for_project("proj", "read_only", "rev-1"), 1u);
      break;
    case AuthorityOperation::revoke_pending:
      EXPECT_EQ(state.revoke_pending_for_project("proj"), 1u);
      break;
    case AuthorityOperation::clear:
      state.clear();
      break;
  }
}

TEST(AuthorityWaiters, EachOperationWakesASleepingThreadAlsoWhenTheWaiterIsPoisoned) {
  for (AuthorityOperation op :
       {AuthorityOperation::update_policy, AuthorityOperation::revoke_pending, AuthorityOperation::clear}) {
    for (bool poison : {false, true}) {
      auto authority = make_authority();
      auto waiter = std::make_shared<DecisionWaiter>("sess-1", "req-1");
      {
        auto guard = authority->lock();
        bind_session(*guard, "sess-1", "proj");
        // The map key is the request, while the waiter itself carries the session. For the two
        // project operations, the link from "proj" to this waiter runs through the binding of
        // "sess-1" made on the line before.
        guard->decision_waiters["req-1"] = waiter;
      }
      if (poison) {
        // An exception thrown inside with_state reaches the caller and leaves the waiter poisoned;
        // the assertion after it makes sure the rest really tests that case.
        EXPECT_THROW(waiter->with_state([](WaiterState&) { throw std::runtime_error("fault"); }), std::runtime_error);
        ASSERT_TRUE(waiter->poisoned());
      }
      auto woken = sleeper(waiter);
      // A poisoned waiter answers at once (bounded wait: a loaded machine may
      // start the thread late); a sound one is really asleep before the release.
      if (poison) {
        ASSERT_EQ(woken.wait_for(kBound), std::future_status::ready);
      } else {
        ASSERT_EQ(woken.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
      }
      {
        auto guard = authority->lock();
        run(*guard, op);
        // The operation must take the waiter out of the map as well as wake it. The test's own
        // shared pointer keeps the object valid for the checks below.
        EXPECT_TRUE(guard->decision_waiters.empty());
      }
      ASSERT_EQ(woken.wait_for(kBound), std::future_status::ready);
      // An empty optional would fail this comparison too. For a poisoned waiter the sleeper reads
      // revoked although the stored state is still pending, so the answer does not come from that
      // state.
      EXPECT_EQ(woken.get(), WaiterState::revoked);
      // A poisoned waiter's own state is left as it was.
      EXPECT_EQ(waiter->state_for_testing(), poison ? WaiterState::pending : WaiterState::revoked);
    }
  }
}

TEST(AuthorityWaiters, APoisonedWaiterSleptOnBeforeItsFaultIsStillWoken) {
  auto authority = make_authority();
  auto waiter = std::make_shared<DecisionWaiter>("sess-1");
  {
    auto guard = authority->lock();
    bind_session(*guard, "sess-1", "proj");
    guard->decision_waiters["req"] = waiter;
  }
  auto woken = sleeper(waiter);
  ASSERT_EQ(woken.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // The fault throws before any wake-up: the thread stays asleep until the
  // release, which must not skip it.
  EXPECT_THROW(waiter->with_state([](WaiterState&) { throw std::runtime_error("fault"); }), std::runtime_error);
  // The guard is a temporary that dies at the end of this statement, so the lock is free again
  // before the test waits for the thread.
  authority->lock()->update_policy_for_project("proj", "full_access", "rev-9");
  ASSERT_EQ(woken.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(woken.get(), WaiterState::revoked);
}

TEST(AuthorityPolicy, UpdateRemovesBoundContextsWhileRevokePendingKeepsThem) {
  auto authority = make_authority();
  auto guard = authority->lock();
  bind_session(*guard, "a", "proj");
  bind_session(*guard, "b", "other");
  // A binding without a project. Neither operation may treat it as a match, which the last check
  // of the test confirms by finding its mode still unset.
  guard->session_bindings["none"] = AuthorityBinding{};
  guard->external_permissions.identifiers.insert("id-1");

  EXPECT_EQ(guard->revoke_pending_for_project("proj"), 0u) << "no waiters to release";
  EXPECT_TRUE(guard->external_permissions.bound_contexts.contains("a"));
  EXPECT_EQ(guard->external_permissions.registered.size(), 1u) << "only b's permission is left";
  EXPECT_TRUE(guard->session_sets.contains("a"));

  // A project that no session is bound to gives zero. The next call gives 1 for "proj" even though
  // no waiter exists, so this count is of bindings.
  EXPECT_EQ(guard->update_policy_for_project("nobody", "read_only", "r"), 0u);
  EXPECT_EQ(guard->update_policy_for_project("proj", "read_only", "rev-1"), 1u);
  EXPECT_FALSE(guard->external_permissions.bound_contexts.contains("a"));
  EXPECT_FALSE(guard->session_sets.contains("a"));
  EXPECT_EQ(guard->session_bindings["a"].toolPermissionMode, "read_only");
  EXPECT_EQ(guard->session_bindings["a"].policyRevision, "rev-1");
  EXPECT_EQ(guard->session_bindings["b"].policyRevision, "rev-0");
  EXPECT_TRUE(guard->external_permissions.bound_contexts.contains("b"));
  // This identifier belongs to no session, so removing the entries of "a" must leave it in place.
  EXPECT_TRUE(guard->external_permissions.identifiers.contains("id-1"));
  EXPECT_FALSE(guard->session_bindings["none"].toolPermissionMode);
}

TEST(AuthorityClear, ForgetsRegistrationsButGrantsStillAuthorise) {
  auto authority = make_authority();
  auto guard = authority->lock();
  // A reference into the guarded state: it may be used while the guard lives, and it stays valid
  // across clear(), which leaves the broker object where it is.
  auto& broker = guard->broker;

  broker::grants::IssueGrantInput in;
  in.accountRef = "acct";
  in.deviceRef = "dev";
  in.planWorkspaceRef = "plan";
  in.action = "process_spawn";
  in.resourceScope = {"process_group", "entry-1"};
  in.persistence = "session";
  in.issuedAt = "2024-01-01T00:00:00.000Z";
  in.expiresAt = "2024-01-01T01:00:00.000Z";
  const std::string grant = broker.issue(in)->grantId;

  // Filled by position, and all the values are strings, so a change in the order of the fields
  // would still compile but put values in the wrong places.
  broker::grants::ResolveDecisionInput decision{
      "s", "t", "c", "allowed", "2024-01-01T00:00:00.000Z", "process_spawn", "acct", "dev", "plan", ""};
  const std::string fp =
      broker::canonical::compute_request_fingerprint_hash("s", "t", "c", "process_spawn", "2024-01-01T00:00:00.000Z");
  // This registration matches the decision above but is not used before the clear. The later
  // "registration missing" answer therefore shows that clear() dropped it.
  broker.insert_registration_for_testing(
      {"s", "t", "c", "process_spawn", {"process_group", "entry-1"}, fp, "2024-01-01T00:00:00.000Z", {}, {}, {}, {}});
  // One decision consumed before the clear.
  broker::grants::ResolveDecisionInput earlier = decision;
  // The tool call is part of the fingerprint, so changing it gives this decision a fingerprint and
  // a registration of its own.
  earlier.toolCallId = "c0";
  earlier.outcome = "denied";
  const std::string earlier_fp =
      broker::canonical::compute_request_fingerprint_hash("s", "t", "c0", "process_spawn", "2024-01-01T00:00:00.000Z");
  broker.insert_registration_for_testing({"s",
                                          "t",
                                          "c0",
                                          "process_spawn",
                                          {"process_group", "entry-1"},
                                          earlier_fp,
                                          "2024-01-01T00:00:00.000Z",
                                          {},
                                          {},
                                          {},
                                          {}});
  testing::internal::CaptureStderr();
  broker.resolve_decision(earlier);
  guard->pending_child_spawns.push_back({"s", "spawn-1"});

  guard->clear();
  EXPECT_EQ(broker.resolve_decision(decision).receipt.reason, "grant_decision_registration_missing");
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(broker.is_consumed(earlier_fp));
  // One receipt from the denial before the clear and one from the refused decision after it: the
  // log survives the clear, and a decision without a registration is logged too.
  EXPECT_EQ(broker.receipt_log().size(), 2u);
  EXPECT_EQ(guard->pending_child_spawns.size(), 1u);

  broker::grants::DispatchRequest request;
  request.kind = "process_group";
  request.value = "entry-1";
  request.action = broker::grants::GrantAction{broker::grants::GrantAction::process_spawn};
  // The grant was issued with no session binding, so the request needs neither a session nor a
  // fingerprint. Its "session" persistence means that this dispatch does not use it up.
  EXPECT_EQ(broker.authorize_dispatch({"acct", "dev", "plan", std::nullopt}, request).value(), grant);

  // revoke-all leaves the log and the consumed fingerprints as well.
  broker.revoke_all("x");
  EXPECT_TRUE(broker.is_consumed(earlier_fp));
  EXPECT_EQ(broker.receipt_log().size(), 2u);
}

}  // namespace
