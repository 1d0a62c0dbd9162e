// The template daemon's cache fed as the BGP syncer feeds it: 500, 2,000 and 5,000 node
// resources (both families, AS numbers, labels), 100 BGP peers (global, per node, by selector,
// and per node towards another node's address, which peers back), 50 BGP filters, and 10
// templates registering 30 prefixes. Measured: applying the whole in-sync batch (peerings
// included), a one-node label change with its peering recomputation, and the memory the cache
// holds.
//
//   build/bench/nerova_bench_confd_peerings --benchmark_min_time=0.5

#include "api/bgp_filter.h"
#include "api/bgp_peer.h"
#include "bench/process_memory.h"
#include "confd/pkg/cache/client.h"
#include "confd/pkg/cache/client_testing.h"
#include "lib/apis/internalapi/node.h"
#include "platform/log/log.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace nerova::confd::cache {
namespace {

namespace model = backend::model;
using testing::Pair;

constexpr int kRacks = 20;
constexpr int kRouteReflectors = 4;

std::string NodeName(int i) { return fmt::format("node-{:05d}", i); }
std::string NodeV4(int i) { return fmt::format("10.{}.{}.{}", i / 65536, (i / 256) % 256, i % 256); }

backend::api::Update NodeResource(int i, int n, int rack) {
  apis::internalapi::Node node;
  node.metadata.name = NodeName(i);
  node.metadata.labels["rack"] = std::to_string(rack);
  node.metadata.labels["rr"] = i % (n / kRouteReflectors) == 0 ? "true" : "false";
  node.spec.bgp = apis::internalapi::NodeBGPSpec{.ipv4Address = NodeV4(i) + "/16",
                                                 .ipv6Address = fmt::format("fd00::{:x}/64", i + 1)};
  if (i % 10 == 0) {
    node.spec.bgp->asNumber = api::numorstring::ASNumber(65000 + i % 7);
  }
  model::ResourceKey key{.name = node.metadata.name, .kind = std::string(apis::internalapi::kKindNode)};
  return Pair(std::move(key), model::Value::Make(std::move(node)), backend::api::UpdateType::kNew);
}

using testing::BGPPeer;

// The whole in-sync batch for n nodes.
std::vector<backend::api::Update> InSyncBatch(int n) {
  std::vector<backend::api::Update> batch;
  for (int i = 0; i < n; ++i) {
    batch.push_back(NodeResource(i, n, i % kRacks));
  }
  for (int f = 0; f < 50; ++f) {
    api::BGPFilter filter;
    filter.metadata.name = fmt::format("filter-{:02d}", f);
    model::ResourceKey key{.name = filter.metadata.name, .kind = std::string(model::kKindBGPFilter)};
    batch.push_back(Pair(std::move(key), model::Value::Make(std::move(filter)), backend::api::UpdateType::kNew));
  }
  for (int p = 0; p < 25; ++p) {
    const std::vector<std::string> filters = {fmt::format("filter-{:02d}", p), fmt::format("filter-{:02d}", p + 25)};
    batch.push_back(BGPPeer(fmt::format("global-{:02d}", p),
                                 {.peerIP = fmt::format("192.0.2.{}", p + 1),
                                  .asNumber = api::numorstring::ASNumber(64600 + p), .filters = filters}));
    batch.push_back(BGPPeer(fmt::format("node-{:02d}", p),
                                 {.node = NodeName(p * 7 % n), .peerIP = fmt::format("198.51.100.{}", p + 1),
                                  .asNumber = api::numorstring::ASNumber(64700 + p), .filters = filters}));
    batch.push_back(BGPPeer(fmt::format("selector-{:02d}", p),
                                 {.nodeSelector = fmt::format("rack == '{}'", p % kRacks),
                                  .peerSelector = "rr == 'true'", .filters = filters}));
    // Towards another node's address with no AS number: that node peers back.
    batch.push_back(BGPPeer(fmt::format("reverse-{:02d}", p),
                                 {.node = NodeName(p * 11 % n), .peerIP = NodeV4((p * 11 + 1) % n), .filters = filters}));
  }
  return batch;
}

// 10 templates of 3 prefixes each.
std::vector<std::string> RegisteredPrefixes() {
  std::vector<std::string> p;
  for (int t = 0; t < 10; ++t) {
    p.push_back("/nerova/bgp/v1/host/" + NodeName(t * 7));
    p.push_back(fmt::format("/nerova/bgp/v1/global/peer_v{}", t % 2 == 0 ? 4 : 6));
    p.push_back(t % 2 == 0 ? "/nerova/staticroutes" : "/nerova/rejectcidrs");
  }
  return p;
}

struct Cache {
  Cache() { (void)env.Set("BGP_LOGSEVERITYSCREEN", "warning"); }  // the batches apply the level
  platform::os::FakeEnv env;
  std::unique_ptr<Client> client;
};

std::unique_ptr<Cache> SyncedCache(const std::vector<backend::api::Update>& batch) {
  auto cache = std::make_unique<Cache>();
  cache->client = std::make_unique<Client>(ClientOptions{.nodeName = NodeName(7), .env = &cache->env});
  (void)cache->client->SetPrefixes(RegisteredPrefixes());
  testing::SyncAll(*cache->client);
  cache->client->ProcessUpdates(batch, false);
  return cache;
}

size_t PeeringCount(Client& c) {
  size_t count = 0;
  const auto values = c.GetValues({"/nerova/bgp/v1/"});
  for (const auto& [key, value] : *values) {
    count += key.find("/peer_v") != std::string::npos ? 1 : 0;
  }
  return count;
}

// The resident memory the synced cache holds (keys, peerings, labels, peers); first, so that
// no earlier benchmark left freed pages for it to reuse.
void BM_CacheMemory(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  double heldMB = 0;
  for (auto _ : state) {
    const std::vector<backend::api::Update> batch = InSyncBatch(n);
    bench::StartMeasuringRSS();
    const double before = bench::StatusKB("VmRSS");
    auto cache = SyncedCache(batch);
    heldMB = (bench::StatusKB("VmRSS") - before) / 1024;
    benchmark::DoNotOptimize(cache);
  }
  state.counters["held_MB"] = heldMB;
}
BENCHMARK(BM_CacheMemory)->Arg(500)->Arg(2000)->Arg(5000)->Iterations(1);

// Applying the in-sync batch to a fresh cache: node conversion, labels, peers, filters and one
// peering computation.
void BM_InSyncBatch(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<backend::api::Update> batch = InSyncBatch(n);
  size_t peerings = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto cache = std::make_unique<Cache>();
    cache->client = std::make_unique<Client>(ClientOptions{.nodeName = NodeName(7), .env = &cache->env});
    (void)cache->client->SetPrefixes(RegisteredPrefixes());
    testing::SyncAll(*cache->client);
    state.ResumeTiming();
    cache->client->ProcessUpdates(batch, false);
    state.PauseTiming();
    peerings = PeeringCount(*cache->client);
    cache.reset();
    state.ResumeTiming();
  }
  state.counters["peerings"] = static_cast<double>(peerings);
}
BENCHMARK(BM_InSyncBatch)->Arg(500)->Arg(2000)->Arg(5000)->Unit(benchmark::kMillisecond);

// One node moving between two racks: its labels, then every peering recomputed and reconciled
// key by key.
void BM_OneNodeLabelChange(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto cache = SyncedCache(InSyncBatch(n));
  int flip = 0;
  for (auto _ : state) {
    BatchMarks marks = cache->client->ProcessUpdates({NodeResource(7, n, (++flip % 2) != 0 ? 8 : 7)}, false);
    benchmark::DoNotOptimize(marks);
  }
}
BENCHMARK(BM_OneNodeLabelChange)->Arg(500)->Arg(2000)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nerova::confd::cache
