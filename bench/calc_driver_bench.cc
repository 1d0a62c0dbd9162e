// bench/calc_driver_bench.cc: updates through the validation filter and the graph driver into one
// no-op handler, and what each update pays for timing, metrics and health.
//
//   build/bench/nerova_bench_calc_driver --benchmark_min_time=1
//
// Pipeline: batches of v1 workload endpoints go through the filter (the v1 validator and the
// endpoint rules) into the driver's queue; the graph task dispatches each to the one handler,
// observes its time, counts it and reports health (with or without an aggregator), and flushes
// an empty sequencer. Items are updates.

#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/values.h"
#include "lib/health/health.h"
#include "lib/net/ip.h"
#include "lib/prometheus/registry.h"
#include "platform/log/log.h"
#include "tovak/calc/async_calc_graph.h"
#include "tovak/calc/validation_filter.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace nerova::tovak::calc {
namespace {

namespace model = backend::model;
using backend::api::Update;

Update Endpoint(int i) {
  model::WorkloadEndpoint w;
  w.state = "active";
  w.name = "cali" + std::to_string(i);
  w.ipv4Nets = std::vector<net::IPNet>{net::MustParseCIDR("10.0." + std::to_string(i / 250 % 250) + "." +
                                                          std::to_string(i % 250) + "/32")};
  w.profileIDs = std::vector<std::string>{"kns.default"};
  Update u;
  u.key = model::WorkloadEndpointKey{.hostname = "node-" + std::to_string(i % 10), .orchestratorID = "k8s",
                                     .workloadID = "default/pod-" + std::to_string(i), .endpointID = "eth0"};
  u.value = model::Value::Make(std::move(w));
  u.updateType = backend::api::UpdateType::kNew;
  return u;
}

std::vector<std::vector<Update>> Batches(int64_t batchSize, int64_t total) {
  std::vector<std::vector<Update>> batches;
  for (int64_t done = 0; done < total;) {
    std::vector<Update> batch;
    for (int64_t i = 0; i < batchSize && done < total; ++i, ++done) {
      batch.push_back(Endpoint(static_cast<int>(done)));
    }
    batches.push_back(std::move(batch));
  }
  return batches;
}

// A fresh registry per benchmark run, so that no run inherits another's summary samples.
struct Metrics {
  prometheus::Registry registry;
  CalcGraphMetrics metrics = *RegisterCalcGraphMetrics(registry);
};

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
  Metrics m;
  auto driver = NewAsyncCalcGraph(
      {.outputChannels = {out},
       .healthAggregator = withAggregator ? &health : nullptr,
       .buildGraph = [&handled](PipelineCallbacks&, LookupsCache*, const config::Config&, std::function<void()>) {
         auto graph = std::make_unique<CalcGraph>();
         graph->AllUpdDispatcher.Register(model::WorkloadEndpointKey{}, [&handled](const Update&) {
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

// What the graph task spends per update besides the graph: two clock readings and the summary
// observation (timing), the counter of the key's type (metrics), the health report (health).
// The summary's cost grows with the samples it holds in its window, so the timing figure
// depends on how long the run lasts.
void BM_PerUpdateTiming(benchmark::State& state) {
  Metrics m;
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
  Metrics m;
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
