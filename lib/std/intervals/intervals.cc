// lib/std/intervals/intervals.cc: the panics of the interval set, kept out of the header.
#include "lib/std/intervals/intervals.h"

#include "lib/std/errors/panic.h"

#include <fmt/format.h>

namespace nerova::stdx::intervals::internal {

void PanicInvalidInterval(uint64_t min, uint64_t max) {
  throw Panic(fmt::format("intervals: invalid interval [{}, {}]", min, max));
}

void PanicNegativeGrow() { throw Panic("cannot be negative"); }

}  // namespace nerova::stdx::intervals::internal
