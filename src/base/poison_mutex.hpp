#pragma once
// A mutex that owns the value it guards and is poisoned by a holder that fails.
//
// A guard destroyed while an exception is propagating out of its scope, or
// one whose holder calls poison(), leaves the mutex poisoned for good: the
// guarded value may be half-changed. Later lockers still get the lock, see
// poisoned() == true and decide for themselves (usually: refuse).

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace base {

template <class T>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_at_start_(other.exceptions_at_start_),
          was_poisoned_(other.was_poisoned_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_at_start_) {
        owner_->poisoned_.store(true, std::memory_order_release);
      }
    }

    // Whether the mutex was already poisoned when this guard took it.
    bool poisoned() const noexcept { return was_poisoned_; }
    // Poisons the mutex now; it stays poisoned.
    void poison() noexcept {
      if (owner_ != nullptr) owner_->poisoned_.store(true, std::memory_order_release);
    }

    T& operator*() noexcept { return owner_->value_; }
    const T& operator*() const noexcept { return owner_->value_; }
    T* operator->() noexcept { return &owner_->value_; }
    const T* operator->() const noexcept { return &owner_->value_; }

   private:
    friend class PoisonMutex;
    Guard(PoisonMutex& owner, std::unique_lock<std::mutex> lock) noexcept
        : owner_(&owner),
          lock_(std::move(lock)),
          exceptions_at_start_(std::uncaught_exceptions()),
          was_poisoned_(owner.poisoned_.load(std::memory_order_acquire)) {}

    PoisonMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_start_;
    bool was_poisoned_;
  };

  template <class... Args>
  explicit PoisonMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Waits for the lock.
  Guard lock() { return Guard(*this, std::unique_lock<std::mutex>(mutex_)); }

  // Takes the lock only when it is free.
  std::optional<Guard> try_lock() {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return Guard(*this, std::move(lock));
  }

  bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace base
