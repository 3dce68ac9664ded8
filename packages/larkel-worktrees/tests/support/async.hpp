#pragma once
// Runs a coroutine to completion on a private io_context, bounded in time.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

namespace larkel_test {

template <class T>
T run_async(boost::asio::awaitable<T> task, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  boost::asio::io_context ctx;
  std::optional<T> result;
  std::exception_ptr failure;
  // The result goes through a wrapper, so T needs no default value.
  auto wrapper = [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(task)); };
  boost::asio::co_spawn(ctx, wrapper(), [&](std::exception_ptr e) { failure = e; });
  ctx.run_for(limit);
  if (failure) std::rethrow_exception(failure);
  if (!result) throw std::runtime_error("coroutine did not finish in time");
  return std::move(*result);
}

}  // namespace larkel_test
