// bench/ipam_assign_bench.cc: automatic assignment of one pod address on the in-memory
// datastore (etcd behaviour, no latency), the baseline for the same figures on a real backend.
//
//   Warm     the host's affine /26 block has room: configuration, reservations, node, pools,
//            affinities, the affinity, the block, the handle and the block write. The block is
//            emptied again outside the timing every 50 pods.
//   Claim    a host without a block: the free-block search over the stored blocks (100 other
//            hosts' blocks), the pending affinity, the new block with the Windows host's
//            reserved addresses, the confirmation, then the assignment. Undone outside the
//            timing.
//
// Counters: requests_per_op (datastore calls of one assignment) and writes_per_op.
//
//   build/bench/nerova_bench_ipam_assign --benchmark_min_time=1

#include "lib/backend/model/block.h"
#include "lib/backend/model/ipam.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"
#include "lib/ipam/block.h"
#include "lib/ipam/ipam_client.h"
#include "lib/net/ip.h"
#include "lib/net/prefix.h"
#include "lib/std/clock/fake_clock.h"
#include "platform/log/log.h"
#include "platform/os/hostname.h"
#include "tests/support/backend/in_memory_client.h"
#include "tests/support/ipam/fakes.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace nerova::ipam {
namespace {

namespace model = backend::model;
using tests::backend::InMemoryClient;

struct Fixture {
  stdx::clock::FakeClock clock;
  std::shared_ptr<InMemoryClient> backend = std::make_shared<InMemoryClient>(tests::backend::Datastore::kEtcdV3);
  std::shared_ptr<tests::ipam::FakePoolAccessor> pools = std::make_shared<tests::ipam::FakePoolAccessor>();
  std::shared_ptr<tests::ipam::FakeReservations> reservations = std::make_shared<tests::ipam::FakeReservations>();
  platform::os::FakeHostName hostName{std::string("node-a")};
  std::unique_ptr<IPAMClient> engine;

  Fixture() {
    platform::log::SetLevel(platform::log::Level::kWarning);
    model::IPAMConfig config;
    config.strictAffinity = true;
    config.autoAllocateBlocks = true;
    backend->Put({.key = model::IPAMConfigKey{}, .value = model::Value::Make(config)});
    api::IPPool pool = tests::ipam::Pool("default", "10.0.0.0/16");
    pool.spec.blockSize = 26;
    pools->SetPools({pool});
    engine = std::make_unique<IPAMClient>(IPAMClientOptions{
        .client = backend, .pools = pools, .reservations = reservations, .clock = &clock, .hostNames = &hostName});
  }
  void PutNode(const std::string& name) {
    apis::internalapi::Node node;
    node.metadata.name = name;
    backend->Put({.key = model::ResourceKey{.name = name, .namespaceName = "", .kind = "Node"},
                  .value = model::Value::Make(node)});
  }
  // An empty block affine to host, with its confirmed affinity.
  void PutBlock(const std::string& cidr, const std::string& host) {
    const net::IPNet net = net::MustParseCIDR(cidr);
    model::AllocationBlock block = *NewBlock(net, WindowsHostReservedAttr(), clock);
    block.affinity = "host:" + host;
    backend->Put({.key = model::BlockAffinityKey{.cidr = net::PrefixFromIPNet(net), .host = host, .affinityType = "host"},
                  .value = model::Value::Make(model::BlockAffinity{.state = "confirmed"})});
    backend->Put({.key = model::BlockKey{.cidr = net::PrefixFromIPNet(net)}, .value = model::Value::Make(block)});
  }
  AutoAssignArgs Pod(const std::string& host, int64_t i) const {
    return {.num4 = 1,
            .handleID = "k8s-pod-network." + std::to_string(i),
            .attrs = OwnerAttributes{{"namespace", "default"}, {"pod", "pod-" + std::to_string(i)}},
            .hostname = host,
            .hostReservedAttrIPv4s = WindowsHostReservedAttr(),
            .intendedUse = std::string(api::kIPPoolAllowedUseWorkload)};
  }
};

void Report(benchmark::State& state, const InMemoryClient& backend) {
  const double ops = static_cast<double>(state.iterations());
  state.counters["requests_per_op"] = static_cast<double>(backend.Calls()) / ops;
  state.counters["writes_per_op"] = static_cast<double>(backend.Writes().size()) / ops;
}

void BM_AutoAssignWarm(benchmark::State& state) {
  Fixture f;
  f.PutNode("node-a");
  f.PutBlock("10.0.0.0/26", "node-a");
  f.backend->ResetCounters();
  int64_t i = 0;
  for (auto _ : state) {
    AutoAssignResult got = f.engine->AutoAssign(Context::Background(), f.Pod("node-a", i));
    if (got.error || got.v4->ips.size() != 1) {
      state.SkipWithError("assignment failed");
      break;
    }
    if (++i % 50 == 0) {
      state.PauseTiming();
      f.PutBlock("10.0.0.0/26", "node-a");  // direct: neither counted nor logged as a write
      state.ResumeTiming();
    }
  }
  Report(state, *f.backend);
}
BENCHMARK(BM_AutoAssignWarm);

void BM_AutoAssignClaim(benchmark::State& state) {
  Fixture f;
  for (int h = 0; h < 100; ++h) {
    f.PutBlock("10.0." + std::to_string(h) + ".0/26", "other-" + std::to_string(h));
  }
  f.PutNode("node-a");
  f.backend->ResetCounters();
  int64_t i = 0;
  for (auto _ : state) {
    AutoAssignResult got = f.engine->AutoAssign(Context::Background(), f.Pod("node-a", i));
    if (got.error || got.v4->ips.size() != 1) {
      state.SkipWithError("assignment failed");
      break;
    }
    state.PauseTiming();
    const net::IPNet ip = got.v4->ips[0];
    const net::IPNet cidr(ip.ip.Mask(ip.mask), ip.mask);
    f.backend->Erase(model::BlockKey{.cidr = net::PrefixFromIPNet(cidr)});
    f.backend->Erase(
        model::BlockAffinityKey{.cidr = net::PrefixFromIPNet(cidr), .host = "node-a", .affinityType = "host"});
    f.backend->Erase(model::IPAMHandleKey{.handleID = "k8s-pod-network." + std::to_string(i)});
    ++i;
    state.ResumeTiming();
  }
  Report(state, *f.backend);
}
BENCHMARK(BM_AutoAssignClaim);

}  // namespace
}  // namespace nerova::ipam

BENCHMARK_MAIN();
