/*
 * Drives base::AsyncMutex from coroutines spawned on base::Runtime worker threads and checks queue
 * order, exclusion and guard ownership. The coroutines of a test share one state struct by
 * reference, and the test thread polls its atomic counters through a bounded wait before it reads
 * the results. Holders suspend while they own the mutex, so other workers get a chance to break
 * in.
 */
#include "base/async_mutex.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/runtime.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Polls cond until it holds or the bound passes.
template <class Cond>
bool eventually(Cond cond, std::chrono::milliseconds bound = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    // The condition is tested before the deadline, so it runs at least once, and a stuck coroutine
    // gives a failed assertion instead of a hang.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Posting to the coroutine's own executor queues its resumption as a new handler, which another
// worker thread may pick up.
asio::awaitable<void> yield_once() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// Coroutines below take what they share as parameters: a lambda's captures
// would dangle once the spawning expression ends.
struct OrderState {
  base::AsyncMutex m;
  // Guards order apart from m, because the test thread reads the vector too.
  std::mutex order_mutex;
  std::vector<int> order;
  std::atomic<int> done{0};
};

asio::awaitable<void> ordered_waiter(OrderState& s, int i) {
  auto guard = co_await s.m.lock();
  {
    std::lock_guard lock(s.order_mutex);
    s.order.push_back(i);
  }
  co_await yield_once();  // hold across a suspension
  ++s.done;
}

TEST(BaseAsyncMutex, WaitersAreServedInArrivalOrder) {
  base::Runtime rt(base::Runtime::Options{.worker_threads = 4});
  OrderState s;
  // With the mutex taken up front, the first waiter has to queue like the rest instead of entering
  // at once.
  auto held = s.m.try_lock();
  ASSERT_TRUE(held.has_value());

  constexpr int kWaiters = 40;
  for (int i = 0; i < kWaiters; ++i) {
    rt.spawn(ordered_waiter(s, i));
    // Queue the next waiter only after this one is queued, so arrival order
    // is known.
    ASSERT_TRUE(eventually([&] { return s.m.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  EXPECT_FALSE(s.m.try_lock().has_value());
  // This release starts the chain: waiter 0 enters, and each guard's end lets the next one in,
  // giving 0 to 39.
  held.reset();

  ASSERT_TRUE(eventually([&] { return s.done.load() == kWaiters; }));
  std::vector<int> expected;
  for (int i = 0; i < kWaiters; ++i) expected.push_back(i);
  std::lock_guard lock(s.order_mutex);
  EXPECT_EQ(s.order, expected);
  EXPECT_TRUE(s.m.try_lock().has_value());
}

struct ContentionState {
  base::AsyncMutex m;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> finished{0};
  long counter = 0;  // guarded by m only
};

asio::awaitable<void> contender(ContentionState& s, int rounds) {
  for (int r = 0; r < rounds; ++r) {
    auto guard = co_await s.m.lock();
    if (s.inside.fetch_add(1) != 0) ++s.overlaps;
    // The read and the write straddle a suspension. Two overlapping holders could both read 5 and
    // both write 6, leaving the total under 64 * 50 = 3200.
    const long v = s.counter;
    co_await yield_once();  // invite another thread to barge in
    s.counter = v + 1;
    s.inside.fetch_sub(1);
    // Even rounds unlock by hand and odd ones through the destructor; a guard already unlocked
    // must not release again.
    if (r % 2 == 0) guard.unlock();  // early release path
  }
  ++s.finished;
}

TEST(BaseAsyncMutex, MutualExclusionUnderContention) {
  base::Runtime rt(base::Runtime::Options{.worker_threads = 8});
  ContentionState s;
  constexpr int kTasks = 64, kRounds = 50;
  for (int t = 0; t < kTasks; ++t) rt.spawn(contender(s, kRounds));
  ASSERT_TRUE(eventually([&] { return s.finished.load() == kTasks; }, 60s));
  EXPECT_EQ(s.overlaps.load(), 0);
  EXPECT_EQ(s.counter, long{kTasks} * kRounds);
}

TEST(BaseAsyncMutex, GuardsReleaseOnceAndTryLockRespectsHolders) {
  base::AsyncMutex m;
  {
    auto a = m.try_lock();
    ASSERT_TRUE(a.has_value());
    EXPECT_FALSE(m.try_lock().has_value());
    base::AsyncMutex::Guard b = std::move(*a);
    // The optional still contains a guard after the move, but one that owns nothing.
    EXPECT_FALSE(a->owns_lock());
    EXPECT_TRUE(b.owns_lock());
    a.reset();  // the moved-from guard must not release
    EXPECT_FALSE(m.try_lock().has_value());
  }
  EXPECT_TRUE(m.try_lock().has_value());

  base::Runtime rt(base::Runtime::Options{.worker_threads = 2});
  auto reacquired = rt.block_on([&]() -> asio::awaitable<bool> {
    auto g1 = co_await m.lock();
    // g1 stays in scope, so without this unlock the second lock would wait on its own coroutine
    // forever.
    g1.unlock();
    auto g2 = co_await m.lock();
    co_return g2.owns_lock();
  }());
  EXPECT_TRUE(reacquired);
}

}  // namespace
