#include "bench/allocation_counter.h"

#include <cstddef>
#include <cstdlib>
#include <new>

// The count is per thread, so that counting adds no shared cache line to multi-threaded runs.
// The replacements pair malloc with free, which g++ cannot see through inlined allocators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
thread_local uint64_t gAllocations = 0;

void* Allocate(std::size_t size) {
  ++gAllocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace nerova::bench {

uint64_t AllocationsOnThisThread() { return gAllocations; }

void ReportAllocationsPerOp(benchmark::State& state, uint64_t before) {
  state.counters["allocs_per_op"] =
      static_cast<double>(gAllocations - before) / static_cast<double>(state.iterations());
}

}  // namespace nerova::bench
