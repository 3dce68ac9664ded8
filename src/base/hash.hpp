#pragma once
// SHA-256, HMAC-SHA256 and the "sha256:<hex>" content reference form, on
// OpenSSL's EVP interface (which uses the processor's SHA instructions where
// it has them). The one SHA-256 of the application: every content hash,
// pin, key and fingerprint goes through here.
//
// OpenSSL can fail only to allocate: every function here then throws
// std::bad_alloc rather than return a digest.

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace base {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);
// Lowercase hexadecimal SHA-256.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

// Incremental SHA-256. update_framed() prefixes a part with its length as an
// 8-byte big-endian number, so a sequence of parts hashes unambiguously
// ("ab","c" and "a","bc" give different digests). finish() returns the digest
// and resets the object to a fresh state. A copy carries on from the state of
// the original; a moved-from object is a fresh hasher.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256& other);
  Sha256& operator=(const Sha256& other);
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;

  Sha256& update(std::span<const std::uint8_t> bytes);
  Sha256& update(std::string_view bytes);
  Sha256& update_framed(std::string_view part);
  Sha256& update_framed(std::span<const std::uint8_t> part);
  Sha256Digest finish();
  std::string finish_hex();

 private:
  EVP_MD_CTX* context();

  // Initialised for SHA-256 and reused from one digest to the next; null
  // when none is held yet (after a move, or a reset OpenSSL could not
  // complete), and then made on first use.
  EVP_MD_CTX* ctx_ = nullptr;
};

// HMAC-SHA256 with a key of any length.
Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);

// True for exactly "sha256:" followed by 64 lowercase hexadecimal digits.
bool is_sha256_ref(std::string_view text);
// "sha256:" + lowercase hex of the digest.
std::string sha256_ref(const Sha256Digest& digest);

// Compares in time independent of the contents; different sizes are unequal.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace base
