/*
 * Converts bytes to hexadecimal or base64 text and back, and checks text for well-formed UTF-8.
 * Base64 encoding goes through libsodium, while decoding is done here by one template whose flags
 * choose the alphabet with its padding rule and whether leftover bits must be zero. That decoder
 * collects every character's value in one accumulator and judges it after the last character, so
 * where a bad character sits does not change the work done. A refused text gives none, not the
 * part decoded so far.
 */
#include "base/encoding.hpp"

#include <sodium.h>

#include "base/crypto_init.hpp"

namespace base {

namespace {

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The digit's value from 0 to 15, or -1 for any other character, which hex_decode tests for.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string b64_encode(std::span<const std::uint8_t> bytes, int variant) {
  crypto_init();
  // sodium_base64_ENCODED_LEN counts the terminating NUL.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
  // Cuts the NUL off again: one input byte needs a buffer of 5 in the padded variant and leaves 4
  // characters.
  out.resize(out.size() - 1);
  return out;
}

// Comparisons of two byte values as a mask (0xff when true, else 0), with
// no branch on either: key material is decoded here too, so neither the time
// nor the memory touched may depend on its characters.
constexpr std::uint32_t byte_gt(std::uint32_t x, std::uint32_t y) { return ((y - x) >> 8) & 0xff; }
// These masks hold only for operands below 256: byte_gt's subtraction then wraps below zero
// exactly when x > y, which sets bits 8 to 15.
constexpr std::uint32_t byte_ge(std::uint32_t x, std::uint32_t y) { return byte_gt(y, x) ^ 0xff; }
// x ^ y is zero only for equal bytes; negating anything from 1 to 255 wraps and sets bits 8 to 15,
// hence the final inversion.
constexpr std::uint32_t byte_eq(std::uint32_t x, std::uint32_t y) { return (((0u - (x ^ y)) >> 8) & 0xff) ^ 0xff; }

// A character's value in the alphabet (standard or URL-safe), or 0xff.
template <bool url>
[[gnu::always_inline]] inline std::uint32_t b64_value(unsigned char ch) {
  const std::uint32_t c = ch;
  // At most one term survives its range mask, so OR picks the value: 'b' is 98 - (97 - 26) = 27.
  const std::uint32_t x = (byte_ge(c, 'A') & byte_ge('Z', c) & (c - 'A')) |
                          (byte_ge(c, 'a') & byte_ge('z', c) & (c - ('a' - 26))) |
                          (byte_ge(c, '0') & byte_ge('9', c) & (c - ('0' - 52))) | (byte_eq(c, url ? '-' : '+') & 62) |
                          (byte_eq(c, url ? '_' : '/') & 63);
  // Zero means either 'A' or no match at all, so every zero not caused by 'A' becomes 0xff.
  return x | (byte_eq(x, 0) & (byte_eq(c, 'A') ^ 0xff));
}

// Decoding: the padded variant needs its padding, the other takes none; no
// white space; with `zero_tail`, the unused low bits of the last character
// must be zero.
template <bool url, bool zero_tail = true>
std::optional<std::vector<std::uint8_t>> b64_decode(std::string_view text) {
  std::size_t digits = text.size();
  if (!url) {
    if (text.size() % 4 != 0) return std::nullopt;
    // Counts "=" at the end only; one further in stays among the digits and fails there as a
    // character outside the alphabet.
    std::size_t padding = 0;
    while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    if (padding > 2) return std::nullopt;
    digits -= padding;
  }
  const std::size_t tail = digits % 4;
  // A lone last digit carries six bits, too few for a byte.
  if (tail == 1) return std::nullopt;
  // Four digits give three bytes, a tail of two gives one and a tail of three gives two: "TWE="
  // has three digits, so 2 bytes.
  std::vector<std::uint8_t> out(digits / 4 * 3 + (tail == 0 ? 0 : tail - 1));
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::uint8_t* to = out.data();
  std::uint32_t invalid = 0;
  std::size_t i = 0;
  // Writes 24 bits as three bytes, first byte highest. An invalid value spills into its neighbours
  // here, which does no harm as the output is then dropped.
  auto pack = [&to](std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    const std::uint32_t bits = (a << 18) | (b << 12) | (c << 6) | d;
    to[0] = static_cast<std::uint8_t>(bits >> 16);
    to[1] = static_cast<std::uint8_t>(bits >> 8);
    to[2] = static_cast<std::uint8_t>(bits);
    to += 3;
  };
  // Long texts a block at a time: first every character's value (a loop the
  // compiler turns into vector instructions), then the packing, about three
  // times as fast as both in one loop.
  constexpr std::size_t kBlock = 256;
  std::uint8_t values[kBlock];
  for (; i + kBlock <= digits; i += kBlock) {
    std::uint8_t block_invalid = 0;
    for (std::size_t k = 0; k < kBlock; ++k) {
      const auto v = static_cast<std::uint8_t>(b64_value<url>(in[i + k]));
      values[k] = v;
      block_invalid |= v;
    }
    invalid |= block_invalid;
    for (std::size_t k = 0; k < kBlock; k += 4) pack(values[k], values[k + 1], values[k + 2], values[k + 3]);
  }
  for (; i + 4 <= digits; i += 4) {
    const std::uint32_t a = b64_value<url>(in[i]);
    const std::uint32_t b = b64_value<url>(in[i + 1]);
    const std::uint32_t c = b64_value<url>(in[i + 2]);
    const std::uint32_t d = b64_value<url>(in[i + 3]);
    invalid |= a | b | c | d;
    pack(a, b, c, d);
  }
  if (tail >= 2) {
    const std::uint32_t a = b64_value<url>(in[i]);
    const std::uint32_t b = b64_value<url>(in[i + 1]);
    invalid |= a | b;
    *to++ = static_cast<std::uint8_t>((a << 2) | (b >> 4));
    if (tail == 2) {
      // Moves the four unused bits above bit 5, where the final range test catches them: "QQ=="
      // passes, but "QR==" leaves 1 << 6 = 64 and is refused. Without zero_tail both give the byte
      // 0x41.
      if (zero_tail) invalid |= (b & 0x0f) << 6;
    } else {
      const std::uint32_t c = b64_value<url>(in[i + 2]);
      invalid |= c;
      *to++ = static_cast<std::uint8_t>((b << 4) | (c >> 2));
      if (zero_tail) invalid |= (c & 0x03) << 6;
    }
  }
  // Every value of the alphabet fits in six bits; an invalid character's
  // value is 0xff.
  if ((invalid & ~0x3fu) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::string hex_encode(std::string_view bytes) { return hex_encode(as_bytes(bytes)); }

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(text[i]);
    const int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
  }
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  return b64_encode(bytes, sodium_base64_VARIANT_ORIGINAL);
}

std::string base64_encode(std::string_view bytes) { return base64_encode(as_bytes(bytes)); }

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) { return b64_decode<false>(text); }

std::optional<std::vector<std::uint8_t>> base64_decode_any_tail_bits(std::string_view text) {
  return b64_decode<false, false>(text);
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  return b64_encode(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

std::string base64url_encode(std::string_view bytes) { return base64url_encode(as_bytes(bytes)); }

std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text) { return b64_decode<true>(text); }

bool valid_utf8(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    char32_t c = 0;
    // C0 and C1 could only start overlong forms and 80 to BF are continuation bytes, so they fall
    // through to the refusal, as do F5 and above.
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      c = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
      c = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      c = b & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xC0) != 0x80) return false;
      c = (c << 6) | (cb & 0x3F);
    }
    // Two-byte forms need no check, since C2 already starts at U+0080. E0 80 80 yields 0 and is
    // refused as overlong, ED A0 80 yields the surrogate D800, and F4 90 80 80 yields 110000, past
    // the last code point.
    if ((len == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) || (len == 4 && (c < 0x10000 || c > 0x10FFFF))) {
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace base
