// bench/nerova_windows_start_bench.cc: what one start of the executable costs, so that a
// component joining it cannot make every other command pay for its own start-up work.
//
//   build/bench/nerova_bench_nerova_windows_start
//
// Each benchmark starts the executable 200 times (standard output and error to /dev/null) and
// waits for it: the time per iteration is the mean wall time of one start, and peak_rss_MB the
// largest resident size any of the 200 processes reached (from wait4's resource usage).

#include "bench/process_starts.h"

#include <benchmark/benchmark.h>

namespace {

using nerova::bench::Starts;

void BM_Version(benchmark::State& state) { Starts(state, {.argv = {NEROVA_WINDOWS_BINARY, "version"}}); }
void BM_RejectedCommandLine(benchmark::State& state) {
  Starts(state, {.argv = {NEROVA_WINDOWS_BINARY, "component", "node", "health", "--threshold-time=abc"},
                 .expectedStatus = 1});
}

BENCHMARK(BM_Version)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RejectedCommandLine)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
