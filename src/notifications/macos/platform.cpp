/*
 * Makes the callback-style notification bridge look synchronous and ties it to the activation
 * queue. permission() and submit() each hand the bridge a heap-allocated promise as an opaque
 * context and block on its future until result() fulfils it. Ownership of the promise travels with
 * the context, so the bridge must complete each call once: a second completion would use freed
 * memory. remove() and activated() wait for no answer.
 */
#include "notifications/macos/platform.hpp"

#include <future>
#include <memory>
#include <string_view>

#include "notifications/custody.hpp"
#include "notifications/macos.hpp"

namespace notifications::macos::platform {

namespace bridge_ns = ::platform::notification_bridge;

void result(void* context, std::uint8_t value) {
  if (context == nullptr) return;
  // Takes ownership back from the raw pointer, so the promise is freed on return; the value
  // survives in the state shared with the waiting future.
  std::unique_ptr<std::promise<std::uint8_t>> sender(static_cast<std::promise<std::uint8_t>*>(context));
  sender->set_value(value);
}

namespace {

// Waits for the value of one bridge call; 2 when the sender went away unused.
std::uint8_t wait_for(std::future<std::uint8_t>& receiver) {
  try {
    // There is no timeout: this blocks until a value is set or the promise is destroyed, which
    // get() reports as a future_error.
    return receiver.get();
  } catch (const std::future_error&) {
    return bridge_ns::kUnavailable;
  }
}

}  // namespace

std::uint8_t permission(bool request_if_undetermined, bridge_ns::Bridge& bridge) {
  auto* sender = new std::promise<std::uint8_t>();
  // Fetched before the bridge call, because result() may run and free the promise before that call
  // returns.
  auto receiver = sender->get_future();
  bridge.permission(request_if_undetermined, sender, &result);
  return wait_for(receiver);
}

bool submit(const PreparedNotification& notification, bridge_ns::Bridge& bridge) {
  if (!custody::valid_record_id(notification.identifier) || notification.title.size() > kMaxTitleBytes ||
      notification.body.size() > kMaxBodyBytes) {
    return false;
  }
  // The bridge receives C strings, which end at the first NUL, so an embedded one would cut the
  // text short.
  for (const std::string* text : {&notification.identifier, &notification.title, &notification.body}) {
    if (text->find('\0') != std::string::npos) return false;
  }
  auto* sender = new std::promise<std::uint8_t>();
  auto receiver = sender->get_future();
  bridge.submit(notification.identifier.c_str(), notification.title.c_str(), notification.body.c_str(),
                notification.sound, notification.generation, sender, &result);
  return wait_for(receiver) == bridge_ns::kPosted;
}

void remove(const std::vector<std::string>& notification_ids, bridge_ns::Bridge& bridge) {
  for (const auto& id : notification_ids) {
    if (!custody::valid_record_id(id)) continue;
    bridge.remove(id.c_str());
    // Done after the bridge call so that an activation queued while it ran is dropped too. The
    // result is ignored, since most removed notifications need not have been opened.
    acknowledge_activation(id);
  }
}

void activated(const char* notification_id) {
  if (notification_id == nullptr) return;
  // The identifier form is ASCII, so anything else (malformed UTF-8
  // included) is dropped by the queue's check.
  ACTIVATIONS().activated(std::string_view(notification_id));
}

}  // namespace notifications::macos::platform
