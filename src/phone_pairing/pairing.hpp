#pragma once
// Phone pairing: the computer's identity key and the phones it approved, kept
// in a vault of their own, and the sealed envelopes that let an approved
// phone reach a project's agent-runtime daemon through the relay. This file
// holds what every phone command shares: the failure value and the builder
// of the shared custody.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "storage/vault_state.hpp"

namespace phone_pairing {

namespace custody {
class PhonePairingCustody;
}

// The failure of every phone command, written to the page as
// {"code": ..., "message": ...}.
struct PhonePairingFailure {
  std::string code;
  std::string message;

  static PhonePairingFailure make(std::string_view code, std::string_view message) {
    return {std::string(code), std::string(message)};
  }
  static PhonePairingFailure not_allowed();
  static PhonePairingFailure invalid();
  static PhonePairingFailure signed_out();
  static PhonePairingFailure custody_unavailable();
  static PhonePairingFailure too_many_phones();
  static PhonePairingFailure clock_invalid();

  bool operator==(const PhonePairingFailure&) const = default;
};
constexpr auto json_record(base::json::Tag<PhonePairingFailure>) {
  return base::json::record<PhonePairingFailure>("PhonePairingFailure")
      .field("code", &PhonePairingFailure::code)
      .field("message", &PhonePairingFailure::message);
}

template <class T>
using Result = base::Expected<T, PhonePairingFailure>;

inline constexpr std::string_view kNotAllowedMessage = "This window can't pair phones.";
inline constexpr std::string_view kInvalidMessage = "That pairing request isn't in the expected form.";
inline constexpr std::string_view kSignedOutMessage = "Sign in to pair a phone with this computer.";
inline constexpr std::string_view kCustodyUnavailableMessage =
    "The app couldn't reach its secure storage on this device.";
inline constexpr std::string_view kTooManyPhonesMessage =
    "This computer has approved as many phones as it can. Remove one first.";
inline constexpr std::string_view kClockInvalidMessage = "This computer's clock isn't set.";

// The one custody of the application, over its own vault manager on the
// state folder, keeping its namespace under `owner`. Built once at set-up.
std::shared_ptr<custody::PhonePairingCustody> build_shared_custody(
    const std::filesystem::path& state_dir, std::string owner,
    std::unique_ptr<storage::vault_state::RootSecretStore> store);

}  // namespace phone_pairing
