#pragma once
// The source look-up of a notification: its request and its reply.

#include <optional>
#include <string>

#include "base/json.hpp"
#include "notifications/custody.hpp"

namespace notifications::response {

// {"sessionId", "category", "source"}: source optional (absent or null:
// none); any other key, or one given twice, fails the read.
struct NotificationSourceRequest {
  std::string sessionId;
  custody::Category category = custody::Category::reply_stopped;
  std::optional<custody::Source> source;
};
constexpr auto json_record(base::json::Tag<NotificationSourceRequest>) {
  return base::json::record<NotificationSourceRequest>("NotificationSourceRequest")
      .field("sessionId", &NotificationSourceRequest::sessionId)
      .field("category", &NotificationSourceRequest::category)
      .field("source", &NotificationSourceRequest::source)
      .no_array_form();
}

// {"status":"unavailable","reason":...}; reason is "missing", "evicted" or
// "recovery_pending".
struct NotificationSourceResolutionLookup {
  std::string status = "unavailable";
  std::string reason;
};
constexpr auto json_record(base::json::Tag<NotificationSourceResolutionLookup>) {
  return base::json::record<NotificationSourceResolutionLookup>("NotificationSourceResolutionLookup")
      .field("status", &NotificationSourceResolutionLookup::status)
      .field("reason", &NotificationSourceResolutionLookup::reason);
}

}  // namespace notifications::response
