/*
 * Parses JSON text into values under a nesting limit and a rule for repeated keys, and words the
 * messages for input that does not fit. Both parsing functions run the library's SAX parser over a
 * builder that either completes the root value or leaves an error text. The typed readers then
 * check a value's kind and range, and on a mismatch fill the error through the shared message
 * functions, return false and leave the output as it was. The scanning functions work on the raw
 * text instead and build no values.
 */
#include "base/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace base::json {
namespace {

using nlohmann::json;

// A string as it appears inside a message: quoted, with quotes, backslashes
// and control characters escaped so the text stays on one line.
void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
          // C1 control characters U+0080..U+009F.
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned char>(s[i + 1]));
          out += buf;
          // Steps over the second byte, which is already part of the escape.
          ++i;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void append_backticked(std::string& out, std::string_view s) {
  out.push_back('`');
  out.append(s);
  out.push_back('`');
}

// "expected `a`" / "expected `a` or `b`" / "expected one of `a`, `b`, `c`" /
// `none` when the list is empty.
void append_one_of(std::string& out, std::span<const std::string_view> names, std::string_view none) {
  switch (names.size()) {
    case 0:
      out.append(none);
      return;
    case 1:
      out += "expected ";
      append_backticked(out, names[0]);
      return;
    case 2:
      out += "expected ";
      append_backticked(out, names[0]);
      out += " or ";
      append_backticked(out, names[1]);
      return;
    default:
      out += "expected one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        append_backticked(out, names[i]);
      }
  }
}

// SAX handler that builds the value like the library's own DOM builder, but
// refuses nesting deeper than `max_depth` and (unless `keep_last`) repeated
// keys; with `keep_last` a repeated key keeps its last value.
class StrictBuilder {
 public:
  explicit StrictBuilder(json& root, std::size_t max_depth = kMaxDepth, bool keep_last = false)
      : root_(root), max_depth_(max_depth), keep_last_(keep_last) {
    stack_.reserve(16);
  }

  // Set by each handler that returns false, which stops the parse; build hands it on as the
  // failure.
  std::string error;

  bool null() {
    put(nullptr);
    return true;
  }
  bool boolean(bool v) {
    put(v);
    return true;
  }
  bool number_integer(json::number_integer_t v) {
    put(v);
    return true;
  }
  bool number_unsigned(json::number_unsigned_t v) {
    put(v);
    return true;
  }
  bool number_float(json::number_float_t v, const json::string_t& /*lexeme*/) {
    put(v);
    return true;
  }
  bool string(json::string_t& v) {
    put(std::move(v));
    return true;
  }
  bool binary(json::binary_t& v) {
    put(json::binary(std::move(v)));
    return true;
  }
  bool start_object(std::size_t /*elements*/) { return open(json::value_t::object); }
  // Makes the member's slot, holding null, and points element_ at it for the value that follows.
  bool key(json::string_t& k) {
    auto& obj = stack_.back()->get_ref<json::object_t&>();
    // try_emplace leaves `k` untouched when the key is already there.
    auto [it, inserted] = obj.try_emplace(std::move(k));
    if (!inserted) {
      if (!keep_last_) {
        error = duplicate_field(k);
        return false;
      }
      // A later value replaces the earlier one whole and is not merged into it:
      // {"a":{"x":1},"a":{"y":2}} ends as {"a":{"y":2}}.
      it->second = json();
    }
    // One pointer is enough at any depth: a nested container is put into its slot before its own
    // keys move element_ on.
    element_ = &it->second;
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t /*elements*/) { return open(json::value_t::array); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/, const nlohmann::detail::exception& ex) {
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    std::string_view what = ex.what();
    if (!what.empty() && what.front() == '[') {
      if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    error.assign(what);
    return false;
  }

 private:
  // Stores a finished scalar or a new empty container where the parse stands and returns its
  // address, which open needs for the stack.
  template <class V>
  json* put(V&& v) {
    // No open container means that this is the top-level value.
    if (stack_.empty()) {
      root_ = json(std::forward<V>(v));
      return &root_;
    }
    json& top = *stack_.back();
    if (top.is_array()) {
      auto& arr = top.get_ref<json::array_t&>();
      // Growing the array may move its earlier elements, but no pointer to them is in use: an
      // element that was a container has left the stack before its next sibling arrives.
      arr.emplace_back(std::forward<V>(v));
      return &arr.back();
    }
    *element_ = json(std::forward<V>(v));
    return element_;
  }

  bool open(json::value_t type) {
    // Only containers count, and the test comes before anything is stored: with a limit of 1, [1]
    // is accepted and [[1]] refused, while a limit of 0 still lets a bare number through.
    if (stack_.size() >= max_depth_) {
      error = "recursion limit exceeded";
      return false;
    }
    // A value built from a type tag is an empty container of that type; its address stays on the
    // stack until the matching end call.
    stack_.push_back(put(type));
    return true;
  }

  json& root_;
  std::size_t max_depth_;
  bool keep_last_;
  std::vector<json*> stack_;
  json* element_ = nullptr;
};

}  // namespace

// ---------------------------------------------------------------------------

std::string format_double(double value) {
  // The shortest round-trip digits, laid out as: plain decimal with ".0"
  // for magnitudes up to 1e16, "0.000ddd" down to 1e-5, else "d.ddde<exp>".
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Room enough for the longest shortest-form result, such as -1.7976931348623157e+308 with its 24
  // characters.
  char sci[40];
  auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  std::string_view text(sci, static_cast<std::size_t>(res.ptr - sci));

  std::string out;
  if (!text.empty() && text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const auto e_pos = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  {
    std::string_view e = text.substr(e_pos + 1);
    // from_chars takes a minus sign but no plus sign, and to_chars writes the exponent as e+03.
    if (!e.empty() && e.front() == '+') e.remove_prefix(1);
    std::from_chars(e.data(), e.data() + e.size(), exp10);
  }
  // The sign is already written, so negative zero comes out as "-0.0".
  if (digits == "0") {
    out += "0.0";
    return out;
  }
  // value = digits * 10^k; kk is the position of the decimal point.
  const int length = static_cast<int>(digits.size());
  // For 1500 the text 1.5e+03 gives the digits 15 and exp10 3, so k = 3 - 1 = 2 and kk = 4: two
  // zeros are appended, giving "1500.0".
  const int k = exp10 - (length - 1);
  const int kk = length + k;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: 1.25 has the digits 125, k = -2 and kk = 1, so one digit
    // goes before it.
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // -kk zeros follow the point: 0.00012 has the digits 12 and kk = -3, giving "0." + "000" +
    // "12".
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // kk - 1 is the exponent of the first digit: 1e16 has kk = 17 and stays "1e16", and 0.000001
    // has kk = -5 and becomes "1e-6".
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

// Null both for a value that is no object and for an absent name; a member holding JSON null gives
// a pointer to that null. The pointer leads into `value`, so it is good only while that member
// exists.
const json* member(const json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

// Scalars are shown with their value, arrays and objects by kind alone, so a large container does
// not swell the message.
std::string describe(const json& found) {
  std::string out;
  switch (found.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return found.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_integer:
      return "integer `" + std::to_string(found.get<std::int64_t>()) + "`";
    case json::value_t::number_unsigned:
      return "integer `" + std::to_string(found.get<std::uint64_t>()) + "`";
    case json::value_t::number_float:
      return "floating point `" + format_double(found.get<double>()) + "`";
    case json::value_t::string:
      out = "string ";
      append_quoted(out, found.get_ref<const std::string&>());
      return out;
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    case json::value_t::binary:
      return "byte array";
    case json::value_t::discarded:
      break;
  }
  return "discarded value";
}

// For a value of the wrong kind, as in: invalid type: integer `5`, expected a boolean.
std::string invalid_type(const json& found, std::string_view expected) {
  std::string out = "invalid type: ";
  out += describe(found);
  out += ", expected ";
  out.append(expected);
  return out;
}

// For a value of the right kind that lies outside what is accepted; the numeric readers use it for
// range failures.
std::string invalid_value(const json& found, std::string_view expected) {
  std::string out = "invalid value: ";
  out += describe(found);
  out += ", expected ";
  out.append(expected);
  return out;
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  std::string out = "invalid length ";
  out += std::to_string(length);
  out += ", expected ";
  out.append(expected);
  return out;
}

std::string missing_field(std::string_view key) {
  std::string out = "missing field ";
  append_backticked(out, key);
  return out;
}

std::string duplicate_field(std::string_view key) {
  std::string out = "duplicate field ";
  append_backticked(out, key);
  return out;
}

// With a and b expected, c gives: unknown field `c`, expected `a` or `b`.
std::string unknown_field(std::string_view key, std::span<const std::string_view> expected) {
  std::string out = "unknown field ";
  append_backticked(out, key);
  out += ", ";
  append_one_of(out, expected, "there are no fields");
  return out;
}

std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  std::string out = "unknown variant ";
  append_backticked(out, variant);
  out += ", ";
  append_one_of(out, expected, "there are no variants");
  return out;
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view message) {
  std::string out = "invalid args `";
  out.append(key);
  out += "` for command `";
  out.append(command);
  out += "`: ";
  out.append(message);
  return out;
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  std::string out = "command ";
  out.append(command);
  out += " missing required key ";
  out.append(key);
  return out;
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
  std::string out = "command ";
  out.append(command);
  out += " expected a value for key ";
  out.append(key);
  out += " but the IPC call used a bytes payload";
  return out;
}

// The library's lexer takes a NUL byte for the end of the input, so a
// complete value followed by NUL and more text would be read as that value
// alone and the rest dropped without a word. A raw NUL is never valid JSON
// (inside a string it must be written \u0000), so any text holding one is
// refused outright, wherever the NUL sits.
namespace {
std::optional<std::string> nul_byte_error(std::string_view text) {
  const auto at = text.find('\0');
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::string out = "parse error at line ";
  out += std::to_string(line);
  out += ", column ";
  out += std::to_string(at - line_start + 1);
  out += ": invalid character NUL (U+0000); a JSON text never holds a raw NUL byte";
  return out;
}

// One parse through a StrictBuilder made with `max_depth` and `keep_last`.
Expected<json, std::string> build(std::string_view text, std::size_t max_depth, bool keep_last) {
  json root;
  StrictBuilder builder(root, max_depth, keep_last);
  // The parser also refuses anything but white space after the value, so a text holds exactly one.
  if (!json::sax_parse(text.begin(), text.end(), &builder)) {
    return unexpected(std::move(builder.error));
  }
  return Expected<json, std::string>(std::move(root));
}
}  // namespace

Expected<json, std::string> parse(std::string_view text) {
  if (auto nul = nul_byte_error(text)) return unexpected(std::move(*nul));
  return build(text, kMaxDepth, /*keep_last=*/false);
}

Expected<json, std::string> parse_keeping_last(std::string_view text, std::size_t max_depth) {
  return build(text, max_depth, /*keep_last=*/true);
}

// `end` is cut to the text's size; when only white space is left, the result is that cut end.
std::size_t skip_white_space(std::string_view text, std::size_t pos, std::size_t end) noexcept {
  end = std::min(end, text.size());
  while (pos < end && is_white_space(text[pos])) ++pos;
  return pos;
}

// Finds the position just past the value that starts at `pos`, without checking that the value is
// valid. `pos` must be on the value's first character, since white space there gives back `pos`
// itself.
std::optional<std::size_t> value_end(std::string_view text, std::size_t pos, std::size_t end) noexcept {
  end = std::min(end, text.size());
  if (pos >= end) return std::nullopt;
  const char first = text[pos];
  // Numbers, true, false and null have no closing mark, so they run up to white space, a comma, a
  // closing bracket or the end.
  if (first != '{' && first != '[' && first != '"') {
    while (pos < end && !is_white_space(text[pos]) && text[pos] != ',' && text[pos] != ']' && text[pos] != '}') ++pos;
    return pos;
  }
  // Brackets are counted, not matched by kind, so the result is exact only for well-formed text.
  // In {"a":"}"},1 the brace inside the string is passed over and the end is 9.
  std::size_t depth = 0;
  bool in_string = false;
  for (; pos < end; ++pos) {
    const char c = text[pos];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that an escaped quote does not close the string.
        ++pos;
      } else if (c == '"') {
        in_string = false;
        // At depth 0 the string is itself the value; otherwise it is a key or member of an open
        // container and the scan goes on.
        if (depth == 0) return pos + 1;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return std::nullopt;
      if (--depth == 0) return pos + 1;
    }
  }
  // The range ended before the value was closed.
  return std::nullopt;
}

// ---------------------------------------------------------------------------

namespace detail {

// A type's own description wins; without one, the name Point gives "struct Point".
std::string struct_description(std::string_view name, std::string_view description) {
  if (!description.empty()) return std::string(description);
  std::string out = "struct ";
  out.append(name);
  return out;
}

std::string struct_length_expectation(std::string_view name, std::string_view description, std::size_t count) {
  std::string out = struct_description(name, description);
  out += " with ";
  out += std::to_string(count);
  out += count == 1 ? " element" : " elements";
  return out;
}

// Nothing is converted: 0, 1 and the string "true" are all refused.
bool read_bool(const json& j, bool& out, std::string& err) {
  if (!j.is_boolean()) {
    err = invalid_type(j, "a boolean");
    return false;
  }
  out = j.get<bool>();
  return true;
}

bool read_signed(const json& j, std::int64_t min, std::int64_t max, std::string_view name, std::int64_t& out,
                 std::string& err) {
  // Must come before the signed test, because is_number_integer is true for unsigned values too,
  // and reading one above the signed maximum as int64 would turn it negative.
  if (j.is_number_unsigned()) {
    const auto v = j.get<std::uint64_t>();
    // Only max is compared, which is enough while min is zero or less; max must not be negative,
    // or the cast would make it huge. With max 127 and the name i8, 300 gives: invalid value:
    // integer `300`, expected i8.
    if (v > static_cast<std::uint64_t>(max)) {
      err = invalid_value(j, name);
      return false;
    }
    out = static_cast<std::int64_t>(v);
    return true;
  }
  if (j.is_number_integer()) {
    const auto v = j.get<std::int64_t>();
    if (v < min || v > max) {
      err = invalid_value(j, name);
      return false;
    }
    out = v;
    return true;
  }
  // A floating point number ends here even when it is whole, so 1.0 is not taken as 1.
  err = invalid_type(j, name);
  return false;
}

bool read_unsigned(const json& j, std::uint64_t max, std::string_view name, std::uint64_t& out, std::string& err) {
  if (j.is_number_unsigned()) {
    const auto v = j.get<std::uint64_t>();
    if (v > max) {
      err = invalid_value(j, name);
      return false;
    }
    out = v;
    return true;
  }
  if (j.is_number_integer()) {
    const auto v = j.get<std::int64_t>();
    // The sign is tested before the cast, which would turn -1 into the largest 64-bit value.
    if (v < 0 || static_cast<std::uint64_t>(v) > max) {
      err = invalid_value(j, name);
      return false;
    }
    out = static_cast<std::uint64_t>(v);
    return true;
  }
  err = invalid_type(j, name);
  return false;
}

bool read_double(const json& j, double& out, std::string& err) {
  if (!j.is_number()) {
    err = invalid_type(j, "f64");
    return false;
  }
  // Integers are accepted as well; beyond 2^53 the conversion may round them.
  out = j.get<double>();
  return true;
}

bool read_string(const json& j, std::string& out, std::string& err) {
  if (!j.is_string()) {
    err = invalid_type(j, "a string");
    return false;
  }
  out = j.get_ref<const std::string&>();
  return true;
}

}  // namespace detail
}  // namespace base::json
