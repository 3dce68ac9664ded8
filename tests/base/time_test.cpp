/*
 * Pins the conversion between epoch milliseconds and RFC 3339 text in both directions. The writer
 * is checked against fixed strings, then its output is fed to the reader in round trips. The
 * reader is also checked alone on leap days, offsets, fraction digits and texts it must refuse.
 * The writer is pinned for years outside 0000 to 9999 as well, which the round trips leave out.
 */
#include "base/time.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

using broker::rfc3339::days_from_civil;
using broker::rfc3339::format_rfc3339_from_epoch_millis;
using broker::rfc3339::parse_rfc3339_to_epoch_millis;

namespace {

// A text that does not parse fails the test here and yields INT64_MIN, so the caller's comparison
// still runs. If both sides of a comparison fail to parse they compare equal, and only this check
// reports it.
std::int64_t rfc3339_at(const char* text) {
  auto v = parse_rfc3339_to_epoch_millis(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(INT64_MIN);
}

}  // namespace

// Instants before 1970 round down, not toward zero: -1 is millisecond 999 of the last second of
// 1969. The sign counts toward the four characters of the year, so year -1 is "-001", and the year
// grows to five digits from 10000.
TEST(Rfc3339, FormatsKnownInstants) {
  const struct {
    std::int64_t millis;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {86'400'000, "1970-01-02T00:00:00.000Z"},
      {951'782'400'000, "2000-02-29T00:00:00.000Z"},
      {1'704'067'200'123, "2024-01-01T00:00:00.123Z"},
      {253'402'300'799'999, "9999-12-31T23:59:59.999Z"},
      {253'402'300'800'000, "10000-01-01T00:00:00.000Z"},
      {-62'167'219'200'000, "0000-01-01T00:00:00.000Z"},
      {-62'167'219'200'001, "-001-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339_from_epoch_millis(c.millis), c.text) << c.millis;
  }
}

TEST(Rfc3339, EveryWrittenFormParsesBack) {
  // Four-digit years only: the reader takes exactly four year digits.
  for (std::int64_t t :
       {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1}, std::int64_t{999}, std::int64_t{-62'167'219'200'000},
        std::int64_t{253'402'300'799'999}, std::int64_t{1'709'208'000'000}, std::int64_t{-2'208'988'800'001}}) {
    EXPECT_EQ(parse_rfc3339_to_epoch_millis(format_rfc3339_from_epoch_millis(t)), t) << t;
  }
  // A walk over many days catches civil-date slips at month and year ends.
  for (std::int64_t t = -800LL * 86'400'000; t < 800LL * 86'400'000 * 40; t += 86'400'000LL * 7 + 3'600'123) {
    // The step is seven days plus one hour and 123 ms, so the time of day and the milliseconds
    // shift along with the date. ASSERT ends the walk at the first mismatch instead of printing
    // thousands.
    ASSERT_EQ(parse_rfc3339_to_epoch_millis(format_rfc3339_from_epoch_millis(t)), t) << t;
  }
}

TEST(Rfc3339, CalendarAndOffsetRules) {
  EXPECT_EQ(rfc3339_at("2024-02-29T12:00:00Z"), rfc3339_at("2024-02-28T12:00:00Z") + 86'400'000);
  // The day is held to 1 to 31 without regard to the month, and the excess runs on into the next
  // one: 31 February 2023 is three days past the 28th, so 3 March.
  EXPECT_EQ(rfc3339_at("2023-02-29T12:00:00Z"), rfc3339_at("2023-03-01T12:00:00Z"));
  EXPECT_EQ(rfc3339_at("2023-02-31T00:00:00Z"), rfc3339_at("2023-03-03T00:00:00Z"));
  // Second 60 is accepted and rolls into the next minute, while 61 is refused below.
  EXPECT_EQ(rfc3339_at("2024-01-01T00:00:60Z"), rfc3339_at("2024-01-01T00:01:00Z"));
  EXPECT_EQ(rfc3339_at("2024-01-01T01:00:00+01:00"), rfc3339_at("2024-01-01T00:00:00Z"));
  // The offset is subtracted to reach UTC, so a negative one moves the instant later: midnight at
  // -00:30 is 00:30 UTC.
  EXPECT_EQ(rfc3339_at("2024-01-01T00:00:00-00:30"), rfc3339_at("2024-01-01T00:00:00Z") + 30 * 60'000);
  EXPECT_EQ(rfc3339_at("2024-01-01T00:00:00-00:00"), rfc3339_at("2024-01-01T00:00:00Z"));
  EXPECT_EQ(rfc3339_at("2024-01-01t00:00:00z"), rfc3339_at("2024-01-01T00:00:00Z"));
  EXPECT_EQ(rfc3339_at("2024-01-01T00:00:00Z"), 1'704'067'200'000);
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
}

// Short fractions are scaled by their place, so .05 is 50 ms and not 5. Digits past the third are
// cut, not rounded: .999999999 stays 999 and never carries into the next second.
TEST(Rfc3339, FractionDigits) {
  const std::int64_t base = rfc3339_at("2024-01-01T00:00:00Z");
  const struct {
    const char* text;
    std::int64_t ms;
  } cases[] = {
      {"2024-01-01T00:00:00.1Z", 100},   {"2024-01-01T00:00:00.12Z", 120},
      {"2024-01-01T00:00:00.123Z", 123}, {"2024-01-01T00:00:00.123456789Z", 123},
      {"2024-01-01T00:00:00.05Z", 50},   {"2024-01-01T00:00:00.999999999Z", 999},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339_at(c.text) - base, c.ms) << c.text;
}

TEST(Rfc3339, RefusesWhatIsNotStrictRfc3339) {
  // The rows on numeric ranges use the first value past each bound, such as month 00 and 13 or
  // second 61, so a bound that slips by one shows up here.
  const char* refused[] = {
      "2024-01-01 00:00:00Z",             // space for T
      "2024-01-01T00:00:00",              // missing offset (19 bytes)
      "2024-01-01T00:00:00.000",          // missing offset after a fraction
      "2024-01-01T00:00:00+24:00",        // offset hour
      "2024-01-01T00:00:00+01:60",        // offset minute
      "2024-01-01T00:00:00+0100",         // offset without colon
      "2024-01-01T00:00:00.Z",            // fraction with no digit
      "2024-01-01T00:00:00.1234567890Z",  // ten fraction digits
      "2024-01-01T00:00:00Zx",            // byte after the offset
      "2024-01-01T00:00:00Z ",            // trailing space
      "2024-01-01T00:00:00+01:00:00",     // longer offset
      "2024-00-01T00:00:00Z",
      "2024-13-01T00:00:00Z",  // month
      "2024-01-00T00:00:00Z",
      "2024-01-32T00:00:00Z",  // day
      "2024-01-01T24:00:00Z",  // hour
      "2024-01-01T00:60:00Z",  // minute
      "2024-01-01T00:00:61Z",  // second
      "202-01-01T00:00:00Z",
      "12024-01-01T00:00:00Z",  // year digits
      "2024-1-01T00:00:00Z",    // month digits
      "2024-01-01T00:00:0Z",    // short text
      "",
      "2024-01-01",
      "+2024-01-01T00:00:00Z",
      "2024/01/01T00:00:00Z",
      "2024-01-01T00-00-00Z",
      "2024-01-01T00:00:00+1:00",
      "2024-01-01T00:00:00+01:0",
      "２０２４-01-01T00:00:00Z",  // non-ASCII digits
  };
  for (const char* text : refused) {
    EXPECT_EQ(parse_rfc3339_to_epoch_millis(text), std::nullopt) << text;
  }
}
