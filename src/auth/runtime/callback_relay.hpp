#pragma once
// The loopback callback relay: a TCP listener on 127.0.0.1 that takes the
// sign-in callback from another instance of the application. Both sides
// prove knowledge of a per-attempt secret (HMAC-SHA256) before anything of
// the callback is disclosed or accepted; the relay hands the first callback
// that passes every check to the attempt's callback task and stops.
//
// Wire format, one connection: nonce (32) ->, <- server proof (32),
// length (4, big-endian) ->, URL (length) ->, callback proof (32) ->,
// <- acknowledgement (32).

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "base/secret.hpp"

namespace auth::runtime::callback_relay {

inline constexpr std::size_t kMaxPayloadBytes = 16384;
inline constexpr std::size_t kNonceBytes = 32;
inline constexpr std::size_t kProofBytes = 32;
inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kMaxConnections = 8;
// A connection that has not sent its whole callback by then is closed, so
// that idle local peers cannot hold the relay's slots.
inline constexpr std::chrono::seconds kConnectionDeadline{5};
// A forward gives up after this long, so that no local process can hold a
// dispatch (and the callback-only launch waiting for it) forever.
inline constexpr std::chrono::seconds kForwardDeadline{10};

inline constexpr std::string_view kServerTag = "tamsel-native-callback-relay-server-v1";
inline constexpr std::string_view kCallbackTag = "tamsel-native-callback-relay-callback-v1";
inline constexpr std::string_view kAckTag = "tamsel-native-callback-relay-ack-v1";

inline constexpr std::string_view kInvalidInput = "invalid callback relay input";
inline constexpr std::string_view kProofRejected = "callback relay proof rejected";
inline constexpr std::string_view kRandomnessUnavailable = "relay randomness unavailable";

using Proof = std::array<std::uint8_t, kProofBytes>;
using Nonce = std::array<std::uint8_t, kNonceBytes>;

// How to reach a relay. The secret is wiped when released.
struct RelayRegistration {
  std::uint16_t port = 0;
  std::string secret;  // 64 lowercase hexadecimal digits

  RelayRegistration() = default;
  RelayRegistration(std::uint16_t p, std::string s) : port(p), secret(std::move(s)) {}
  RelayRegistration(const RelayRegistration&) = default;
  RelayRegistration& operator=(const RelayRegistration&) = default;
  RelayRegistration(RelayRegistration&&) noexcept = default;
  RelayRegistration& operator=(RelayRegistration&&) noexcept = default;
  ~RelayRegistration() { base::wipe(secret); }
};
constexpr auto json_record(base::json::Tag<RelayRegistration>) {
  return base::json::record<RelayRegistration>("RelayRegistration")
      .field("port", &RelayRegistration::port)
      .field("secret", &RelayRegistration::secret)
      .no_array_form();
}

// The exact HMAC input: tag, zero byte, nonce, payload length (u32 BE),
// payload. The caller wipes it.
base::SecretBytes proof_message(std::string_view tag, std::span<const std::uint8_t> nonce,
                                std::span<const std::uint8_t> payload);
Proof sign(std::span<const std::uint8_t> key, std::string_view tag, std::span<const std::uint8_t> nonce,
           std::span<const std::uint8_t> payload);
// Constant-time comparison; fails with "callback relay proof rejected".
base::Expected<void, std::string_view> verify(std::span<const std::uint8_t> key, std::string_view tag,
                                              std::span<const std::uint8_t> nonce,
                                              std::span<const std::uint8_t> payload,
                                              std::span<const std::uint8_t> proof);

struct Delivery;  // the one-shot delivery channel's shared state
struct RelayState;

// The receiving end of a relay's delivery channel: one callback URL, or
// nothing when the relay ended undelivered. Releasing it stops the relay.
class DeliveryReceiver {
 public:
  explicit DeliveryReceiver(std::shared_ptr<Delivery> delivery) noexcept : delivery_(std::move(delivery)) {}
  DeliveryReceiver(DeliveryReceiver&&) noexcept = default;
  DeliveryReceiver& operator=(DeliveryReceiver&&) noexcept;
  DeliveryReceiver(const DeliveryReceiver&) = delete;
  DeliveryReceiver& operator=(const DeliveryReceiver&) = delete;
  ~DeliveryReceiver();

  // Waits for the callback URL (none: closed undelivered). Once only.
  boost::asio::awaitable<std::optional<std::string>> receive();

 private:
  void release() noexcept;
  std::shared_ptr<Delivery> delivery_;
};

// A running relay. Releasing it stops the listener and every connection it
// is still checking, and wipes the registration's secret.
class CallbackRelay {
 public:
  struct Started;

  // Binds 127.0.0.1:0, draws the secret and starts listening on `io`.
  static base::Expected<Started, std::string> start(boost::asio::io_context& io, std::string expected_state);

  CallbackRelay(CallbackRelay&&) noexcept = default;
  CallbackRelay& operator=(CallbackRelay&&) noexcept;
  CallbackRelay(const CallbackRelay&) = delete;
  CallbackRelay& operator=(const CallbackRelay&) = delete;
  ~CallbackRelay();

  const RelayRegistration& registration() const noexcept { return registration_; }

 private:
  CallbackRelay(RelayRegistration registration, std::shared_ptr<RelayState> state) noexcept
      : registration_(std::move(registration)), state_(std::move(state)) {}
  void stop() noexcept;

  RelayRegistration registration_;
  std::shared_ptr<RelayState> state_;
};

struct CallbackRelay::Started {
  CallbackRelay relay;
  DeliveryReceiver delivery;
};

// The forwarder: hands `callback_url` to the relay at `registration`, within
// kForwardDeadline. The failure text says why it did not arrive.
boost::asio::awaitable<base::Expected<void, std::string>> forward(std::string callback_url,
                                                                  RelayRegistration registration);

}  // namespace auth::runtime::callback_relay
