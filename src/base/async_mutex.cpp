#include "base/async_mutex.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace base {

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    owner_ = other.owner_;
    other.owner_ = nullptr;
  }
  return *this;
}

void AsyncMutex::Guard::unlock() noexcept {
  if (owner_ != nullptr) {
    owner_->release();
    owner_ = nullptr;
  }
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

std::size_t AsyncMutex::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  // Fast path: free. Ownership passes straight from holder to the first
  // waiter, so `locked_ == false` also means nobody is queued.
  if (auto guard = try_lock()) co_return std::move(*guard);

  auto executor = co_await boost::asio::this_coro::executor;
  // A named initiation: GCC 12 destroys a capturing lambda twice when it is a
  // temporary inside a co_await expression.
  auto initiation = [this, executor](auto handler) {
    std::unique_lock lock(mutex_);
    if (!locked_) {
      // Released between the fast path and here.
      locked_ = true;
      lock.unlock();
      boost::asio::post(executor, std::move(handler));
      return;
    }
    waiters_.push_back(Waiter{executor, std::move(handler)});
  };
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(std::move(initiation),
                                                                                     boost::asio::use_awaitable);
  co_return Guard(this);
}

void AsyncMutex::release() noexcept {
  std::unique_lock lock(mutex_);
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  Waiter next = std::move(waiters_.front());
  waiters_.pop_front();
  lock.unlock();
  // The mutex stays locked on the waiter's behalf; resume it on its own
  // executor, never inline on the releasing thread.
  boost::asio::post(next.executor, std::move(next.handler));
}

}  // namespace base
