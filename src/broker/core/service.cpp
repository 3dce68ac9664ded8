#include "broker/core/service.hpp"

#include <atomic>
#include <utility>

namespace broker::commands::service {

CommandGuard::CommandGuard(BrokerStateMutex::Guard guard, std::atomic<bool>& mark) noexcept
    : guard_(std::move(guard)), mark_(&mark) {}

CommandGuard::CommandGuard(CommandGuard&& other) noexcept
    : guard_(std::move(other.guard_)), mark_(std::exchange(other.mark_, nullptr)) {}

CommandGuard::~CommandGuard() {
  if (mark_ != nullptr) mark_->store(false, std::memory_order_release);
}

// The locks around the broker state mutex, outermost first: the mutex, the
// custodian's in-use mark, the authority lock, the custodian's session lock;
// innermost, a vault's keyring call (its root-secret store's lock, then the
// Secret Service, which answers within a bound and calls nothing of ours).
// The catalog's integrate lock and the daemon and lane tables' locks are
// taken under the mutex or alone; their holders take none of the above. The
// sign-in locks (the runtime's operation lock, then its lock file) and phone
// pairing's custody lock are never held together with the mutex, in either
// order: the mutex is held only inside synchronous service work, which
// never awaits the sign-in locks, and sign-out erases and sweeps before and
// after it holds them. The mutex is taken only on the blocking pool, never
// on an asynchronous worker: a holder that waits for those workers
// (Runtime::block_on) must always find one free.
// What runs under the mutex is short or bounded by us: store reads and
// writes (with a vault compaction when one is due), a keyring call, file
// metadata of a picked checkout or a recorded worktree, starting a child
// without waiting for it, and the sweeps' signals with their bounded waits.
// Git runs, hashes of programs and user files, network requests and host runs
// happen with the mutex let go, and what they relied on is checked again
// under it before anything is written.
base::Expected<CommandGuard, BrokerCommandFailure> lock(BrokerStateMutex& mutex) {
  auto guard = mutex.lock();
  if (guard.poisoned()) return base::unexpected(BrokerCommandFailure::of(kBrokerStatePoisoned));
  std::atomic<bool>& mark = guard->custodian->in_use_mark();
  if (mark.exchange(true, std::memory_order_acq_rel)) {
    // Another holder's mark: fail closed at once rather than wait on it.
    return base::unexpected(
        BrokerCommandFailure::of(custodian::CustodyError(custodian::CustodyError::Unavailable).code()));
  }
  return CommandGuard(std::move(guard), mark);
}

base::Expected<ShellSessionContext, BrokerCommandFailure> require_context(const BrokerRuntimeState& state) {
  if (!state.shell_context) {
    return base::unexpected(BrokerCommandFailure::of(kBrokerContextUnestablished));
  }
  return *state.shell_context;
}

}  // namespace broker::commands::service
