// bench/policy_pipeline_bench.cc: the policy pipeline of the calculation graph, from datastore
// updates to each local endpoint's ordered tiers, at node scale.
//
//   build/bench/nerova_bench_policy_pipeline --benchmark_min_time=1
//
// The workload, from a seeded generator: 500 local workload endpoints, each with a profile of
// its own carrying one of 20 team labels; 20 tiers; 10,000 policies spread over the tiers with
// random orders, of which 3,000 select one team (25 endpoints each) and the rest nothing; each
// policy has an inbound and an outbound rule whose peers are selectors on one of 100 app
// values, so the active policies use about 100 selector IP sets. The graph is the policy-node
// harness of tests/support/calc, with the resolver's updates going to a sequencer that only
// counts them. Figures:
//   BM_SnapshotToFirstFlush          the snapshot sent, in-sync, and the first flush
//                                    (every endpoint sent), graph construction excluded; the
//                                    first flush's own time per endpoint as a counter
//   BM_FlushAfterTierOrderChange     one tier's order changed and the flush that re-sends every
//                                    endpoint some policy selects
//   BM_FlushAfterPolicyOrderChange   one selecting policy's order changed and the flush that
//                                    re-sends its 25 endpoints
// Counters: endpoints per flush, time per endpoint update (the flush's time over the endpoints
// it sent) and heap allocations per iteration. Lines are formatted at info level as in
// production and written nowhere. The workload comes from policy_pipeline_workload.cc.

#include "bench/allocation_counter.h"
#include "bench/policy_pipeline_workload.h"
#include "lib/backend/api/syncer.h"
#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/policy.h"
#include "lib/backend/model/policy_key.h"
#include "lib/backend/model/resource.h"
#include "lib/backend/model/values.h"
#include "lib/net/ip.h"
#include "lib/std/uniquelabels/map.h"
#include "platform/log/log.h"
#include "tests/support/calc/mini_graph.h"
#include "tests/support/calc/updates.h"
#include "tovak/calc/pipeline/policy_callbacks.h"
#include "tovak/calc/policy_sorter.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace nerova::tovak::calc {
namespace {

namespace model = backend::model;
namespace log = platform::log;
using backend::api::SyncStatus;
using backend::api::Update;
using tests::calc::Put;
using bench::pipeline::MakePolicy;
using bench::pipeline::PolicyKey;
using bench::pipeline::Snapshot;

void QuietLogs() {
  log::StandardLogger().SetOutput(std::make_shared<log::NullWriter>());
  log::SetLevel(log::Level::kInfo);
}

class CountingSequencer final : public PolicyResolverCallbacks {
 public:
  void OnEndpointTierUpdate(const EndpointKey&, const model::Value&, const std::vector<EndpointComputedDataPtr>&,
                            const std::optional<EndpointBGPPeer>&, const std::vector<TierInfo>& tiers) override {
    ++updates;
    tierCount += tiers.size();
  }
  uint64_t updates = 0;
  uint64_t tierCount = 0;
};

const std::vector<Update>& SharedSnapshot() {
  static const std::vector<Update> snapshot = Snapshot();
  return snapshot;
}

void ReportPerEndpoint(benchmark::State& state, uint64_t endpoints) {
  state.counters["endpoints_per_flush"] =
      benchmark::Counter(static_cast<double>(endpoints), benchmark::Counter::kAvgIterations);
  state.counters["time_per_endpoint"] = benchmark::Counter(
      static_cast<double>(endpoints), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_SnapshotToFirstFlush(benchmark::State& state) {
  QuietLogs();
  const std::vector<Update>& snapshot = SharedSnapshot();
  uint64_t endpoints = 0;
  uint64_t allocations = 0;
  double flushSeconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    CountingSequencer counter;
    auto g = std::make_unique<tests::calc::MiniGraph>(tests::calc::MiniGraphOptions{.tierUpdates = &counter});
    state.ResumeTiming();
    const uint64_t before = bench::AllocationsOnThisThread();
    g->Send(snapshot);
    g->Status(SyncStatus::kInSync);
    const auto flushStart = std::chrono::steady_clock::now();
    g->Flush();
    flushSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - flushStart).count();
    allocations += bench::AllocationsOnThisThread() - before;
    endpoints += counter.updates;
    state.PauseTiming();
    g.reset();
    state.ResumeTiming();
  }
  state.counters["endpoints_per_flush"] =
      benchmark::Counter(static_cast<double>(endpoints), benchmark::Counter::kAvgIterations);
  state.counters["first_flush_us_per_endpoint"] = flushSeconds * 1e6 / static_cast<double>(endpoints);
  state.counters["allocs_per_op"] = benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SnapshotToFirstFlush)->Unit(benchmark::kMillisecond)->Iterations(3);

// The graph after its first flush, for the flush benchmarks.
struct Loaded {
  CountingSequencer counter;
  std::unique_ptr<tests::calc::MiniGraph> graph;

  Loaded() {
    graph = std::make_unique<tests::calc::MiniGraph>(tests::calc::MiniGraphOptions{.tierUpdates = &counter});
    graph->Send(SharedSnapshot());
    graph->Status(SyncStatus::kInSync);
    graph->Flush();
  }
};

void BM_FlushAfterTierOrderChange(benchmark::State& state) {
  QuietLogs();
  Loaded loaded;
  const uint64_t sentBefore = loaded.counter.updates;
  int round = 0;
  const uint64_t before = bench::AllocationsOnThisThread();
  for (auto _ : state) {
    // tier-0 moves between first and last place.
    const double order = (++round % 2 == 0) ? 0 : 1000;
    loaded.graph->Send(Put(model::TierKey{.name = "tier-0"}, model::Tier{.order = order, .defaultAction = "Deny"}));
    loaded.graph->Flush();
  }
  bench::ReportAllocationsPerOp(state, before);
  ReportPerEndpoint(state, loaded.counter.updates - sentBefore);
}
BENCHMARK(BM_FlushAfterTierOrderChange)->Unit(benchmark::kMicrosecond);

void BM_FlushAfterPolicyOrderChange(benchmark::State& state) {
  QuietLogs();
  Loaded loaded;
  const uint64_t sentBefore = loaded.counter.updates;
  std::mt19937 rng(5);
  const model::Policy a = MakePolicy(7, 1, rng);
  const model::Policy b = MakePolicy(7, 2000, rng);
  int round = 0;
  const uint64_t before = bench::AllocationsOnThisThread();
  for (auto _ : state) {
    loaded.graph->Send(Put(PolicyKey(7), (++round % 2 == 0) ? a : b));
    loaded.graph->Flush();
  }
  bench::ReportAllocationsPerOp(state, before);
  ReportPerEndpoint(state, loaded.counter.updates - sentBefore);
}
BENCHMARK(BM_FlushAfterPolicyOrderChange)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace nerova::tovak::calc
