/*
 * Checks the white-space test against ICU over the whole code point range, then trimming and two
 * decoders on sound and broken bytes. The decoders part ways on broken input: next_code_point
 * makes a value from the bytes there are, while code_point_at reports U+FFFD with a length of 1.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace {

TEST(Utf8WhiteSpace, IsTheUnicodePropertyForEveryCodePoint) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    ASSERT_EQ(base::is_white_space(c), u_isUWhiteSpace(static_cast<UChar32>(c)) != 0)
        << std::hex << static_cast<std::uint32_t>(c);
  }
}

TEST(Utf8Trim, TrimsWhiteSpaceAndStopsAtBytesThatAreNotACharacter) {
  struct Row {
    std::string in;
    std::string out;
  };
  const Row rows[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  a b  ", "a b"},
      {"\xE3\x80\x80x\xE2\x80\xA9", "x"},  // U+3000 ... U+2029
      {"\xC2\xA0x\xC2\x85", "x"},          // U+00A0 ... U+0085
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // U+200B is not white space
      {"\xA0x\xA0", "\xA0x\xA0"},          // stray continuation bytes
      {" x \xE2\x80", "x \xE2\x80"},       // a cut sequence at the end
      {"\xC2 x", "\xC2 x"},                // a lead byte without its continuation
  };
  for (const Row& row : rows) {
    EXPECT_EQ(base::trim_white_space(row.in), row.out) << row.in;
    // Blank means that trimming leaves nothing, so empty text is blank too.
    EXPECT_EQ(base::is_blank(row.in), row.out.empty()) << row.in;
  }
  EXPECT_EQ(base::trim_white_space(std::u32string_view(U"\u3000 ab\u2028\t")), U"ab");
  EXPECT_TRUE(base::trim_white_space(std::u32string_view(U" \u00A0")).empty());
}

TEST(Utf8CodePoints, ReadWellFormedTextAndStrayBytesAsCallersExpect) {
  struct Row {
    std::string text;
    char32_t first;
    std::size_t length;
  };
  const Row rows[] = {
      {"a", U'a', 1},        {"\xC3\xA9", 0xE9, 2}, {"\xE2\x80\xA8", 0x2028, 3}, {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\x85x", 0x85, 1},     // a stray continuation byte reads as itself
      {"\xE2\x80", 0x80, 2},  // a cut sequence takes the bytes there are
  };
  // In the cut row, the low four bits of E2 are 2; shifted by six for the one continuation byte
  // present, they give 0x80, and i ends at 2.
  for (const Row& row : rows) {
    std::size_t i = 0;
    EXPECT_EQ(base::next_code_point(row.text, i), row.first) << row.text;
    EXPECT_EQ(i, row.length) << row.text;
  }

  std::size_t len = 0;
  EXPECT_EQ(base::code_point_at("\xF0\x9F\x98\x80", 0, len), 0x1F600u);
  EXPECT_EQ(len, 4u);
  // A length of 1 lets a caller step past the bad byte and try again at the next one.
  EXPECT_EQ(base::code_point_at("\xE2\x80", 0, len), 0xFFFDu);
  EXPECT_EQ(len, 1u);
  EXPECT_EQ(base::code_point_at("\x80", 0, len), 0xFFFDu);
  EXPECT_EQ(len, 1u);
}

}  // namespace
