#include "base/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/utf8.hpp"

namespace base::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Where the run of bytes written as they are, starting at `from`, ends: the
// first byte below 0x20, '"', '\\' or of 0x80 and above (the start of a
// UTF-8 sequence, which is checked), or s.size(). Long texts are nearly all
// such a run, and going over it a byte at a time was most of what writing
// them cost; it is passed over 16 bytes at a time (SSE2, on every x86-64),
// then eight.
std::size_t plain_run_end(std::string_view s, std::size_t from) noexcept {
  const char* const data = s.data();
  const std::size_t size = s.size();
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1f);
  while (size - i >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    // v <= 0x1f as unsigned (min(v, 0x1f) == v), '"', '\\'; the byte's top
    // bit marks 0x80 and above.
    const __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, last_control), v),
                                      _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits) | _mm_movemask_epi8(v));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  // Some byte of v below `bound` (at most 0x80): exact, the lowest such byte
  // never sees a borrow.
  const auto any_below = [](std::uint64_t v, std::uint64_t bound) { return (v - kOnes * bound) & ~v & kHigh; };
  while (size - i >= 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, sizeof word);
    if ((any_below(word, 0x20) | any_below(word ^ (kOnes * '"'), 1) | any_below(word ^ (kOnes * '\\'), 1) |
         (word & kHigh)) != 0) {
      break;
    }
    i += 8;
  }
  for (; i < size; ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) return i;
  }
  return size;
}

void write_json_value(Writer& w, const nlohmann::json& v) {
  using nlohmann::json;
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      w.null();
      return;
    case json::value_t::boolean:
      w.value(v.get<bool>());
      return;
    case json::value_t::number_integer:
      w.value(v.get<std::int64_t>());
      return;
    case json::value_t::number_unsigned:
      w.value(v.get<std::uint64_t>());
      return;
    case json::value_t::number_float:
      w.value(v.get<double>());
      return;
    case json::value_t::string:
      w.value(v.get_ref<const std::string&>());
      return;
    case json::value_t::array:
      w.begin_array();
      for (const auto& e : v.get_ref<const json::array_t&>()) write_json_value(w, e);
      w.end_array();
      return;
    case json::value_t::object:
      w.begin_object();
      for (const auto& [k, e] : v.get_ref<const json::object_t&>()) {
        w.key(k);
        write_json_value(w, e);
      }
      w.end_object();
      return;
    case json::value_t::binary:
      w.begin_array();
      for (auto byte : v.get_binary()) w.value(static_cast<std::uint64_t>(byte));
      w.end_array();
      return;
  }
}

}  // namespace

void Writer::value(std::int64_t v) {
  separate();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
  comma_ = true;
}

void Writer::value(std::uint64_t v) {
  separate();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
  comma_ = true;
}

void Writer::value(double v) {
  if (!std::isfinite(v)) {
    null();
    return;
  }
  separate();
  out_ += format_double(v);
  comma_ = true;
}

void Writer::value(const nlohmann::json& v) { write_json_value(*this, v); }

void Writer::append_string(std::string_view s) {
  // Room for the text as it is, its quotes and the few bytes that usually
  // close what holds it: most texts need no more.
  out_.reserve(out_.size() + s.size() + 8);
  out_.push_back('"');
  std::size_t run = 0;  // start of the pending run of bytes copied as they are
  std::size_t i = 0;
  auto flush = [&] { out_.append(s.data() + run, i - run); };
  while (i < s.size()) {
    i = plain_run_end(s, i);
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t bad = 0;
      if (std::size_t len = utf8_sequence(s, i, bad); len != 0) {
        i += len;
        continue;
      }
      flush();
      out_.append(kReplacement);
      i += bad;
      run = i;
      continue;
    }
    flush();
    switch (c) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '\b':
        out_ += "\\b";
        break;
      case '\f':
        out_ += "\\f";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\r':
        out_ += "\\r";
        break;
      case '\t':
        out_ += "\\t";
        break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out_.append(esc, sizeof esc);
      }
    }
    ++i;
    run = i;
  }
  flush();
  out_.push_back('"');
}

}  // namespace base::json
