#pragma once
// The sign-in attempt: the browser that opens it, the token endpoint's
// reply, the channel that carries its outcome to the waiting begin call and
// the pending authorization a callback completes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "auth/core.hpp"
#include "auth/runtime/callback_relay.hpp"
#include "base/json.hpp"
#include "base/poison_mutex.hpp"

namespace auth::runtime {

// Opens pages in the user's browser: "/usr/bin/xdg-open" with the address
// as its only argument, an explicit copy of our environment and null
// streams. It counts as opened when it exits with status 0, or when it is
// still running after `wait` (xdg-open may stay until the browser exits; it
// is then reaped in the background).
struct BrowserOpener {
  std::string program = "/usr/bin/xdg-open";
  std::chrono::milliseconds wait{10000};

  bool open(std::string_view url) const;
};

// The body of a token-endpoint success; unknown members ignored.
struct TokenEndpointResponse {
  std::optional<std::string> access_token;
  std::optional<std::int64_t> expires_in;
  std::optional<std::string> id_token;
  std::optional<std::string> refresh_token;
  std::string token_type;

  TokenEndpointResponse() = default;
  TokenEndpointResponse(TokenEndpointResponse&&) noexcept = default;
  TokenEndpointResponse& operator=(TokenEndpointResponse&&) noexcept = default;
  ~TokenEndpointResponse();
};
constexpr auto json_record(base::json::Tag<TokenEndpointResponse>) {
  return base::json::record<TokenEndpointResponse>("TokenEndpointResponse")
      .field("access_token", &TokenEndpointResponse::access_token)
      .field("expires_in", &TokenEndpointResponse::expires_in)
      .field("id_token", &TokenEndpointResponse::id_token)
      .field("refresh_token", &TokenEndpointResponse::refresh_token)
      .field("token_type", &TokenEndpointResponse::token_type)
      .no_array_form()
      .ignore_unknown_fields();
}

// One-shot channel carrying the outcome of a sign-in to the waiting begin
// call.
struct OutcomeChannel;
using Outcome = core::Result<void>;
class OutcomeSender {
 public:
  explicit OutcomeSender(std::shared_ptr<OutcomeChannel> channel) noexcept : channel_(std::move(channel)) {}
  OutcomeSender(OutcomeSender&&) noexcept = default;
  OutcomeSender& operator=(OutcomeSender&&) noexcept;
  OutcomeSender(const OutcomeSender&) = delete;
  OutcomeSender& operator=(const OutcomeSender&) = delete;
  // Releasing the sender unsent closes the channel.
  ~OutcomeSender();
  void send(Outcome outcome);

 private:
  std::shared_ptr<OutcomeChannel> channel_;
};
class OutcomeReceiver {
 public:
  explicit OutcomeReceiver(std::shared_ptr<OutcomeChannel> channel) noexcept : channel_(std::move(channel)) {}
  // The outcome, or none when the sender went unsent.
  boost::asio::awaitable<std::optional<Outcome>> receive();

 private:
  std::shared_ptr<OutcomeChannel> channel_;
};
std::pair<OutcomeSender, OutcomeReceiver> make_outcome_channel();

// The sign-in in progress. Releasing it wipes the verifier (with the
// attempt) and stops the relay; released unsent, the waiting begin call
// learns the channel closed.
struct PendingAuthorization {
  core::AuthorizationAttempt attempt;
  std::optional<callback_relay::CallbackRelay> relay;
  OutcomeSender outcome;
};
using PendingSlot = base::PoisonMutex<std::optional<PendingAuthorization>>;

// The pending authorization a callback belongs to (taken out of the slot on
// a code or an "error"), or why not: SessionUnavailable (poisoned),
// CallbackReplayed (nothing pending), or the callback's own failure, which
// leaves the pending authorization in place.
core::Result<PendingAuthorization> take_callback_pending(PendingSlot& pending, std::string_view callback_url);

}  // namespace auth::runtime
