#pragma once
// Strict JSON reading into declared records.
//
// One reader serves every place that takes JSON from outside: command
// arguments from the web front end and documents from other programs.
// Parsing refuses an object that repeats a key at any depth and keeps
// whether a number was written as an integer or with a fraction/exponent
// ("1.0" is never an integer). Reading refuses unknown keys, missing
// required keys and wrong types with short, stable messages that reach the
// page verbatim.
//
// Declaring a record (found by argument-dependent lookup, next to the type):
//
//   struct KeepAwakeRequest { bool enabled = false; std::optional<std::string> reason; };
//   constexpr auto json_record(base::json::Tag<KeepAwakeRequest>) {
//     return base::json::record<KeepAwakeRequest>("KeepAwakeRequest")
//         .field("enabled", &KeepAwakeRequest::enabled)
//         .field("reason", &KeepAwakeRequest::reason);
//   }
//   auto req = base::json::read_text<KeepAwakeRequest>(R"({"enabled":true})");
//
// Enumerations written as texts are declared the same way:
//
//   constexpr auto json_enum(base::json::Tag<Target>) {
//     return base::json::enumeration<Target>("Target").value(Target::Link, "link");
//   }
//
// A type with its own JSON shape provides, next to the type,
//   base::Expected<T, std::string> json_read(base::json::Tag<T>, const nlohmann::json&);
// and (for the writer) void json_write(base::json::Writer&, const T&).

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/expected.hpp"

namespace base::json {

// Containers nested deeper than this are refused while parsing, so that
// copying, writing or destroying a parsed value can never exhaust the stack.
inline constexpr std::size_t kMaxDepth = 128;

// Argument of the json_record / json_enum / json_read hooks.
template <class T>
struct Tag {};

// The member `name` of an object; none when `value` is no object or has no
// such member.
const nlohmann::json* member(const nlohmann::json& value, std::string_view name);

// ---------------------------------------------------------------------------
// Messages. Custom readers use these so every text has one source.

// The found side of a type error: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const nlohmann::json& found);
// "invalid type: <found>, expected <expected>"
std::string invalid_type(const nlohmann::json& found, std::string_view expected);
// "invalid value: <found>, expected <expected>"
std::string invalid_value(const nlohmann::json& found, std::string_view expected);
// "invalid length <length>, expected <expected>"
std::string invalid_length(std::size_t length, std::string_view expected);
// "missing field `key`"
std::string missing_field(std::string_view key);
// "duplicate field `key`"
std::string duplicate_field(std::string_view key);
// "unknown field `key`, expected `a`" / "expected `a` or `b`" /
// "expected one of `a`, `b`, `c`" / "there are no fields"
std::string unknown_field(std::string_view key, std::span<const std::string_view> expected);
// Same forms for enumeration texts: "unknown variant `x`, expected ..."
// ("there are no variants" when there are none).
std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected);

// Shortest text that reads back as the same double: "1.0", "0.1", "100.0",
// "1e100", "1.5e-7", "-0.0". Only for finite values.
std::string format_double(double value);

// ---------------------------------------------------------------------------
// Command-argument texts.

// "invalid args `<key>` for command `<command>`: <message>"
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view message);
// "command <command> missing required key <key>"
std::string missing_key_text(std::string_view command, std::string_view key);
// "command <command> expected a value for key <key> but the IPC call used a bytes payload"
std::string bytes_payload_text(std::string_view command, std::string_view key);

// ---------------------------------------------------------------------------
// Declarations.

template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
};

template <class T, class... Fields>
struct RecordSpec {
  std::string_view name;         // "KeepAwakeRequest"
  std::string_view description;  // empty: "struct " + name
  bool array_form = true;        // also readable as an array in declaration order
  bool deny_unknown = true;      // unknown keys are refused (else ignored)
  std::tuple<Fields...> fields;

  template <class M>
  constexpr RecordSpec<T, Fields..., Field<T, M>> field(std::string_view key, M T::*member) const {
    return {name, description, array_form, deny_unknown,
            std::tuple_cat(fields, std::tuple<Field<T, M>>(Field<T, M>{key, member}))};
  }
  // A description other than "struct <name>", e.g. "struct variant Enum::Variant".
  constexpr RecordSpec described_as(std::string_view text) const {
    RecordSpec copy = *this;
    copy.description = text;
    return copy;
  }
  // Only the object form is accepted.
  constexpr RecordSpec no_array_form() const {
    RecordSpec copy = *this;
    copy.array_form = false;
    return copy;
  }
  // Keys not declared are skipped instead of refused.
  constexpr RecordSpec ignore_unknown_fields() const {
    RecordSpec copy = *this;
    copy.deny_unknown = false;
    return copy;
  }
};

template <class T>
constexpr RecordSpec<T> record(std::string_view name) {
  return RecordSpec<T>{name, {}, true, true, {}};
}

template <class E, std::size_t N>
struct EnumSpec {
  std::string_view name;  // "GithubSetupTarget"; wrong types read "expected enum <name>"
  std::array<E, N> values;
  std::array<std::string_view, N> texts;

  constexpr EnumSpec<E, N + 1> value(E v, std::string_view text) const {
    EnumSpec<E, N + 1> next{name, {}, {}};
    for (std::size_t i = 0; i < N; ++i) {
      next.values[i] = values[i];
      next.texts[i] = texts[i];
    }
    next.values[N] = v;
    next.texts[N] = text;
    return next;
  }
};

template <class E>
constexpr EnumSpec<E, 0> enumeration(std::string_view name) {
  return EnumSpec<E, 0>{name, {}, {}};
}

// ---------------------------------------------------------------------------
// Implementation details the templates need.

namespace detail {

// Poison pills so the unqualified hook calls below only find ADL candidates.
void json_record() = delete;
void json_enum() = delete;
void json_read() = delete;

template <class T>
concept HasRecord = requires {
  json_record(Tag<T>{});
};
template <class T>
concept HasEnum = requires {
  json_enum(Tag<T>{});
};
template <class T>
concept HasCustomRead = requires(const nlohmann::json& j) {
  { json_read(Tag<T>{}, j) } -> std::same_as<Expected<T, std::string>>;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
concept Integer =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> && !std::is_same_v<T, char8_t> &&
    !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t> && !std::is_same_v<T, wchar_t>;

template <Integer T>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}

template <class T>
inline constexpr auto record_spec = json_record(Tag<T>{});
template <class T>
inline constexpr auto enum_spec = json_enum(Tag<T>{});

std::string struct_description(std::string_view name, std::string_view description);
std::string struct_length_expectation(std::string_view name, std::string_view description, std::size_t count);

// Scalar readers; each returns false with the message in `err`.
bool read_bool(const nlohmann::json& j, bool& out, std::string& err);
bool read_signed(const nlohmann::json& j, std::int64_t min, std::int64_t max, std::string_view name, std::int64_t& out,
                 std::string& err);
bool read_unsigned(const nlohmann::json& j, std::uint64_t max, std::string_view name, std::uint64_t& out,
                   std::string& err);
bool read_double(const nlohmann::json& j, double& out, std::string& err);
bool read_string(const nlohmann::json& j, std::string& out, std::string& err);

template <class T>
bool read_into(const nlohmann::json& j, T& out, std::string& err);

template <class T, std::size_t I>
bool read_field(const nlohmann::json& j, T& out, std::string& err) {
  constexpr auto f = std::get<I>(record_spec<T>.fields);
  return read_into(j, out.*(f.member), err);
}

template <class T>
struct RecordInfo {
  static constexpr auto& spec = record_spec<T>;
  static constexpr std::size_t size = std::tuple_size_v<std::remove_cvref_t<decltype(spec.fields)>>;
  using Reader = bool (*)(const nlohmann::json&, T&, std::string&);

  static constexpr std::array<std::string_view, size> keys = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, size>{std::get<I>(spec.fields).key...};
  }
  (std::make_index_sequence<size>{});
  static constexpr std::array<Reader, size> readers = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Reader, size>{&read_field<T, I>...};
  }
  (std::make_index_sequence<size>{});

  static constexpr std::size_t index_of(std::string_view key) {
    for (std::size_t i = 0; i < size; ++i) {
      if (keys[i] == key) return i;
    }
    return size;
  }
};

// After the members of an object were read: optional fields that were not
// given become empty, required ones are reported missing (declaration order).
template <class T, std::size_t... I>
bool finish_missing(T& out, const std::array<bool, sizeof...(I)>& seen, std::string& err, std::index_sequence<I...>) {
  bool ok = true;
  [[maybe_unused]] auto one = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
    if (!ok || seen[K]) return;
    constexpr auto f = std::get<K>(record_spec<T>.fields);
    using M = std::remove_cvref_t<decltype(out.*(f.member))>;
    if constexpr (IsOptional<M>::value) {
      (out.*(f.member)).reset();
    } else {
      err = missing_field(f.key);
      ok = false;
    }
  };
  (one(std::integral_constant<std::size_t, I>{}), ...);
  return ok;
}

template <class T>
bool read_record(const nlohmann::json& j, T& out, std::string& err) {
  using Info = RecordInfo<T>;
  constexpr auto& spec = Info::spec;
  constexpr std::size_t n = Info::size;
  if (j.is_object()) {
    std::array<bool, n> seen{};
    for (const auto& [k, v] : j.get_ref<const nlohmann::json::object_t&>()) {
      const std::size_t i = Info::index_of(k);
      if (i == n) {
        if (spec.deny_unknown) {
          err = unknown_field(k, Info::keys);
          return false;
        }
        continue;
      }
      if (!Info::readers[i](v, out, err)) return false;
      seen[i] = true;
    }
    return finish_missing(out, seen, err, std::make_index_sequence<n>{});
  }
  if (j.is_array() && spec.array_form) {
    const auto& arr = j.get_ref<const nlohmann::json::array_t&>();
    if (arr.size() != n) {
      err = invalid_length(arr.size(), struct_length_expectation(spec.name, spec.description, n));
      return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (!Info::readers[i](arr[i], out, err)) return false;
    }
    return true;
  }
  err = invalid_type(j, struct_description(spec.name, spec.description));
  return false;
}

template <class E>
bool read_enum(const nlohmann::json& j, E& out, std::string& err) {
  constexpr auto& spec = enum_spec<E>;
  if (!j.is_string()) {
    err = invalid_type(j, std::string("enum ").append(spec.name));
    return false;
  }
  const auto& s = j.get_ref<const std::string&>();
  for (std::size_t i = 0; i < spec.texts.size(); ++i) {
    if (spec.texts[i] == s) {
      out = spec.values[i];
      return true;
    }
  }
  err = unknown_variant(s, spec.texts);
  return false;
}

template <class T>
bool read_into(const nlohmann::json& j, T& out, std::string& err) {
  if constexpr (HasCustomRead<T>) {
    auto r = json_read(Tag<T>{}, j);
    if (!r) {
      err = std::move(r).error();
      return false;
    }
    out = std::move(r).value();
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    return read_bool(j, out, err);
  } else if constexpr (Integer<T>) {
    if constexpr (std::is_signed_v<T>) {
      std::int64_t v = 0;
      if (!read_signed(j, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), integer_name<T>(), v, err)) {
        return false;
      }
      out = static_cast<T>(v);
    } else {
      std::uint64_t v = 0;
      if (!read_unsigned(j, std::numeric_limits<T>::max(), integer_name<T>(), v, err)) {
        return false;
      }
      out = static_cast<T>(v);
    }
    return true;
  } else if constexpr (std::is_same_v<T, double>) {
    return read_double(j, out, err);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_string(j, out, err);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    out = j;
    return true;
  } else if constexpr (IsOptional<T>::value) {
    if (j.is_null()) {
      out.reset();
      return true;
    }
    if (!out) out.emplace();
    return read_into(j, *out, err);
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array()) {
      err = invalid_type(j, "a sequence");
      return false;
    }
    const auto& arr = j.get_ref<const nlohmann::json::array_t&>();
    out.clear();
    out.resize(arr.size());
    for (std::size_t i = 0; i < arr.size(); ++i) {
      if (!read_into(arr[i], out[i], err)) return false;
    }
    return true;
  } else if constexpr (IsStringMap<T>::value) {
    if (!j.is_object()) {
      err = invalid_type(j, "a map");
      return false;
    }
    out.clear();
    for (const auto& [k, v] : j.get_ref<const nlohmann::json::object_t&>()) {
      if (!read_into(v, out[k], err)) return false;
    }
    return true;
  } else if constexpr (HasRecord<T>) {
    return read_record(j, out, err);
  } else if constexpr (HasEnum<T>) {
    return read_enum(j, out, err);
  } else {
    static_assert(sizeof(T) == 0, "no JSON reading for this type: declare json_record/json_enum/json_read");
    return false;
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Reading.

// Strict parse: any JSON syntax error, a raw NUL byte anywhere in the text,
// a repeated key in any object, or nesting deeper than kMaxDepth fails with
// a message.
Expected<nlohmann::json, std::string> parse(std::string_view text);

// For texts of programs that may name a member twice: the same parse, except
// that a repeated key keeps its last value and the nesting bound is
// `max_depth` (no raw NUL byte check: the grammar refuses one anyway).
Expected<nlohmann::json, std::string> parse_keeping_last(std::string_view text, std::size_t max_depth = kMaxDepth);

// ---------------------------------------------------------------------------
// Scanning JSON text without parsing it (positions are byte offsets; `end`
// bounds the scan and is clamped to the text).

// JSON's four white-space characters: space, tab, line feed, carriage return.
constexpr bool is_white_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The first position from `pos` that is not white space, or `end`.
std::size_t skip_white_space(std::string_view text, std::size_t pos, std::size_t end) noexcept;

// The end (one past it) of the one value starting at `pos`: strings and
// nesting are followed, escapes skipped; a scalar runs to the next white
// space, "," or closing bracket. None when the text ends first or a closing
// bracket comes unopened. The value itself is not checked.
std::optional<std::size_t> value_end(std::string_view text, std::size_t pos, std::size_t end) noexcept;

// Reads a parsed value into T.
template <class T>
Expected<T, std::string> read(const nlohmann::json& value) {
  T out{};
  std::string err;
  if (!detail::read_into(value, out, err)) return unexpected(std::move(err));
  return out;
}

// parse() then read<T>().
template <class T>
Expected<T, std::string> read_text(std::string_view text) {
  auto parsed = parse(text);
  if (!parsed) return unexpected(std::move(parsed).error());
  return read<T>(*parsed);
}

// Reads the argument `key` of command `command` from its argument object.
// A missing key fails with invalid_args_text(key, command, missing_key_text(...))
// unless T is optional (absent or null read as empty); a malformed value
// fails with invalid_args_text(key, command, <reader message>).
template <class T>
Expected<T, std::string> read_arg(const nlohmann::json& args, std::string_view command, std::string_view key) {
  const nlohmann::json* value = nullptr;
  if (args.is_object()) {
    const auto& obj = args.get_ref<const nlohmann::json::object_t&>();
    if (auto it = obj.find(key); it != obj.end()) value = &it->second;
  }
  if (value == nullptr) {
    if constexpr (detail::IsOptional<T>::value) {
      return T{};
    } else {
      return unexpected(invalid_args_text(key, command, missing_key_text(command, key)));
    }
  }
  auto r = read<T>(*value);
  if (!r) return unexpected(invalid_args_text(key, command, r.error()));
  return r;
}

}  // namespace base::json
