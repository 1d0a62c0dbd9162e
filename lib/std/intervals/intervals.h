#pragma once
// lib/std/intervals/intervals.h: a set of closed intervals of an unsigned integer type, merged
// into the fewest disjoint intervals when read.
//
//   Set<T>     collects intervals [min, max] and coalesces them lazily: adding is an append; the
//              sort and merge run only when a reader asks and something was added since.
//   Interval   one [min, max] pair with min <= max.
//
//   intervals::Set<uint16_t> ports;
//   ports.Add(80, 80);
//   ports.Add(81, 85);
//   for (const auto& [min, max] : ports.Coalesced()) { ... }   // one interval, [80, 85]
//
// Overlapping and adjacent intervals merge ([1, 5] and [6, 9] give [1, 9]); [1, 5] and [7, 9]
// stay apart. A set is not safe for use by several tasks at once.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace nerova::stdx::intervals {

/// A closed interval [min, max]; min <= max.
template <std::unsigned_integral T>
struct Interval {
  T min;
  T max;

  friend bool operator==(const Interval&, const Interval&) = default;
};

namespace internal {
[[noreturn]] void PanicInvalidInterval(uint64_t min, uint64_t max);
[[noreturn]] void PanicNegativeGrow();
}  // namespace internal

/// Closed intervals of T. The default value is an empty set ready for use.
template <std::unsigned_integral T>
class Set {
 public:
  /// Adds [min, max]. A max below min is a programming error: it throws Panic with
  /// "intervals: invalid interval [min, max]".
  void Add(T min, T max) {
    if (max < min) {
      internal::PanicInvalidInterval(min, max);
    }
    intervals_.push_back({min, max});
    dirty_ = true;
  }

  /// Makes room for n more intervals without changing the content. A negative n is a
  /// programming error: it throws Panic with "cannot be negative".
  void Grow(int64_t n) {
    if (n < 0) {
      internal::PanicNegativeGrow();
    }
    intervals_.reserve(intervals_.size() + static_cast<size_t>(n));
  }

  /// The number of disjoint intervals after coalescing.
  size_t NumIntervals() {
    Coalesce();
    return intervals_.size();
  }

  /// The coalesced intervals in ascending order: disjoint and not adjacent. The view stays
  /// valid until the next Add or Grow; a consumer stops early by leaving the loop.
  std::span<const Interval<T>> Coalesced() {
    Coalesce();
    return intervals_;
  }

 private:
  // Sorts by min and merges overlapping and adjacent intervals in place, without allocating.
  void Coalesce() {
    if (!dirty_) {
      return;
    }
    dirty_ = false;
    if (intervals_.size() < 2) {
      return;
    }
    std::sort(intervals_.begin(), intervals_.end(),
              [](const Interval<T>& a, const Interval<T>& b) { return a.min < b.min; });
    size_t w = 0;
    for (size_t r = 1; r < intervals_.size(); ++r) {
      // Everything later starts at or after intervals_[w].min, so an interval reaching the
      // type's largest value covers the rest; testing first keeps max + 1 from overflowing.
      if (intervals_[w].max == std::numeric_limits<T>::max()) {
        break;
      }
      const Interval<T>& next = intervals_[r];
      if (next.min > static_cast<T>(intervals_[w].max + 1)) {
        intervals_[++w] = next;
        continue;
      }
      intervals_[w].max = std::max(intervals_[w].max, next.max);
    }
    intervals_.resize(w + 1);
  }

  std::vector<Interval<T>> intervals_;
  bool dirty_ = false;
};

}  // namespace nerova::stdx::intervals
