#pragma once
// The authority state: the grant broker together with the per-session
// permission state around it, all behind one lock (the authority lock). There
// is one per run, shared by reference; nothing in it is persisted.
//
// Lock order, outermost first: the broker state mutex, the authority lock, a
// decision waiter's own lock (taken only inside the authority lock), the
// custodian's session lock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/poison_mutex.hpp"
#include "broker/grants/external_permissions.hpp"
#include "broker/grants/grants.hpp"

namespace broker::authority {

// What one agent session is bound to.
struct AuthorityBinding {
  std::optional<std::string> projectRef;
  std::optional<std::string> toolPermissionMode;  // "read_only", "ask_every_time", "full_access"
  std::optional<std::string> policyRevision;
};

// A grant a decision waiter may hand to its session.
struct SessionGrant {
  std::string grantId;
};

// A child process start waiting for its permission.
struct PendingChildSpawn {
  std::string sessionKey;
  std::string spawnId;
};

enum class WaiterState { pending, allowed, denied, revoked };

// One pending permission decision with a thread that may be sleeping on it.
// Its lock is poisoned by a holder that fails inside with_state(); a poisoned
// waiter keeps its state, and a thread woken on it reads it as revoked.
class DecisionWaiter {
 public:
  explicit DecisionWaiter(std::string session_key, std::string request_key = {})
      : session_key_(std::move(session_key)), request_key_(std::move(request_key)) {}

  const std::string& session_key() const { return session_key_; }
  const std::string& request_key() const { return request_key_; }
  std::optional<SessionGrant> grant;

  // Runs f(WaiterState&) under the waiter's lock; a throwing f poisons it.
  template <class F>
  void with_state(F&& f) {
    std::unique_lock lock(mutex_);
    try {
      f(state_);
    } catch (...) {
      poisoned_.store(true, std::memory_order_release);
      throw;
    }
    changed_.notify_all();
  }

  // Sleeps until the state leaves pending or the waiter is released, at most
  // `timeout`; a poisoned waiter reads as revoked. None on time-out.
  std::optional<WaiterState> wait_for(std::chrono::milliseconds timeout);

  // Leaves the waiter: pending becomes revoked (unless the lock is poisoned,
  // which leaves the state as it is), and every sleeping thread is woken.
  void release();

  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  WaiterState state_for_testing() {
    std::lock_guard lock(mutex_);
    return state_;
  }

 private:
  std::string session_key_;
  std::string request_key_;
  std::mutex mutex_;
  std::condition_variable changed_;
  WaiterState state_ = WaiterState::pending;
  bool released_ = false;
  std::atomic<bool> poisoned_{false};
};

class AuthorityState {
 public:
  explicit AuthorityState(grants::GrantBroker grant_broker) : broker(std::move(grant_broker)) {}

  grants::GrantBroker broker;
  std::vector<PendingChildSpawn> pending_child_spawns;
  external_permissions::ExternalPermissionStore external_permissions;
  std::unordered_map<std::string, AuthorityBinding> session_bindings;
  std::unordered_map<std::string, std::shared_ptr<DecisionWaiter>> decision_waiters;
  std::unordered_map<std::string, std::set<std::string>> session_sets;

  // Gives the project's sessions the new mode and revision, ends their
  // external permissions, per-session sets and waiting decisions; returns the
  // number of bindings changed.
  std::size_t update_policy_for_project(const std::string& project_ref, const std::string& mode,
                                        const std::string& policy_revision);
  // Erases the project's sessions' registered external permissions (their
  // bound contexts stay) and releases their waiters; returns how many.
  std::size_t revoke_pending_for_project(const std::string& project_ref);
  // Empties everything session-related and the broker's registrations;
  // grants, minted grants, policy bindings, consumed fingerprints, the
  // receipt log and pending child spawns stay.
  void clear();

 private:
  // Releases and removes every waiter of the session; returns how many.
  std::size_t release_waiters_of(const std::string& session_key);
};

using AuthorityLock = base::PoisonMutex<AuthorityState>;

// The one authority state of the run, holding `broker`, every other table empty.
std::shared_ptr<AuthorityLock> shared_authority(grants::GrantBroker broker);

}  // namespace broker::authority
