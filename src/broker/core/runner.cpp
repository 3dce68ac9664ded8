#include "broker/core/runner.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/cpu_relax.hpp"
#include "base/runtime.hpp"

namespace broker::commands::detail {

namespace {

// How long the task watches for its job to end before it suspends. A stored-
// state job usually ends within a few microseconds of being taken; waking a
// sleeping worker for the continuation costs more than that, so a task whose
// job ends inside this window simply goes on where it is. A longer job costs
// the worker this much and no more. The task watches only when a watching
// pool thread took its job at once: a sleeping thread woken for it takes
// longer than this window to start, so watching would be spent for nothing.
constexpr auto kWatchForJob = std::chrono::microseconds(50);

// Resumes the awaiting coroutine exactly once, always through its own
// executor: with the job's outcome, or with "not finished" when it is
// destroyed without having been told.
//
// The task never continues on the blocking thread as such: its next step may
// start asynchronous work (a git run, a request), and work started from
// outside the runtime's threads is where Asio's cancellation paths go wrong.
// Waiting for a sleeping worker to wake up for the continuation, though,
// would cost a small command more than all of its work; so the blocking
// thread posts the continuation and then runs the ready handlers of the
// runtime itself, inside the io_context, as a worker does
// (base::poll_as_worker). Whichever thread takes the continuation first runs
// it, always from inside the io_context.
template <class Handler>
class Completion {
 public:
  explicit Completion(Handler handler)
      : executor_(boost::asio::get_associated_executor(handler)), handler_(std::move(handler)) {}
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;
  ~Completion() {
    if (!done_) resume(false);
  }

  void finish(bool finished) {
    resume(finished);
    if (auto* io = executor_.template target<boost::asio::io_context::executor_type>();
        io != nullptr && !io->running_in_this_thread()) {
      base::poll_as_worker(io->context());
    }
  }

 private:
  void resume(bool finished) {
    done_ = true;
    boost::asio::post(executor_, [handler = std::move(handler_), finished]() mutable { std::move(handler)(finished); });
  }

  boost::asio::associated_executor_t<Handler> executor_;
  Handler handler_;
  bool done_ = false;
};

// Where a job's end meets the task that waits for it. The task watches for
// the end first; only when it gives up does it leave a way to resume it.
// Whichever side comes second acts: a job that ends after the task suspended
// resumes it, a task that suspends after the job ended resumes itself.
class Handoff {
 public:
  // Once per job, on the thread that ran or dropped it.
  void job_ended(bool finished) {
    finished_ = finished;
    int expected = kRunning;
    if (phase_.compare_exchange_strong(expected, kEnded, std::memory_order_acq_rel)) return;
    resume_(finished);
  }

  bool ended() const noexcept { return phase_.load(std::memory_order_acquire) == kEnded; }
  // Read only once ended() was seen true.
  bool finished() const noexcept { return finished_; }

  // Once, from the suspending task: `resume(finished)` must resume it
  // through its executor.
  void suspend_with(std::function<void(bool)> resume) {
    resume_ = std::move(resume);
    int expected = kRunning;
    if (phase_.compare_exchange_strong(expected, kWaiting, std::memory_order_acq_rel)) return;
    resume_(finished_);
  }

 private:
  static constexpr int kRunning = 0;
  static constexpr int kEnded = 1;
  static constexpr int kWaiting = 2;
  std::atomic<int> phase_{kRunning};
  bool finished_ = false;
  std::function<void(bool)> resume_;
};

// Tells the handoff how the job ended, also when the job is destroyed
// without having run (a stopped pool drops it).
class JobEnd {
 public:
  explicit JobEnd(std::shared_ptr<Handoff> handoff) : handoff_(std::move(handoff)) {}
  JobEnd(const JobEnd&) = delete;
  JobEnd& operator=(const JobEnd&) = delete;
  ~JobEnd() {
    if (handoff_) handoff_->job_ended(false);
  }
  void report(bool finished) { std::exchange(handoff_, nullptr)->job_ended(finished); }

 private:
  std::shared_ptr<Handoff> handoff_;
};

}  // namespace

boost::asio::awaitable<bool> run_blocking_job(base::BlockingPool& pool, std::function<void()> job) {
  auto handoff = std::make_shared<Handoff>();
  bool taken_at_once = false;
  try {
    taken_at_once = pool.submit([end = std::make_shared<JobEnd>(handoff), fn = std::move(job)]() mutable {
      bool finished = true;
      try {
        fn();
      } catch (...) {
        // A fault in the work: the command reports it as unavailable; the
        // exception itself is not kept or logged.
        finished = false;
      }
      fn = nullptr;  // the job's captures go before the task goes on
      end->report(finished);
    });
  } catch (...) {
    // No thread could be started for the job: it was not kept, and the
    // handoff has been told it did not run.
  }

  const auto until = std::chrono::steady_clock::now() + kWatchForJob;
  while (!handoff->ended()) {
    if (taken_at_once && std::chrono::steady_clock::now() < until) {
      base::cpu_relax();
      continue;
    }
    // A named initiation: GCC 12 destroys a capturing lambda twice when it
    // is a temporary inside a co_await expression.
    auto initiation = [handoff](auto handler) {
      auto completion = std::make_shared<Completion<decltype(handler)>>(std::move(handler));
      handoff->suspend_with([completion](bool finished) { completion->finish(finished); });
    };
    co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(bool)>(
        std::move(initiation), boost::asio::use_awaitable);
  }
  co_return handoff->finished();
}

}  // namespace broker::commands::detail
