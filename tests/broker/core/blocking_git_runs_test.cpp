// Git runs and set-up scripts of the worktree library started right after a
// command's stored-state job, on the shared multi-threaded runtime: every one
// settles, none ends the process. A run that was resumed on a blocking-pool
// thread (outside the runtime's own threads) once raced its work against a
// timer in two coroutine branches, and a branch cancelled before it started
// took the whole process down.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <unistd.h>
#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/runtime.hpp"
#include "broker/core/runner.hpp"
#include "larkel_git/process.hpp"
#include "larkel_worktree_ops/setup.hpp"
#include "support/repo_builder.hpp"
#include "temp_folder.hpp"

namespace blocking_git_runs_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Resumes the awaiting coroutine directly on a blocking-pool thread, the way a
// completion from outside the runtime does: whatever the coroutine starts next
// starts from a thread that is not one of the runtime's.
asio::awaitable<void> resume_on_pool_thread(base::BlockingPool& pool) {
  auto initiation = [&pool](auto handler) {
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    pool.submit([shared] { (std::move(*shared))(); });
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation), asio::use_awaitable);
}

enum class Resume { through_command_runner, on_pool_thread };

struct Tally {
  std::mutex mutex;
  std::condition_variable cv;
  int settled = 0;
  int succeeded = 0;
  std::string first_failure;

  // One task settled: succeeded when `failure` is empty.
  void settle(const std::string& failure) {
    std::lock_guard lock(mutex);
    ++settled;
    if (failure.empty()) {
      ++succeeded;
    } else if (first_failure.empty()) {
      first_failure = failure;
    }
    cv.notify_all();
  }
};

asio::awaitable<void> one_git_run(base::Runtime& rt, Resume how, std::filesystem::path repo, std::string head,
                                  Tally& tally) {
  if (how == Resume::through_command_runner) {
    std::function<void()> job = [] {};
    (void)co_await broker::commands::detail::run_blocking_job(rt.blocking(), std::move(job));
  } else {
    co_await resume_on_pool_thread(rt.blocking());
  }
  auto cmd = larkel_git::process::GitCmd(repo).arg("rev-parse").arg("HEAD").timeout(120s);
  auto result = co_await cmd.run();
  std::lock_guard lock(tally.mutex);
  ++tally.settled;
  if (result && *result == head + "\n") {
    ++tally.succeeded;
  } else if (tally.first_failure.empty()) {
    tally.first_failure = result ? "unexpected output: " + *result : "git failed";
  }
  tally.cv.notify_all();
}

asio::awaitable<void> one_setup_run(base::Runtime& rt, std::filesystem::path folder, Tally& tally) {
  co_await resume_on_pool_thread(rt.blocking());
  auto transcript = co_await larkel_worktree_ops::setup::run_setup_bounded(folder, "echo out; echo err >&2", {}, 120s);
  std::lock_guard lock(tally.mutex);
  ++tally.settled;
  const bool both =
      transcript.output.find("out\n") != std::string::npos && transcript.output.find("err\n") != std::string::npos;
  if (transcript.outcome.is<larkel_worktree_ops::setup::SetupOutcome::Succeeded>() && both) {
    ++tally.succeeded;
  } else if (tally.first_failure.empty()) {
    tally.first_failure = transcript.outcome.summary() + " / " + transcript.output;
  }
  tally.cv.notify_all();
}

// Starts `total` tasks, at most `window` at a time, and waits for all of them.
void run_all(base::Runtime& rt, Tally& tally, int total, int window,
             const std::function<asio::awaitable<void>()>& make) {
  std::unique_lock lock(tally.mutex);
  // Only a hang trips these bounds.
  for (int started = 0; started < total; ++started) {
    ASSERT_TRUE(tally.cv.wait_for(lock, 300s, [&] { return started - tally.settled < window; }))
        << "settled " << tally.settled << " of " << started;
    lock.unlock();
    rt.spawn(make());
    lock.lock();
  }
  ASSERT_TRUE(tally.cv.wait_for(lock, 300s, [&] { return tally.settled == total; }))
      << "settled " << tally.settled << " of " << total;
}

class BlockingGitRuns : public ::testing::TestWithParam<Resume> {};

TEST_P(BlockingGitRuns, EveryRunSettlesAndNoneEndsTheProcess) {
  zorva_test::TempDir folder;
  ASSERT_FALSE(folder.path().empty());
  larkel_test::RepoBuilder repo(folder.path() / "repo");
  const std::string head = repo.commit("a.txt", "a\n", "first");

  Tally tally;  // outlives the runtime, whose tasks report into it
  base::Runtime rt;
  constexpr int kRuns = 1200;
  const Resume how = GetParam();
  run_all(rt, tally, kRuns, 16, [&] { return one_git_run(rt, how, repo.dir(), head, tally); });
  std::lock_guard lock(tally.mutex);
  EXPECT_EQ(tally.settled, kRuns);
  EXPECT_EQ(tally.succeeded, kRuns) << tally.first_failure;
}

INSTANTIATE_TEST_SUITE_P(FromEveryKindOfThread, BlockingGitRuns,
                         ::testing::Values(Resume::through_command_runner, Resume::on_pool_thread));

// Where a command's task goes on after its stored-state job: always inside
// the runtime's io_context, never on the blocking thread as such, whether the
// task was started from a thread of the runtime or from outside it, and
// whether the job ran through or threw.
asio::awaitable<void> one_job(base::Runtime& rt, int n, Tally& tally) {
  std::atomic<bool> job_on_runtime{true};
  std::function<void()> job = [&rt, &job_on_runtime, n] {
    job_on_runtime = rt.io_context().get_executor().running_in_this_thread();
    if (n % 3 == 0) throw std::runtime_error("the job fails");
  };
  const bool finished = co_await broker::commands::detail::run_blocking_job(rt.blocking(), std::move(job));
  const bool inside = rt.io_context().get_executor().running_in_this_thread();
  const bool ok = inside && !job_on_runtime && finished == (n % 3 != 0);
  tally.settle(ok ? std::string()
                  : "job " + std::to_string(n) + ": continued inside the runtime " + std::to_string(inside) +
                        ", job on a runtime thread " + std::to_string(job_on_runtime.load()) + ", finished " +
                        std::to_string(finished));
}

asio::awaitable<void> start_from_runtime_thread(base::Runtime& rt, int n, Tally& tally) {
  rt.spawn(one_job(rt, n, tally));
  co_return;
}

TEST(CommandJobContinuation, AlwaysInsideTheRuntimeFromEveryKindOfThread) {
  Tally tally;  // outlives the runtime, whose tasks report into it
  base::Runtime rt;
  constexpr int kJobs = 4000;
  int n = 0;
  run_all(rt, tally, kJobs, 16, [&]() -> asio::awaitable<void> {
    const int mine = n++;
    // Odd jobs are started by a task already on the runtime, even ones
    // straight from this thread.
    if (mine % 2 == 1) return start_from_runtime_thread(rt, mine, tally);
    return one_job(rt, mine, tally);
  });
  std::lock_guard lock(tally.mutex);
  EXPECT_EQ(tally.succeeded, kJobs) << tally.first_failure;
}

// A job may end while its task still watches for it, after the task gave up
// watching and suspended, or just as it gives up: each way the task goes on
// exactly once, inside the runtime, with the job's outcome. Two jobs in a
// row, so that the second is also awaited by a task a blocking thread
// resumed. A task resumed twice or never fails under the address checks or
// trips the bound.
asio::awaitable<void> jobs_around_the_watch(base::Runtime& rt, int n, Tally& tally) {
  std::string failure;
  for (int round = 0; round < 2; ++round) {
    const int m = n * 2 + round;
    // 0 to 119 µs of work, on both sides of how long a task watches.
    const auto busy = std::chrono::microseconds((m * 7) % 120);
    std::function<void()> job = [busy, m] {
      const auto until = std::chrono::steady_clock::now() + busy;
      while (std::chrono::steady_clock::now() < until) {
      }
      if (m % 5 == 0) throw std::runtime_error("the job fails");
    };
    const bool finished = co_await broker::commands::detail::run_blocking_job(rt.blocking(), std::move(job));
    const bool inside = rt.io_context().get_executor().running_in_this_thread();
    if (failure.empty() && (finished != (m % 5 != 0) || !inside)) {
      failure = "job " + std::to_string(m) + ": finished " + std::to_string(finished) + ", inside the runtime " +
                std::to_string(inside);
    }
  }
  tally.settle(failure);
}

asio::awaitable<void> start_from_runtime_thread_around_the_watch(base::Runtime& rt, int n, Tally& tally) {
  rt.spawn(jobs_around_the_watch(rt, n, tally));
  co_return;
}

TEST(CommandJobContinuation, JobsEndingAroundTheWatchResumeTheirTaskOnceWithTheirOutcome) {
  Tally tally;
  base::Runtime rt;
  constexpr int kTasks = 6000;
  int n = 0;
  run_all(rt, tally, kTasks, 24, [&]() -> asio::awaitable<void> {
    const int mine = n++;
    if (mine % 2 == 1) return start_from_runtime_thread_around_the_watch(rt, mine, tally);
    return jobs_around_the_watch(rt, mine, tally);
  });
  std::lock_guard lock(tally.mutex);
  EXPECT_EQ(tally.succeeded, kTasks) << tally.first_failure;
}

TEST(CommandJobContinuation, AJobAStoppedPoolDropsNeitherRunsNorHoldsItsTask) {
  base::Runtime rt;
  base::BlockingPool stopped;
  stopped.shutdown();
  bool ran = false;
  std::function<void()> job = [&ran] { ran = true; };
  auto task = broker::commands::detail::run_blocking_job(stopped, std::move(job));
  EXPECT_FALSE(rt.block_on(std::move(task)));
  EXPECT_FALSE(ran);
}

// What a continuation queues as its own next step (a post marked as a
// continuation, a new task's first step) must run even when every worker of
// the runtime sleeps: the jobs go one at a time, so nothing else wakes one.
asio::awaitable<void> job_then_own_steps(base::Runtime& rt, Tally& tally) {
  std::function<void()> job = [] {};
  (void)co_await broker::commands::detail::run_blocking_job(rt.blocking(), std::move(job));
  for (int step = 0; step < 3; ++step) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_await asio::defer(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  {
    // A read that finds its bytes at once completes there and then.
    int fds[2];
    if (::pipe(fds) == 0) {
      (void)!::write(fds[1], "x", 1);
      asio::posix::stream_descriptor in(co_await asio::this_coro::executor, fds[0]);
      char byte = 0;
      co_await in.async_read_some(asio::buffer(&byte, 1), asio::use_awaitable);
      ::close(fds[1]);
    }
  }
  co_await asio::co_spawn(
      co_await asio::this_coro::executor, []() -> asio::awaitable<void> { co_return; }, asio::use_awaitable);
  std::lock_guard lock(tally.mutex);
  ++tally.settled;
  ++tally.succeeded;
  tally.cv.notify_all();
}

TEST(CommandJobContinuation, ItsOwnNextStepsRunWhileEveryWorkerSleeps) {
  Tally tally;
  base::Runtime rt;
  constexpr int kJobs = 3000;
  std::unique_lock lock(tally.mutex);
  for (int started = 0; started < kJobs; ++started) {
    lock.unlock();
    rt.spawn(job_then_own_steps(rt, tally));
    lock.lock();
    // Only a step left in a queue that no worker was woken for trips this.
    ASSERT_TRUE(tally.cv.wait_for(lock, 60s, [&] { return tally.settled == started + 1; }))
        << "job " << started << " never settled";
  }
}

TEST(BlockingSetupRuns, EveryScriptSettlesWithBothStreams) {
  zorva_test::TempDir folder;
  ASSERT_FALSE(folder.path().empty());
  Tally tally;  // outlives the runtime, whose tasks report into it
  base::Runtime rt;
  constexpr int kRuns = 1000;
  run_all(rt, tally, kRuns, 16, [&] { return one_setup_run(rt, folder.path(), tally); });
  std::lock_guard lock(tally.mutex);
  EXPECT_EQ(tally.succeeded, kRuns) << tally.first_failure;
}

// Runs a set-up script that waits for a file named "release" in its folder,
// started right where a blocking-pool thread resumed the task; `thread` gets
// that thread's id before the start.
asio::awaitable<void> setup_from_pool_thread(base::Runtime& rt, std::filesystem::path folder,
                                             std::promise<pid_t>& thread,
                                             std::promise<larkel_worktree_ops::setup::SetupTranscript>& done) {
  co_await resume_on_pool_thread(rt.blocking());
  thread.set_value(::gettid());
  auto transcript = co_await larkel_worktree_ops::setup::run_setup_bounded(
      folder, "echo started; while [ ! -e release ]; do sleep 0.01; done; echo done", {}, 120s);
  done.set_value(std::move(transcript));
}

// A child's parent-death signal follows the thread that started it, not the
// process, and a pool thread retires after its idle keep-alive: a script
// started where such a thread resumed its task must still run to its end.
TEST(BlockingSetupRuns, AScriptOutlivesThePoolThreadItStartedOn) {
  zorva_test::TempDir folder;
  ASSERT_FALSE(folder.path().empty());
  std::promise<pid_t> thread;
  std::promise<larkel_worktree_ops::setup::SetupTranscript> done;
  auto thread_id = thread.get_future();
  auto transcript = done.get_future();
  base::Runtime::Options options;
  options.blocking.keep_alive = 200ms;
  base::Runtime rt(options);
  rt.spawn(setup_from_pool_thread(rt, folder.path(), thread, done));
  // Only a hang trips these bounds.
  ASSERT_EQ(thread_id.wait_for(60s), std::future_status::ready);
  // The pool thread ends once it has been idle for the keep-alive; when its
  // entry is gone, the system has sent whatever its end sends to its
  // children.
  const auto task = std::filesystem::path("/proc/self/task") / std::to_string(thread_id.get());
  for (const auto until = std::chrono::steady_clock::now() + 60s; std::filesystem::exists(task);) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the pool thread never retired";
    std::this_thread::sleep_for(1ms);
  }
  std::ofstream(folder.path() / "release").put('\n');
  ASSERT_EQ(transcript.wait_for(60s), std::future_status::ready);
  const auto result = transcript.get();
  EXPECT_TRUE(result.outcome.is<larkel_worktree_ops::setup::SetupOutcome::Succeeded>()) << result.outcome.summary();
  EXPECT_EQ(result.output, "started\ndone\n");
}

}  // namespace
}  // namespace blocking_git_runs_test
