/*
 * Reads the wall clock and converts between epoch milliseconds and RFC 3339 text. Both directions
 * meet in a day count relative to 1970-01-01: formatting splits milliseconds into days and time of
 * day, then turns the days into a date, while parsing checks the text, turns the date into days
 * and adds the time back. The calendar arithmetic uses floored division, so moments before 1970
 * work like later ones. The functions share no state.
 */
#include "base/time.hpp"

#include <chrono>
#include <cstdio>

namespace base {

std::int64_t now_epoch_millis() noexcept {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return millis < 0 ? 0 : static_cast<std::int64_t>(millis);
}

}  // namespace base

namespace broker::rfc3339 {
namespace {

constexpr std::int64_t kMillisPerDay = 86'400'000;

// Rounds toward negative infinity, where C++ division rounds toward zero: -1 divided by 86400000
// gives -1 here instead of 0. The remainder left by the callers is therefore never negative for
// their positive divisors.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Counts years from 1 March, which puts the leap day at the end, in eras of 400 years or 146097
// days. Day 0 becomes z 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, which is 1 January;
// the year is 369 + 1600 + 1 = 1970.
Civil civil_from_days(std::int64_t days) {
  const std::int64_t z = days + 719'468;
  const std::int64_t era = floor_div(z, 146'097);
  const std::int64_t doe = z - era * 146'097;                                         // [0, 146096]
  // The extra terms take out the leap days first, so that dividing by 365 cannot run into the next
  // year.
  const std::int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;  // [0, 399]
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                   // [0, 365]
  const std::int64_t mp = (5 * doy + 2) / 153;                                        // [0, 11]
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// Reads `count` ASCII digits at `pos`; the caller has checked they are digits.
unsigned number_at(std::string_view s, std::size_t pos, std::size_t count) {
  unsigned v = 0;
  for (std::size_t i = 0; i < count; ++i) v = v * 10 + static_cast<unsigned>(s[pos + i] - '0');
  return v;
}

}  // namespace

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // Inverse of civil_from_days(): January and February belong to the year that began the previous
  // March.
  const std::int64_t y = month <= 2 ? year - 1 : year;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t m = month > 2 ? static_cast<std::int64_t>(month) - 3 : static_cast<std::int64_t>(month) + 9;
  // (153 * m + 2) / 5 is the number of days before month m counted from March: 0, 31, 61, 92 and
  // so on.
  const std::int64_t doy = (153 * m + 2) / 5 + static_cast<std::int64_t>(day) - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146'097 + doe - 719'468;
}

std::string format_rfc3339_from_epoch_millis(std::int64_t millis) {
  // Flooring keeps ms_of_day between 0 and 86399999. For -1 the day is -1 and the rest 86399999,
  // giving 1969-12-31T23:59:59.999Z.
  const std::int64_t days = floor_div(millis, kMillisPerDay);
  const std::int64_t ms_of_day = millis - days * kMillisPerDay;
  const Civil c = civil_from_days(days);
  const auto hour = static_cast<int>(ms_of_day / 3'600'000);
  const auto minute = static_cast<int>((ms_of_day % 3'600'000) / 60'000);
  const auto second = static_cast<int>((ms_of_day % 60'000) / 1'000);
  const auto ms = static_cast<int>(ms_of_day % 1'000);
  char buf[64];
  // %04lld keeps a negative year's sign inside the four characters (-001).
  const int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<long long>(c.year),
                              c.month, c.day, hour, minute, second, ms);
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string now_text() { return format_rfc3339_from_epoch_millis(base::now_epoch_millis()); }

std::optional<std::int64_t> parse_rfc3339_to_epoch_millis(std::string_view s) {
  // Nineteen characters of date and time plus "Z" are the shortest accepted text; the fixed
  // positions read below rely on this check.
  if (s.size() < 20) return std::nullopt;
  for (std::size_t pos : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
    if (!digit(s[pos])) return std::nullopt;
  }
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  const unsigned year = number_at(s, 0, 4);
  const unsigned month = number_at(s, 5, 2);
  const unsigned day = number_at(s, 8, 2);
  const unsigned hour = number_at(s, 11, 2);
  const unsigned minute = number_at(s, 14, 2);
  const unsigned second = number_at(s, 17, 2);
  // Second 60 is let through for leap seconds and rolls over in the final sum: 23:59:60 equals
  // 00:00:00 of the next day.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }

  std::size_t pos = 19;
  std::int64_t millis = 0;
  if (s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    while (pos < s.size() && digit(s[pos])) ++pos;
    const std::size_t count = pos - start;
    if (count < 1 || count > 9) return std::nullopt;
    // Keeps three digits, padding short fractions and cutting long ones without rounding: ".5"
    // gives 500 and ".123987" gives 123.
    for (std::size_t i = 0; i < 3; ++i) {
      millis = millis * 10 + (i < count ? s[start + i] - '0' : 0);
    }
  }

  if (pos >= s.size()) return std::nullopt;
  std::int64_t offset_minutes = 0;
  const char sign = s[pos];
  if (sign == 'Z' || sign == 'z') {
    ++pos;
  } else if (sign == '+' || sign == '-') {
    if (s.size() - pos < 6) return std::nullopt;
    if (!digit(s[pos + 1]) || !digit(s[pos + 2]) || s[pos + 3] != ':' || !digit(s[pos + 4]) || !digit(s[pos + 5])) {
      return std::nullopt;
    }
    const unsigned oh = number_at(s, pos + 1, 2);
    const unsigned om = number_at(s, pos + 4, 2);
    if (oh > 23 || om > 59) return std::nullopt;
    offset_minutes = static_cast<std::int64_t>(oh) * 60 + om;
    if (sign == '-') offset_minutes = -offset_minutes;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  // The text shows local time, so the offset is subtracted to reach UTC: 12:00+02:00 is 10:00Z.
  return days_from_civil(year, month, day) * kMillisPerDay + static_cast<std::int64_t>(hour) * 3'600'000 +
         static_cast<std::int64_t>(minute) * 60'000 + static_cast<std::int64_t>(second) * 1'000 + millis -
         offset_minutes * 60'000;
}

}  // namespace broker::rfc3339
