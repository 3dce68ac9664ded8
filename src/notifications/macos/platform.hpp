#pragma once
// The adapters between the rest of the system and the desktop notification
// bridge (platform/notification_bridge.hpp): each turns one asynchronous
// bridge call into a blocking wait on a one-shot channel. They run on the
// blocking pool, never on the main thread or the bridge's own thread.
//
// The process-wide bridge is used unless a test hands its own.

#include <cstdint>
#include <string>
#include <vector>

#include "notifications/prepared.hpp"
#include "platform/notification_bridge.hpp"

namespace notifications::macos::platform {

// The completion given to the bridge: `context` is a heap-allocated sender
// (std::promise<std::uint8_t>); the value is sent, the sender freed. A null
// context is ignored.
void result(void* context, std::uint8_t value);

// The permission status value (0 granted ... 3 undetermined); 2 when the
// channel closes without a value.
std::uint8_t permission(bool request_if_undetermined, ::platform::notification_bridge::Bridge& bridge =
                                                          ::platform::notification_bridge::process_bridge());

// Posts the notification; true when it was posted and no invalidation came
// in between. An identifier not of the identifier form, a title over 96
// bytes, a body over 262,144 bytes or a NUL inside any text: not posted, the
// bridge is not called.
bool submit(const PreparedNotification& notification,
            ::platform::notification_bridge::Bridge& bridge = ::platform::notification_bridge::process_bridge());

// Removes each listed notification that has the identifier form (others are
// skipped), then drops its queued activation.
void remove(const std::vector<std::string>& notification_ids,
            ::platform::notification_bridge::Bridge& bridge = ::platform::notification_bridge::process_bridge());

// The activation callback handed to the bridge at initialization: queues the
// identifier (notifications::macos::ACTIVATIONS) and calls the sink. Null,
// malformed UTF-8 or another form: ignored.
void activated(const char* notification_id);

}  // namespace notifications::macos::platform
