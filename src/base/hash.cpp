#include "base/hash.hpp"

#include "base/crypto_init.hpp"
#include "base/encoding.hpp"
#include "base/ids.hpp"

namespace base {

namespace {

std::span<const std::uint8_t> text_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

constexpr std::string_view kRefPrefix = "sha256:";

}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  crypto_init();
  Sha256Digest out{};
  crypto_hash_sha256(out.data(), bytes.data(), bytes.size());
  return out;
}

Sha256Digest sha256(std::string_view bytes) { return sha256(text_bytes(bytes)); }

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return hex_encode(sha256(bytes)); }

std::string sha256_hex(std::string_view bytes) { return sha256_hex(text_bytes(bytes)); }

Sha256::Sha256() {
  crypto_init();
  crypto_hash_sha256_init(&state_);
}

Sha256::~Sha256() { sodium_memzero(&state_, sizeof state_); }

Sha256& Sha256::update(std::span<const std::uint8_t> bytes) {
  crypto_hash_sha256_update(&state_, bytes.data(), bytes.size());
  return *this;
}

Sha256& Sha256::update(std::string_view bytes) { return update(text_bytes(bytes)); }

Sha256& Sha256::update_framed(std::span<const std::uint8_t> part) {
  std::array<std::uint8_t, 8> length{};
  auto n = static_cast<std::uint64_t>(part.size());
  for (int i = 7; i >= 0; --i) {
    length[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n & 0xff);
    n >>= 8;
  }
  update(length);
  return update(part);
}

Sha256& Sha256::update_framed(std::string_view part) { return update_framed(text_bytes(part)); }

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  crypto_hash_sha256_final(&state_, out.data());
  crypto_hash_sha256_init(&state_);
  return out;
}

std::string Sha256::finish_hex() { return hex_encode(finish()); }

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  crypto_init();
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, key.data(), key.size());
  crypto_auth_hmacsha256_update(&state, message.data(), message.size());
  Sha256Digest out{};
  crypto_auth_hmacsha256_final(&state, out.data());
  sodium_memzero(&state, sizeof state);
  return out;
}

bool is_sha256_ref(std::string_view text) {
  return text.starts_with(kRefPrefix) && ids::is_lower_hex(text.substr(kRefPrefix.size()), 64);
}

std::string sha256_ref(const Sha256Digest& digest) {
  return std::string(kRefPrefix) + hex_encode(digest);
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  crypto_init();
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace base
