#pragma once
// lib/set/iteration.h: walks over several sets at once, without building a result set.
//
//   IterUnion        each item of the union of a list of sets, once
//   IterDifferences  the items only the first set holds, then those only the second holds
//
//   std::vector<set::Set<std::string>*> sets = {&a, &b, &c};
//   set::IterUnion(sets, [&](const std::string& id) { ids.push_back(id); return true; });
//
// Both work on any SetLike sets (Set<T>, Typed, Adaptive) and take no lock: the caller
// keeps other tasks away from the sets (and, for IterUnion, the list) during the call.

#include "lib/set/set.h"
#include "lib/set/stable_hash_map.h"
#include "lib/std/errors/errors.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <ranges>
#include <type_traits>

namespace nerova::set {

/// Calls callback (an item in, true to go on, false to stop) with each item of the union
/// of sets exactly once, as long as the sets do not change during the call. sets is a
/// random-access range of pointers to SetLike sets of one item type. With 2 to 4 sets
/// the range is sorted in place, longest set first (equal lengths keep their order), and
/// each item is tested against the sets before it; with 5 or more sets the order is
/// kept and a seen-set of the items already offered is used instead.
template <class Sets, class F>
  requires std::ranges::random_access_range<Sets&> &&
           SetLike<std::remove_pointer_t<std::ranges::range_value_t<Sets&>>>
void IterUnion(Sets& sets, F&& callback) {
  using S = std::remove_pointer_t<std::ranges::range_value_t<Sets&>>;
  using T = typename S::value_type;
  const size_t n = std::ranges::size(sets);
  auto at = [&](size_t i) -> S& { return *std::ranges::begin(sets)[static_cast<std::ptrdiff_t>(i)]; };
  if (n == 0) {
    return;
  }
  if (n == 1) {
    at(0).All([&](const T& item) { return static_cast<bool>(callback(item)); });
    return;
  }
  bool stopped = false;
  if (n <= 4) {
    std::ranges::stable_sort(sets, [](const auto* a, const auto* b) { return a->Len() > b->Len(); });
    for (size_t i = 0; i < n && !stopped; ++i) {
      at(i).All([&](const T& item) {
        for (size_t j = 0; j < i; ++j) {
          if (at(j).Contains(item)) {
            return true;  // offered with an earlier set
          }
        }
        stopped = !callback(item);
        return !stopped;
      });
    }
    return;
  }
  StableHashSet<T> seen;
  for (size_t i = 0; i < n && !stopped; ++i) {
    at(i).All([&](const T& item) {
      if (i != 0 && seen.Contains(item)) {
        return true;
      }
      stopped = !callback(item);
      if (!stopped && i < n - 1) {
        seen.Insert(item);
      }
      return !stopped;
    });
  }
}

/// Calls onlyA with each item of a that b lacks (walking a with its Iter), then onlyB
/// with each item of b that a lacks (walking b with its Iter). Each callback's result
/// steers the walk of its own set: IterStop ends that walk only, IterRemove removes the
/// item from that set, and any other error is handled as that set's Iter handles it.
template <class A, class B>
  requires SetLike<A> && SetLike<B> && std::is_same_v<typename A::value_type, typename B::value_type>
void IterDifferences(A& a, B& b, IterFunc<typename A::value_type> onlyA, IterFunc<typename A::value_type> onlyB) {
  using T = typename A::value_type;
  a.Iter([&](const T& item) -> Result<void> {
    if (b.Contains(item)) {
      return Ok();
    }
    return onlyA(item);
  });
  b.Iter([&](const T& item) -> Result<void> {
    if (a.Contains(item)) {
      return Ok();
    }
    return onlyB(item);
  });
}

}  // namespace nerova::set
