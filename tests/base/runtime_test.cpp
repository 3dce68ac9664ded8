#include "base/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

template <class Cond>
bool base_runtime_eventually(Cond cond, std::chrono::milliseconds bound = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A rendezvous that gives up after a bound, so a starving pool fails the
// test instead of hanging it.
class Rendezvous {
 public:
  explicit Rendezvous(int parties) : parties_(parties) {}
  bool arrive_and_wait(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    if (++arrived_ == parties_) cv_.notify_all();
    return cv_.wait_for(lock, bound, [&] { return arrived_ >= parties_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int arrived_ = 0;
  int parties_;
};

TEST(BaseBlockingPool, JobsThatBlockOnEachOtherDoNotStarve) {
  base::BlockingPool pool;
  constexpr int kJobs = 64;
  Rendezvous all_running(kJobs);
  std::atomic<int> met{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < kJobs; ++i) {
    pool.submit([&] {
      // Released only once all 64 jobs run at the same time.
      if (all_running.arrive_and_wait(30s)) ++met;
      ++finished;
    });
  }
  ASSERT_TRUE(base_runtime_eventually([&] { return finished.load() == kJobs; }, 60s));
  EXPECT_EQ(met.load(), kJobs);
  EXPECT_GE(pool.thread_count(), static_cast<std::size_t>(kJobs));
}

TEST(BaseBlockingPool, SequentialJobsReuseAnIdleThread) {
  base::BlockingPool pool;
  std::set<std::thread::id> ids;
  for (int i = 0; i < 20; ++i) {
    std::promise<std::thread::id> ran;
    auto id = ran.get_future();
    pool.submit([&] { ran.set_value(std::this_thread::get_id()); });
    ASSERT_EQ(id.wait_for(20s), std::future_status::ready);
    ids.insert(id.get());
    // Wait for the thread to be back in the idle set before the next job.
    ASSERT_TRUE(base_runtime_eventually([&] { return pool.idle_count() == pool.thread_count(); }));
  }
  EXPECT_EQ(pool.thread_count(), 1u);
  EXPECT_EQ(ids.size(), 1u);
}

TEST(BaseBlockingPool, IdleThreadsExitAfterKeepAlive) {
  base::BlockingPool pool(base::BlockingPool::Options{.keep_alive = 100ms});
  constexpr int kJobs = 6;
  Rendezvous together(kJobs);
  std::atomic<int> finished{0};
  for (int i = 0; i < kJobs; ++i) {
    pool.submit([&] {
      together.arrive_and_wait(20s);
      ++finished;
    });
  }
  ASSERT_TRUE(base_runtime_eventually([&] { return finished.load() == kJobs; }));
  EXPECT_GE(pool.thread_count(), static_cast<std::size_t>(kJobs));
  ASSERT_TRUE(base_runtime_eventually([&] { return pool.thread_count() == 0; }));
  EXPECT_EQ(pool.idle_count(), 0u);

  // The pool keeps working after shrinking to nothing.
  std::promise<void> again;
  pool.submit([&] { again.set_value(); });
  EXPECT_EQ(again.get_future().wait_for(20s), std::future_status::ready);

  // A longer keep-alive set later keeps the next idle thread around.
  pool.set_keep_alive(1h);
  ASSERT_TRUE(base_runtime_eventually([&] { return pool.idle_count() == 1; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(pool.thread_count(), 1u);
}

TEST(BaseBlockingPool, SafetyCapQueuesAndShutdownRunsQueuedJobs) {
  std::atomic<int> ran{0};
  std::atomic<int> concurrent{0};
  std::atomic<int> max_concurrent{0};
  {
    base::BlockingPool pool(base::BlockingPool::Options{.max_threads = 2});
    for (int i = 0; i < 12; ++i) {
      pool.submit([&] {
        const int now = ++concurrent;
        int seen = max_concurrent.load();
        while (now > seen && !max_concurrent.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(5ms);
        --concurrent;
        ++ran;
      });
      EXPECT_LE(pool.thread_count(), 2u);
    }
    pool.submit([] { throw std::runtime_error("escaped job (expected in this test)"); });
    pool.submit([&] { ++ran; });  // threads survive a throwing job
  }                               // destructor: runs everything queued, then joins
  EXPECT_EQ(ran.load(), 13);
  EXPECT_LE(max_concurrent.load(), 2);
}

// A job submitted just as a pool thread finishes the one before (while that
// thread still watches the queue, or gives up watching) always runs: each
// handoff between a submitting thread and a pool thread that is about to
// sleep, repeated thousands of times, from each kind of submitting thread.
enum class SubmitFrom { foreign_thread, pool_job, runtime_worker };

struct JobChain {
  std::mutex mutex;
  std::condition_variable cv;
  int done = 0;

  void one_done() {
    std::lock_guard lock(mutex);
    ++done;
    cv.notify_all();
  }
  bool wait_for_done(int n, std::chrono::seconds bound) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, bound, [&] { return done >= n; });
  }
};

void submit_chained(base::BlockingPool& pool, JobChain& chain, int remaining) {
  pool.submit([&pool, &chain, remaining] {
    if (remaining > 1) submit_chained(pool, chain, remaining - 1);
    chain.one_done();
  });
}

class BaseBlockingPoolHandoff : public ::testing::TestWithParam<SubmitFrom> {};

TEST_P(BaseBlockingPoolHandoff, EveryJobSubmittedRightAfterAnotherRuns) {
  constexpr int kJobs = 3000;
  JobChain chain;  // outlives the runtime and its pool, whose jobs report into it
  base::Runtime rt(base::Runtime::Options{.worker_threads = 2});
  switch (GetParam()) {
    case SubmitFrom::foreign_thread:
      for (int i = 0; i < kJobs; ++i) {
        rt.blocking().submit([&chain] { chain.one_done(); });
        ASSERT_TRUE(chain.wait_for_done(i + 1, 60s)) << "job " << i << " never ran";
      }
      break;
    case SubmitFrom::pool_job:
      submit_chained(rt.blocking(), chain, kJobs);
      ASSERT_TRUE(chain.wait_for_done(kJobs, 300s)) << "ran " << chain.done << " of " << kJobs;
      break;
    case SubmitFrom::runtime_worker:
      rt.spawn([](base::Runtime& r, JobChain& c) -> asio::awaitable<void> {
        for (int i = 0; i < kJobs; ++i) {
          auto job = [&c] { c.one_done(); };
          co_await r.spawn_blocking(std::move(job));
        }
      }(rt, chain));
      ASSERT_TRUE(chain.wait_for_done(kJobs, 300s)) << "ran " << chain.done << " of " << kJobs;
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(FromEveryKindOfThread, BaseBlockingPoolHandoff,
                         ::testing::Values(SubmitFrom::foreign_thread, SubmitFrom::pool_job,
                                           SubmitFrom::runtime_worker));

// Jobs that come far apart find every other pool thread asleep: nobody
// watches for them, so a sleeping thread is woken for each and the submit
// says that no watching thread took it. In turn with jobs that come right
// after another (which a watching thread may take), thousands of times, from
// each kind of submitting thread.
class BaseBlockingPoolSpacedJobs : public ::testing::TestWithParam<SubmitFrom> {};

TEST_P(BaseBlockingPoolSpacedJobs, AJobNobodyWatchesForIsWokenForAndRuns) {
  constexpr int kJobs = 2000;
  JobChain chain;
  std::atomic<int> taken_while_all_slept{0};
  // Idle threads never time out here: an exiting thread wakes the others,
  // which would hide a job left waiting for a thread that was never woken.
  base::Runtime rt(base::Runtime::Options{.worker_threads = 2, .blocking = {.keep_alive = std::chrono::hours(1)}});
  auto& pool = rt.blocking();
  // A pool thread submitting is itself busy, never asleep.
  const std::size_t submitter_in_pool = GetParam() == SubmitFrom::pool_job ? 1 : 0;
  for (int i = 0; i < kJobs; ++i) {
    const bool spaced = i % 2 == 0;
    std::promise<bool> submitted;
    auto submit = [&, spaced] {
      if (spaced &&
          !base_runtime_eventually([&] { return pool.idle_count() + submitter_in_pool == pool.thread_count(); }, 60s)) {
        submitted.set_value(false);
        return;
      }
      const bool taken_at_once = pool.submit([&chain] { chain.one_done(); });
      if (spaced && taken_at_once) ++taken_while_all_slept;
      submitted.set_value(true);
    };
    switch (GetParam()) {
      case SubmitFrom::foreign_thread:
        submit();
        break;
      case SubmitFrom::runtime_worker:
        asio::post(rt.io_context(), submit);
        break;
      case SubmitFrom::pool_job:
        pool.submit(submit);
        break;
    }
    auto was_submitted = submitted.get_future();
    ASSERT_EQ(was_submitted.wait_for(60s), std::future_status::ready) << "job " << i << " never submitted";
    ASSERT_TRUE(was_submitted.get()) << "job " << i << ": the pool never fell asleep";
    ASSERT_TRUE(chain.wait_for_done(i + 1, 60s)) << "job " << i << " never ran";
  }
  EXPECT_EQ(taken_while_all_slept.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(FromEveryKindOfThread, BaseBlockingPoolSpacedJobs,
                         ::testing::Values(SubmitFrom::foreign_thread, SubmitFrom::pool_job,
                                           SubmitFrom::runtime_worker));

TEST(BaseBlockingPool, ABurstRightAfterAJobStillGetsAThreadPerJob) {
  // A thread that has just finished a job stands for one job, not for all
  // of those submitted while it watches the queue. Idle threads never time
  // out here: an exiting thread wakes the others, which would hide a job
  // left waiting for a thread that was never woken.
  base::BlockingPool pool(base::BlockingPool::Options{.keep_alive = std::chrono::hours(1)});
  constexpr int kRounds = 200;
  constexpr int kBurst = 8;
  for (int round = 0; round < kRounds; ++round) {
    auto first = std::make_shared<std::promise<void>>();
    auto first_done = first->get_future();
    pool.submit([first] { first->set_value(); });
    ASSERT_EQ(first_done.wait_for(20s), std::future_status::ready);
    Rendezvous together(kBurst);
    std::atomic<int> met{0};
    std::atomic<int> finished{0};
    for (int i = 0; i < kBurst; ++i) {
      pool.submit([&] {
        if (together.arrive_and_wait(30s)) ++met;
        ++finished;
      });
    }
    ASSERT_TRUE(base_runtime_eventually([&] { return finished.load() == kBurst; }, 60s)) << "round " << round;
    ASSERT_EQ(met.load(), kBurst) << "round " << round;
  }
}

TEST(BaseRuntime, SpawnBlockingReturnsValuesOnTheRuntime) {
  base::Runtime rt(base::Runtime::Options{.worker_threads = 2});
  auto result = rt.block_on([&]() -> asio::awaitable<std::string> {
    bool job_on_worker = true;
    const int n = co_await rt.spawn_blocking([&] {
      job_on_worker = rt.on_worker_thread();
      return 41;
    });
    EXPECT_FALSE(job_on_worker);
    EXPECT_TRUE(rt.executor().running_in_this_thread());

    // Move-only results and void jobs.
    auto owned = co_await rt.spawn_blocking([n] { return std::make_unique<int>(n + 1); });
    // Jobs owning their captures, including move-only ones. They are named
    // first: GCC 12 destroys a by-value capturing lambda twice when it is a
    // temporary inside the co_await expression.
    auto by_value = [text = std::string(64, 'z')] { return text.size(); };
    EXPECT_EQ(co_await rt.spawn_blocking(std::move(by_value)), 64u);
    auto move_only = [p = std::make_unique<int>(5)] { return *p; };
    EXPECT_EQ(co_await rt.spawn_blocking(std::move(move_only)), 5);

    bool side_effect = false;
    co_await rt.spawn_blocking([&] { side_effect = true; });
    EXPECT_TRUE(side_effect);
    EXPECT_TRUE(rt.executor().running_in_this_thread());
    co_return std::to_string(*owned);
  }());
  EXPECT_EQ(result, "42");
}

TEST(BaseRuntime, SpawnBlockingRethrowsInTheCoroutine) {
  base::Runtime rt(base::Runtime::Options{.worker_threads = 2});
  auto caught = rt.block_on([&]() -> asio::awaitable<std::string> {
    try {
      co_await rt.spawn_blocking([]() -> int { throw std::runtime_error("job failed"); });
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(rt.executor().running_in_this_thread());
      co_return e.what();
    }
    co_return "no exception";
  }());
  EXPECT_EQ(caught, "job failed");

  EXPECT_THROW(rt.block_on(rt.spawn_blocking([] { throw std::logic_error("void job"); })), std::logic_error);
}

TEST(BaseRuntime, TrySpawnBlockingGivesNoneInPlaceOfTheJobsException) {
  base::Runtime rt(base::Runtime::Options{.worker_threads = 2});
  auto seen = rt.block_on([&]() -> asio::awaitable<std::string> {
    std::string out;
    auto value = [text = std::string(3, 'v')] { return text; };
    const std::optional<std::string> got = co_await rt.try_spawn_blocking(std::move(value));
    out += got.value_or("none");

    auto move_only = [p = std::make_unique<int>(7)] { return std::make_unique<int>(*p); };
    const auto owned = co_await rt.try_spawn_blocking(std::move(move_only));
    out += owned && *owned ? "," + std::to_string(**owned) : ",none";

    // A job that answers none itself stays distinct from one that threw.
    auto empty = [] { return std::optional<int>(); };
    const auto nested = co_await rt.try_spawn_blocking(std::move(empty));
    out += nested ? (nested->has_value() ? ",value" : ",empty") : ",none";

    auto throws = []() -> std::string { throw std::runtime_error("job failed"); };
    const auto failed = co_await rt.try_spawn_blocking(std::move(throws));
    out += failed ? "," + *failed : ",none";
    EXPECT_TRUE(rt.executor().running_in_this_thread());

    bool side_effect = false;
    auto void_job = [&side_effect] { side_effect = true; };
    const bool ran = co_await rt.try_spawn_blocking(std::move(void_job));
    out += ran && side_effect ? ",ran" : ",not run";

    auto void_throws = [] { throw std::logic_error("void job"); };
    const bool ran_throwing = co_await rt.try_spawn_blocking(std::move(void_throws));
    out += ran_throwing ? ",ran" : ",not run";
    EXPECT_TRUE(rt.executor().running_in_this_thread());
    co_return out;
  }());
  EXPECT_EQ(seen, "vvv,7,empty,none,ran,not run");
}

TEST(BaseRuntime, SpawnBlockingDoesNotTieUpWorkers) {
  // Far more blocking calls than worker threads, all waiting for each other.
  base::Runtime rt(base::Runtime::Options{.worker_threads = 2});
  constexpr int kCalls = 32;
  Rendezvous all(kCalls);
  std::atomic<int> met{0};
  std::atomic<int> done{0};
  for (int i = 0; i < kCalls; ++i) {
    // Shared objects are parameters, not captures: captures would dangle once
    // this expression ends.
    rt.spawn([](base::Runtime& r, Rendezvous& all_calls, std::atomic<int>& met_count,
                std::atomic<int>& done_count) -> asio::awaitable<void> {
      if (co_await r.spawn_blocking([&] { return all_calls.arrive_and_wait(30s); })) ++met_count;
      ++done_count;
    }(rt, all, met, done));
  }
  ASSERT_TRUE(base_runtime_eventually([&] { return done.load() == kCalls; }, 60s));
  EXPECT_EQ(met.load(), kCalls);
}

TEST(BaseRuntime, BlockOnAndDetachedSpawn) {
  base::Runtime rt(base::Runtime::Options{.worker_threads = 3});
  EXPECT_EQ(rt.block_on([]() -> asio::awaitable<int> { co_return 7; }()), 7);
  EXPECT_THROW(rt.block_on([]() -> asio::awaitable<void> {
    throw std::runtime_error("from coroutine");
    co_return;
  }()),
               std::runtime_error);

  // A detached task never starts inside its caller, not even from a worker:
  // the caller may hold a lock the task takes. The caller names its thread
  // while it runs; the task must not find itself on that thread then.
  struct Order {
    std::atomic<std::thread::id> caller_running{};
    std::promise<bool> ran_inside_caller;
    // Set when the caller has stopped touching `order`: the task may end
    // before its caller does, and `order` must outlive both.
    std::promise<void> caller_done;
  };
  for (const bool from_worker : {false, true}) {
    SCOPED_TRACE(from_worker ? "spawned from a worker" : "spawned from outside");
    Order order;
    auto seen = order.ran_inside_caller.get_future();
    auto spawn_then_finish = [&rt, &order] {
      order.caller_running.store(std::this_thread::get_id());
      rt.spawn([](Order& o) -> asio::awaitable<void> {
        o.ran_inside_caller.set_value(o.caller_running.load() == std::this_thread::get_id());
        co_return;
      }(order));
      order.caller_running.store(std::thread::id{});
      order.caller_done.set_value();
    };
    if (from_worker) {
      asio::post(rt.executor(), spawn_then_finish);
    } else {
      spawn_then_finish();
    }
    auto caller_done = order.caller_done.get_future();
    ASSERT_EQ(seen.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(seen.get());
    ASSERT_EQ(caller_done.wait_for(20s), std::future_status::ready);
  }

  // A failing detached task is reported and dropped; the runtime goes on.
  rt.spawn([]() -> asio::awaitable<void> {
    throw std::runtime_error("detached failure (expected in this test)");
    co_return;
  }());
  std::promise<bool> ran;
  auto ran_future = ran.get_future();
  rt.spawn([](base::Runtime& r, std::promise<bool>& p) -> asio::awaitable<void> {
    p.set_value(r.on_worker_thread());
    co_return;
  }(rt, ran));
  ASSERT_EQ(ran_future.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(ran_future.get());
  EXPECT_FALSE(rt.on_worker_thread());

  rt.shutdown();
  rt.shutdown();  // idempotent; the destructor calls it again
}

}  // namespace
