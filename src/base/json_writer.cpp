#include "base/json_writer.hpp"

#include <charconv>
#include <cmath>

#include "base/utf8.hpp"

namespace base::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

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
  out_.push_back('"');
  std::size_t run = 0;  // start of the pending run of bytes copied as they are
  std::size_t i = 0;
  auto flush = [&] { out_.append(s.data() + run, i - run); };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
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
