// bench/route_resolver_bench.cc: the L3 route resolver at cluster scale.
//
//   build/bench/nerova_bench_route_resolver --benchmark_min_time=1
//
// The cluster: 1,000 nodes in four /24 subnets (this host in the first), each with a VXLAN
// tunnel address in its first block; 20 IP pools of /16, VXLAN cross-subnet or always, half
// with NAT outgoing; 16,000 /26 blocks, 16 per node, holding 10 addresses of their own node and
// 50,000 addresses borrowed by other nodes in all. The resolver takes IPAM blocks as its route
// source and reports to a real event sequencer. Figures:
//   BM_ColdBuild          every pool, node and block fed to a new resolver, then one sequencer
//                         flush; counters: feed and flush seconds, routes sent, OnAlive calls,
//                         heap bytes of the two tries per route, peak resident memory
//   BM_PoolTypeChange     one pool's encapsulation switched (VXLAN to IP-in-IP and back)
//   BM_NodeAddressChange  one remote node's address moved and back
//   BM_HostSubnetChange   this host's prefix length switched between /24 and /22
//   BM_BlockChange        one borrowed address added to a block, or removed again
// The per-change figures time the update and the flush of the messages it caused; counters:
// messages per change and OnAlive calls per change (the fake clock advances 1 ms per update).
// Lines are formatted at info level as in production and written nowhere.

// The cluster is built in route_resolver_cluster.cc and route_resolver_updates.cc.

#include "bench/process_memory.h"
#include "bench/route_resolver_workload.h"
#include "platform/log/log.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace nerova::bench::routeresolver {
namespace {

using Clock = std::chrono::steady_clock;

void QuietLogs() { platform::log::StandardLogger().SetOutput(std::make_shared<platform::log::NullWriter>()); }

void BM_ColdBuild(benchmark::State& state) {
  QuietLogs();
  double feedSeconds = 0;
  double flushSeconds = 0;
  size_t routes = 0;
  size_t alive = 0;
  double bytesPerRoute = 0;
  bench::StartMeasuringRSS();
  for (auto _ : state) {
    auto cluster = std::make_unique<Cluster>();
    const auto start = Clock::now();
    cluster->Feed();
    const auto fed = Clock::now();
    cluster->Flush();
    const auto flushed = Clock::now();
    feedSeconds += std::chrono::duration<double>(fed - start).count();
    flushSeconds += std::chrono::duration<double>(flushed - fed).count();
    state.SetIterationTime(std::chrono::duration<double>(flushed - start).count());
    routes = cluster->Messages();
    alive = cluster->AliveCalls();
    state.PauseTiming();
    bytesPerRoute = cluster->TrieBytesPerRoute();
    cluster.reset();
    state.ResumeTiming();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["feed_s"] = feedSeconds / n;
  state.counters["flush_s"] = flushSeconds / n;
  state.counters["routes"] = static_cast<double>(routes);
  state.counters["on_alive"] = static_cast<double>(alive);
  state.counters["trie_bytes_per_route"] = bytesPerRoute;
  state.counters["peak_rss_MB"] = bench::StatusKB("VmHWM") / 1024;
}
BENCHMARK(BM_ColdBuild)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

// Times change(i) and the flush after it on a built cluster; counts messages and OnAlive
// calls per change.
template <class Change>
void TimeChanges(benchmark::State& state, Change change) {
  QuietLogs();
  Cluster cluster;
  cluster.Feed();
  cluster.Flush();
  const size_t messagesBefore = cluster.Messages();
  const size_t aliveBefore = cluster.AliveCalls();
  int64_t i = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    change(cluster, i++);
    cluster.Flush();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["messages"] = static_cast<double>(cluster.Messages() - messagesBefore) / n;
  state.counters["on_alive"] = static_cast<double>(cluster.AliveCalls() - aliveBefore) / n;
}

void BM_PoolTypeChange(benchmark::State& state) {
  TimeChanges(state, [](Cluster& c, int64_t i) { c.SendPool(3, i % 2 == 0); });
}
BENCHMARK(BM_PoolTypeChange)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_NodeAddressChange(benchmark::State& state) {
  // node 7 takes an unused address of its subnet and gives it back.
  TimeChanges(state, [](Cluster& c, int64_t i) { c.SendNode(7, 24, i % 2 == 0 ? "172.16.0.254/24" : ""); });
}
BENCHMARK(BM_NodeAddressChange)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_HostSubnetChange(benchmark::State& state) {
  TimeChanges(state, [](Cluster& c, int64_t i) { c.SendNode(0, i % 2 == 0 ? 22 : 24); });
}
BENCHMARK(BM_HostSubnetChange)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_BlockChange(benchmark::State& state) {
  TimeChanges(state, [](Cluster& c, int64_t i) {
    const int block = static_cast<int>((i / 2 * 7919) % kBlocks);
    c.SendBlock(block, i % 2 == 0);
  });
}
BENCHMARK(BM_BlockChange)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace nerova::bench::routeresolver
