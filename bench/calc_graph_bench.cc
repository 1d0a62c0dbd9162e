// A cluster snapshot through the validation filter and the whole calculation graph, with the
// lookups cache and VXLAN on, on the real clock: time to in-sync (first batch to InSync on the
// output queue) with messages and bytes, then the latency from OnUpdates to the last message
// it causes for a local endpoint's label change that changes its policies and for a policy's
// rule change (p50 and p99), and the peak RSS. Arg: the scale (1 = 100 nodes, 5,000 endpoints).
//
//   build/bench/nerova_bench_calc_graph
//
// The graph and its snapshot are built in calc_graph_bench_workload.cc and
// calc_graph_snapshot.cc.

#include "bench/calc_graph_bench_workload.h"
#include "bench/process_memory.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace nerova::bench::calcgraph {
namespace {

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void BM_SnapshotToInSync(benchmark::State& state) {
  QuietLogs();
  const int k = static_cast<int>(state.range(0));
  const Workload workload(k);
  std::vector<double> labelLatency, ruleLatency;
  uint64_t messages = 0, bytes = 0;
  for (auto _ : state) {
    Graph g(workload);
    const auto start = Clock::now();
    g.StartResync();
    g.SendSnapshot();
    g.SendInSync();
    const Clock::time_point inSyncAt = g.WaitForInSync();
    state.SetIterationTime(std::chrono::duration<double>(inSyncAt - start).count());
    messages = g.Messages();
    bytes = g.Bytes();
    g.Quiet();
    for (int round = 0; round < 20; ++round) {
      // A local endpoint (not w0, which keeps pol0 active) moves to another app: other
      // policies select it.
      const size_t i = 1 + static_cast<size_t>(round) % (100 * static_cast<size_t>(k) - 1);
      const auto t0 = Clock::now();
      g.MoveLocalEndpoint(i, round % 2 == 0 ? 199 : i % 200);
      labelLatency.push_back(std::chrono::duration<double, std::milli>(g.Quiet() - t0).count());
      // A policy's rule now names other endpoints.
      g.PreparePolicy(round);
      const auto t1 = Clock::now();
      g.SendPolicy();
      ruleLatency.push_back(std::chrono::duration<double, std::milli>(g.Quiet() - t1).count());
    }
  }
  state.counters["messages"] = static_cast<double>(messages);
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["label_p50_ms"] = Percentile(labelLatency, 0.5);
  state.counters["label_p99_ms"] = Percentile(labelLatency, 0.99);
  state.counters["rule_p50_ms"] = Percentile(ruleLatency, 0.5);
  state.counters["rule_p99_ms"] = Percentile(ruleLatency, 0.99);
  state.counters["updates"] = static_cast<double>(workload.Updates());
  state.counters["peak_rss_MB"] = bench::StatusKB("VmHWM") / 1024;
}
BENCHMARK(BM_SnapshotToInSync)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace nerova::bench::calcgraph
