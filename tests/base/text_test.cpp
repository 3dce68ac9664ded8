#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace std::string_view_literals;

TEST(BaseText, TrimRemovesAsciiWhiteSpaceAtBothEndsOnly) {
  struct Row {
    std::string_view text;
    std::string_view trimmed;
  };
  const Row rows[] = {
      {""sv, ""sv},
      {" \t\n\r\f\v"sv, ""sv},
      {"abc"sv, "abc"sv},
      {" \t\n\r\f\vabc \t\n\r\f\v"sv, "abc"sv},
      {"\va b\tc\f"sv, "a b\tc"sv},
      {"x\n"sv, "x"sv},
      // Only ASCII white space: a no-break space, NUL and other control
      // characters stay.
      {"\xC2\xA0"
       "abc\xC2\xA0"sv,
       "\xC2\xA0"
       "abc\xC2\xA0"sv},
      {"\0abc\0"sv, "\0abc\0"sv},
      {" \x1F"
       "abc\x7F "sv,
       "\x1F"
       "abc\x7F"sv},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(base::trim(row.text), row.trimmed) << testing::PrintToString(std::string(row.text));
  }
  static_assert(base::trim("  a  ") == "a");

  // The result is a view into the text given.
  const std::string owned = "  kept  ";
  const std::string_view view = base::trim(owned);
  EXPECT_EQ(view.data(), owned.data() + 2);

  // A narrower set leaves the rest in place.
  EXPECT_EQ(base::trim("\f\r\n main \t\v", " \t\r\n"), "\f\r\n main \t\v");
  EXPECT_EQ(base::trim("\r\n main\t ", " \t\r\n"), "main");
}

}  // namespace
