#include "base/crash_point.hpp"

#include <atomic>

namespace base::crash_point {

namespace {

std::atomic<Hook> installed{nullptr};  // NOLINT: the one process-wide hook

}  // namespace

void install(Hook hook) noexcept { installed.store(hook, std::memory_order_release); }

void reach(std::string_view point) noexcept {
  if (Hook hook = installed.load(std::memory_order_acquire)) hook(point);
}

}  // namespace base::crash_point
