#pragma once
// bench/allocation_counter.h: heap allocations counted per thread, for benchmarks that report
// allocations per operation. The count comes from a replacement of the global operator new in
// allocation_counter.cc, which a benchmark lists among its sources:
//
//   const uint64_t before = bench::AllocationsOnThisThread();
//   for (auto _ : state) { ... }
//   bench::ReportAllocationsPerOp(state, before);   // counter "allocs_per_op"

#include <benchmark/benchmark.h>

#include <cstdint>

namespace nerova::bench {

/// The allocations this thread has made so far.
uint64_t AllocationsOnThisThread();

/// Sets the counter "allocs_per_op": allocations since before, per iteration of state.
void ReportAllocationsPerOp(benchmark::State& state, uint64_t before);

}  // namespace nerova::bench
