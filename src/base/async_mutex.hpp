#pragma once
// A first-in-first-out mutex for coroutines. Waiting suspends the coroutine;
// no thread ever blocks on it (the internal std::mutex only guards the queue).

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace base {

class AsyncMutex {
 public:
  // Holds the mutex; releases it on destruction or unlock(). Movable.
  class [[nodiscard]] Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    bool owns_lock() const noexcept { return owner_ != nullptr; }
    // Releases early; the guard then owns nothing.
    void unlock() noexcept;

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* owner) noexcept : owner_(owner) {}
    AsyncMutex* owner_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  // Must not be destroyed while held or awaited.
  ~AsyncMutex() = default;

  // Waits for the mutex. Waiters get it strictly in the order they asked; each
  // resumes on its own executor.
  boost::asio::awaitable<Guard> lock();

  // Takes the mutex only when it is free and nobody waits for it.
  std::optional<Guard> try_lock();

  // Number of coroutines queued for the mutex (a snapshot, for tests and
  // diagnostics).
  std::size_t waiting() const;

 private:
  struct Waiter {
    boost::asio::any_io_executor executor;
    boost::asio::any_completion_handler<void()> handler;
  };

  void release() noexcept;

  mutable std::mutex mutex_;
  bool locked_ = false;  // stays true while ownership passes to a waiter
  std::deque<Waiter> waiters_;
};

}  // namespace base
