#pragma once

// Canonical JSON text: object members in ascending byte order of their keys,
// no whitespace, integers as held, floats in one fixed shortest form. The same
// value always gives the same bytes, so the text can be hashed.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zorva_lane_receipts::canonical {

// Appends the canonical text of `value` to `out`. Nothing but the buffer
// failing to grow (std::bad_alloc) can make it throw. Values a JSON reader
// never produces (NaN, infinities, binary, discarded) are written as null.
void write(const nlohmann::json& value, std::string& out);

// Appends a JSON string literal holding `text`, escaped as `write` escapes.
void write_string(std::string_view text, std::string& out);

// Length in bytes of the canonical text of `value`, computed without building it.
std::uint64_t length(const nlohmann::json& value) noexcept;

// Length in bytes of the JSON string literal of `text`.
std::uint64_t string_length(std::string_view text) noexcept;

}  // namespace zorva_lane_receipts::canonical
