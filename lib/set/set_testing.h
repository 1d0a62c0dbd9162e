#pragma once
// lib/set/set_testing.h: what the set tests share. Test code only.

#include <algorithm>
#include <vector>

namespace nerova::set::settesting {

/// items in ascending order, to compare a set's contents whatever its walk order.
template <class T>
std::vector<T> Sorted(std::vector<T> items) {
  std::sort(items.begin(), items.end());
  return items;
}

}  // namespace nerova::set::settesting
