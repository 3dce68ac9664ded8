#include "base/random.hpp"

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>

namespace base::random {

namespace {

std::atomic<bool> g_fail_for_testing{false};

// getrandom(2) never returns a short read for requests of up to 256 bytes once
// the pool is initialised; larger requests are split so each call stays small.
constexpr std::size_t kMaxChunk = 256;

}  // namespace

bool fill(std::span<std::uint8_t> out) noexcept {
  if (g_fail_for_testing.load(std::memory_order_relaxed)) {
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    return false;
  }
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t want = std::min(kMaxChunk, out.size() - done);
    const ssize_t n = ::getrandom(out.data() + done, want, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fill(out.begin(), out.end(), std::uint8_t{0});
      return false;
    }
    if (n == 0) {
      // Cannot happen for a non-empty request; refuse rather than spin.
      std::fill(out.begin(), out.end(), std::uint8_t{0});
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void set_failure_for_testing(bool fail) noexcept { g_fail_for_testing.store(fail, std::memory_order_relaxed); }

}  // namespace base::random
