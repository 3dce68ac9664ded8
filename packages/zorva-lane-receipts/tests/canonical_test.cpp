#include "zorva_lane_receipts/canonical.hpp"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace zorva_lane_receipts::canonical {
namespace {

using nlohmann::json;

std::string text_of(const json& value) {
  std::string out;
  write(value, out);
  EXPECT_EQ(length(value), out.size()) << out;
  return out;
}

struct ReadCase {
  const char* input;  // JSON text as a reader receives it
  std::string expected;
};

TEST(CanonicalWrite, BytesOfReceivedJson) {
  const ReadCase cases[] = {
      {R"({"b":1,"a":[true,null],"ab":"x"})", R"({"a":[true,null],"ab":"x","b":1})"},
      {"{\"\xC3\xA9\":1,\"z\":2}", "{\"z\":2,\"\xC3\xA9\":1}"},
      {R"({"a":1,"Z":2})", R"({"Z":2,"a":1})"},
      {R"({"ab":1,"a":2,"":3})", R"({"":3,"a":2,"ab":1})"},
      {R"(["\u001f/)"
       "\x7F\xC3\xA9\"]",
       "[\"\\u001f/\x7F\xC3\xA9\"]"},
      {R"("\t\n\"")", R"("\t\n\"")"},
      {R"("\u0000\u0008\u000c\r\\\/")", R"("\u0000\b\f\r\\/")"},
      {R"("\u00e9\ud83d\ude00")", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"10000000000000000", "10000000000000000"},
      {"0", "0"},
      {"-7", "-7"},
      {"1.0", "1.0"},
      {"1e2", "100.0"},
      {"0.1", "0.1"},
      {"0.00001", "0.00001"},
      {"0.000001", "1e-6"},
      {"1e15", "1000000000000000.0"},
      {"1e16", "1e+16"},
      {"-0.0", "-0.0"},
      {"0.0", "0.0"},
      {"5e-324", "5e-324"},
      {"1.7976931348623157e+308", "1.7976931348623157e+308"},
      {"-1.7976931348623157e308", "-1.7976931348623157e+308"},
      {"12.5", "12.5"},
      {"0.00012", "0.00012"},
      {"1.5e20", "1.5e+20"},
      {"1e-7", "1e-7"},
      {"2.5e-6", "2.5e-6"},
      {"-2.5E-6", "-2.5e-6"},
      {"1234567890123456.7", "1234567890123456.8"},
      {"123456789012345678.0", "1.2345678901234568e+17"},
      {"0.000012345", "0.000012345"},
      {"1e100", "1e+100"},
      {"[]", "[]"},
      {"{}", "{}"},
      {R"( [ { "k" : [ ] } , "  " ] )", R"([{"k":[]},"  "])"},
  };
  for (const auto& c : cases) {
    const json value = json::parse(c.input);
    EXPECT_EQ(text_of(value), c.expected) << "input: " << c.input;
  }
}

TEST(CanonicalWrite, BuiltValuesKeepTheirKind) {
  EXPECT_EQ(text_of(json(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(text_of(json(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(text_of(json(1e16)), "1e+16");
  EXPECT_EQ(text_of(json(-0.0)), "-0.0");
  EXPECT_EQ(text_of(json(100.0)), "100.0");
  // What a reader never yields still gives valid JSON instead of a throw.
  EXPECT_EQ(text_of(json(std::numeric_limits<double>::quiet_NaN())), "null");
  EXPECT_EQ(text_of(json(std::numeric_limits<double>::infinity())), "null");
  EXPECT_EQ(text_of(json(json::value_t::discarded)), "null");
  EXPECT_EQ(text_of(json::binary({1, 2})), "null");
  // Bytes that are not UTF-8 are written as they are, never a throw.
  EXPECT_EQ(text_of(json(std::string("\xFF\x01"))), "\"\xFF\\u0001\"");
  // Control bytes inside a long run of plain text.
  EXPECT_EQ(text_of(json(std::string("ab\x1F" "cd\x7F" "e", 7))), "\"ab\\u001fcd\x7F" "e\"");
}

TEST(CanonicalWrite, AppendsWithoutTouchingWhatIsThere) {
  std::string out = "prefix:";
  write(json::parse(R"({"y":2,"x":1})"), out);
  write_string("q\"", out);
  EXPECT_EQ(out, R"(prefix:{"x":1,"y":2}"q\"")");
  EXPECT_EQ(string_length("q\""), 5u);
}

}  // namespace
}  // namespace zorva_lane_receipts::canonical
