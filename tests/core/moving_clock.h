#pragma once
// A clock for randomized tests of due sweeps: it mostly moves forward, sometimes
// falls back, and the times it hands out are near it (so that many are equal)
// or at either extreme of the time range.

#include <cstdint>
#include <limits>
#include <random>

namespace orvane::testing {

class MovingClock {
 public:
  static constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  static constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

  explicit MovingClock(uint64_t seed) : rng_(seed) {}

  // A random number in [0, n).
  int64_t pick(uint64_t n) { return static_cast<int64_t>(rng_() % n); }
  // The clock itself.
  int64_t clock() const { return clock_; }
  // A due time within ten of the clock, or now and then an extreme.
  int64_t any_time() {
    const int64_t r = pick(10);
    return r == 0 ? kMin : r == 1 ? kMax : clock_ + pick(21) - 10;
  }
  // Moves the clock on (mostly forward, sometimes back) and gives the time of
  // the next sweep: the clock, or now and then an extreme.
  int64_t next_sweep() {
    clock_ += pick(8) == 0 ? -pick(40) : pick(4);
    return pick(12) == 0 ? kMin : pick(11) == 0 ? kMax : clock_;
  }
  // Notes a sweep at `now` that did something (`acted`), so that a test can
  // check that its sweeps acted at the extremes and after the time went back.
  void note(int64_t now, bool acted) {
    acted_at_extremes_ += acted && (now == kMin || now == kMax);
    acted_after_going_back_ += acted && now < last_;
    last_ = now;
  }
  uint64_t acted_at_extremes() const { return acted_at_extremes_; }
  uint64_t acted_after_going_back() const { return acted_after_going_back_; }

 private:
  std::mt19937_64 rng_;
  int64_t clock_ = 0;
  int64_t last_ = 0;
  uint64_t acted_at_extremes_ = 0;
  uint64_t acted_after_going_back_ = 0;
};

}  // namespace orvane::testing
