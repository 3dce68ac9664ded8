#pragma once
// Two ways to the same result timed in one loop, taking turns at going
// first, so that drift in the machine's speed (and the processor a run lands
// on) hits both alike. Header only: the C++ library alone.
//
// Pair alternates single calls: fit for calls long enough that what one
// leaves behind (caches, branch history, a woken thread) is small beside
// what the next costs. Blocks runs a block of calls of one side, then a
// block of the other, so that each side mostly follows itself and measures
// what it costs on its own, not what the other side left for it to clear.

#include <chrono>
#include <type_traits>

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

  // Each side's mean in milliseconds over the benchmark's iterations, as its
  // counters `a` and `b`, and A's over B's as its counter "ratio".
  template <class State>
  void report_ms(State& state, const char* a, const char* b) const {
    const double count = static_cast<double>(state.iterations());
    state.counters[a] = a_mean<std::milli>(count);
    state.counters[b] = b_mean<std::milli>(count);
    state.counters["ratio"] = a_mean<std::milli>(count) / b_mean<std::milli>(count);
  }

 private:
  Clock::duration a_time_{};
  Clock::duration b_time_{};
  bool a_first_ = true;
};

// `calls` calls of one side, then `calls` of the other, the side that goes
// first changing with every round. A call is `side()` or `side(i)` (i the
// call's place in its block, 0 to calls - 1) and returns whether it worked.
class Blocks {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Blocks(int calls) : calls_(calls) {}

  // One round: a block of each side, in the order whose turn it is. False as
  // soon as a call failed (that round is then not counted).
  template <class A, class B>
  bool run(A&& a, B&& b) {
    return run(a, b, [] {});
  }

  // The same, with `untimed()` run before each block outside its time: it
  // prepares what the block's calls consume, or clears what the last block
  // left (e.g. fresh copies of a file, worktrees to remove).
  template <class A, class B, class Untimed>
  bool run(A&& a, B&& b, Untimed&& untimed) {
    Clock::duration first{}, second{};
    const bool ok = a_first_ ? block(a, untimed, first) && block(b, untimed, second)
                             : block(b, untimed, first) && block(a, untimed, second);
    if (!ok) return false;
    a_time_ += a_first_ ? first : second;
    b_time_ += a_first_ ? second : first;
    round_time_ = first + second;
    ++rounds_;
    a_first_ = !a_first_;
    return true;
  }

  // Each side's mean time per call, in Unit (e.g. std::micro).
  template <class Unit>
  double a_mean() const {
    return per_call<Unit>(a_time_);
  }
  template <class Unit>
  double b_mean() const {
    return per_call<Unit>(b_time_);
  }
  // A's time over B's, over every round.
  double ratio() const {
    return b_time_.count() > 0 ? static_cast<double>(a_time_.count()) / static_cast<double>(b_time_.count()) : 0;
  }
  // The time of the last round's two blocks, for manual timing.
  double last_round_seconds() const { return std::chrono::duration<double>(round_time_).count(); }

 private:
  template <class Side, class Untimed>
  bool block(Side& side, Untimed& untimed, Clock::duration& time) {
    untimed();
    const auto start = Clock::now();
    for (int i = 0; i < calls_; ++i) {
      bool ok;
      if constexpr (std::is_invocable_v<Side&, int>) {
        ok = side(i);
      } else {
        ok = side();
      }
      if (!ok) return false;
    }
    time = Clock::now() - start;
    return true;
  }
  template <class Unit>
  double per_call(Clock::duration time) const {
    const double calls = static_cast<double>(rounds_) * calls_;
    return calls > 0 ? std::chrono::duration<double, Unit>(time).count() / calls : 0;
  }

  int calls_;
  Clock::duration a_time_{};
  Clock::duration b_time_{};
  Clock::duration round_time_{};
  long rounds_ = 0;
  bool a_first_ = true;
};

}  // namespace taking_turns
