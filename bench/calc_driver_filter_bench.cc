// bench/calc_driver_filter_bench.cc: the validation filter alone on v1 workload endpoints, in the
// calculation driver's benchmark binary. Items are updates.
//
//   build/bench/nerova_bench_calc_driver --benchmark_min_time=1

#include "bench/calc_driver_workload.h"
#include "lib/backend/api/syncer.h"
#include "platform/log/log.h"
#include "tovak/calc/driver/validation_filter.h"
#include "tovak/config/config.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

namespace nerova::tovak::calc {
namespace {

using backend::api::Update;
using bench::Batches;

// The filter alone on v1 workload endpoints, into a sink that drops the batch.
void BM_FilterWorkloadEndpoints(benchmark::State& state) {
  platform::log::SetLevel(platform::log::Level::kWarning);
  struct Drop final : backend::api::SyncerCallbacks {
    void OnStatusUpdated(backend::api::SyncStatus) override {}
    void OnUpdates(std::vector<Update>&& updates) override { benchmark::DoNotOptimize(updates.data()); }
  } sink;
  config::Config conf = config::New();
  ValidationFilter filter(&sink, conf);
  const std::vector<Update> batch = Batches(100, 100).front();
  for (auto _ : state) {
    std::vector<Update> copy = batch;
    filter.OnUpdates(std::move(copy));
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_FilterWorkloadEndpoints);

}  // namespace
}  // namespace nerova::tovak::calc
