#pragma once

// The canonical JSON writer, shared by the text, length and digest forms.
// Each form supplies a sink with put(char) and put(std::string_view); the
// writer itself never allocates.

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <nlohmann/json.hpp>

namespace zorva_lane_receipts::canonical::detail {

constexpr char kHex[] = "0123456789abcdef";

// True when one of the eight bytes packed in `word` must be escaped: a byte
// below 0x20, '"' or '\\'. Exact (no false answer either way) because each
// test only asks whether some byte is below a bound of at most 0x80, and the
// lowest such byte never sees a borrow.
constexpr bool word_needs_escape(std::uint64_t word) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  const auto any_below = [](std::uint64_t v, std::uint64_t bound) { return (v - kOnes * bound) & ~v & kHigh; };
  return (any_below(word, 0x20) | any_below(word ^ (kOnes * '"'), 1) | any_below(word ^ (kOnes * '\\'), 1)) != 0;
}

// The position of the first byte at or after `from` that must be escaped (a
// byte below 0x20, '"' or '\\'), or text.size() when there is none. Plain
// text, nearly all of it, is passed over 32 bytes at a time with 16-byte
// vectors where the processor has them (SSE2: every x86-64), then eight bytes
// at a time: the scan is most of what writing long texts costs.
inline std::size_t find_escape(std::string_view text, std::size_t from) noexcept {
  const char* const data = text.data();
  const std::size_t size = text.size();
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1f);
  // Bytes that must be escaped in one 16-byte block: v <= 0x1f (as unsigned:
  // min(v, 0x1f) == v), v == '"' or v == '\\'.
  const auto hits = [&](__m128i v) {
    return _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, last_control), v),
                        _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
  };
  while (size - i >= 32) {
    const __m128i a = hits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i)));
    const __m128i b = hits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 16)));
    const auto mask = static_cast<std::uint32_t>(_mm_movemask_epi8(a)) |
                      (static_cast<std::uint32_t>(_mm_movemask_epi8(b)) << 16);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    i += 32;
  }
#endif
  while (size - i >= 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, sizeof word);
    if (word_needs_escape(word)) break;
    i += 8;
  }
  for (; i < size; ++i) {
    const auto byte = static_cast<unsigned char>(data[i]);
    if (byte < 0x20 || byte == '"' || byte == '\\') return i;
  }
  return size;
}

template <class Sink>
void put_string(std::string_view text, Sink& sink) {
  sink.put('"');
  std::size_t run = 0;  // start of the bytes not yet written
  for (std::size_t i = find_escape(text, 0); i < text.size(); i = find_escape(text, i + 1)) {
    const auto byte = static_cast<unsigned char>(text[i]);
    sink.put(text.substr(run, i - run));
    run = i + 1;
    switch (byte) {
      case '"': sink.put("\\\""); break;
      case '\\': sink.put("\\\\"); break;
      case '\b': sink.put("\\b"); break;
      case '\t': sink.put("\\t"); break;
      case '\n': sink.put("\\n"); break;
      case '\f': sink.put("\\f"); break;
      case '\r': sink.put("\\r"); break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
        sink.put(std::string_view(escape, sizeof escape));
      }
    }
  }
  sink.put(text.substr(run));
  sink.put('"');
}

template <class Sink, class Integer>
void put_integer(Integer value, Sink& sink) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  sink.put(std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)));
}

// The shortest digits that read back to the same double, laid out plainly for
// decimal exponents -5..15 and as d.ddde±X otherwise.
template <class Sink>
void put_double(double value, Sink& sink) {
  if (!std::isfinite(value)) {
    sink.put("null");
    return;
  }
  if (value == 0.0) {
    sink.put(std::signbit(value) ? "-0.0" : "0.0");
    return;
  }
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));

  // text is [-]d[.ddd]e(+|-)dd
  const bool negative = text.front() == '-';
  const std::size_t e_at = text.find('e');
  char digits[32];
  std::size_t count = 0;
  for (std::size_t i = negative ? 1 : 0; i < e_at; ++i) {
    if (text[i] != '.') digits[count++] = text[i];
  }
  while (count > 1 && digits[count - 1] == '0') --count;
  int exponent = 0;
  const char* exp_begin = text.data() + e_at + 1;
  if (*exp_begin == '+') ++exp_begin;
  std::from_chars(exp_begin, text.data() + text.size(), exponent);

  const std::string_view all(digits, count);
  if (negative) sink.put('-');
  if (exponent >= -5 && exponent <= 15) {
    if (exponent >= 0) {
      const auto integer_digits = static_cast<std::size_t>(exponent) + 1;
      if (count <= integer_digits) {
        sink.put(all);
        for (std::size_t i = count; i < integer_digits; ++i) sink.put('0');
        sink.put(".0");
      } else {
        sink.put(all.substr(0, integer_digits));
        sink.put('.');
        sink.put(all.substr(integer_digits));
      }
    } else {
      sink.put("0.");
      for (int i = 0; i < -exponent - 1; ++i) sink.put('0');
      sink.put(all);
    }
    return;
  }
  sink.put(digits[0]);
  if (count > 1) {
    sink.put('.');
    sink.put(all.substr(1));
  }
  sink.put('e');
  sink.put(exponent < 0 ? '-' : '+');
  put_integer(exponent < 0 ? -exponent : exponent, sink);
}

template <class Sink>
void put_value(const nlohmann::json& value, Sink& sink) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null: sink.put("null"); return;
    case Type::boolean: sink.put(value.get_ref<const bool&>() ? "true" : "false"); return;
    case Type::number_unsigned:
      put_integer(value.get_ref<const nlohmann::json::number_unsigned_t&>(), sink);
      return;
    case Type::number_integer:
      put_integer(value.get_ref<const nlohmann::json::number_integer_t&>(), sink);
      return;
    case Type::number_float:
      put_double(value.get_ref<const nlohmann::json::number_float_t&>(), sink);
      return;
    case Type::string: put_string(value.get_ref<const std::string&>(), sink); return;
    case Type::array: {
      sink.put('[');
      bool first = true;
      for (const auto& element : value.get_ref<const nlohmann::json::array_t&>()) {
        if (!first) sink.put(',');
        first = false;
        put_value(element, sink);
      }
      sink.put(']');
      return;
    }
    case Type::object: {
      // The object map orders its keys with std::less<std::string>, which
      // compares bytes as unsigned values: already the canonical order.
      sink.put('{');
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const nlohmann::json::object_t&>()) {
        if (!first) sink.put(',');
        first = false;
        put_string(key, sink);
        sink.put(':');
        put_value(member, sink);
      }
      sink.put('}');
      return;
    }
    case Type::binary:
    case Type::discarded: sink.put("null"); return;
  }
  sink.put("null");
}

}  // namespace zorva_lane_receipts::canonical::detail
