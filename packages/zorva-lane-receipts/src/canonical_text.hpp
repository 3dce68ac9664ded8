#pragma once

// The canonical JSON writer, shared by the text, length and digest forms.
// Each form supplies a sink with put(char) and put(std::string_view); the
// writer itself never allocates.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <concepts>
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
    const auto mask =
        static_cast<std::uint32_t>(_mm_movemask_epi8(a)) | (static_cast<std::uint32_t>(_mm_movemask_epi8(b)) << 16);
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

// The escape written for a byte that must be escaped (below 0x20, '"' or
// '\\'): up to six characters, kept in eight so that one copy of eight bytes
// writes any of them.
struct Escape {
  char text[8];
  unsigned char size;
};

constexpr Escape escape_of(unsigned char byte) noexcept {
  switch (byte) {
    case '"':
      return {{'\\', '"'}, 2};
    case '\\':
      return {{'\\', '\\'}, 2};
    case '\b':
      return {{'\\', 'b'}, 2};
    case '\t':
      return {{'\\', 't'}, 2};
    case '\n':
      return {{'\\', 'n'}, 2};
    case '\f':
      return {{'\\', 'f'}, 2};
    case '\r':
      return {{'\\', 'r'}, 2};
    default:
      return {{'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]}, 6};
  }
}

// Indexed by the byte below 0x20, and by 32 for '"' and 33 for '\\'.
inline constexpr auto kEscapes = [] {
  struct Table {
    Escape entries[34];
  } table{};
  for (unsigned byte = 0; byte < 0x20; ++byte) table.entries[byte] = escape_of(static_cast<unsigned char>(byte));
  table.entries[32] = escape_of('"');
  table.entries[33] = escape_of('\\');
  return table;
}();

// Writes the escape of `byte` at `out` (eight bytes writable) and returns
// the end of what it wrote.
inline char* write_escape(char* out, unsigned char byte) noexcept {
  const Escape& escape = kEscapes.entries[byte < 0x20 ? byte : byte == '"' ? 32 : 33];
  std::memcpy(out, escape.text, sizeof escape.text);
  return out + escape.size;
}

// A sink the writer may write into directly: room(n) returns where at least n
// bytes may be written, commit(end) takes what was written up to `end`.
template <class Sink>
concept DirectSink = requires(Sink& sink, char* at, std::size_t n) {
  { sink.room(n) } -> std::same_as<char*>;
  sink.commit(at);
};

// Escapes at most kPieceBytes of text at a time: room for six times that
// (every byte a \u00XX) and one vector (stored whole before it is known how
// much of it is plain).
inline constexpr std::size_t kPieceBytes = 2048;
inline constexpr std::size_t kPieceRoom = 6 * kPieceBytes + 16;

template <class Sink>
void put_string(std::string_view text, Sink& sink) {
  if constexpr (DirectSink<Sink>) {
    // Each 16-byte block is stored as it is, then, when it holds a byte to
    // escape, the output moves only past the plain bytes before it and the
    // escape is written over the rest; the scan goes on after that byte.
    // Nearly all text is plain, and escapes cost a table look-up instead of a
    // branch on the byte.
    sink.put('"');
    const char* in = text.data();
    const char* const end = in + text.size();
    while (in != end) {
      const std::size_t piece = std::min<std::size_t>(static_cast<std::size_t>(end - in), kPieceBytes);
      const char* const piece_end = in + piece;
      char* out = sink.room(kPieceRoom);
#if defined(__SSE2__)
      const __m128i quote = _mm_set1_epi8('"');
      const __m128i backslash = _mm_set1_epi8('\\');
      const __m128i last_control = _mm_set1_epi8(0x1f);
      while (piece_end - in >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
        const __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, last_control), v),
                                          _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
        const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
        if (mask == 0) {
          in += 16;
          out += 16;
          continue;
        }
        const auto plain = static_cast<std::size_t>(__builtin_ctz(mask));
        in += plain;
        out = write_escape(out + plain, static_cast<unsigned char>(*in));
        ++in;
      }
      // The last bytes, fewer than 16, are copied into a block of their own
      // (nothing is read past the text) and written the same way, the
      // escapes found by walking the block's mask.
      if (in != piece_end) {
        const auto left = static_cast<unsigned>(piece_end - in);
        alignas(16) char tail[32] = {};
        std::memcpy(tail, in, left);
        const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(tail));
        const __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, last_control), v),
                                          _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits)) & ((1u << left) - 1);
        unsigned from = 0;
        while (mask != 0) {
          const auto at = static_cast<unsigned>(__builtin_ctz(mask));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(tail + from)));
          out = write_escape(out + (at - from), static_cast<unsigned char>(tail[at]));
          from = at + 1;
          mask &= mask - 1;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(tail + from)));
        out += left - from;
        in = piece_end;
      }
#else
      for (; in != piece_end; ++in) {
        const auto byte = static_cast<unsigned char>(*in);
        if (byte < 0x20 || byte == '"' || byte == '\\') {
          out = write_escape(out, byte);
        } else {
          *out++ = static_cast<char>(byte);
        }
      }
#endif
      sink.commit(out);
    }
    sink.put('"');
    return;
  }
  sink.put('"');
  std::size_t run = 0;  // start of the bytes not yet written
  for (std::size_t i = find_escape(text, 0); i < text.size(); i = find_escape(text, i + 1)) {
    const auto byte = static_cast<unsigned char>(text[i]);
    sink.put(text.substr(run, i - run));
    run = i + 1;
    const Escape& escape = kEscapes.entries[byte < 0x20 ? byte : byte == '"' ? 32 : 33];
    sink.put(std::string_view(escape.text, escape.size));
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
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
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
    case Type::null:
      sink.put("null");
      return;
    case Type::boolean:
      sink.put(value.get_ref<const bool&>() ? "true" : "false");
      return;
    case Type::number_unsigned:
      put_integer(value.get_ref<const nlohmann::json::number_unsigned_t&>(), sink);
      return;
    case Type::number_integer:
      put_integer(value.get_ref<const nlohmann::json::number_integer_t&>(), sink);
      return;
    case Type::number_float:
      put_double(value.get_ref<const nlohmann::json::number_float_t&>(), sink);
      return;
    case Type::string:
      put_string(value.get_ref<const std::string&>(), sink);
      return;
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
    case Type::discarded:
      sink.put("null");
      return;
  }
  sink.put("null");
}

}  // namespace zorva_lane_receipts::canonical::detail
