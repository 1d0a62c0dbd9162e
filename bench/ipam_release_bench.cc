// bench/ipam_release_bench.cc: the price of releasing addresses with three options (every
// handle record of the cluster is listed first) against two (each handle read by itself), over
// 1,000, 10,000 and 100,000 stored handle records; and the utilization report over 10,000
// blocks in 50 pools.
//
// The datastore is the in-memory backend (etcd behaviour). A release iteration writes back,
// outside the timing, the block whose addresses it releases. Counters: bytes_decoded (stored
// bytes decoded per call), handles_stored or blocks_stored, rss_growth_MB and peak_rss_MB.
//
//   build/bench/nerova_bench_ipam_release --benchmark_min_time=1

#include "bench/process_memory.h"
#include "lib/backend/model/block.h"
#include "lib/backend/model/ipam.h"
#include "lib/backend/model/keys.h"
#include "lib/ipam/ipam_client.h"
#include "lib/net/ip.h"
#include "lib/net/prefix.h"
#include "lib/std/clock/fake_clock.h"
#include "platform/log/log.h"
#include "tests/support/backend/in_memory_client.h"
#include "tests/support/ipam/block_builder.h"
#include "tests/support/ipam/fakes.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nerova::ipam {
namespace {

namespace model = backend::model;
using tests::backend::InMemoryClient;

// Times two calls of the IPAM client against an in-memory store that each benchmark fills itself.
// Both start from the stored IPAM configuration made here, add their own records, and hand the
// store to an engine built over fake pools and reservations. A release uses up its input, so the
// block and its handles are put back in a paused section before each call, while the utilization
// report repeats with nothing restored. A failed call ends the run with its message.
std::shared_ptr<InMemoryClient> NewDatastore() {
  auto backend = std::make_shared<InMemoryClient>(tests::backend::Datastore::kEtcdV3);
  model::IPAMConfig config;
  config.strictAffinity = true;
  config.autoAllocateBlocks = true;
  backend->Put({.key = model::IPAMConfigKey{}, .value = model::Value::Make(config)});
  return backend;
}

// The handle maps the block to a count of 1. ReleaseIPs uses this for the bulk of unrelated
// handles and again, with the same ids on each iteration, for the handles about to be released.
void StoreHandle(InMemoryClient& backend, const std::string& id, const std::string& block) {
  model::IPAMHandle handle;
  handle.block = std::map<std::string, int64_t>{{block, 1}};
  backend.Put({.key = model::IPAMHandleKey{.handleID = id}, .value = model::Value::Make(handle)});
}

void ReleaseIPs(benchmark::State& state) {
  platform::log::SetLevel(platform::log::Level::kWarning);
  bench::StartMeasuringRSS();
  // Read before the store is filled, so rss_growth_MB covers the stored handles as well as what
  // the releases add.
  const double rssBefore = bench::StatusKB("VmRSS");
  const int options = static_cast<int>(state.range(0));
  const int64_t handles = state.range(1);
  // The engine keeps to this clock through a pointer, so the clock is declared first and destroyed
  // after it.
  stdx::clock::FakeClock clock;
  auto backend = NewDatastore();
  for (int64_t i = 0; i < handles; ++i) {
    StoreHandle(*backend, fmt::format("k8s-pod-network.{:08}", i), "10.9.0.0/26");
  }
  // The released block: one address per option, each under a handle of its own.
  tests::ipam::BlockBuilder builder("10.0.0.0/26");
  builder.Affinity("host:node-a");
  std::vector<ReleaseOptions> toRelease;
  // Ordinal, address and handle must agree: i = 0 allocates ordinal 1 under release-0 and asks for
  // 10.0.0.1. The same handle ids are stored again inside the loop.
  for (int i = 0; i < options; ++i) {
    builder.Allocate({i + 1}, tests::ipam::Attr(fmt::format("release-{}", i)));
    toRelease.push_back({.address = fmt::format("10.0.0.{}", i + 1)});
  }
  const model::KVPair block = builder.Pair();

  IPAMClient engine({.client = backend,
                     .pools = std::make_shared<tests::ipam::FakePoolAccessor>(
                         std::vector<api::IPPool>{tests::ipam::Pool("pool", "10.0.0.0/16")}),
                     .reservations = std::make_shared<tests::ipam::FakeReservations>(),
                     .clock = &clock});
  const Context ctx = Context::Background();
  int64_t decoded = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Without this, the second iteration would ask for addresses the first had already released.
    backend->Put(block);
    for (int i = 0; i < options; ++i) {
      StoreHandle(*backend, fmt::format("release-{}", i), "10.0.0.0/26");
    }
    // Taken after the records are put back, so the difference below covers the release alone.
    const int64_t bytesBefore = backend->BytesDecoded();
    state.ResumeTiming();
    ReleaseIPsResult got = engine.ReleaseIPs(ctx, toRelease);
    if (got.error) {
      // SkipWithError does not leave a range-based loop by itself, hence the break.
      state.SkipWithError(got.error->Message().c_str());
      break;
    }
    decoded += backend->BytesDecoded() - bytesBefore;
  }
  // The sum over the run is divided by the number of iterations; the other counters are reported
  // as set.
  state.counters["bytes_decoded"] = benchmark::Counter(static_cast<double>(decoded), benchmark::Counter::kAvgIterations);
  state.counters["handles_stored"] = static_cast<double>(handles);
  state.counters["rss_growth_MB"] = (bench::StatusKB("VmRSS") - rssBefore) / 1024;
  state.counters["peak_rss_MB"] = bench::StatusKB("VmHWM") / 1024;
}

void GetUtilization(benchmark::State& state) {
  platform::log::SetLevel(platform::log::Level::kWarning);
  bench::StartMeasuringRSS();
  const double rssBefore = bench::StatusKB("VmRSS");
  constexpr int kPools = 50;
  constexpr int kBlocksPerPool = 200;
  auto backend = NewDatastore();
  std::vector<api::IPPool> pools;
  for (int p = 0; p < kPools; ++p) {
    pools.push_back(tests::ipam::Pool(fmt::format("pool-{}", p), fmt::format("10.{}.0.0/16", p)));
    for (int b = 0; b < kBlocksPerPool; ++b) {
      // Blocks fill each /16 from its start, four to a /24: b = 5 gives 10.p.1.64/26 and b = 199
      // gives 10.p.49.192/26. With b % 20, each host name gets ten blocks in every pool.
      tests::ipam::BlockBuilder block(fmt::format("10.{}.{}.{}/26", p, b / 4, (b % 4) * 64));
      block.Affinity(fmt::format("host:node-{}", b % 20)).HostReserved(3, 1).Allocate({3, 4, 5}, tests::ipam::Attr("pod"));
      backend->Put(block.Pair());
    }
  }
  stdx::clock::FakeClock clock;
  // The reservations touch two pools only: the /30 covers four addresses in the first block of
  // pool-0, and the /24 covers the first four blocks of pool-1.
  IPAMClient engine({.client = backend,
                     .pools = std::make_shared<tests::ipam::FakePoolAccessor>(pools),
                     .reservations = std::make_shared<tests::ipam::FakeReservations>(
                         std::vector<api::IPReservation>{tests::ipam::Reservation("r", {"10.0.0.0/30", "10.1.0.0/24"})}),
                     .clock = &clock});
  const Context ctx = Context::Background();
  for (auto _ : state) {
    Result<std::vector<PoolUtilization>> report = engine.GetUtilization(ctx, {});
    if (!report) {
      state.SkipWithError(report.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(report);
  }
  state.counters["blocks_stored"] = kPools * kBlocksPerPool;
  state.counters["rss_growth_MB"] = (bench::StatusKB("VmRSS") - rssBefore) / 1024;
  state.counters["peak_rss_MB"] = bench::StatusKB("VmHWM") / 1024;
}

// The argument order must match ReleaseIPs, which reads options from range(0) and handles from
// range(1). The product gives six combinations.
BENCHMARK(ReleaseIPs)
    ->ArgNames({"options", "handles"})
    ->ArgsProduct({{2, 3}, {1000, 10000, 100000}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(GetUtilization)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nerova::ipam
