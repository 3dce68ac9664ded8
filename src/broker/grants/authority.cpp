/*
 * Runs the session side of permission decisions: threads sleep on a waiter until it is decided,
 * released or timed out, and project-wide changes end the waiters of the sessions bound to that
 * project. Both project methods first collect the matching session keys from the bindings, then
 * drop what is stored under each key and release its waiters. The waiter's lock is taken inside
 * the caller's authority lock.
 */
#include "broker/grants/authority.hpp"

#include <utility>

namespace broker::authority {

std::optional<WaiterState> DecisionWaiter::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  const bool ended =
      changed_.wait_for(lock, timeout, [&] { return state_ != WaiterState::pending || released_ || poisoned(); });
  // The predicate is tested once more at the deadline, so a decision arriving just then is still
  // returned; none means that nothing had ended the wait.
  if (!ended) return std::nullopt;
  if (poisoned()) return WaiterState::revoked;
  return state_;
}

void DecisionWaiter::release() {
  std::lock_guard lock(mutex_);
  // A poisoned waiter's state may be half-changed: leave it, but still wake
  // its threads, which read it as revoked, so that none sleeps for ever.
  if (!poisoned() && state_ == WaiterState::pending) state_ = WaiterState::revoked;
  released_ = true;
  changed_.notify_all();
}

std::size_t AuthorityState::release_waiters_of(const std::string& session_key) {
  std::size_t released = 0;
  for (auto it = decision_waiters.begin(); it != decision_waiters.end();) {
    if (it->second->session_key() == session_key) {
      // Taking the pointer out first keeps the waiter alive after its table entry is erased, so
      // release() can still use its mutex and condition variable.
      auto waiter = std::move(it->second);
      it = decision_waiters.erase(it);
      waiter->release();
      ++released;
    } else {
      ++it;
    }
  }
  return released;
}

std::size_t AuthorityState::update_policy_for_project(const std::string& project_ref, const std::string& mode,
                                                      const std::string& policy_revision) {
  std::vector<std::string> sessions;
  for (auto& [key, binding] : session_bindings) {
    if (binding.projectRef && *binding.projectRef == project_ref) {
      binding.toolPermissionMode = mode;
      binding.policyRevision = policy_revision;
      sessions.push_back(key);
    }
  }
  for (const auto& key : sessions) {
    external_permissions.revoke(key);
    session_sets.erase(key);
    release_waiters_of(key);
  }
  return sessions.size();
}

std::size_t AuthorityState::revoke_pending_for_project(const std::string& project_ref) {
  std::vector<std::string> sessions;
  for (const auto& [key, binding] : session_bindings) {
    if (binding.projectRef && *binding.projectRef == project_ref) sessions.push_back(key);
  }
  std::size_t released = 0;
  for (const auto& key : sessions) {
    external_permissions.erase_registered(key);
    released += release_waiters_of(key);
  }
  return released;
}

void AuthorityState::clear() {
  session_bindings.clear();
  external_permissions.clear();
  session_sets.clear();
  broker.clear_registrations();
  // Empties the table before any thread is woken; the local map keeps the waiters alive until each
  // is released.
  auto waiters = std::exchange(decision_waiters, {});
  for (auto& [key, waiter] : waiters) waiter->release();
}

std::shared_ptr<AuthorityLock> shared_authority(grants::GrantBroker broker) {
  return std::make_shared<AuthorityLock>(std::move(broker));
}

}  // namespace broker::authority
