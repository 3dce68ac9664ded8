#pragma once
// Ordered compact JSON writer.
//
// Replies and stored documents are written straight into one text buffer,
// members in the order they are written, no white space, no intermediate
// tree. Commas are placed automatically. Strings are escaped the standard
// way (control characters as \u00XX except \b \f \n \r \t; `"` and `\`;
// nothing else), and invalid UTF-8 is replaced by U+FFFD so the output is
// always valid JSON.
//
//   base::json::Writer w;
//   w.begin_object();
//   w.member("status", "ready");
//   w.key("binding"); w.write(binding);   // a record declared for the reader
//   w.end_object();
//   std::string text = std::move(w).take();

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace base::json {

class Writer;

namespace detail {
void json_write() = delete;
template <class T>
concept HasCustomWrite = requires(Writer& w, const T& v) {
  json_write(w, v);
};
}  // namespace detail

class Writer {
 public:
  Writer() { out_.reserve(128); }

  void begin_object() {
    separate();
    out_.push_back('{');
    comma_ = false;
  }
  void end_object() {
    out_.push_back('}');
    comma_ = true;
  }
  void begin_array() {
    separate();
    out_.push_back('[');
    comma_ = false;
  }
  void end_array() {
    out_.push_back(']');
    comma_ = true;
  }

  // The key of the next member; follow it with exactly one value.
  void key(std::string_view k) {
    separate();
    append_string(k);
    out_.push_back(':');
    comma_ = false;
  }

  void value(std::string_view s) {
    separate();
    append_string(s);
    comma_ = true;
  }
  void value(const std::string& s) { value(std::string_view(s)); }
  void value(const char* s) { value(std::string_view(s)); }
  void value(bool b) {
    separate();
    out_.append(b ? "true" : "false");
    comma_ = true;
  }
  void value(std::int64_t v);
  void value(std::uint64_t v);
  // Finite values in their shortest form ("1.0", "0.25", "1e100"); NaN and
  // infinities have no JSON form and are written as null.
  void value(double v);
  template <detail::Integer I>
  requires(!std::same_as<I, std::int64_t> && !std::same_as<I, std::uint64_t>) void value(I v) {
    if constexpr (std::is_signed_v<I>) {
      value(static_cast<std::int64_t>(v));
    } else {
      value(static_cast<std::uint64_t>(v));
    }
  }
  // A parsed value, objects in their stored (ascending key) order.
  void value(const nlohmann::json& v);
  void null() {
    separate();
    out_.append("null");
    comma_ = true;
  }
  // Already-written JSON text, inserted as one value.
  void raw(std::string_view json_text) {
    separate();
    out_.append(json_text);
    comma_ = true;
  }

  // Any readable type: scalars, strings, std::optional (empty: null),
  // std::vector, std::map<std::string, T>, nlohmann::json, declared records
  // (every field in declaration order), declared enumerations (their text)
  // and types with a json_write hook.
  template <class T>
  void write(const T& v);

  // key(k) then write(v).
  template <class T>
  void member(std::string_view k, const T& v) {
    key(k);
    write(v);
  }

  const std::string& text() const& noexcept { return out_; }
  std::string take() && noexcept { return std::move(out_); }

 private:
  void separate() {
    if (comma_) out_.push_back(',');
  }
  void append_string(std::string_view s);

  template <class T, std::size_t... I>
  void write_fields(const T& v, std::index_sequence<I...>) {
    (member(std::get<I>(detail::record_spec<T>.fields).key, v.*(std::get<I>(detail::record_spec<T>.fields).member)),
     ...);
  }

  std::string out_;
  bool comma_ = false;
};

template <class T>
void Writer::write(const T& v) {
  if constexpr (detail::HasCustomWrite<T>) {
    json_write(*this, v);
  } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, double> || detail::Integer<T> ||
                       std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                       std::is_same_v<T, nlohmann::json>) {
    value(v);
  } else if constexpr (std::is_convertible_v<const T&, const char*>) {
    value(static_cast<const char*>(v));
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v) {
      write(*v);
    } else {
      null();
    }
  } else if constexpr (detail::IsVector<T>::value) {
    begin_array();
    for (const auto& e : v) write(e);
    end_array();
  } else if constexpr (detail::IsStringMap<T>::value) {
    begin_object();
    for (const auto& [k, e] : v) member(k, e);
    end_object();
  } else if constexpr (detail::HasRecord<T>) {
    begin_object();
    write_fields(v, std::make_index_sequence<detail::RecordInfo<T>::size>{});
    end_object();
  } else if constexpr (detail::HasEnum<T>) {
    constexpr auto& spec = detail::enum_spec<T>;
    for (std::size_t i = 0; i < spec.values.size(); ++i) {
      if (spec.values[i] == v) {
        value(spec.texts[i]);
        return;
      }
    }
    null();  // a value outside the declaration has no text
  } else {
    static_assert(sizeof(T) == 0, "no JSON writing for this type: declare json_record/json_enum/json_write");
  }
}

// A value already written as JSON text (by to_json, say): written as it is,
// and a reply of this type is handed on without being written again.
struct Written {
  std::string text;
};
inline void json_write(Writer& w, const Written& written) { w.raw(written.text); }

// The compact JSON text of `v` (see Writer::write).
template <class T>
std::string to_json(const T& v) {
  Writer w;
  w.write(v);
  return std::move(w).take();
}

}  // namespace base::json
