/*
 * Exercises a mutex that owns its value and remembers when a holder was left by an exception. The
 * guard from lock() reaches the value and reports the poison state found when it was taken, while
 * is_poisoned() asks the mutex itself. Each guard has to be gone before the same thread locks
 * again, hence the inner blocks.
 */
#include "base/poison_mutex.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(BasePoisonMutex, GivesAccessAndStaysCleanOnNormalRelease) {
  base::PoisonMutex<std::vector<int>> m(3, 7);
  {
    auto g = m.lock();
    EXPECT_FALSE(g.poisoned());
    EXPECT_EQ(g->size(), 3u);
    (*g).push_back(8);
  }
  auto g = m.lock();
  EXPECT_EQ(g->back(), 8);
  EXPECT_FALSE(g.poisoned());
  EXPECT_FALSE(m.is_poisoned());
}

TEST(BasePoisonMutex, ExceptionWhileHeldPoisonsForGood) {
  base::PoisonMutex<int> m(0);
  EXPECT_THROW(
      {
        auto g = m.lock();
        *g = 1;
        throw std::runtime_error("half-way");
      },
      std::runtime_error);
  EXPECT_TRUE(m.is_poisoned());
  for (int i = 0; i < 2; ++i) {
    auto g = m.lock();
    EXPECT_TRUE(g.poisoned());
    EXPECT_EQ(*g, 1);  // the value is still reachable; the caller decides
  }
  EXPECT_TRUE(m.is_poisoned());
}

TEST(BasePoisonMutex, ExplicitPoisonAndMovedGuards) {
  base::PoisonMutex<int> m;
  {
    auto g = m.lock();
    auto moved = std::move(g);
    moved.poison();
    EXPECT_FALSE(moved.poisoned());  // it was clean when this guard took it
  }
  EXPECT_TRUE(m.is_poisoned());
  // The temporary guard lives to the end of this statement, then releases the lock.
  EXPECT_TRUE(m.lock().poisoned());

  // A moved guard still poisons when the exception passes its new owner.
  base::PoisonMutex<int> m2;
  try {
    // The guard leaves the lambda by return, so `outer` owns the lock when the throw unwinds it.
    auto outer = [&] {
      auto g = m2.lock();
      return g;
    }();
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(m2.is_poisoned());
}

// A lock taken and released normally inside a destructor that runs during
// unwinding is not a failure of that holder.
struct LocksDuringUnwinding {
  base::PoisonMutex<int>& m;
  // The exception is already in flight when this guard is taken, so release must not treat just
  // any active exception as the holder's failure.
  ~LocksDuringUnwinding() {
    auto g = m.lock();
    *g += 1;
  }
};

TEST(BasePoisonMutex, CleanUseDuringUnwindingDoesNotPoison) {
  base::PoisonMutex<int> m(0);
  try {
    LocksDuringUnwinding l{m};
    throw std::runtime_error("elsewhere");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(m.is_poisoned());
  EXPECT_EQ(*m.lock(), 1);
}

TEST(BasePoisonMutex, TryLockAndMutualExclusion) {
  base::PoisonMutex<long> m(0);
  {
    auto held = m.lock();
    // Asks from a second thread while `held` is alive; get() waits for the answer before the block
    // ends.
    auto other = std::async(std::launch::async, [&] { return m.try_lock().has_value(); });
    EXPECT_FALSE(other.get());
  }
  auto free = m.try_lock();
  ASSERT_TRUE(free.has_value());
  EXPECT_FALSE(free->poisoned());
  // Gives the lock back; otherwise the threads below would block and join() would never return.
  free.reset();

  constexpr int kThreads = 8, kIncrements = 20'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIncrements; ++i) {
        auto g = m.lock();
        // Read and write are separate steps, so overlapping holders would lose updates and miss 8
        // * 20000 = 160000.
        const long v = *g;
        *g = v + 1;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(*m.lock(), long{kThreads} * kIncrements);
}

}  // namespace
