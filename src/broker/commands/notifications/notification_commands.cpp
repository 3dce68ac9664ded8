/*
 * Serves the page's notification commands: loading, saving and erasing the stored document, asking
 * for permission, submitting, removing, and handling activations. Each command runs its state work
 * through run_blocking_broker_command, in the service functions at the end, which take the broker
 * lock and need a notification identity. Calls to the macOS notification layer are made after that
 * work has returned, so the lock taken there is not held during them. A submit asks about the
 * window first, then prepares, then posts; for now preparation yields nothing to post, so it
 * answers "unavailable".
 */
#include "broker/commands/notifications/notification_commands.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <utility>

#include "base/time.hpp"
#include "broker/core/notification_document.hpp"
#include "broker/core/runner.hpp"
#include "broker/core/service.hpp"
#include "broker/core/session_types.hpp"
#include "notifications/macos.hpp"
#include "notifications/macos/platform.hpp"
#include "platform/notification_bridge.hpp"

namespace broker::commands {

namespace custody = notifications::custody;

namespace {

// How long a pool thread may wait for the main thread to answer all three window questions
// together.
constexpr auto kForegroundQuestionBound = std::chrono::seconds(2);

// The permission status values as the page reads them.
std::string permission_text(std::uint8_t value) {
  // Value 2 has no case of its own and reads as "unavailable", as does anything above 3.
  switch (value) {
    case 0:
      return "granted";
    case 1:
      return "denied";
    case 3:
      return "undetermined";
    default:
      return "unavailable";
  }
}

// Whether the calling window is focused, visible and not minimized, asked on
// the main thread in that order; a question that fails or is not answered in
// time counts as false. Runs on a blocking-pool thread.
bool window_in_foreground(platform::shell::Shell& shell, const platform::shell::CallingWindow& window) {
  // Shared between the waiting thread and the main-thread job. If the wait times out, this
  // function returns first, and the late job still has a live promise to set.
  auto answer = std::make_shared<std::promise<bool>>();
  auto receiver = answer->get_future();
  // The window and the promise are captured by value because the job may run after this function
  // has returned.
  shell.post_to_main([&shell, window, answer] {
    auto ask = [&](std::string_view question) -> std::optional<bool> {
      auto reply = shell.window_command(window, "window", question, nlohmann::json::object());
      // Three things can be missing: the reply, a value in it, or a boolean as that value. Each
      // gives an empty optional, which is neither true nor false below.
      if (!reply || !*reply || !(**reply).is_boolean()) return std::nullopt;
      return (**reply).get<bool>();
    };
    // Comparing with an optional keeps a failed question from passing as an answer. If
    // is_minimized fails, its result is empty, which differs from false, so the window does not
    // count as in front. The && also skips later questions once one has failed.
    const bool foreground = ask("is_focused") == std::optional<bool>(true) &&
                            ask("is_visible") == std::optional<bool>(true) &&
                            ask("is_minimized") == std::optional<bool>(false);
    answer->set_value(foreground);
  });
  // This blocks its thread, so it must not run on the main thread: the posted job could not start
  // there and the wait would end in a timeout. A late answer is dropped.
  if (receiver.wait_for(kForegroundQuestionBound) != std::future_status::ready) return false;
  return receiver.get();
}

}  // namespace

boost::asio::awaitable<base::Expected<std::optional<custody::Metadata>, BrokerCommandFailure>>
notifications_load_command(std::reference_wrapper<platform::shell::Shell> app) {
  auto work = [](BrokerStateMutex& state) { return service::notifications_load(state); };
  co_return co_await run_blocking_broker_command(app.get(), std::move(work));
}

boost::asio::awaitable<base::Expected<bool, BrokerCommandFailure>> notifications_save_command(
    std::reference_wrapper<platform::shell::Shell> app, custody::SaveRequest request) {
  // The request is moved into the job, which then owns it for as long as the work is queued or
  // running.
  auto work = [request = std::move(request)](BrokerStateMutex& state) {
    return service::notifications_save(state, request);
  };
  co_return co_await run_blocking_broker_command(app.get(), std::move(work));
}

boost::asio::awaitable<base::Expected<void, BrokerCommandFailure>> notifications_erase_command(
    std::reference_wrapper<platform::shell::Shell> app) {
  auto work = [](BrokerStateMutex& state) { return service::notifications_erase(state); };
  co_return co_await run_blocking_broker_command(app.get(), std::move(work));
}

boost::asio::awaitable<base::Expected<std::string, BrokerCommandFailure>> notifications_permission_command(
    std::reference_wrapper<platform::shell::Shell> app, bool request_if_undetermined) {
  // Serves as a gate: without a notification identity the system is not asked, so no permission
  // prompt can appear for a caller without a session.
  auto work = [](BrokerStateMutex& state) { return service::notifications_identity(state); };
  auto identity = co_await run_blocking_broker_command(app.get(), std::move(work));
  if (!identity) co_return base::unexpected(std::move(identity).error());

  // Read before the question goes out and compared afterwards. Reading it later would miss an
  // invalidation that happened while the user was deciding.
  const std::uint64_t generation = zorva_notifications_generation();
  // Starts as unavailable and is shared with the job, which writes its answer here.
  auto value = std::make_shared<std::uint8_t>(platform::notification_bridge::kUnavailable);
  std::function<void()> ask = [value, request_if_undetermined] {
    *value = notifications::macos::platform::permission(request_if_undetermined);
  };
  const bool finished = co_await detail::run_blocking_job(app.get().runtime().blocking(), std::move(ask));
  // The shared value is read only when the job reported that it finished; otherwise it might still
  // be written to on another thread.
  std::string text = permission_text(finished ? *value : platform::notification_bridge::kUnavailable);
  // An invalidation while the question was out (sign-out, erase) voids the
  // answer.
  if (zorva_notifications_generation() != generation) text = "unavailable";
  co_return text;
}

boost::asio::awaitable<base::Expected<std::string, BrokerCommandFailure>> notifications_submit_command(
    std::reference_wrapper<platform::shell::Shell> app, std::string notification_id,
    std::optional<std::string> displayed_session_id, platform::shell::CallingWindow window) {
  // False until the job proves otherwise, so a window that cannot be asked counts as not in front.
  auto foreground = std::make_shared<bool>(false);
  std::function<void()> ask = [foreground, shell = app, window] {
    *foreground = window_in_foreground(shell.get(), window);
  };
  const bool asked = co_await detail::run_blocking_job(app.get().runtime().blocking(), std::move(ask));

  // The order in the && matters: the shared flag is read only after the job is known to have
  // finished.
  auto work = [id = std::move(notification_id), in_front = asked && *foreground,
               shown = std::move(displayed_session_id)](BrokerStateMutex& state) {
    return service::notifications_prepare(state, id, in_front, shown);
  };
  auto prepared = co_await run_blocking_broker_command(app.get(), std::move(work));
  if (!prepared) co_return base::unexpected(std::move(prepared).error());
  // Preparation succeeded but chose nothing to post. This is an answer for the page, not a
  // failure.
  if (!*prepared) co_return std::string("unavailable");

  auto posted = std::make_shared<bool>(false);
  std::function<void()> post = [posted, notification = std::move(**prepared)] {
    *posted = notifications::macos::platform::submit(notification);
  };
  const bool finished = co_await detail::run_blocking_job(app.get().runtime().blocking(), std::move(post));
  // "submitted" needs both: the job ended and the platform call returned true.
  co_return std::string(finished && *posted ? "submitted" : "unavailable");
}

boost::asio::awaitable<base::Expected<void, BrokerCommandFailure>> notifications_remove_command(
    std::reference_wrapper<platform::shell::Shell> app, std::vector<std::string> notification_ids) {
  // The whole list is checked before anything is removed, so one malformed id, or one id too many,
  // refuses the call and leaves all notifications in place. An empty list is well formed.
  bool well_formed = notification_ids.size() <= kMaxRemovedNotifications;
  for (const auto& id : notification_ids) well_formed = well_formed && custody::valid_record_id(id);
  if (!well_formed) co_return base::unexpected(BrokerCommandFailure::of(kNotificationIdInvalid));

  auto work = [](BrokerStateMutex& state) { return service::notifications_load(state); };
  auto document = co_await run_blocking_broker_command(app.get(), std::move(work));
  if (!document) co_return base::unexpected(std::move(document).error());

  // Only notifications the document has seen are this account's to remove.
  std::vector<std::string> kept;
  // With no stored document nothing has been seen, so kept stays empty and the platform is asked
  // to remove nothing.
  if (*document) {
    const auto& seen = (*document)->seen;
    for (auto& id : notification_ids) {
      // With n1 and n2 seen, a request for n2 and n3 keeps n2 alone. The unknown id is dropped
      // without an error.
      if (std::find(seen.begin(), seen.end(), id) != seen.end()) kept.push_back(std::move(id));
    }
  }
  notifications::macos::platform::remove(kept);
  co_return base::Expected<void, BrokerCommandFailure>();
}

boost::asio::awaitable<base::Expected<bool, BrokerCommandFailure>> notifications_ack_activation_command(
    std::reference_wrapper<platform::shell::Shell> app, std::string notification_id) {
  auto work = [](BrokerStateMutex& state) { return service::notifications_identity(state); };
  auto identity = co_await run_blocking_broker_command(app.get(), std::move(work));
  if (!identity) co_return base::unexpected(std::move(identity).error());
  // Checked after the identity, so a malformed id gives false to a caller with an identity, and
  // the identity failure to one without.
  if (!custody::valid_record_id(notification_id)) co_return false;
  co_return notifications::macos::acknowledge_activation(notification_id);
}

boost::asio::awaitable<base::Expected<std::vector<std::string>, BrokerCommandFailure>>
notifications_take_activations_command(std::reference_wrapper<platform::shell::Shell> app) {
  // The check must come before taking the activations: when it fails, they are not taken and stay
  // for a later call.
  auto work = [](BrokerStateMutex& state) { return service::notifications_identity(state); };
  auto identity = co_await run_blocking_broker_command(app.get(), std::move(work));
  if (!identity) co_return base::unexpected(std::move(identity).error());
  co_return notifications::macos::take_activations();
}

boost::asio::awaitable<
    base::Expected<notifications::response::NotificationSourceResolutionLookup, BrokerCommandFailure>>
notifications_resolve_source_command(std::reference_wrapper<platform::shell::Shell> app,
                                     notifications::response::NotificationSourceRequest request) {
  (void)request;  // not consulted: no source can be resolved yet
  // The answer depends on the broker state alone, so the job captures nothing from the request.
  auto work = [](BrokerStateMutex& state) { return service::notifications_source(state); };
  co_return co_await run_blocking_broker_command(app.get(), std::move(work));
}

boost::asio::awaitable<base::Expected<std::optional<nlohmann::json>, BrokerCommandFailure>>
notifications_resolve_navigation_command(std::reference_wrapper<platform::shell::Shell> app,
                                         std::string notification_id) {
  // The id is checked inside the service function, so a malformed one comes back as a failure of
  // the job.
  auto work = [id = std::move(notification_id)](BrokerStateMutex& state) {
    return service::notifications_navigation(state, id);
  };
  co_return co_await run_blocking_broker_command(app.get(), std::move(work));
}

}  // namespace broker::commands

namespace broker::commands::service {

namespace {

BrokerCommandFailure context_unestablished() { return BrokerCommandFailure::of(kBrokerContextUnestablished); }

}  // namespace

// Tells three results apart: a failure, an empty optional when nothing is stored, and the document
// itself. The account and device come from the broker's identity and not from the caller, so a
// page cannot name another account's document.
base::Expected<std::optional<custody::Metadata>, BrokerCommandFailure> notifications_load(BrokerStateMutex& mutex) {
  auto guard = lock(mutex);
  if (!guard) return base::unexpected(std::move(guard).error());
  const auto identity = notification_identity(**guard);
  if (!identity) return base::unexpected(context_unestablished());
  auto document = custody::load(*(*guard)->custodian, identity->account_ref, identity->device_ref);
  if (!document) return base::unexpected(BrokerCommandFailure(document.error()));
  return std::move(*document);
}

base::Expected<bool, BrokerCommandFailure> notifications_save(BrokerStateMutex& mutex,
                                                              const custody::SaveRequest& request) {
  auto guard = lock(mutex);
  if (!guard) return base::unexpected(std::move(guard).error());
  const auto identity = notification_identity(**guard);
  if (!identity) return base::unexpected(context_unestablished());
  custodian::EncryptedStateCustodian& custodian = *(*guard)->custodian;

  // The stored document is read under the same lock that covers the save below, so the sources are
  // checked against the state that is about to be replaced.
  auto stored = custody::load(custodian, identity->account_ref, identity->device_ref);
  if (!stored) return base::unexpected(BrokerCommandFailure(stored.error()));
  // Refused before the save, so a document with an unknown source leaves the stored one as it was.
  if (!custody::sources_known(*stored, request.metadata)) {
    return base::unexpected(BrokerCommandFailure::of(kNotificationSourceUnavailable));
  }
  // The time of the update is set here and not taken from the page's request.
  const std::string updated_at = rfc3339::now_text();
  auto saved = custody::save(custodian, identity->account_ref, identity->device_ref, request, updated_at);
  if (!saved) return base::unexpected(BrokerCommandFailure(saved.error()));
  // A false from the save is passed on as a value and is not turned into a failure.
  return *saved;
}

// Checks without reading the document. The commands that go on to the platform layer use it as
// their first step.
base::Expected<void, BrokerCommandFailure> notifications_identity(BrokerStateMutex& mutex) {
  auto guard = lock(mutex);
  if (!guard) return base::unexpected(std::move(guard).error());
  if (!notification_identity(**guard)) return base::unexpected(context_unestablished());
  return {};
}

base::Expected<std::optional<notifications::PreparedNotification>, BrokerCommandFailure> notifications_prepare(
    BrokerStateMutex& mutex, const std::string& notification_id, bool foreground,
    const std::optional<std::string>& displayed_session_id) {
  // Checked before the lock, since the form of the id does not depend on state.
  if (!custody::valid_record_id(notification_id)) {
    return base::unexpected(BrokerCommandFailure::of(kNotificationIdInvalid));
  }
  auto guard = lock(mutex);
  if (!guard) return base::unexpected(std::move(guard).error());
  const auto identity = notification_identity(**guard);
  if (!identity) return base::unexpected(context_unestablished());
  // The document is still loaded, so a store that cannot be read shows up as a failure here and
  // not as a plain "unavailable".
  auto document = custody::load(*(*guard)->custodian, identity->account_ref, identity->device_ref);
  if (!document) return base::unexpected(BrokerCommandFailure(document.error()));
  // Which stored record becomes a notification, with what title and words,
  // is not decided yet: nothing is posted, and the command answers
  // "unavailable" honestly. The inputs such a rule gets are all here.
  (void)foreground;
  (void)displayed_session_id;
  // An empty optional inside a successful result: the submit command reads it as nothing to post.
  return std::optional<notifications::PreparedNotification>();
}

base::Expected<notifications::response::NotificationSourceResolutionLookup, BrokerCommandFailure> notifications_source(
    BrokerStateMutex& mutex) {
  auto guard = lock(mutex);
  if (!guard) return base::unexpected(std::move(guard).error());
  if (!notification_identity(**guard)) return base::unexpected(context_unestablished());
  // A fixed answer for any caller with an identity; the identity check above is the one thing that
  // can change the result.
  return notifications::response::NotificationSourceResolutionLookup{"unavailable", "recovery_pending"};
}

base::Expected<std::optional<nlohmann::json>, BrokerCommandFailure> notifications_navigation(
    BrokerStateMutex& mutex, const std::string& notification_id) {
  if (!custody::valid_record_id(notification_id)) {
    return base::unexpected(BrokerCommandFailure::of(kNotificationIdInvalid));
  }
  auto guard = lock(mutex);
  if (!guard) return base::unexpected(std::move(guard).error());
  if (!notification_identity(**guard)) return base::unexpected(context_unestablished());
  // Success with no target: a valid id and an identity are needed to get this far, and the page
  // then receives an empty value rather than an error.
  return std::optional<nlohmann::json>();
}

}  // namespace broker::commands::service
