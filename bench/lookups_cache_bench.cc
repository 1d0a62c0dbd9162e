// Flow collection's lookups under a writing graph: 100k endpoints (70% IPv4), 20k network sets
// with 200k CIDRs over 500 namespaces, 5k services; 8 readers mixing the five hot lookups while
// a writer applies 2,000 endpoint updates per second. The updates come from
// lookups_cache_workload.cc.
//   build/bench/nerova_bench_lookups_cache --benchmark_min_time=2

#include "bench/lookups_cache_workload.h"
#include "lib/std/allocator/allocator.h"
#include "tovak/calc/lookups/lookups_cache.h"
#include "tovak/dispatcher/dispatcher.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace nerova;
using namespace nerova::tovak::calc;
using namespace nerova::bench::lookups;  // NOLINT: the workload
using Clock = std::chrono::steady_clock;

size_t HeapBytes() { return nerova::stdx::allocator::HeapBytesInUse(); }

// Loads the caches one kind at a time and takes the heap's growth around each load. Growth of
// 50,000,000 bytes over the endpoints would read as 500 bytes each.
struct World {
  World() {
    size_t base = HeapBytes();
    for (int i = 0; i < kEndpoints; ++i) remote.OnUpdate(EndpointPut(i));
    endpointBytes = double(HeapBytes() - base) / kEndpoints;
    base = HeapBytes();
    for (int s = 0; s < kSets; ++s) all.OnUpdate(NetworkSetPut(s));
    // Divided by networks rather than sets: 20,000 sets of 10 make 200,000.
    cidrBytes = double(HeapBytes() - base) / (kSets * kCIDRsPerSet);
    base = HeapBytes();
    for (int i = 0; i < kServices; ++i) all.OnUpdate(ServicePut(i));
    serviceBytes = double(HeapBytes() - base) / kServices;
    for (int n = 0; n < 100; ++n) all.OnUpdate(NodePut(n));
    for (int p = 0; p < 1000; ++p) caches.PolicyCache().OnPolicyActive(PolicyKeyOf(p), PolicyOf(p));
    // Filled after the last heap reading, so the readers' address list is in none of the figures.
    for (int i = 0; i < kEndpoints; ++i) addrs.push_back(*IPStringToArray(EndpointAddr(i)));
  }

  LookupsCache caches;
  nerova::tovak::dispatcher::Dispatcher all, remote;
  // Initialised as a member so that it runs after the caches and both dispatchers are constructed
  // and before the constructor body sends its first update. Moving it above them would register
  // objects that do not exist yet.
  bool registered = [this] {
    caches.EndpointCache().RegisterWith({.allUpdates = &all, .remoteEndpoints = &remote});
    caches.NetworkSetCache().RegisterWith({.allUpdates = &all});
    caches.ServiceCache().RegisterWith({.allUpdates = &all});
    return true;
  }();
  std::vector<IPBytes> addrs;
  double endpointBytes = 0, cidrBytes = 0, serviceBytes = 0;
};

// Eight threads may arrive together; the first builds the world while the others wait at the
// static's initialisation.
World& TheWorld() {
  static World* world = new World();
  return *world;
}

// 2,000 endpoint updates a second while it runs; its p99 time per update (lock held inside).
class Writer {
 public:
  // The thread starts in the initialiser, so thread_ has to stay the last member: Run uses stop_
  // and holds_ at once. The world must outlive the writer.
  explicit Writer(World& w) : thread_([this, &w] { Run(w); }) {}
  // Waits for the current update and its pause, so no update is running once this returns.
  ~Writer() {
    stop_ = true;
    thread_.join();
  }
  double P99() {
    std::sort(holds_.begin(), holds_.end());
    return holds_.empty() ? 0 : holds_[holds_.size() * 99 / 100];
  }

 private:
  void Run(World& w) {
    auto next = Clock::now();
    for (int i = 0; !stop_; ++i) {
      // 7919 shares no factor with 100,000, so the updates jump about and reach each endpoint once
      // before repeating. Step 13 gives 102,947, which is endpoint 2,947.
      const int ep = (i * 7919) % kEndpoints;
      const auto start = Clock::now();
      w.remote.OnUpdate(EndpointPut(ep));
      // The time covers building the update as well as applying it.
      holds_.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
      // The deadline moves on from the last deadline, not from the present time, so a slow update
      // shortens the following waits and the rate stays at 2,000 a second.
      next += std::chrono::microseconds(500);
      std::this_thread::sleep_until(next);
    }
  }
  std::atomic<bool> stop_{false};
  std::vector<double> holds_;
  std::thread thread_;
};

std::mutex writerMutex;
// Set and cleared by reader thread 0; null between runs.
Writer* writer = nullptr;

void Mixed(benchmark::State& state) {
  World& w = TheWorld();
  // Thread 0 starts the writer before its loop. The library holds all threads at the loop's start,
  // so no timed lookup runs before the writer exists.
  if (state.thread_index() == 0) {
    std::lock_guard g(writerMutex);
    writer = new Writer(w);
  }
  std::vector<double> lat;
  // Room for 1,048,576 samples is taken up front so that the timed loop never reallocates; once it
  // is full, lookups go on unrecorded.
  lat.reserve(1 << 20);
  const auto prefix = NFLOGPrefixKeyFromString("API1|gnp/p7");
  // Spreads the threads over the addresses: thread 1 starts at index 4,729 and thread 2 at 9,458.
  uint64_t i = state.thread_index() * 104729;
  for (auto _ : state) {
    const IPBytes& a = w.addrs[i % w.addrs.size()];
    const auto start = Clock::now();
    // Since 5 divides the number of addresses, an address meets the same lookup in each round:
    // index 12 goes to case 2.
    switch (i % 5) {
      case 0: benchmark::DoNotOptimize(w.caches.GetEndpoint(a)); break;
      case 1: benchmark::DoNotOptimize(w.caches.GetNetworkSetWithNamespace(a, "ns7")); break;
      case 2: benchmark::DoNotOptimize(w.caches.GetServiceFromPreDNATDest(a, 80, 6)); break;
      case 3: benchmark::DoNotOptimize(w.caches.GetRuleIDFromNFLOGPrefix(prefix)); break;
      case 4: benchmark::DoNotOptimize(w.caches.GetNode(a)); break;
    }
    if (lat.size() < lat.capacity()) lat.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    ++i;
  }
  std::sort(lat.begin(), lat.end());
  state.counters["p99_lookup_ns"] = lat.empty() ? 0 : lat[lat.size() * 99 / 100];
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    std::lock_guard g(writerMutex);
    state.counters["p99_writer_hold_ns"] = writer->P99();
    delete writer;
    writer = nullptr;
    // Set by one thread only, because the library adds up a counter over the threads that set it.
    state.counters["bytes_per_endpoint"] = w.endpointBytes;
    state.counters["bytes_per_netset_cidr"] = w.cidrBytes;
    state.counters["bytes_per_service"] = w.serviceBytes;
  }
}
BENCHMARK(Mixed)->Threads(8)->UseRealTime();

// GetNode takes the lock exclusively; GetEndpoint shares it. The same 8 readers, no writer.
void GetNodeExclusive(benchmark::State& state) {
  World& w = TheWorld();
  uint64_t i = state.thread_index() * 104729;
  for (auto _ : state) benchmark::DoNotOptimize(w.caches.GetNode(w.addrs[i++ % w.addrs.size()]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(GetNodeExclusive)->Threads(8)->UseRealTime();

// The same loop and starting points as GetNodeExclusive, so the two can be compared under equal
// load.
void GetEndpointShared(benchmark::State& state) {
  World& w = TheWorld();
  uint64_t i = state.thread_index() * 104729;
  for (auto _ : state) benchmark::DoNotOptimize(w.caches.GetEndpoint(w.addrs[i++ % w.addrs.size()]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(GetEndpointShared)->Threads(8)->UseRealTime();

}  // namespace
