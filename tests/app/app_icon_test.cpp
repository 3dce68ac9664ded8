#include "app/app_icon.hpp"

#include <gtest/gtest.h>

namespace {

TEST(AppIconTest, OpaqueSquareWithTransparentRoundedCorners) {
  const app::app_icon::DefaultIcon icon = app::app_icon::draw();
  ASSERT_EQ(icon.width, 1024u);
  ASSERT_EQ(icon.height, 1024u);
  ASSERT_EQ(icon.rgba.size(), 4194304u);
  auto alpha = [&](unsigned x, unsigned y) { return icon.rgba[(static_cast<std::size_t>(y) * 1024 + x) * 4 + 3]; };
  for (unsigned c : {0u, 1023u}) {
    EXPECT_EQ(alpha(c, 0), 0);
    EXPECT_EQ(alpha(c, 1023), 0);
    EXPECT_EQ(alpha(0, c), 0);
  }
  // Edges between the corners, the centre and the mark are opaque.
  for (unsigned p : {300u, 512u, 700u}) {
    EXPECT_EQ(alpha(p, 0), 255);
    EXPECT_EQ(alpha(0, p), 255);
    EXPECT_EQ(alpha(1023, p), 255);
    EXPECT_EQ(alpha(p, p), 255);
  }
  // The mark differs from the background: the top stroke at (32, 20) on
  // the 64-unit grid, and the background beside it at (8, 20).
  const auto* mark = &icon.rgba[(20u * 16 * 1024 + 32 * 16) * 4];
  const auto* background = &icon.rgba[(20u * 16 * 1024 + 8 * 16) * 4];
  EXPECT_NE(mark[1], background[1]);
}

}  // namespace
