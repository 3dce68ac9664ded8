#pragma once
// What a paired phone reads or checks byte for byte: identifier forms, key
// texts, the computer's Ed25519 identity with its two signed messages, and
// the envelope plaintext sealed to one phone as an anonymous sealed box.
//
// Everything here is pure apart from the randomness sealing draws. Values
// that travel to the phone outside the sealed box (the identity public key,
// signatures, sealed bytes) and stored phone keys are unpadded base64url;
// the daemon public key inside the plaintext is standard padded base64.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"

namespace phone_pairing::wire {

inline constexpr std::string_view kPhonePrefix = "phone_";
inline constexpr std::string_view kDevicePrefix = "device_";
inline constexpr std::string_view kEnvelopeSchema = "ZorvaPhoneEnvelopeV1";
inline constexpr std::string_view kApprovalDomain = "tamsel-zorva/phone-approval/v1";
inline constexpr std::string_view kEnvelopeDomain = "tamsel-zorva/phone-envelope/v1";

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kSignatureBytes = 64;
inline constexpr std::size_t kSealOverhead = 48;
inline constexpr std::size_t kMaxSealedBytes = 4096;
inline constexpr std::size_t kMaxKeyText = 44;
inline constexpr std::uint64_t kMaxIssuedAt = (std::uint64_t{1} << 53) - 1;
inline constexpr std::size_t kApprovalMessageBytes = 151;

using Key32 = std::array<std::uint8_t, kKeyBytes>;
using Signature = std::array<std::uint8_t, kSignatureBytes>;

// The prefix, then exactly 32 characters of 0-9 or a-f.
bool lowercase_hex_id(std::string_view text, std::string_view prefix) noexcept;

// Unpadded base64url of exactly 32 bytes; texts over 44 characters are
// refused without decoding.
std::optional<Key32> decode_key(std::string_view text);

// Not empty, no surrounding Unicode white space, at most 128 UTF-16 code
// units, no character below U+0020 or in U+007F..U+009F.
bool valid_project_id(std::string_view text) noexcept;

// At most 259 bytes; split at the last ":", a host of A-Z a-z 0-9 "." "-"
// and a port of 1 to 5 ASCII digits (its value is not checked).
bool valid_relay_endpoint(std::string_view text) noexcept;

// 1 to 64 bytes of A-Z a-z 0-9 "-" "_".
bool valid_server_id(std::string_view text) noexcept;

// Exactly 44 characters of standard padded base64 decoding to 32 bytes.
bool valid_daemon_public_key(std::string_view text);

// 1 to 512 bytes, no character below U+0020 or in U+007F..U+009F.
bool valid_password(std::string_view text) noexcept;

// The two signed messages, built in one buffer sized in advance. Nothing is
// checked here; the signers check first.
std::vector<std::uint8_t> approval_message(std::string_view phone_id,
                                           std::span<const std::uint8_t, kKeyBytes> phone_key,
                                           std::string_view device_id);
std::vector<std::uint8_t> envelope_message(std::string_view phone_id, std::string_view device_id,
                                           std::string_view project_id, std::uint64_t issued_at,
                                           std::span<const std::uint8_t> sealed);

// The computer's Ed25519 identity (RFC 8032), made from a 32-byte seed. The
// secret half lives in a buffer wiped on release.
class IdentityKey {
 public:
  // None for a seed that is not 32 bytes or a key pair libsodium refuses.
  static std::optional<IdentityKey> from_seed(std::span<const std::uint8_t> seed);

  const Key32& public_key() const noexcept { return public_key_; }

  // None when the phone or device identifier is malformed.
  std::optional<Signature> sign_approval(std::string_view phone_id, std::span<const std::uint8_t, kKeyBytes> phone_key,
                                         std::string_view device_id) const;
  // None for malformed identifiers, an invalid project identifier, issuedAt
  // outside 1..2^53-1 or more than 4,096 sealed bytes.
  std::optional<Signature> sign_envelope(std::string_view phone_id, std::string_view device_id,
                                         std::string_view project_id, std::uint64_t issued_at,
                                         std::span<const std::uint8_t> sealed) const;

 private:
  IdentityKey() = default;
  std::optional<Signature> sign(std::span<const std::uint8_t> message) const;

  base::SecretBytes secret_key_;  // libsodium's 64-byte form (seed ‖ public key)
  Key32 public_key_{};
};

// The record sealed for one phone about one project.
struct EnvelopePlaintext {
  std::string schema_version;
  std::string phone_id;
  std::string device_id;
  std::string project_id;
  std::string server_id;
  std::string daemon_public_key_b64;
  std::string relay_endpoint;
  bool relay_use_tls = false;
  base::SecretBytes password;
  std::uint64_t issued_at = 0;
};

// The compact JSON of a plaintext whose every field passes its rule, members
// in declaration order; none at the first broken rule. The buffer wipes
// itself.
std::optional<base::SecretBytes> plaintext_json(const EnvelopePlaintext& plaintext);

// Seals JSON bytes to the phone's key with a fresh ephemeral key; none when
// the output would exceed 4,096 bytes or the primitive fails.
std::optional<std::vector<std::uint8_t>> seal_json(std::span<const std::uint8_t, kKeyBytes> phone_key,
                                                   const base::SecretBytes& json);

// Checks the plaintext, writes its JSON and seals it to the phone's key with
// a fresh ephemeral key (libsodium's crypto_box_seal). None on a broken rule,
// a failing primitive or an output over 4,096 bytes.
std::optional<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t, kKeyBytes> phone_key,
                                              const EnvelopePlaintext& plaintext);

// The same construction with a given ephemeral secret key, so that tests can
// compare sealed bytes with another implementation's. Never used to seal
// for a phone.
std::optional<std::vector<std::uint8_t>> seal_with_ephemeral_for_testing(
    std::span<const std::uint8_t, kKeyBytes> phone_key, const EnvelopePlaintext& plaintext,
    std::span<const std::uint8_t, kKeyBytes> ephemeral_secret);

}  // namespace phone_pairing::wire
