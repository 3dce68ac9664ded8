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
  EXPECT_EQ(text_of(json(std::string("ab\x1F"
                                     "cd\x7F"
                                     "e",
                                     7))),
            "\"ab\\u001fcd\x7F"
            "e\"");
}

// Plain text is scanned a block at a time (32 bytes, then 8): every byte that
// must be escaped is found at every offset within a block and in the tail
// after the last block, among bytes that need no escape, and a second one in
// a later block is found after it.
TEST(CanonicalWrite, EscapesFoundAtEveryOffset) {
  const auto escaped = [](unsigned char byte) -> std::string {
    switch (byte) {
      case '"':
        return "\\\"";
      case '\\':
        return "\\\\";
      case '\b':
        return "\\b";
      case '\t':
        return "\\t";
      case '\n':
        return "\\n";
      case '\f':
        return "\\f";
      case '\r':
        return "\\r";
      default:
        break;
    }
    if (byte >= 0x20) return std::string(1, static_cast<char>(byte));
    static constexpr char kHex[] = "0123456789abcdef";
    return std::string("\\u00") + kHex[byte >> 4] + kHex[byte & 0xF];
  };
  const unsigned char specials[] = {0x00, 0x01, 0x0A, 0x1F, '"', '\\'};
  // Neighbours of the special bytes, and bytes with the high bit set.
  const unsigned char fillers[] = {0x20, 0x21, 0x23, 0x5B, 0x5D, 0x7F, 0x80, 0x9F, 0xA2, 0xDC, 0xFF};
  for (const unsigned char filler : fillers) {
    for (const unsigned char special : specials) {
      for (const std::size_t size : {std::size_t{19}, std::size_t{70}}) {
        for (std::size_t at = 0; at < size; ++at) {
          std::string text(size, static_cast<char>(filler));
          text[at] = static_cast<char>(special);
          if (at + 33 < size) text[at + 33] = static_cast<char>(special);
          std::string expected = "\"";
          for (const char c : text) expected += escaped(static_cast<unsigned char>(c));
          expected += '"';
          std::string out;
          write_string(text, out);
          ASSERT_EQ(out, expected) << "filler " << int{filler} << " special " << int{special} << " size " << size
                                   << " at " << at;
          ASSERT_EQ(string_length(text), expected.size());
        }
      }
    }
  }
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
