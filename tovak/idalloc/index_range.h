#pragma once
// tovak/idalloc/index_range.h: an inclusive range of indexes, such as the routing tables the
// agent may use ("1-250" gives {1, 250}).

#include <cstdint>

namespace nerova::tovak::idalloc {

/// The indexes from min to max, both included.
struct IndexRange {
  int64_t min = 0;
  int64_t max = 0;

  friend bool operator==(const IndexRange&, const IndexRange&) = default;
};

}  // namespace nerova::tovak::idalloc
