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

#include "bench/process_memory.h"
#include "lib/std/clock/fake_clock.h"
#include "platform/log/log.h"
#include "tests/support/calc/graph.h"
#include "tovak/calc/event_sequencer.h"
#include "tovak/calc/l3_route_resolver.h"
#include "tovak/calc/l3_route_resolver_testing.h"
#include "tovak/config/config.h"
#include "tovak/dispatcher/dispatcher.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace nerova::tovak::calc {
namespace {

using namespace routetesting;
using Clock = std::chrono::steady_clock;

constexpr int kNodes = 1000;
constexpr int kPools = 20;
constexpr int kBlocksPerNode = 16;
constexpr int kBlocks = kNodes * kBlocksPerNode;
constexpr int kBorrowed = 50000;
constexpr int kOwnPerBlock = 10;

std::string NodeName(int n) { return fmt::format("node-{:04}", n); }
std::string NodeAddr(int n, int prefix = 24) { return fmt::format("172.16.{}.{}/{}", n / 250, n % 250 + 1, prefix); }
// Block b is the b-th /26 of the pools' 10.0.0.0/11..., 800 per pool.
std::string BlockCIDR(int b) {
  const int pool = b / 800;
  const int inPool = b % 800;
  return fmt::format("10.{}.{}.{}/26", pool, inPool / 4, inPool % 4 * 64);
}
std::string TunnelAddr(int n) {
  const std::string block = BlockCIDR(n * kBlocksPerNode);
  return block.substr(0, block.rfind('.') + 1) + std::to_string(std::stoi(block.substr(block.rfind('.') + 1)) + 1);
}
int NodeOfBlock(int b) { return b / kBlocksPerNode; }

// The block b with its own addresses and the borrowed ones of its share: ordinals 1..10 its
// node's (the tunnel address among them), 16 and up borrowed by the next nodes in turn.
// extra adds one more borrowed address, at ordinal 63.
backend::api::Update Block(int b, bool extra = false) {
  const int node = NodeOfBlock(b);
  std::vector<std::pair<int, std::string>> allocations;
  for (int o = 1; o <= kOwnPerBlock; ++o) {
    allocations.emplace_back(o, NodeName(node));
  }
  const int borrowed = kBorrowed / kBlocks + (b < kBorrowed % kBlocks ? 1 : 0);
  for (int i = 0; i < borrowed; ++i) {
    // Any node but the block's own.
    allocations.emplace_back(16 + i, NodeName((node + 1 + (i * 7 + b) % (kNodes - 1)) % kNodes));
  }
  if (extra) {
    allocations.emplace_back(63, NodeName((node + 500) % kNodes));
  }
  return BlockPut(BlockCIDR(b), NodeName(node), allocations);
}

PoolSpec PoolOf(int p, bool ipip = false) {
  PoolSpec spec = PoolAt(fmt::format("10.{}.0.0/16", p));
  (ipip ? spec.ipipMode : spec.vxlanMode) = p % 2 == 0 ? "cross-subnet" : "always";
  spec.nat = p % 2 == 0;
  return spec;
}

// Node n at its own address, or at address when given.
backend::api::Update NodeUpdate(int n, int prefix = 24, std::string address = "") {
  return NodePut(NodeName(n), Node().BGP(address.empty() ? NodeAddr(n, prefix) : address).VXLAN(TunnelAddr(n)));
}

size_t HeapInUse() { return mallinfo2().uordblks; }

// A resolver holding the whole cluster, with its output counted.
class Cluster {
 public:
  Cluster() : config_(config::New()), seq_(&config_), resolver_(NodeName(0), seq_, "NerovaIPAM", clock_) {
    tests::calc::WireLocalEndpoints(allUpdates_, localEndpoints_, hostname_);
    resolver_.OnAlive = [this] { ++aliveCalls; };
    resolver_.RegisterWith(allUpdates_, localEndpoints_);
    seq_.SetCallback([this](const Event&) { ++messages; });
  }

  void Send(const backend::api::Update& u) {
    clock_.Advance(std::chrono::milliseconds(1));
    allUpdates_.OnUpdate(u);
  }
  void Feed() {
    for (int p = 0; p < kPools; ++p) {
      Send(PoolPut(PoolOf(p)));
    }
    for (int n = 0; n < kNodes; ++n) {
      Send(NodeUpdate(n));
    }
    for (int b = 0; b < kBlocks; ++b) {
      Send(Block(b));
    }
  }
  void Flush() { seq_.Flush(); }
  const L3RouteResolver& resolver() const { return resolver_; }

  size_t messages = 0;
  size_t aliveCalls = 0;

 private:
  const std::string hostname_ = NodeName(0);
  stdx::clock::FakeClock clock_;
  config::Config config_;
  EventSequencer seq_;
  tovak::dispatcher::Dispatcher allUpdates_;
  tovak::dispatcher::Dispatcher localEndpoints_;
  L3RouteResolver resolver_;
};

void QuietLogs() { platform::log::StandardLogger().SetOutput(std::make_shared<platform::log::NullWriter>()); }

// Heap bytes a copy of the resolver's two tries takes, per stored route.
double TrieBytesPerRoute(const L3RouteResolver& resolver) {
  auto v4 = resolver.Trie().V4Trie().ToSlice();
  auto v6 = resolver.Trie().V6Trie().ToSlice();
  const size_t before = HeapInUse();
  {
    ip::CIDRTrie<RouteInfo> t4;
    ip::CIDRTrie<RouteInfo> t6;
    for (auto& e : v4) {
      t4.Update(e.cidr, std::move(e.data));
    }
    for (auto& e : v6) {
      t6.Update(e.cidr, std::move(e.data));
    }
    const size_t after = HeapInUse();
    const size_t routes = v4.size() + v6.size();
    return routes == 0 ? 0 : static_cast<double>(after - before) / static_cast<double>(routes);
  }
}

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
    routes = cluster->messages;
    alive = cluster->aliveCalls;
    state.PauseTiming();
    bytesPerRoute = TrieBytesPerRoute(cluster->resolver());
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
  const size_t messagesBefore = cluster.messages;
  const size_t aliveBefore = cluster.aliveCalls;
  int64_t i = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    change(cluster, i++);
    cluster.Flush();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["messages"] = static_cast<double>(cluster.messages - messagesBefore) / n;
  state.counters["on_alive"] = static_cast<double>(cluster.aliveCalls - aliveBefore) / n;
}

void BM_PoolTypeChange(benchmark::State& state) {
  TimeChanges(state, [](Cluster& c, int64_t i) { c.Send(PoolPut(PoolOf(3, i % 2 == 0))); });
}
BENCHMARK(BM_PoolTypeChange)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_NodeAddressChange(benchmark::State& state) {
  // node 7 takes an unused address of its subnet and gives it back.
  TimeChanges(state, [](Cluster& c, int64_t i) { c.Send(NodeUpdate(7, 24, i % 2 == 0 ? "172.16.0.254/24" : "")); });
}
BENCHMARK(BM_NodeAddressChange)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_HostSubnetChange(benchmark::State& state) {
  TimeChanges(state, [](Cluster& c, int64_t i) { c.Send(NodeUpdate(0, i % 2 == 0 ? 22 : 24)); });
}
BENCHMARK(BM_HostSubnetChange)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_BlockChange(benchmark::State& state) {
  TimeChanges(state, [](Cluster& c, int64_t i) {
    const int block = static_cast<int>((i / 2 * 7919) % kBlocks);
    c.Send(Block(block, i % 2 == 0));
  });
}
BENCHMARK(BM_BlockChange)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace nerova::tovak::calc
