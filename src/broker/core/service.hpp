#pragma once
// The service layer's lock, guard and context check.
//
// A service function runs on a blocking-pool thread (runner.hpp) and has this
// shape:
//
//   base::Expected<Reply, BrokerCommandFailure> thing(BrokerStateMutex& mutex, const Request& r) {
//     // checks that need no state come first and take no lock
//     auto guard = service::lock(mutex);
//     if (!guard) return base::unexpected(std::move(guard).error());
//     auto context = service::require_context(**guard);   // when it acts for the account
//     if (!context) return base::unexpected(std::move(context).error());
//     ...                                                  // domain work on (*guard)->...
//   }                                                      // the guard is released here
//
// Lock order, outermost first: the broker state mutex, the custodian's in-use
// mark, the authority lock, the custodian's session lock (the whole graph: lock()).

#include <atomic>

#include "base/expected.hpp"
#include "broker/core/failure.hpp"
#include "broker/core/runtime_state.hpp"

namespace broker::commands::service {

// Holds the broker state mutex and the custodian's in-use mark. Made only by
// lock(); movable so that it can be returned, never copied. Released on every
// path out of its holder, in this order: the mark is cleared, the mutex is
// poisoned when the thread is unwinding from an exception that began after
// the lock was taken, the mutex is unlocked.
class CommandGuard {
 public:
  CommandGuard(CommandGuard&& other) noexcept;
  CommandGuard& operator=(CommandGuard&&) = delete;
  CommandGuard(const CommandGuard&) = delete;
  CommandGuard& operator=(const CommandGuard&) = delete;
  ~CommandGuard();

  BrokerRuntimeState& operator*() noexcept { return *guard_; }
  const BrokerRuntimeState& operator*() const noexcept { return *guard_; }
  BrokerRuntimeState* operator->() noexcept { return &*guard_; }
  const BrokerRuntimeState* operator->() const noexcept { return &*guard_; }

 private:
  friend base::Expected<CommandGuard, BrokerCommandFailure> lock(BrokerStateMutex& mutex);
  CommandGuard(BrokerStateMutex::Guard guard, std::atomic<bool>& mark) noexcept;

  // Declared first so that it is destroyed (poison check, unlock) after the
  // destructor's body has cleared the mark.
  BrokerStateMutex::Guard guard_;
  std::atomic<bool>* mark_;
};

// Waits for the broker state mutex, then sets the custodian's in-use mark.
// "broker_state_poisoned" when the mutex is poisoned (the mark is not
// touched); "fail_closed:encrypted_local_store_unavailable" at once, without
// waiting, when the mark is already set.
base::Expected<CommandGuard, BrokerCommandFailure> lock(BrokerStateMutex& mutex);

// A copy of the bound shell session context, or "broker_context_unestablished".
base::Expected<ShellSessionContext, BrokerCommandFailure> require_context(const BrokerRuntimeState& state);

}  // namespace broker::commands::service
