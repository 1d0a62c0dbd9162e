// bench/ipam_search_bench.cc: a fresh host looking for its first block and claiming it, with
// many blocks already stored: the free-block search lists and summarises every stored block,
// then the claim writes a pending affinity, the block and the confirmed affinity.
//
// The datastore is the in-memory backend (etcd behaviour), prefilled with 1,000, 10,000 or
// 50,000 blocks spread over 500 hosts at random places of the pool, each half full; the pool is
// 10.0.0.0/10 with /26 blocks (65,536 places) or fd00::/48 with /122 blocks (2^74 places). Each
// iteration is a new host; its claim is undone outside the timing. Counters: bytes_decoded
// (stored bytes decoded per search and claim), blocks_stored, allocs_per_op, rss_growth_MB (what
// the prefilled datastore and the runs added to the resident set) and peak_rss_MB (the peak of
// the run, prefill included).
//
//   build/bench/nerova_bench_ipam_search --benchmark_min_time=2

#include "bench/allocation_counter.h"
#include "bench/process_memory.h"
#include "lib/backend/model/block.h"
#include "lib/backend/model/ipam.h"
#include "lib/backend/model/keys.h"
#include "lib/ipam/addr_filter.h"
#include "lib/ipam/block.h"
#include "lib/ipam/ipam_client.h"
#include "lib/net/big_int.h"
#include "lib/net/ip.h"
#include "lib/net/prefix.h"
#include "lib/std/clock/fake_clock.h"
#include "platform/log/log.h"
#include "tests/support/backend/in_memory_client.h"
#include "tests/support/ipam/fakes.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <string>

namespace nerova::ipam {
namespace {

namespace model = backend::model;
using tests::backend::InMemoryClient;

struct Setting {
  std::string_view pool;
  int64_t blockSize;
  int slotBits;  // log2 of the blocks the pool holds, capped for drawing places
};
constexpr Setting kIPv4{"10.0.0.0/10", 26, 16};
constexpr Setting kIPv6{"fd00::/48", 122, 40};

// A block at place slot of the pool, half of its addresses held by one pod of host.
model::AllocationBlock HalfFull(const net::IPNet& pool, int64_t blockSize, uint64_t slot, const std::string& host,
                                const stdx::clock::Clock& clock) {
  const int width = pool.ip.Size() == 4 ? 32 : 128;
  const net::IP address =
      net::IncrementIP(pool.ip, net::BigInt::FromUint128(net::Uint128(slot) << (width - blockSize)));
  const net::IPNet cidr(address, *net::IPMask::CIDRMask(static_cast<int>(blockSize), width));
  model::AllocationBlock block = *NewBlock(cidr, std::nullopt, clock);
  block.affinity = "host:" + host;
  block.attributes->push_back({.handleID = "k8s-pod-network." + host, .activeOwnerAttrs = OwnerAttributes{{"node", host}}});
  for (size_t ordinal = 0; ordinal < block.allocations->size() / 2; ++ordinal) {
    (*block.allocations)[ordinal] = 0;
  }
  block.unallocated->erase(block.unallocated->begin(), block.unallocated->begin() + static_cast<long>(block.allocations->size() / 2));
  return block;
}

void SearchAndClaim(benchmark::State& state, const Setting& setting) {
  platform::log::SetLevel(platform::log::Level::kWarning);
  bench::StartMeasuringRSS();
  const double rssBefore = bench::StatusKB("VmRSS");
  const int64_t stored = state.range(0);
  stdx::clock::FakeClock clock;
  auto backend = std::make_shared<InMemoryClient>(tests::backend::Datastore::kEtcdV3);
  model::IPAMConfig config;
  config.strictAffinity = true;
  config.autoAllocateBlocks = true;
  backend->Put({.key = model::IPAMConfigKey{}, .value = model::Value::Make(config)});

  const net::IPNet pool = net::MustParseCIDR(setting.pool);
  std::mt19937_64 rng(36);
  std::set<uint64_t> used;
  while (static_cast<int64_t>(used.size()) < stored) {
    const uint64_t slot = rng() & ((uint64_t{1} << setting.slotBits) - 1);
    if (!used.insert(slot).second) {
      continue;
    }
    const std::string host = "host-" + std::to_string(used.size() % 500);
    model::AllocationBlock block = HalfFull(pool, setting.blockSize, slot, host, clock);
    const net::IPNet cidr = net::MustParseCIDR(block.cidr);
    backend->Put({.key = model::BlockKey{.cidr = net::PrefixFromIPNet(cidr)}, .value = model::Value::Make(std::move(block))});
  }

  api::IPPool ipPool = tests::ipam::Pool("pool", setting.pool);
  ipPool.spec.blockSize = setting.blockSize;
  const std::vector<api::IPPool> pools = {ipPool};
  IPAMClient engine({.client = backend,
                     .pools = std::make_shared<tests::ipam::FakePoolAccessor>(pools),
                     .reservations = std::make_shared<tests::ipam::FakeReservations>(),
                     .clock = &clock});
  const BlockReaderWriter& store = engine.BlockStore();
  const IPAMConfig engineConfig{.strictAffinity = true, .autoAllocateBlocks = true};
  const NilAddrFilter reservations;
  const Context ctx = Context::Background();

  int64_t iteration = 0;
  int64_t decoded = 0;
  const uint64_t allocationsBefore = bench::AllocationsOnThisThread();
  for (auto _ : state) {
    const AffinityConfig host{.affinityType = "host", .host = "fresh-" + std::to_string(iteration++)};
    const int64_t bytesBefore = backend->BytesDecoded();
    Result<net::IPNet> cidr = store.FindUsableBlock(ctx, host, pools, reservations, engineConfig);
    if (!cidr) {
      state.SkipWithError(cidr.error().Message().c_str());
      break;
    }
    Result<model::KVPair> pending = store.GetPendingAffinity(ctx, host, *cidr);
    Result<model::KVPair> claimed =
        pending ? store.ClaimAffineBlock(ctx, *pending, engineConfig, std::nullopt, host) : Result<model::KVPair>(pending.error());
    if (!claimed) {
      state.SkipWithError(claimed.error().Message().c_str());
      break;
    }
    decoded += backend->BytesDecoded() - bytesBefore;

    state.PauseTiming();
    backend->Erase(model::BlockKey{.cidr = net::PrefixFromIPNet(*cidr)});
    backend->Erase(model::BlockAffinityKey{.cidr = net::PrefixFromIPNet(*cidr), .host = host.host, .affinityType = "host"});
    state.ResumeTiming();
  }
  bench::ReportAllocationsPerOp(state, allocationsBefore);
  state.counters["bytes_decoded"] = benchmark::Counter(static_cast<double>(decoded), benchmark::Counter::kAvgIterations);
  state.counters["blocks_stored"] = static_cast<double>(stored);
  state.counters["rss_growth_MB"] = (bench::StatusKB("VmRSS") - rssBefore) / 1024;
  state.counters["peak_rss_MB"] = bench::StatusKB("VmHWM") / 1024;
}

void BM_SearchAndClaimIPv4(benchmark::State& state) { SearchAndClaim(state, kIPv4); }
void BM_SearchAndClaimIPv6(benchmark::State& state) { SearchAndClaim(state, kIPv6); }

BENCHMARK(BM_SearchAndClaimIPv4)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchAndClaimIPv6)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nerova::ipam
