#pragma once
// A hint to the processor inside a loop that watches memory for another
// thread's store: it eases the loop's pressure on the core and its sibling.

namespace base {

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace base
