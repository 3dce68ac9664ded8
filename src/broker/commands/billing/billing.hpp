#pragma once
// The billing window: the payment provider's hosted checkout or billing-portal
// page in a window of its own, the return page recognised and kept from
// view, and the window that opened it told how it ended through the event
// "zorva-billing-updated".

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "platform/shell.hpp"

namespace billing {

inline constexpr std::string_view kWindowLabel = "zorva-billing";
inline constexpr std::string_view kWindowTitle = "Tamsel Zorva · Billing";
inline constexpr unsigned kWindowWidth = 1000;
inline constexpr unsigned kWindowHeight = 780;
inline constexpr std::string_view kUpdatedEvent = "zorva-billing-updated";

// The failure sentences, each a plain JSON string to the page.
inline constexpr std::string_view kUnavailableHere = "Billing is unavailable here.";
inline constexpr std::string_view kLinkUnavailable = "The billing link is unavailable.";
inline constexpr std::string_view kAlreadyOpen = "Finish or close the open billing window first.";
inline constexpr std::string_view kCouldNotOpen = "The billing window could not be opened.";

// How a billing window ended: `outcome` is "checkout-complete",
// "checkout-canceled" or "portal-return"; `sessionId` only for a completed
// checkout with a well-formed checkout session identifier.
struct BillingWindowReturn {
  std::string outcome;
  std::optional<std::string> sessionId;
  bool operator==(const BillingWindowReturn&) const = default;
};
constexpr auto json_record(base::json::Tag<BillingWindowReturn>) {
  return base::json::record<BillingWindowReturn>("BillingWindowReturn")
      .field("outcome", &BillingWindowReturn::outcome)
      .field("sessionId", &BillingWindowReturn::sessionId);
}

// True for an https link to the provider's checkout or billing-portal host
// without user name, password or explicit port.
bool accepted_billing_link(std::string_view link);

// The return that `url` stands for, or none when it is no return page.
std::optional<BillingWindowReturn> billing_return(std::string_view url);

// Opens the billing window on `link` for the window `opener` (main thread).
// The failure is one of the sentences above.
base::Expected<void, std::string> open_payment_window(platform::shell::Shell& shell,
                                                      const platform::shell::CallingWindow& opener,
                                                      std::string_view link);

// The command: only the window "main" may open billing. Resolves with null.
boost::asio::awaitable<base::Expected<void, std::string>> zorva_billing_window_open(
    std::reference_wrapper<platform::shell::Shell> app, platform::shell::CallingWindow window, std::string url);

}  // namespace billing
