/*
 * Runs harness detection, the catalog and the two ways of adding a harness as jobs on the broker
 * command runner. Picking a file takes three jobs in turn: one fetches the identity, one waits for
 * the dialog, and one registers the chosen path under that identity. DialogWait joins the dialog's
 * callback to the waiting thread through a promise and its future.
 */
#include "broker/commands/harnesses/harness_commands.hpp"

#include <future>
#include <memory>
#include <utility>

#include "broker/core/runner.hpp"

namespace broker::commands {

namespace {

// Hands the dialog's answer to the waiting thread exactly once; a dialog
// facility that drops its callback without calling it counts as no answer.
class DialogWait {
 public:
  DialogWait() : future_(promise_.get_future()) {}
  // Call this once per wait: it moves the promise out, so a second callback would have none to
  // fulfil.
  platform::shell::DialogDone callback() {
    // Copies of the callback share one keeper, so "dropped without a call" is decided only when
    // the last copy goes.
    auto keeper = std::make_shared<Keeper>(std::move(promise_));
    return [keeper](platform::shell::DialogAnswer answer) { keeper->set(std::move(answer)); };
  }
  // Blocks until the keeper has set an answer; a broken promise reads as no answer instead of
  // throwing into the job.
  platform::shell::DialogAnswer get() {
    try {
      return future_.get();
    } catch (const std::future_error&) {
      return {platform::shell::DialogAnswer::Kind::no_answer, std::nullopt};
    }
  }

 private:
  struct Keeper {
    explicit Keeper(std::promise<platform::shell::DialogAnswer> p) : promise(std::move(p)) {}
    // Wakes the waiting thread when no answer ever came; without this the future would end in a
    // broken promise.
    ~Keeper() {
      if (!set_once) promise.set_value({platform::shell::DialogAnswer::Kind::no_answer, std::nullopt});
    }
    void set(platform::shell::DialogAnswer answer) {
      // The first answer stands; a second set_value on the same promise would throw.
      if (set_once) return;
      set_once = true;
      promise.set_value(std::move(answer));
    }
    std::promise<platform::shell::DialogAnswer> promise;
    bool set_once = false;
  };
  // Must stay declared before future_, since members are initialised in this order and the
  // constructor takes the future from the promise.
  std::promise<platform::shell::DialogAnswer> promise_;
  std::future<platform::shell::DialogAnswer> future_;
};

}  // namespace

boost::asio::awaitable<base::Expected<std::vector<harness_detection::DetectedHarnessV1>, BrokerCommandFailure>>
harness_detect_command(std::reference_wrapper<platform::shell::Shell> app) {
  auto work = [](BrokerStateMutex& state) { return service::harness_detect(state); };
  co_return co_await run_blocking_broker_command(app.get(), std::move(work));
}

boost::asio::awaitable<base::Expected<std::vector<harness_catalog::HarnessDescriptorV1>, BrokerCommandFailure>>
harness_catalog_command(std::reference_wrapper<platform::shell::Shell> app) {
  auto work = [](BrokerStateMutex& state) { return service::harness_catalog_with_native_readiness(state); };
  co_return co_await run_blocking_broker_command(app.get(), std::move(work));
}

boost::asio::awaitable<base::Expected<HarnessAddReport, BrokerCommandFailure>> harness_add_detected_command(
    std::reference_wrapper<platform::shell::Shell> app, std::string candidate_id) {
  auto work = [candidate_id = std::move(candidate_id)](BrokerStateMutex& state) {
    return service::harness_add_detected(state, candidate_id);
  };
  co_return co_await run_blocking_broker_command(app.get(), std::move(work));
}

boost::asio::awaitable<base::Expected<std::optional<HarnessAddReport>, BrokerCommandFailure>> harness_pick_command(
    std::reference_wrapper<platform::shell::Shell> app, external_harness::ExternalHarnessKind kind) {
  using Result = base::Expected<std::optional<HarnessAddReport>, BrokerCommandFailure>;
  // This runs before the dialog, so a refusal is reported without asking the user for a file.
  auto begin = [](BrokerStateMutex& state) { return service::harness_pick_begin(state); };
  auto identity = co_await run_blocking_broker_command(app.get(), std::move(begin));
  if (!identity) co_return Result(base::unexpected(std::move(identity).error()));

  // One file, no type filter; the wait for the user's answer holds a
  // blocking thread, never the broker state mutex.
  platform::shell::Shell& shell = app.get();
  auto wait_for_answer =
      [&shell](BrokerStateMutex&) -> base::Expected<platform::shell::DialogAnswer, BrokerCommandFailure> {
    DialogWait wait;
    shell.pick_file(wait.callback());
    return wait.get();
  };
  auto answer = co_await run_blocking_broker_command(shell, std::move(wait_for_answer));
  if (!answer) co_return Result(base::unexpected(std::move(answer).error()));
  using Kind = platform::shell::DialogAnswer::Kind;
  if (answer->kind == Kind::no_answer) {
    co_return Result(base::unexpected(BrokerCommandFailure::of(kHarnessPickerUnavailable)));
  }
  // Closing the dialog is a success with an empty report, unlike a dialog that gave no answer,
  // which fails above.
  if (answer->kind == Kind::cancelled) co_return Result(std::optional<HarnessAddReport>());
  if (!answer->path) {
    co_return Result(
        base::unexpected(BrokerCommandFailure(registry::RegistryError(registry::RegistryError::EntryInvalid))));
  }

  // Uses the identity fetched before the dialog opened, not one read again after the user's wait.
  auto add = [identity = std::move(*identity), path = answer->path->string(), kind](BrokerStateMutex& state) {
    return service::add_harness_executable(state, identity, path, kind);
  };
  auto added = co_await run_blocking_broker_command(shell, std::move(add));
  if (!added) co_return Result(base::unexpected(std::move(added).error()));
  co_return Result(std::optional<HarnessAddReport>(std::move(*added)));
}

}  // namespace broker::commands
