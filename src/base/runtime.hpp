#pragma once
// The asynchronous runtime: an io_context run by a small worker pool for
// coroutines, plus an elastic pool for blocking work.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace base {

// Runs blocking jobs on their own threads. A job never waits for another job
// to finish: when no thread is idle a new one starts (up to a safety cap far
// above any real load, beyond which jobs queue). Idle threads are reused and
// exit after keep_alive without work. The destructor runs every queued job and
// joins all threads.
//
// While jobs come close together, a thread that has just finished a job
// watches the queue for a couple of hundred microseconds before it sleeps
// (one thread at a time): a command's next job then usually follows its reply
// that closely, and waking a sleeping thread costs more than the job. When
// jobs come further apart than that window, watching would only burn the
// processor after each job, so the thread sleeps at once.
class BlockingPool {
 public:
  struct Options {
    std::chrono::milliseconds keep_alive{std::chrono::seconds(10)};
    std::size_t max_threads = 512;
  };

  BlockingPool();
  explicit BlockingPool(Options options);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues the job; it runs on an idle or a new thread. An exception escaping
  // a job is written to stderr and dropped. When the system can start no
  // thread and the pool has none alive, the thread library's exception is
  // thrown and the job is not kept. True when a watching thread takes the job
  // without being woken (it starts within a few microseconds); false when a
  // sleeping thread had to be woken or a new one started.
  bool submit(std::function<void()> job);

  // Applies to idle periods that start or are re-examined after the call.
  void set_keep_alive(std::chrono::milliseconds keep_alive);

  // Runs the queued jobs, then joins every thread. Idempotent; jobs submitted
  // afterwards are dropped without running.
  void shutdown();

  std::size_t thread_count() const;
  std::size_t idle_count() const;

 private:
  void worker_main();
  void reap_exited_locked(std::vector<std::thread>& out);

  mutable std::mutex mutex_;
  std::condition_variable work_cv_;
  std::deque<std::function<void()>> queue_;
  std::unordered_map<std::thread::id, std::thread> threads_;
  std::vector<std::thread::id> exited_;
  std::size_t live_ = 0;  // threads started and not yet finished
  std::size_t idle_ = 0;  // threads waiting for a job
  // Threads watching the queue before they sleep.
  std::size_t spinning_ = 0;
  // queue_.size(), written under mutex_: what a watching thread reads.
  std::atomic<std::size_t> queued_{0};
  // When the last job ended, and whether the latest submit came within the
  // watching window of it (or while a thread watched): only then does a
  // thread that finishes a job watch for the next.
  std::chrono::steady_clock::time_point last_job_end_{};
  bool jobs_close_ = false;
  std::chrono::milliseconds keep_alive_;
  std::size_t max_threads_;
  bool stopping_ = false;
  bool stopped_ = false;
};

class Runtime {
 public:
  struct Options {
    // 0: std::max(2, hardware_concurrency).
    std::size_t worker_threads = 0;
    BlockingPool::Options blocking{};
  };

  Runtime();
  explicit Runtime(Options options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context::executor_type executor() noexcept { return io_.get_executor(); }
  boost::asio::io_context& io_context() noexcept { return io_; }
  BlockingPool& blocking() noexcept { return pool_; }

  // Runs f on the blocking pool and resumes the awaiting coroutine on its own
  // executor (the runtime's for coroutines spawned here) with f's result. An
  // exception thrown by f is rethrown in the coroutine.
  //
  // With GCC 12, do not write a lambda that captures by value (or any braced
  // temporary) inside the co_await expression: the compiler destroys such a
  // temporary twice. Name it first:
  //   auto job = [path = std::move(path)] { return read(path); };
  //   auto result = co_await rt.spawn_blocking(std::move(job));
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F>> spawn_blocking(F f);

  // spawn_blocking for callers that answer every failure of the job the same
  // way: an exception thrown by f (or a job that could not be started) is
  // dropped and gives none, or false when f returns nothing. Same naming rule
  // for the job as above.
  template <class F>
  using TryBlocking =
      std::conditional_t<std::is_void_v<std::invoke_result_t<F>>, bool, std::optional<std::invoke_result_t<F>>>;
  template <class F>
  boost::asio::awaitable<TryBlocking<F>> try_spawn_blocking(F f);

  // Runs a coroutine on the runtime to completion and returns its result (or
  // rethrows its exception). Must not be called from a runtime worker thread.
  // Throws std::future_error (broken promise) when the runtime is shut down
  // before the coroutine finishes.
  template <class T>
  T block_on(boost::asio::awaitable<T> task);

  // Starts a detached task; an exception escaping it is written to stderr.
  // The task's first step always runs later on a worker, never inside the
  // caller, even when the caller is a runtime worker itself (Asio's co_spawn
  // would run it there up to its first suspension): a caller may hold a lock
  // that the task takes.
  void spawn(boost::asio::awaitable<void> task);

  // Stops the io_context, joins its workers, then drains and joins the
  // blocking pool. Idempotent; the destructor calls it. Not to be called from
  // a runtime worker thread.
  void shutdown();

  // True on one of this runtime's worker threads.
  bool on_worker_thread() const noexcept;

 private:
  template <class R>
  struct BlockingResult {
    std::optional<R> value;
    std::exception_ptr error;
  };
  struct BlockingVoid {
    std::exception_ptr error;
  };

  template <class T>
  static boost::asio::awaitable<void> store_into(boost::asio::awaitable<T> task, std::optional<T>* out) {
    out->emplace(co_await std::move(task));
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  BlockingPool pool_;
  std::vector<std::thread> workers_;
  std::once_flag shutdown_once_;
};

template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> Runtime::spawn_blocking(F f) {
  using R = std::invoke_result_t<F>;
  static_assert(!std::is_reference_v<R>, "spawn_blocking cannot return a reference");
  using State = std::conditional_t<std::is_void_v<R>, BlockingVoid, BlockingResult<R>>;
  auto state = std::make_shared<State>();

  // The initiation is a named object on purpose: GCC 12 destroys a capturing
  // lambda twice when it is a temporary inside a co_await expression.
  auto initiation = [this, state](auto handler, F fn) {
    auto resume_on = boost::asio::get_associated_executor(handler, executor());
    // std::function needs a copyable callable; the handler is move-only.
    auto shared_handler = std::make_shared<decltype(handler)>(std::move(handler));
    pool_.submit([state, resume_on, shared_handler, shared_fn = std::make_shared<F>(std::move(fn))]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          (*shared_fn)();
        } else {
          state->value.emplace((*shared_fn)());
        }
      } catch (...) {
        state->error = std::current_exception();
      }
      shared_fn.reset();
      boost::asio::post(resume_on, [h = std::move(shared_handler)]() mutable { std::move (*h)(); });
    });
  };
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      std::move(initiation), boost::asio::use_awaitable, std::move(f));

  if (state->error) std::rethrow_exception(state->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*state->value);
}

template <class F>
boost::asio::awaitable<Runtime::TryBlocking<F>> Runtime::try_spawn_blocking(F f) {
  if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
    bool ran = false;
    try {
      co_await spawn_blocking(std::move(f));
      ran = true;
    } catch (...) {
      // The job threw: it did not run through.
    }
    co_return ran;
  } else {
    std::optional<std::invoke_result_t<F>> out;
    try {
      out.emplace(co_await spawn_blocking(std::move(f)));
    } catch (...) {
      // The job threw: there is no result.
    }
    co_return out;
  }
}

template <class T>
T Runtime::block_on(boost::asio::awaitable<T> task) {
  assert(!on_worker_thread() && "block_on on a runtime thread would deadlock");
  std::promise<void> done;
  auto finished = done.get_future();
  auto on_done = [promise = std::move(done)](std::exception_ptr error) mutable {
    if (error) {
      promise.set_exception(error);
    } else {
      promise.set_value();
    }
  };
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(io_, std::move(task), std::move(on_done));
    finished.get();
  } else {
    std::optional<T> result;
    boost::asio::co_spawn(io_, store_into<T>(std::move(task), &result), std::move(on_done));
    finished.get();
    return std::move(*result);
  }
}

// Runs the ready handlers of `io` on the calling thread, inside the
// io_context as a worker runs them, with what they queue as their own next
// steps (runtime.cpp says why). For a thread outside the runtime that has
// just posted work the runtime waits for. A handler lets nothing escape: if
// something does, the process ends as on a worker, naming its cause.
void poll_as_worker(boost::asio::io_context& io) noexcept;

}  // namespace base
