#pragma once
// The notification commands: the document store (load, save, erase) and the
// commands that reach the desktop notification bridge and the activation
// queue. Each first runs a service function on the blocking pool under the
// broker state lock, which establishes the broker identity (account and
// device of HostBrokerIdentity::from_runtime) and, where needed, reads the
// stored document; the bridge and the queue are touched only after the lock
// is released.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "broker/core/failure.hpp"
#include "broker/core/notification_document.hpp"
#include "broker/core/runtime_state.hpp"
#include "broker/core/session_types.hpp"
#include "notifications/custody.hpp"
#include "notifications/prepared.hpp"
#include "notifications/response.hpp"
#include "platform/shell.hpp"

namespace broker::commands {

inline constexpr std::string_view kNotificationSourceUnavailable = "custody_notification_source_unavailable";
inline constexpr std::string_view kNotificationIdInvalid = "custody_notification_id_invalid";
inline constexpr std::size_t kMaxRemovedNotifications = 256;

boost::asio::awaitable<base::Expected<std::optional<notifications::custody::Metadata>, BrokerCommandFailure>>
notifications_load_command(std::reference_wrapper<platform::shell::Shell> app);
boost::asio::awaitable<base::Expected<bool, BrokerCommandFailure>> notifications_save_command(
    std::reference_wrapper<platform::shell::Shell> app, notifications::custody::SaveRequest request);
boost::asio::awaitable<base::Expected<void, BrokerCommandFailure>> notifications_erase_command(
    std::reference_wrapper<platform::shell::Shell> app);

boost::asio::awaitable<base::Expected<std::string, BrokerCommandFailure>> notifications_permission_command(
    std::reference_wrapper<platform::shell::Shell> app, bool request_if_undetermined);
boost::asio::awaitable<base::Expected<std::string, BrokerCommandFailure>> notifications_submit_command(
    std::reference_wrapper<platform::shell::Shell> app, std::string notification_id,
    std::optional<std::string> displayed_session_id, platform::shell::CallingWindow window);
boost::asio::awaitable<base::Expected<void, BrokerCommandFailure>> notifications_remove_command(
    std::reference_wrapper<platform::shell::Shell> app, std::vector<std::string> notification_ids);
boost::asio::awaitable<base::Expected<bool, BrokerCommandFailure>> notifications_ack_activation_command(
    std::reference_wrapper<platform::shell::Shell> app, std::string notification_id);
boost::asio::awaitable<base::Expected<std::vector<std::string>, BrokerCommandFailure>>
notifications_take_activations_command(std::reference_wrapper<platform::shell::Shell> app);
boost::asio::awaitable<
    base::Expected<notifications::response::NotificationSourceResolutionLookup, BrokerCommandFailure>>
notifications_resolve_source_command(std::reference_wrapper<platform::shell::Shell> app,
                                     notifications::response::NotificationSourceRequest request);
boost::asio::awaitable<base::Expected<std::optional<nlohmann::json>, BrokerCommandFailure>>
notifications_resolve_navigation_command(std::reference_wrapper<platform::shell::Shell> app,
                                         std::string notification_id);

}  // namespace broker::commands

namespace broker::commands::service {

// The stored document of the broker identity, or none.
base::Expected<std::optional<notifications::custody::Metadata>, BrokerCommandFailure> notifications_load(
    BrokerStateMutex& mutex);
// Every record of a non-empty records list must already be stored with the
// same id, scope, category and source ("custody_notification_source_unavailable");
// then the compare-and-swap save: true stored, false revision mismatch.
base::Expected<bool, BrokerCommandFailure> notifications_save(BrokerStateMutex& mutex,
                                                              const notifications::custody::SaveRequest& request);
// Only establishes that a broker identity exists.
base::Expected<void, BrokerCommandFailure> notifications_identity(BrokerStateMutex& mutex);

// The notification to post for `notification_id`, or none. The identifier
// is checked before the lock ("custody_notification_id_invalid"), then the
// identity and the stored document. No rule chooses a notification to post
// yet, so it answers none once its checks pass.
base::Expected<std::optional<notifications::PreparedNotification>, BrokerCommandFailure> notifications_prepare(
    BrokerStateMutex& mutex, const std::string& notification_id, bool foreground,
    const std::optional<std::string>& displayed_session_id);
base::Expected<notifications::response::NotificationSourceResolutionLookup, BrokerCommandFailure> notifications_source(
    BrokerStateMutex& mutex);
base::Expected<std::optional<nlohmann::json>, BrokerCommandFailure> notifications_navigation(
    BrokerStateMutex& mutex, const std::string& notification_id);

}  // namespace broker::commands::service
