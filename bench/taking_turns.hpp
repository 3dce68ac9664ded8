#pragma once
// Two ways to the same result timed in one loop, taking turns at going
// first, so that drift in the machine's speed (and the processor a run lands
// on) hits both alike. Header only: the C++ library alone.

#include <chrono>

namespace taking_turns {

class Pair {
 public:
  using Clock = std::chrono::steady_clock;

  // Runs `a` and `b` once each, in the order whose turn it is, and adds
  // each one's time to its side.
  template <class A, class B>
  void run(A&& a, B&& b) {
    const auto t0 = Clock::now();
    if (a_first_) {
      a();
    } else {
      b();
    }
    const auto t1 = Clock::now();
    if (a_first_) {
      b();
    } else {
      a();
    }
    const auto t2 = Clock::now();
    (a_first_ ? a_time_ : b_time_) += t1 - t0;
    (a_first_ ? b_time_ : a_time_) += t2 - t1;
    a_first_ = !a_first_;
  }

  // Each side's mean time over `count` calls, in Unit (e.g. std::micro).
  template <class Unit>
  double a_mean(double count) const {
    return std::chrono::duration<double, Unit>(a_time_).count() / count;
  }
  template <class Unit>
  double b_mean(double count) const {
    return std::chrono::duration<double, Unit>(b_time_).count() / count;
  }

 private:
  Clock::duration a_time_{};
  Clock::duration b_time_{};
  bool a_first_ = true;
};

}  // namespace taking_turns
