#include "base/hash.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <memory>
#include <new>
#include <utility>

#include "base/crypto_init.hpp"
#include "base/encoding.hpp"
#include "base/ids.hpp"

namespace base {

namespace {

std::span<const std::uint8_t> text_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

constexpr std::string_view kRefPrefix = "sha256:";

// With the algorithms fetched once, OpenSSL's digest and MAC calls fail only
// when it cannot allocate (a context, the provider's state): that is a memory
// failure like any other, and never a digest. The reasons OpenSSL queued are
// dropped so that they are not taken for a later call's.
[[noreturn]] void openssl_failed() {
  ERR_clear_error();
  throw std::bad_alloc();
}

void require_openssl(int result) {
  if (result != 1) openssl_failed();
}

// SHA-256 of the default library context, fetched once for the whole run: an
// explicit fetch spares every initialisation the look-up by name that an
// implicit one makes. A failed fetch is not kept, so the next call retries.
const EVP_MD* fetched_sha256() {
  static EVP_MD* const md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fetched == nullptr) openssl_failed();
    return fetched;
  }();
  return md;
}

EVP_MAC* fetched_hmac() {
  static EVP_MAC* const mac = [] {
    EVP_MAC* fetched = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (fetched == nullptr) openssl_failed();
    return fetched;
  }();
  return mac;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* ctx) const noexcept { EVP_MAC_CTX_free(ctx); }
};

// A context ready to hash.
MdCtx new_sha256_context() {
  const EVP_MD* md = fetched_sha256();
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) openssl_failed();
  require_openssl(EVP_DigestInit_ex2(ctx.get(), md, nullptr));
  return ctx;
}

}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  Sha256Digest out{};
  require_openssl(EVP_Digest(bytes.data(), bytes.size(), out.data(), nullptr, fetched_sha256(), nullptr));
  return out;
}

Sha256Digest sha256(std::string_view bytes) { return sha256(text_bytes(bytes)); }

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return hex_encode(sha256(bytes)); }

std::string sha256_hex(std::string_view bytes) { return sha256_hex(text_bytes(bytes)); }

Sha256::Sha256() : ctx_(new_sha256_context().release()) {}

Sha256::~Sha256() {
  // Frees the provider's state too, which OpenSSL wipes first.
  EVP_MD_CTX_free(ctx_);
}

Sha256::Sha256(const Sha256& other) {
  if (other.ctx_ == nullptr) {
    ctx_ = new_sha256_context().release();
    return;
  }
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) openssl_failed();
  require_openssl(EVP_MD_CTX_copy_ex(ctx.get(), other.ctx_));
  ctx_ = ctx.release();
}

Sha256& Sha256::operator=(const Sha256& other) {
  // Copied aside first, so that a failed copy leaves this object as it was.
  if (this != &other) {
    Sha256 copy(other);
    std::swap(ctx_, copy.ctx_);
  }
  return *this;
}

Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

EVP_MD_CTX* Sha256::context() {
  if (ctx_ == nullptr) ctx_ = new_sha256_context().release();
  return ctx_;
}

Sha256& Sha256::update(std::span<const std::uint8_t> bytes) {
  require_openssl(EVP_DigestUpdate(context(), bytes.data(), bytes.size()));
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
  EVP_MD_CTX* ctx = context();
  if (EVP_DigestFinal_ex(ctx, out.data(), nullptr) != 1) {
    EVP_MD_CTX_free(std::exchange(ctx_, nullptr));
    openssl_failed();
  }
  if (EVP_DigestInit_ex2(ctx, fetched_sha256(), nullptr) != 1) {
    // The digest is made and right; only the reset failed, which leaves the
    // context in no known state: drop it, and the next use starts afresh.
    ERR_clear_error();
    EVP_MD_CTX_free(std::exchange(ctx_, nullptr));
  }
  return out;
}

std::string Sha256::finish_hex() { return hex_encode(finish()); }

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(fetched_hmac()));
  if (!ctx) openssl_failed();
  char digest_name[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_end(),
  };
  // An empty key is a key too: OpenSSL takes a null key as "keep the key
  // already set", so it is given a real (empty) buffer.
  static constexpr std::uint8_t kNoKeyBytes[1] = {0};
  const std::uint8_t* key_bytes = key.empty() ? kNoKeyBytes : key.data();
  require_openssl(EVP_MAC_init(ctx.get(), key_bytes, key.size(), params));
  require_openssl(EVP_MAC_update(ctx.get(), message.data(), message.size()));
  Sha256Digest out{};
  std::size_t written = 0;
  require_openssl(EVP_MAC_final(ctx.get(), out.data(), &written, out.size()));
  if (written != out.size()) openssl_failed();
  return out;
}

bool is_sha256_ref(std::string_view text) {
  return text.starts_with(kRefPrefix) && ids::is_lower_hex(text.substr(kRefPrefix.size()), 64);
}

std::string sha256_ref(const Sha256Digest& digest) { return std::string(kRefPrefix) + hex_encode(digest); }

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  crypto_init();
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace base
