#include "base/runtime.hpp"

#include "base/cpu_relax.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

namespace base {

namespace {

// Which runtime, if any, owns the current thread (block_on's deadlock check).
thread_local const Runtime* t_current_runtime = nullptr;

void report_escaped_exception(const char* where, const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: uncaught exception: %s\n", where, e.what());
  } catch (...) {
    std::fprintf(stderr, "%s: uncaught exception of unknown type\n", where);
  }
}

// The demangled name of the type of the exception being handled.
std::string current_exception_type() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "unknown";
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type->name());
}

// One line on standard error (the diagnostic log once it is open), written
// at once: "<where>: uncaught exception <type>: <message>".
void report_fatal_exception(const char* where, const std::exception_ptr& error) {
  std::string line = where;
  line += ": uncaught exception ";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    line += current_exception_type();
    line += ": ";
    line += e.what();
  } catch (...) {
    line += current_exception_type();
  }
  line += "; the process ends\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

// ---- BlockingPool ----------------------------------------------------------

namespace {

// How long a thread that has finished a job watches the queue before it
// sleeps: longer than a small command takes from the end of one job to the
// start of its next (its reply, the next call and the wake-up of a runtime
// worker, which on a virtual machine alone can take tens of microseconds),
// short enough to cost nothing that matters per job while jobs come that
// close. A job submitted later than this after the previous one ended would
// not have been caught, so then nobody watches. One thread at a time
// watches, so a burst of jobs ending together does not keep several
// processors busy for nothing.
constexpr auto kWatchAfterJob = std::chrono::microseconds(200);
constexpr std::size_t kMostWatching = 1;

}  // namespace

BlockingPool::BlockingPool() : BlockingPool(Options{}) {}

BlockingPool::BlockingPool(Options options)
    : keep_alive_(options.keep_alive), max_threads_(std::max<std::size_t>(1, options.max_threads)) {}

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::submit(std::function<void()> job) {
  std::vector<std::thread> finished;
  std::exception_ptr not_started;
  bool wake = false;
  bool watched = false;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    reap_exited_locked(finished);
    jobs_close_ = spinning_ > 0 || std::chrono::steady_clock::now() - last_job_end_ <= kWatchAfterJob;
    queue_.push_back(std::move(job));
    queued_.store(queue_.size(), std::memory_order_release);
    watched = spinning_ >= queue_.size();
    // Every queued job needs a thread of its own: a watching thread takes one
    // without being woken, a sleeping one is woken for it, otherwise a new
    // thread starts.
    if (spinning_ + idle_ < queue_.size() && live_ < max_threads_) {
      try {
        std::thread t([this] { worker_main(); });
        const auto id = t.get_id();
        threads_.emplace(id, std::move(t));
        ++live_;
      } catch (...) {
        // The system could not start a thread. While the pool has one, the
        // job waits for it as it would beyond the cap. With none it would
        // never run: it is taken back and the caller fails, so that nothing
        // is left queued that could later act for a caller that has moved on.
        if (live_ == 0) {
          queue_.pop_back();
          queued_.store(queue_.size(), std::memory_order_release);
          not_started = std::current_exception();
        }
      }
    } else {
      wake = spinning_ < queue_.size();
    }
  }
  // Woken after the unlock, the thread does not block at once on the mutex.
  if (wake) work_cv_.notify_one();
  for (auto& t : finished) t.join();
  if (not_started) std::rethrow_exception(not_started);
  return watched;
}

void BlockingPool::set_keep_alive(std::chrono::milliseconds keep_alive) {
  std::lock_guard lock(mutex_);
  keep_alive_ = keep_alive;
  work_cv_.notify_all();
}

void BlockingPool::worker_main() {
  std::unique_lock lock(mutex_);
  bool just_ran = false;
  for (;;) {
    if (!queue_.empty()) {
      auto job = std::move(queue_.front());
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_release);
      lock.unlock();
      try {
        job();
      } catch (...) {
        report_escaped_exception("blocking job", std::current_exception());
      }
      job = nullptr;  // destroy captures outside the lock
      lock.lock();
      last_job_end_ = std::chrono::steady_clock::now();
      just_ran = true;
      continue;
    }
    if (stopping_) break;

    if (std::exchange(just_ran, false) && jobs_close_ && spinning_ < kMostWatching) {
      // Counted as available while it watches, so submit() neither wakes
      // nor starts a thread for the job this one will take. It gives up
      // watching only under the lock, and looks at the queue then.
      ++spinning_;
      lock.unlock();
      const auto until = std::chrono::steady_clock::now() + kWatchAfterJob;
      while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) {
        cpu_relax();
      }
      lock.lock();
      --spinning_;
      continue;
    }

    ++idle_;
    const auto idle_since = std::chrono::steady_clock::now();
    bool timed_out = false;
    while (queue_.empty() && !stopping_) {
      const auto deadline = idle_since + keep_alive_;
      if (std::chrono::steady_clock::now() >= deadline) {
        timed_out = true;
        break;
      }
      work_cv_.wait_until(lock, deadline);
    }
    --idle_;
    if (timed_out) break;
  }
  --live_;
  exited_.push_back(std::this_thread::get_id());
  work_cv_.notify_all();  // shutdown() may wait for the last thread
}

void BlockingPool::reap_exited_locked(std::vector<std::thread>& out) {
  for (const auto id : exited_) {
    auto it = threads_.find(id);
    if (it != threads_.end()) {
      out.push_back(std::move(it->second));
      threads_.erase(it);
    }
  }
  exited_.clear();
}

void BlockingPool::shutdown() {
  std::unique_lock lock(mutex_);
  if (stopped_) return;
  stopping_ = true;
  work_cv_.notify_all();
  // Workers drain the queue before they exit; a job may still submit more
  // work meanwhile, which starts threads as usual.
  for (;;) {
    std::vector<std::thread> finished;
    reap_exited_locked(finished);
    if (!finished.empty()) {
      lock.unlock();
      for (auto& t : finished) t.join();
      lock.lock();
      continue;
    }
    if (live_ == 0 && exited_.empty()) break;
    work_cv_.wait(lock);
  }
  stopped_ = true;
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return live_;
}

std::size_t BlockingPool::idle_count() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

// ---- Runtime ---------------------------------------------------------------

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) : work_(io_.get_executor()), pool_(options.blocking) {
  std::size_t n = options.worker_threads;
  if (n == 0) n = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  workers_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    workers_.emplace_back([this] {
      t_current_runtime = this;
      try {
        io_.run();
      } catch (...) {
        // Nothing may escape a handler; if something does, the process
        // cannot go on, but the log says what it was before it ends.
        report_fatal_exception("runtime worker", std::current_exception());
        std::terminate();
      }
      t_current_runtime = nullptr;
    });
  }
}

Runtime::~Runtime() { shutdown(); }

bool Runtime::on_worker_thread() const noexcept { return t_current_runtime == this; }

void Runtime::spawn(boost::asio::awaitable<void> task) {
  // co_spawn dispatches: from a worker it would run the task at once, inside
  // the caller's frame. A posted start runs it on a worker of its own turn.
  auto start = [this, task = std::move(task)]() mutable {
    boost::asio::co_spawn(io_, std::move(task), [](std::exception_ptr error) {
      if (error) report_escaped_exception("spawned task", error);
    });
  };
  boost::asio::post(io_, std::move(start));
}

void Runtime::shutdown() {
  // A worker cannot join itself; shut the runtime down from outside it.
  assert(!on_worker_thread());
  std::call_once(shutdown_once_, [this] {
    work_.reset();
    io_.stop();
    for (auto& t : workers_) t.join();
    workers_.clear();
    pool_.shutdown();
  });
}

void poll_as_worker(boost::asio::io_context& io) noexcept {
  // Asio keeps what a handler queues as its own continuation on the running
  // thread's queue and, when the handler returns, moves it to the shared
  // queue without waking anybody: a worker's loop goes on to run it, a lone
  // poll would leave it there while every worker sleeps. So poll on until
  // nothing is ready, but not for long (a thread of the blocking pool has
  // its own work), and then wake a worker for the rest.
  constexpr int kMostHandlers = 16;
  try {
    for (int ran = 0; ran < kMostHandlers; ++ran) {
      if (io.poll_one() == 0) return;
    }
    // Still more ready: a posted handler wakes a worker, which runs the rest.
    boost::asio::post(io, [] {});
  } catch (...) {
    report_fatal_exception("runtime handler on a blocking thread", std::current_exception());
    std::terminate();
  }
}

}  // namespace base
