#include "broker/commands/runner.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime.hpp"

namespace broker::commands::detail {

namespace {

// Resumes the awaiting coroutine exactly once, always through its own
// executor: with the job's outcome, or with "not finished" when the job is
// destroyed without having run.
//
// The task never continues on the blocking thread as such: its next step may
// start asynchronous work (a git run, a request), and work started from
// outside the runtime's threads is where Asio's cancellation paths go wrong.
// Waiting for a sleeping worker to wake up for the continuation, though,
// would cost a small command more than all of its work; so once the job has
// run, the blocking thread posts the continuation and then runs the ready
// handlers of the runtime itself, inside the io_context, as a worker does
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

  // On the blocking thread, once the job has run.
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

}  // namespace

boost::asio::awaitable<bool> run_blocking_job(base::BlockingPool& pool, std::function<void()> job) {
  // A named initiation: GCC 12 destroys a capturing lambda twice when it is a
  // temporary inside a co_await expression.
  auto initiation = [&pool](auto handler, std::function<void()> fn) {
    auto completion = std::make_shared<Completion<decltype(handler)>>(std::move(handler));
    pool.submit([completion, fn = std::move(fn)]() mutable {
      bool finished = true;
      try {
        fn();
      } catch (...) {
        // A fault in the work: the command reports it as unavailable; the
        // exception itself is not kept or logged.
        finished = false;
      }
      fn = nullptr;
      completion->finish(finished);
    });
  };
  const bool finished = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(bool)>(
      std::move(initiation), boost::asio::use_awaitable, std::move(job));
  co_return finished;
}

}  // namespace broker::commands::detail
