// Flow collection's lookups under a writing graph: 100k endpoints (70% IPv4), 20k network sets
// with 200k CIDRs over 500 namespaces, 5k services; 8 readers mixing the five hot lookups while
// a writer applies 2,000 endpoint updates per second.
//   build/bench/nerova_bench_lookups_cache --benchmark_min_time=2

#include "lib/backend/api/syncer.h"
#include "lib/backend/model/values.h"
#include "lib/net/ip.h"
#include "tovak/calc/lookups_cache.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace nerova;
using namespace nerova::tovak::calc;
namespace model = backend::model;
using Clock = std::chrono::steady_clock;

constexpr int kEndpoints = 100000;
constexpr int kSets = 20000;
constexpr int kCIDRsPerSet = 10;
constexpr int kNamespaces = 500;
constexpr int kServices = 5000;

size_t HeapBytes() { return mallinfo2().uordblks; }

template <class T>
backend::api::Update Put(model::Key key, T value) {
  backend::api::Update u;
  u.key = std::move(key);
  u.value = model::Value::Make(std::move(value));
  u.updateType = backend::api::UpdateType::kUpdated;
  return u;
}

std::string EndpointAddr(int i) {
  if (i % 10 < 7) return fmt::format("10.{}.{}.{}", (i >> 16) & 255, (i >> 8) & 255, i & 255);
  return fmt::format("fd00::{:x}:{:x}", i >> 16, i & 0xffff);
}

model::WorkloadEndpointKey Wep(int i) {
  return {.hostname = "node-" + std::to_string(i % 100), .orchestratorID = "k8s",
          .workloadID = fmt::format("ns{}/pod{}", i % kNamespaces, i), .endpointID = "eth0"};
}

model::WorkloadEndpoint WepValue(int i) {
  model::WorkloadEndpoint w;
  auto cidr = net::MustParseCIDR(EndpointAddr(i) + (i % 10 < 7 ? "/32" : "/128"));
  (i % 10 < 7 ? w.ipv4Nets : w.ipv6Nets) = std::vector<net::IPNet>{cidr};
  return w;
}

struct World {
  World() {
    size_t base = HeapBytes();
    for (int i = 0; i < kEndpoints; ++i) remote.OnUpdate(Put(Wep(i), WepValue(i)));
    endpointBytes = double(HeapBytes() - base) / kEndpoints;
    base = HeapBytes();
    for (int s = 0; s < kSets; ++s) {
      model::NetworkSet set;
      set.nets.emplace();
      for (int c = 0; c < kCIDRsPerSet; ++c) {
        const int n = s * kCIDRsPerSet + c;
        set.nets->push_back(net::MustParseCIDR(fmt::format("172.{}.{}.0/{}", 16 + (n >> 16) % 16, (n >> 8) & 255, 24 + n % 5)));
      }
      all.OnUpdate(Put(model::NetworkSetKey{.name = fmt::format("ns{}/set{}", s % kNamespaces, s)}, set));
    }
    cidrBytes = double(HeapBytes() - base) / (kSets * kCIDRsPerSet);
    base = HeapBytes();
    for (int i = 0; i < kServices; ++i) {
      platform::k8s::core::Service svc;
      svc.spec.clusterIPs = {fmt::format("10.96.{}.{}", i >> 8, i & 255)};
      svc.spec.ports = {{.name = "http", .protocol = "TCP", .port = 80, .nodePort = 30000 + i % 2000}};
      all.OnUpdate(Put(model::ResourceKey{.name = "svc" + std::to_string(i), .namespaceName = "ns",
                                          .kind = std::string(model::kKindKubernetesService)},
                       svc));
    }
    serviceBytes = double(HeapBytes() - base) / kServices;
    for (int n = 0; n < 100; ++n) {
      apis::internalapi::Node node;
      node.spec.bgp = apis::internalapi::NodeBGPSpec{.ipv4Address = fmt::format("192.168.0.{}/24", n)};
      all.OnUpdate(Put(model::ResourceKey{.name = "node-" + std::to_string(n), .kind = "Node"}, node));
    }
    for (int p = 0; p < 1000; ++p) {
      model::Policy pol;
      pol.tier = "default";
      model::Rule r;
      r.action = "allow";
      pol.inboundRules = std::vector<model::Rule>(3, r);
      caches.PolicyCache().OnPolicyActive(model::PolicyKey{.name = "p" + std::to_string(p), .kind = "GlobalNetworkPolicy"}, pol);
    }
    for (int i = 0; i < kEndpoints; ++i) addrs.push_back(*IPStringToArray(EndpointAddr(i)));
  }

  LookupsCache caches;
  nerova::tovak::dispatcher::Dispatcher all, remote;
  bool registered = [this] {
    caches.EndpointCache().RegisterWith(all, remote);
    caches.NetworkSetCache().RegisterWith(all);
    caches.ServiceCache().RegisterWith(all);
    return true;
  }();
  std::vector<IPBytes> addrs;
  double endpointBytes = 0, cidrBytes = 0, serviceBytes = 0;
};

World& TheWorld() {
  static World* world = new World();
  return *world;
}

// 2,000 endpoint updates a second while it runs; its p99 time per update (lock held inside).
class Writer {
 public:
  explicit Writer(World& w) : thread_([this, &w] { Run(w); }) {}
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
      const int ep = (i * 7919) % kEndpoints;
      const auto start = Clock::now();
      w.remote.OnUpdate(Put(Wep(ep), WepValue(ep)));
      holds_.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
      next += std::chrono::microseconds(500);
      std::this_thread::sleep_until(next);
    }
  }
  std::atomic<bool> stop_{false};
  std::vector<double> holds_;
  std::thread thread_;
};

std::mutex writerMutex;
Writer* writer = nullptr;

void Mixed(benchmark::State& state) {
  World& w = TheWorld();
  if (state.thread_index() == 0) {
    std::lock_guard g(writerMutex);
    writer = new Writer(w);
  }
  std::vector<double> lat;
  lat.reserve(1 << 20);
  const auto prefix = NFLOGPrefixKeyFromString("API1|gnp/p7");
  uint64_t i = state.thread_index() * 104729;
  for (auto _ : state) {
    const IPBytes& a = w.addrs[i % w.addrs.size()];
    const auto start = Clock::now();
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

void GetEndpointShared(benchmark::State& state) {
  World& w = TheWorld();
  uint64_t i = state.thread_index() * 104729;
  for (auto _ : state) benchmark::DoNotOptimize(w.caches.GetEndpoint(w.addrs[i++ % w.addrs.size()]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(GetEndpointShared)->Threads(8)->UseRealTime();

}  // namespace
