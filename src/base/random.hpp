#pragma once
// Operating-system randomness. The entropy source can fail; callers turn a
// false result into their own failure reason.

#include <cstdint>
#include <span>

namespace base::random {

// Fills `out` with bytes from getrandom(2). Interrupted and partial reads are
// retried. Returns false when the kernel refuses (or the test hook is set); on
// failure `out` is zeroed so no partial randomness is ever used.
bool fill(std::span<std::uint8_t> out) noexcept;

// Makes every later fill() fail until called again with false. Tests only.
void set_failure_for_testing(bool fail) noexcept;

}  // namespace base::random
