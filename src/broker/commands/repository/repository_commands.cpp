/*
 * Runs the repository commands as coroutines that send each service call through
 * run_blocking_broker_command. Bind and inspect are one call each. A pick is three steps: it reads
 * the bound set-up context, waits for the folder dialog, then completes with that same context, so
 * a context that changed while the dialog was open is detected and refused.
 */
#include "broker/commands/repository/repository_commands.hpp"

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "broker/core/runner.hpp"

namespace broker::commands {

namespace {

using platform::shell::DialogAnswer;

// The folder dialog's one answer, awaited without blocking a worker: the
// dialog answers from whichever thread it likes, and the command resumes on
// the runtime.
boost::asio::awaitable<DialogAnswer> await_folder_answer(platform::shell::Shell& app) {
  // Shared by this coroutine and the dialog's callback, so the slot stays alive whichever of them
  // lets go first.
  auto answer = std::make_shared<std::optional<DialogAnswer>>();
  auto initiation = [&app, answer](auto handler) {
    // Resumes where the awaiting coroutine runs; the runtime's executor is only the fallback for a
    // handler that has none of its own.
    auto resume_on = boost::asio::get_associated_executor(handler, app.runtime().executor());
    // The completion handler can only be moved; holding it by shared pointer keeps the callback
    // copyable.
    auto shared_handler = std::make_shared<decltype(handler)>(std::move(handler));
    app.pick_folder([answer, resume_on, shared_handler](DialogAnswer given) mutable {
      *answer = std::move(given);
      // The answer is stored before the resume is posted, so the coroutine finds it filled.
      // Posting also keeps the coroutine from running inside the dialog's own call. The handler is
      // used up here, so the callback may run only once.
      boost::asio::post(resume_on, [shared_handler]() mutable { std::move (*shared_handler)(); });
    });
  };
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(std::move(initiation),
                                                                                     boost::asio::use_awaitable);
  co_return std::move(**answer);
}

BrokerCommandFailure failure(repository::RepositorySetupError error) { return BrokerCommandFailure(error); }

}  // namespace

boost::asio::awaitable<base::Expected<RepositorySetupBindReport, BrokerCommandFailure>> repository_setup_bind_command(
    std::reference_wrapper<platform::shell::Shell> app, RepositorySetupBindRequest request) {
  // The job owns the request, so it does not depend on this coroutine's parameters while it runs
  // on another thread.
  auto work = [request = std::move(request)](BrokerStateMutex& state) {
    return service::repository_setup_bind(state, request);
  };
  co_return co_await run_blocking_broker_command(app.get(), std::move(work));
}

boost::asio::awaitable<base::Expected<repository::RepositoryPickResult, BrokerCommandFailure>> repository_pick_command(
    std::reference_wrapper<platform::shell::Shell> app) {
  using Result = base::Expected<repository::RepositoryPickResult, BrokerCommandFailure>;
  auto begin = [](BrokerStateMutex& state) { return service::repository_pick_begin(state); };
  auto begun = co_await run_blocking_broker_command(app.get(), std::move(begin));
  if (!begun) co_return Result(base::unexpected(std::move(begun).error()));

  DialogAnswer answer = co_await await_folder_answer(app.get());
  if (answer.kind == DialogAnswer::Kind::no_answer) {
    co_return Result(base::unexpected(failure(repository::RepositorySetupError::PickerUnavailable)));
  }
  // Stays empty when the dialog was closed without a choice; repository_pick_complete then returns
  // an empty result, not an error.
  std::optional<std::filesystem::path> folder;
  if (answer.kind == DialogAnswer::Kind::chosen) {
    // An answer that claims a choice but brings no path is an error; passed on as an empty folder
    // it would look like a cancelled pick.
    if (!answer.path) {
      co_return Result(base::unexpected(failure(repository::RepositorySetupError::SelectionInvalid)));
    }
    folder = std::move(answer.path);
  }
  auto complete = [context = std::move(*begun), folder = std::move(folder)](BrokerStateMutex& state) {
    return service::repository_pick_complete(state, context, folder);
  };
  co_return co_await run_blocking_broker_command(app.get(), std::move(complete));
}

boost::asio::awaitable<base::Expected<repository::RepositoryCheckoutFacts, BrokerCommandFailure>>
repository_inspect_command(std::reference_wrapper<platform::shell::Shell> app, std::string repository_handle_id) {
  auto work = [handle = std::move(repository_handle_id)](BrokerStateMutex& state) {
    return service::repository_inspect(state, handle);
  };
  co_return co_await run_blocking_broker_command(app.get(), std::move(work));
}

}  // namespace broker::commands
