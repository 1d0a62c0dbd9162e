// The template daemon's datastore cache at 500, 2,000 and 5,000 nodes of 12 keys each, with
// 30 registered prefixes: a one-key change (keyUpdated over every prefix included), one
// template's GetValues by the ordered index beside a full scan, and the memory per cached key.
//
//   build/bench/nerova_bench_confd_cache --benchmark_min_time=0.5

#include "confd/pkg/cache/cache_internal.h"
#include "confd/pkg/cache/client.h"
#include "confd/pkg/cache/client_testing.h"
#include "bench/process_memory.h"
#include "platform/log/log.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace nerova::confd::cache {
namespace {

using testing::NodeKey;

constexpr const char* kNodeKeyNames[] = {"ip_addr_v4",    "ip_addr_v6",        "network_v4",        "network_v6",
                                         "as_num",        "rr_cluster_id",     "wireguard_addr_v4", "wireguard_addr_v6",
                                         "listen_port",   "loglevel",          "prefix_advertisements/ip_v4",
                                         "prefix_advertisements/ip_v6"};

std::string NodeName(int i) { return fmt::format("node-{:05d}", i); }

// The prefixes one BIRD template registers.
const std::vector<std::string> kTemplatePrefixes = {"/nerova/bgp/v1/host/node-00007", "/nerova/bgp/v1/global",
                                                    "/nerova/v1/ipam/v4/pool", "/nerova/staticroutes",
                                                    "/nerova/rejectcidrs"};

// 30 prefixes: the templates' shared ones and 20 per-node ones.
std::vector<std::string> RegisteredPrefixes() {
  std::vector<std::string> p = {"/nerova/bgp/v1/host",     "/nerova/bgp/v1/global", "/nerova/v1/ipam/v4/pool",
                                "/nerova/v1/ipam/v6/pool", "/nerova/staticroutes",  "/nerova/staticroutesv6",
                                "/nerova/rejectcidrs",     "/nerova/rejectcidrsv6", "/nerova/bgpconfig",
                                "/nerova/ipam/v2/host"};
  for (int i = 0; i < 20; ++i) {
    p.push_back("/nerova/bgp/v1/host/" + NodeName(i * 7));
  }
  return p;
}

struct Cache {
  platform::os::FakeEnv env;
  std::unique_ptr<Client> client;
  size_t keys = 0;
};

// A synced cache of n nodes; builds it once per size.
Cache& CacheOf(int n) {
  static std::map<int, std::unique_ptr<Cache>> caches;
  auto& slot = caches[n];
  if (slot) {
    return *slot;
  }
  platform::log::SetLevel(platform::log::Level::kWarning);
  slot = std::make_unique<Cache>();
  slot->client = std::make_unique<Client>(ClientOptions{.nodeName = NodeName(7), .env = &slot->env});
  Client& c = *slot->client;
  (void)c.SetPrefixes(RegisteredPrefixes());
  testing::SyncAll(c);
  std::vector<backend::api::Update> batch;
  for (int i = 0; i < n; ++i) {
    for (const char* name : kNodeKeyNames) {
      batch.push_back(NodeKey(NodeName(i), name, fmt::format("10.{}.{}.{}", i / 65536, (i / 256) % 256, i % 256)));
    }
    if (batch.size() >= 1000) {
      c.ProcessUpdates(batch, false);
      batch.clear();
    }
  }
  c.ProcessUpdates(batch, false);
  slot->keys = static_cast<size_t>(n) * std::size(kNodeKeyNames);
  return *slot;
}

// One batch changing one node's address: the cache write, keyUpdated over the 30 prefixes and
// the wake-up of (no) watchers.
void BM_OneKeyChange(benchmark::State& state) {
  Client& c = *CacheOf(static_cast<int>(state.range(0))).client;
  int flip = 0;
  for (auto _ : state) {
    c.ProcessUpdates({NodeKey(NodeName(7), "ip_addr_v4", (++flip % 2) != 0 ? "10.1.1.1" : "10.1.1.2")}, false);
  }
}
BENCHMARK(BM_OneKeyChange)->Arg(500)->Arg(2000)->Arg(5000);

// One template's GetValues through the client (lock, ordered ranges, copy).
void BM_GetValuesOrdered(benchmark::State& state) {
  Client& c = *CacheOf(static_cast<int>(state.range(0))).client;
  for (auto _ : state) {
    auto values = c.GetValues(kTemplatePrefixes);
    benchmark::DoNotOptimize(values);
  }
}
BENCHMARK(BM_GetValuesOrdered)->Arg(500)->Arg(2000)->Arg(5000);

// The same selection by comparing every cached key with every prefix, over an equal map.
void BM_GetValuesLinearScan(benchmark::State& state) {
  Client& c = *CacheOf(static_cast<int>(state.range(0))).client;
  CacheMap m;
  auto all = c.GetValues({"/"});
  for (const auto& [k, v] : *all) {
    m.emplace(k, v);
  }
  for (auto _ : state) {
    std::map<std::string, std::string> out;
    internal::CopyByPrefixScan(m, kTemplatePrefixes, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_GetValuesLinearScan)->Arg(500)->Arg(2000)->Arg(5000);

// The resident memory a cache of n nodes adds, per cached key (key and value texts, the
// ordered index).
void BM_BytesPerCachedKey(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  double perKey = 0;
  platform::log::SetLevel(platform::log::Level::kWarning);
  for (auto _ : state) {
    bench::StartMeasuringRSS();
    const double before = bench::StatusKB("VmRSS");
    auto cache = std::make_unique<Cache>();
    cache->client = std::make_unique<Client>(ClientOptions{.nodeName = NodeName(7), .env = &cache->env});
    testing::SyncAll(*cache->client);
    for (int i = 0; i < n; ++i) {
      std::vector<backend::api::Update> batch;
      for (const char* name : kNodeKeyNames) {
        batch.push_back(NodeKey(NodeName(i), name, fmt::format("10.{}.{}.{}", i / 65536, (i / 256) % 256, i % 256)));
      }
      cache->client->ProcessUpdates(batch, false);
    }
    const double after = bench::StatusKB("VmRSS");
    perKey = (after - before) * 1024 / (static_cast<double>(n) * std::size(kNodeKeyNames));
  }
  state.counters["bytes_per_key"] = perKey;
}
BENCHMARK(BM_BytesPerCachedKey)->Arg(5000)->Iterations(1);

}  // namespace
}  // namespace nerova::confd::cache
