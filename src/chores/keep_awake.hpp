#pragma once
// Keeps the computer from falling asleep while the user is idle, on request
// of the main window: one power assertion held by the process.
//
// On Linux the assertion is a logind inhibitor lock: Inhibit("idle", ...,
// "block") on the system bus hands back a file descriptor, and holding that
// descriptor is holding the assertion; closing it releases it (logind sees the
// end of its pipe). No system bus, a refusal or no answer within 2 seconds
// means the assertion is not held, which is no failure of the command.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "platform/fd.hpp"
#include "platform/shell.hpp"

namespace keep_awake {

inline constexpr std::string_view kAssertionName = "Tamsel Zorva agents are running";
inline constexpr std::string_view kAssertionWho = "Tamsel Zorva";
inline constexpr std::chrono::milliseconds kInhibitTimeout{2000};

// The argument record under "request": {"awake": boolean}, or [boolean].
struct KeepAwakeRequest {
  bool awake = false;
};
constexpr auto json_record(base::json::Tag<KeepAwakeRequest>) {
  return base::json::record<KeepAwakeRequest>("KeepAwakeRequest").field("awake", &KeepAwakeRequest::awake);
}

struct KeepAwakeReply {
  bool held = false;
};
constexpr auto json_record(base::json::Tag<KeepAwakeReply>) {
  return base::json::record<KeepAwakeReply>("KeepAwakeReply").field("held", &KeepAwakeReply::held);
}

// Written {"code": ..., "message": ...}.
struct KeepAwakeFailure {
  std::string code;
  std::string message;
};
constexpr auto json_record(base::json::Tag<KeepAwakeFailure>) {
  return base::json::record<KeepAwakeFailure>("KeepAwakeFailure")
      .field("code", &KeepAwakeFailure::code)
      .field("message", &KeepAwakeFailure::message);
}

inline constexpr std::string_view kNotAllowedCode = "not_allowed";
inline constexpr std::string_view kNotAllowedMessage = "Only the app's main window can do that.";

// Asks logind on the system bus (DBUS_SYSTEM_BUS_ADDRESS, else the standard
// socket) for an idle inhibitor lock; the descriptor, or none when there is
// no bus, logind refuses or does not answer within `timeout`.
std::optional<platform::Fd> take_idle_inhibitor(std::chrono::milliseconds timeout = kInhibitTimeout);

// The managed state: at most one assertion held by the process.
class KeepAwake {
 public:
  // Takes the assertion unless held; true when held afterwards.
  bool hold();
  // Releases a held assertion; false (not held) afterwards.
  bool release();

 private:
  std::mutex mutex_;
  std::optional<platform::Fd> assertion_;
};

}  // namespace keep_awake
