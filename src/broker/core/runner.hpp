#pragma once
// The broker command runner: moves a command's stored-state work off the
// asynchronous workers onto the elastic blocking pool, one job per command,
// and turns a lost job into the stable failure "broker_command_unavailable".

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "base/runtime.hpp"
#include "broker/core/failure.hpp"
#include "broker/core/runtime_state.hpp"
#include "platform/shell.hpp"

namespace broker::commands {

namespace detail {

// Runs `job` on `pool`. True when the job ran to its end; false when it
// ended by an exception or was dropped without running (the pool had
// stopped). Nothing is logged either way. The awaiting coroutine continues on
// its own executor either way.
boost::asio::awaitable<bool> run_blocking_job(base::BlockingPool& pool, std::function<void()> job);

template <class T>
struct IsBrokerResult : std::false_type {};
template <class T>
struct IsBrokerResult<base::Expected<T, BrokerCommandFailure>> : std::true_type {};

}  // namespace detail

// Runs `work(BrokerStateMutex&)` here, at once, with the broker state mutex
// of the shell's managed state: the body of a command that already runs on a
// thread of the blocking pool (on_blocking_pool), and the job of the runner
// below. A missing mutex is a defect of the build: the command
// then settles as any body ended by an exception does,
// "broker_command_unavailable".
template <class Work>
std::invoke_result_t<Work&, BrokerStateMutex&> run_broker_job_here(platform::shell::Shell& app, Work&& work) {
  using R = std::invoke_result_t<Work&, BrokerStateMutex&>;
  static_assert(detail::IsBrokerResult<R>::value, "broker work returns base::Expected<T, BrokerCommandFailure>");
  auto state = app.managed().template get<BrokerStateMutex>();
  if (!state) throw std::logic_error("the broker state mutex was never registered");
  return work(*state);
}

// Runs `work(BrokerStateMutex&)` on a blocking-pool thread of the shell's
// runtime with the broker state mutex of its managed state, and returns the
// work's result (a base::Expected<T, BrokerCommandFailure>) unchanged. A job
// ended by an exception, or dropped because the runtime stopped, gives
// "broker_command_unavailable". The command's task only awaits; it resumes on
// its own executor.
//
// Follow the coroutine rules of base/runtime.hpp: name the work first.
//   auto work = [request](BrokerStateMutex& state) { return service::x(state, request); };
//   auto result = co_await run_blocking_broker_command(app, std::move(work));
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&, BrokerStateMutex&>> run_blocking_broker_command(
    platform::shell::Shell& app, Work work) {
  using R = std::invoke_result_t<Work&, BrokerStateMutex&>;
  static_assert(detail::IsBrokerResult<R>::value, "broker work returns base::Expected<T, BrokerCommandFailure>");
  auto result = std::make_shared<std::optional<R>>();
  std::function<void()> job = [&app, result, work = std::make_shared<Work>(std::move(work))] {
    result->emplace(run_broker_job_here(app, *work));
  };
  const bool finished = co_await detail::run_blocking_job(app.runtime().blocking(), std::move(job));
  if (!finished || !result->has_value()) {
    co_return R(base::unexpected(BrokerCommandFailure::of(kBrokerCommandUnavailable)));
  }
  co_return std::move(**result);
}

}  // namespace broker::commands
