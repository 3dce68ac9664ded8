#pragma once
// Reading a declared enumeration written either as its text or as an object
// with exactly one member whose key is the text and whose value is null
// ({"claude": null}). For types whose json_read accepts both forms:
//
//   inline base::Expected<Kind, std::string> json_read(base::json::Tag<Kind>, const nlohmann::json& j) {
//     return base::json::read_unit_variant<Kind>(j);
//   }

#include <string>

#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "base/json.hpp"

namespace base::json {

template <class E>
requires detail::HasEnum<E> Expected<E, std::string> read_unit_variant(const nlohmann::json& j) {
  constexpr auto& spec = detail::enum_spec<E>;
  const std::string* text = nullptr;
  if (j.is_string()) {
    text = &j.get_ref<const std::string&>();
  } else if (j.is_object()) {
    const auto& members = j.get_ref<const nlohmann::json::object_t&>();
    if (members.size() != 1) {
      return unexpected(std::string("invalid value: map, expected map with a single key"));
    }
    if (!members.begin()->second.is_null()) {
      return unexpected(invalid_type(members.begin()->second, "unit variant"));
    }
    text = &members.begin()->first;
  } else {
    return unexpected(invalid_type(j, std::string("enum ").append(spec.name)));
  }
  for (std::size_t i = 0; i < spec.texts.size(); ++i) {
    if (spec.texts[i] == *text) return spec.values[i];
  }
  return unexpected(unknown_variant(*text, spec.texts));
}

}  // namespace base::json
