// bench/calc_driver_per_update_bench.cc: what the graph task pays per update for timing, metrics and
// health, in the calculation driver's benchmark binary.
//
//   build/bench/nerova_bench_calc_driver --benchmark_min_time=1

#include "bench/calc_driver_workload.h"
#include "lib/health/health.h"
#include "lib/std/clock/clock.h"
#include "platform/log/log.h"
#include "tovak/calc/driver/async_calc_graph.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

namespace nerova::tovak::calc {
namespace {

using bench::DriverMetrics;

// What the graph task spends per update besides the graph: two clock readings and the summary
// observation (timing), the counter of the key's type (metrics), the health report (health).
// The summary's cost grows with the samples it holds in its window, so the timing figure
// depends on how long the run lasts.
void BM_PerUpdateTiming(benchmark::State& state) {
  DriverMetrics m;
  const CalcGraphMetrics& metrics = m.metrics;
  stdx::clock::Clock& clock = stdx::clock::RealClock();
  for (auto _ : state) {
    const auto start = clock.Monotonic();
    const std::chrono::duration<double> took = clock.Monotonic() - start;
    metrics.updateTime->Observe(took.count());
  }
}
BENCHMARK(BM_PerUpdateTiming);

void BM_PerUpdateMetrics(benchmark::State& state) {
  DriverMetrics m;
  ::prometheus::Counter& counter = m.metrics.updatesProcessed->Add({{"type", "WorkloadEndpointKey"}});
  for (auto _ : state) {
    counter.Increment();
  }
}
BENCHMARK(BM_PerUpdateMetrics);

void BM_PerUpdateHealth(benchmark::State& state) {
  platform::log::SetLevel(platform::log::Level::kWarning);
  health::HealthAggregator health;
  health.RegisterReporter(kCalcGraphReporterName, {.live = true, .ready = true}, std::chrono::seconds(30));
  for (auto _ : state) {
    health.Report(kCalcGraphReporterName, {.live = true, .ready = true});
  }
}
BENCHMARK(BM_PerUpdateHealth);

}  // namespace
}  // namespace nerova::tovak::calc
