// bench/calc_driver_bench.cc: updates through the validation filter and the graph driver into one
// no-op handler, and what each update pays for timing, metrics and health.
//
//   build/bench/nerova_bench_calc_driver --benchmark_min_time=1
//
// This file holds the pipeline through the filter and the driver; calc_driver_filter_bench.cc
// the filter alone and calc_driver_per_update_bench.cc the per-update costs, in the same binary.
//
// Pipeline: batches of v1 workload endpoints go through the filter (the v1 validator and the
// endpoint rules) into the driver's queue; the graph task dispatches each to the one handler,
// observes its time, counts it and reports health (with or without an aggregator), and flushes
// an empty sequencer. Items are updates.

#include "bench/calc_driver_workload.h"
#include "lib/backend/model/endpoint_keys.h"
#include "lib/health/health.h"
#include "platform/log/log.h"
#include "tovak/calc/driver/async_calc_graph.h"
#include "tovak/calc/driver/validation_filter.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace nerova::tovak::calc {
namespace {

namespace model = backend::model;
using backend::api::Update;
using bench::Batches;
using bench::DriverMetrics;

// Args: batch size, with an aggregator (0/1).
void BM_FilterAndDriver(benchmark::State& state) {
  platform::log::SetLevel(platform::log::Level::kWarning);
  const int64_t batchSize = state.range(0);
  const bool withAggregator = state.range(1) != 0;
  const int64_t total = std::max<int64_t>(batchSize, 10000);
  health::HealthAggregator health;
  auto out = Channel<Event>::Make(100);
  std::jthread drain([out] {
    while (out.Recv()) {
    }
  });
  int64_t handled = 0;
  DriverMetrics m;
  auto driver = NewAsyncCalcGraph(
      {.outputChannels = {out},
       .healthAggregator = withAggregator ? &health : nullptr,
       .buildGraph = [&handled](PipelineCallbacks&, LookupsCache*, const config::Config&, std::function<void()>) {
         auto graph = std::make_unique<CalcGraph>();
         graph->allUpdDispatcher.Register(model::WorkloadEndpointKey{}, [&handled](const Update&) {
           ++handled;
           return false;
         });
         return graph;
       },
       .metrics = m.metrics});
  config::Config conf = config::New();
  ValidationFilter filter(driver.get(), conf);
  driver->Start();
  uint64_t batchesSent = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::vector<Update>> batches = Batches(batchSize, total);
    state.ResumeTiming();
    for (std::vector<Update>& batch : batches) {
      filter.OnUpdates(std::move(batch));
      ++batchesSent;
    }
    while (driver->InputsHandledForTest() < batchesSent) {
      std::this_thread::yield();
    }
  }
  state.SetItemsProcessed(state.iterations() * total);
  driver.reset();
  out.Close();
  benchmark::DoNotOptimize(handled);
}
BENCHMARK(BM_FilterAndDriver)
    ->ArgsProduct({{1, 100, 10000}, {0, 1}})
    ->ArgNames({"batch", "aggregator"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace nerova::tovak::calc
