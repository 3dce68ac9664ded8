#include "platform/paths.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PlainPath, DropsOnlyAnExtendedLengthPrefixBeforeADriveColon) {
  struct Row {
    std::string in;
    std::string out;
  };
  const Row rows[] = {
      {"\\\\?\\C:\\work\\repo", "C:\\work\\repo"},
      {"\\\\?\\C:", "C:"},
      {"\\\\?\\é:x", "\\\\?\\é:x"},  // the sixth byte is not the colon
      {"\\\\?\\%:", "%:"},           // the letter is not examined
      {"\\\\?\\C", "\\\\?\\C"},      // too short
      {"\\\\?\\UNC\\host\\share", "\\\\?\\UNC\\host\\share"},
      {"/home/user/repo", "/home/user/repo"},
      {"", ""},
      {std::string("\\\\?\\C:\xff", 7), std::string("\\\\?\\C:\xff", 7)},  // not UTF-8
  };
  for (const Row& row : rows) {
    EXPECT_EQ(platform::paths::plain_path(row.in).native(), row.out) << row.in;
  }
}

}  // namespace
