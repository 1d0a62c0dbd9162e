// The IP pool client over the in-memory backend: GetEnabledPools of the pool accessor the
// IPAM engine reads through, with 10, 100 and 1,000 stored pools (list, read defaults,
// selection), and pool Create with 1,000 pools and 10,000 allocation blocks stored (defaults,
// the overlap check over every pool, the block-size check over every block, the write and
// the status write), in µs per operation.

#include "api/ippool.h"
#include "lib/backend/model/block.h"
#include "lib/backend/model/keys.h"
#include "lib/clientv3/client.h"
#include "lib/ipam/ipam_client.h"
#include "lib/net/ip.h"
#include "lib/net/prefix.h"
#include "platform/k8s/meta/time.h"
#include "platform/log/log.h"
#include "tests/support/backend/in_memory_client.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace nerova::bench {
namespace {

namespace model = nerova::backend::model;
using tests::backend::Datastore;
using tests::backend::InMemoryClient;

apiconfig::NerovaAPIConfig Config() {
  apiconfig::NerovaAPIConfig config;
  config.spec.datastoreType = std::string(apiconfig::kEtcdV3);
  return config;
}

// Pool i: 10.<i/256>.<i%256>.0/24, stored as Create leaves it (defaults, marked allocatable).
api::IPPool StoredPool(int i) {
  namespace meta = platform::k8s::meta;
  api::IPPool pool;
  pool.metadata.name = "pool-" + std::to_string(i);
  pool.metadata.creationTimestamp = meta::Time::FromUnix(1000);
  pool.metadata.uid = "uid-" + std::to_string(i);
  pool.spec.cidr = "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24";
  api::SetIPPoolDefaults(pool.spec);
  pool.status = api::IPPoolStatus{.conditions = std::vector<meta::Condition>{
                                      {.type = "Allocatable", .status = "True", .reason = "OK"}}};
  return pool;
}

void StorePools(InMemoryClient& backend, int n) {
  for (int i = 0; i < n; ++i) {
    api::IPPool pool = StoredPool(i);
    backend.Put({.key = model::ResourceKey{.name = pool.metadata.name, .kind = "IPPool"},
                 .value = model::Value::Make(pool)});
  }
}

void BM_GetEnabledPools(benchmark::State& state) {
  platform::log::StandardLogger().SetLevel(platform::log::Level::kWarning);
  auto backend = std::make_shared<InMemoryClient>(Datastore::kEtcdV3);
  StorePools(*backend, static_cast<int>(state.range(0)));
  std::shared_ptr<ipam::PoolAccessorInterface> pools;
  clientv3::InterfacePtr client = clientv3::NewFromBackend(
      Config(), backend, {.newIPAM = [&pools](ipam::IPAMClientOptions options) {
        pools = options.pools;
        return ipam::NewIPAMClient(std::move(options));
      }});
  ipam::InterfacePtr engine = client->IPAM();
  const Context ctx = Context::Background();
  for (auto _ : state) {
    auto enabled = pools->GetEnabledPools(ctx, 4);
    if (!enabled || enabled->size() != static_cast<size_t>(state.range(0))) {
      state.SkipWithError("not every pool is enabled");
      break;
    }
    benchmark::DoNotOptimize(enabled);
  }
  state.counters["pools"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_GetEnabledPools)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_IPPoolCreate(benchmark::State& state) {
  constexpr int kPools = 1000;
  constexpr int kBlocks = 10000;
  platform::log::StandardLogger().SetLevel(platform::log::Level::kWarning);
  auto backend = std::make_shared<InMemoryClient>(Datastore::kEtcdV3);
  StorePools(*backend, kPools);
  // Blocks of the default /26 size, four to a /24: over the 1,000 pools' networks and the
  // 1,500 /24s after them.
  for (int i = 0; i < kBlocks; ++i) {
    const int net = i / 4;
    const std::string cidr = "10." + std::to_string(net / 256) + "." + std::to_string(net % 256) + "." +
                             std::to_string((i % 4) * 64) + "/26";
    model::AllocationBlock block(api::IPAMBlockSpec{.cidr = cidr});
    backend->Put({.key = model::BlockKey{.cidr = net::PrefixFromIPNet(net::MustParseCIDR(cidr))},
                  .value = model::Value::Make(block)});
  }
  clientv3::InterfacePtr client = clientv3::NewFromBackend(Config(), backend);
  auto pools = client->IPPools();
  const Context ctx = Context::Background();
  int i = 0;
  for (auto _ : state) {
    api::IPPool pool;
    pool.metadata.name = "new-" + std::to_string(i);
    pool.spec.cidr = "11." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24";
    ++i;
    auto created = pools->Create(ctx, pool, {});
    if (!created) {
      state.SkipWithError(created.error->Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(created);
  }
  state.counters["pools"] = kPools;
  state.counters["blocks"] = kBlocks;
}
BENCHMARK(BM_IPPoolCreate)->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace nerova::bench
