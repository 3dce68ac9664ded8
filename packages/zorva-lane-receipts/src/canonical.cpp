#include "zorva_lane_receipts/canonical.hpp"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <limits>

namespace zorva_lane_receipts::canonical {
namespace {

// Where the text goes: a growing buffer, or nowhere but a byte count (used to
// measure rows and to size buffers before writing).
struct StringSink {
  std::string& out;
  void put(char c) { out.push_back(c); }
  void put(std::string_view text) { out.append(text); }
};

struct CountingSink {
  std::uint64_t count = 0;
  void put(char) noexcept { add(1); }
  void put(std::string_view text) noexcept { add(text.size()); }
  void add(std::uint64_t n) noexcept {
    count = n > std::numeric_limits<std::uint64_t>::max() - count
                ? std::numeric_limits<std::uint64_t>::max()
                : count + n;
  }
};

constexpr char kHex[] = "0123456789abcdef";

template <class Sink>
void put_string(std::string_view text, Sink& sink) {
  sink.put('"');
  std::size_t run = 0;  // start of the bytes not yet written
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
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

}  // namespace

void write(const nlohmann::json& value, std::string& out) {
  StringSink sink{out};
  put_value(value, sink);
}

void write_string(std::string_view text, std::string& out) {
  StringSink sink{out};
  put_string(text, sink);
}

std::uint64_t length(const nlohmann::json& value) noexcept {
  CountingSink sink;
  put_value(value, sink);
  return sink.count;
}

std::uint64_t string_length(std::string_view text) noexcept {
  CountingSink sink;
  put_string(text, sink);
  return sink.count;
}

}  // namespace zorva_lane_receipts::canonical
