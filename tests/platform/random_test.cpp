/*
 * Checks that the random source fills a whole buffer, accepts an empty one, and zeroes the buffer
 * when told to fail.
 */
#include "platform/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

bool all_zero(std::span<const std::uint8_t> s) {
  return std::all_of(s.begin(), s.end(), [](std::uint8_t b) { return b == 0; });
}

TEST(PlatformRandom, FillsWholeBuffersBeyondOneChunk) {
  // Larger than one getrandom request, so the tail comes from a later call.
  std::vector<std::uint8_t> a(100'000), b(100'000);
  ASSERT_TRUE(platform::random::fill(a));
  ASSERT_TRUE(platform::random::fill(b));
  EXPECT_NE(a, b);
  // A 64-byte sample every 256 bytes exposes a long unfilled stretch; random bytes would be all
  // zero there with probability 2^-512.
  for (std::size_t off = 0; off < a.size(); off += 256) {
    const auto n = std::min<std::size_t>(64, a.size() - off);
    EXPECT_FALSE(all_zero(std::span(a).subspan(off, n))) << "chunk at " << off;
  }
  EXPECT_TRUE(platform::random::fill({}));
}

TEST(PlatformRandom, FailureHookFailsAndLeavesNoBytes) {
  // The non-zero prefill shows that the zeros after the failed call come from fill() itself.
  std::vector<std::uint8_t> buf(64, 0x5a);
  platform::random::set_failure_for_testing(true);
  EXPECT_FALSE(platform::random::fill(buf));
  platform::random::set_failure_for_testing(false);
  EXPECT_TRUE(all_zero(buf));
  EXPECT_TRUE(platform::random::fill(buf));
  EXPECT_FALSE(all_zero(buf));
}

}  // namespace
