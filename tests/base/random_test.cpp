/*
 * Checks that base::random::fill covers whole buffers, accepts an empty one, and leaves zeros
 * behind when it is made to fail.
 */
#include "base/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

bool all_zero(std::span<const std::uint8_t> s) {
  return std::all_of(s.begin(), s.end(), [](std::uint8_t b) { return b == 0; });
}

TEST(BaseRandom, FillsWholeBuffersBeyondOneChunk) {
  // Larger than one getrandom request, so the tail comes from a later call.
  std::vector<std::uint8_t> a(100'000), b(100'000);
  ASSERT_TRUE(base::random::fill(a));
  ASSERT_TRUE(base::random::fill(b));
  EXPECT_NE(a, b);
  // The last offset is 99840 with 160 bytes left, so each window is a full 64 bytes, too long to
  // be zero by chance.
  for (std::size_t off = 0; off < a.size(); off += 256) {
    const auto n = std::min<std::size_t>(64, a.size() - off);
    EXPECT_FALSE(all_zero(std::span(a).subspan(off, n))) << "chunk at " << off;
  }
  EXPECT_TRUE(base::random::fill({}));
}

TEST(BaseRandom, FailureHookFailsAndLeavesNoBytes) {
  // The nonzero pattern shows that the failed call cleared the buffer.
  std::vector<std::uint8_t> buf(64, 0x5a);
  base::random::set_failure_for_testing(true);
  EXPECT_FALSE(base::random::fill(buf));
  base::random::set_failure_for_testing(false);
  EXPECT_TRUE(all_zero(buf));
  EXPECT_TRUE(base::random::fill(buf));
  EXPECT_FALSE(all_zero(buf));
}

}  // namespace
