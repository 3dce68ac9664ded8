#pragma once
// The wall clock, and the one time format of stored records and replies: UTC,
// three fraction digits, "Z" (YYYY-MM-DDTHH:MM:SS.mmmZ), to and from epoch
// milliseconds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// The wall clock in milliseconds since 1970; a clock set before 1970 reads 0.
std::int64_t now_epoch_millis() noexcept;

}  // namespace base

// The text form keeps the namespace its callers know it by.
namespace broker::rfc3339 {

// Days from 1970-01-01 to the given proleptic Gregorian date (negative before).
// The day is not checked against the month's length.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

// Writes epoch milliseconds as YYYY-MM-DDTHH:MM:SS.mmmZ. Cannot fail.
std::string format_rfc3339_from_epoch_millis(std::int64_t millis);

// The wall clock in that form; a clock set before 1970 reads as 1970.
std::string now_text();

// Strict RFC 3339 reader; none when the text is not accepted.
std::optional<std::int64_t> parse_rfc3339_to_epoch_millis(std::string_view text);

}  // namespace broker::rfc3339
