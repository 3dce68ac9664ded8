#pragma once
// The failure of every broker command: one stable, machine-readable reason,
// written to the page as {"reason": ...} and nothing else. The English text
// shown to the user for each reason lives in the web front end.

#include <concepts>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace broker::commands {

// Reasons raised by the command layer itself.
inline constexpr std::string_view kBrokerCommandUnavailable = "broker_command_unavailable";
inline constexpr std::string_view kBrokerStatePoisoned = "broker_state_poisoned";
inline constexpr std::string_view kBrokerContextUnestablished = "broker_context_unestablished";

// A domain error converts into a BrokerCommandFailure when it has a display
// text: a member `reason()`, or a function `reason_text(const E&)` next to the
// error type (found by argument-dependent lookup), giving its stable reason.
template <class E>
concept HasReasonText = requires(const E& e) {
  { reason_text(e) } -> std::convertible_to<std::string_view>;
}
|| requires(const E& e) {
  { e.reason() } -> std::convertible_to<std::string_view>;
};

struct BrokerCommandFailure {
  std::string reason;

  BrokerCommandFailure() = default;

  // From a literal reason.
  static BrokerCommandFailure of(std::string_view reason) {
    BrokerCommandFailure failure;
    failure.reason.assign(reason);
    return failure;
  }

  // From a domain error: the reason is the error's display text, copied.
  // Implicit, so that a service function can return a domain error where a
  // BrokerCommandFailure is expected.
  template <HasReasonText E>
  requires(!std::same_as<E, BrokerCommandFailure>)
      BrokerCommandFailure(const E& error) {  // NOLINT(google-explicit-constructor)
    if constexpr (requires { reason_text(error); }) {
      reason.assign(std::string_view(reason_text(error)));
    } else {
      const auto text = error.reason();
      reason.assign(std::string_view(text));
    }
  }

  bool operator==(const BrokerCommandFailure&) const = default;
};

// Written {"reason":"..."}.
constexpr auto json_record(base::json::Tag<BrokerCommandFailure>) {
  return base::json::record<BrokerCommandFailure>("BrokerCommandFailure")
      .field("reason", &BrokerCommandFailure::reason);
}

}  // namespace broker::commands
