// bench/ipam_backends_bench.cc: address management end to end on a real etcd (data on
// /dev/shm) and on the Kubernetes backend over the test API server's HTTP face. Pool
// 10.0.0.0/16 in /26 blocks, strict affinity, three addresses reserved at the start of each
// block and one at the end. Each round starts from an empty datastore: every host gets 200
// AutoAssign requests, then its 200 handles are released with ReleaseByHandle; each task has an
// engine of its own. Rows: 1, 8 and 32 hosts with one task each, and one host with 8 tasks
// sharing its 200 requests. (200 addresses fit a Windows host's block limit of 20 blocks.)
//
//   build/bench/nerova_bench_ipam_backends
//
// Counters: ops_per_s over both phases, p50_ms and p99_ms of single requests, datastore
// requests and compare-and-swap conflicts per request, blocks claimed, and on Kubernetes the
// request rate the test API server served (server_qps). Compare with the raw compare-and-swap
// rate of the same etcd in nerova_bench_etcd (BM_CompareAndSwap).

#include "api/ippool.h"
#include "lib/backend/model/block.h"
#include "lib/backend/model/keys.h"
#include "lib/ipam/ipam_client.h"
#include "platform/log/log.h"
#include "tests/ipam/backends.h"
#include "tests/support/ipam/fakes.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nerova::ipam {
namespace {

using tests::ipam::ScenarioBackendKind;
constexpr int kPerHost = 200;

// Args: backend (0 etcd, 1 Kubernetes), hosts, tasks per host.
void BM_AssignThenRelease(benchmark::State& state) {
  platform::log::StandardLogger().SetOutput(std::make_shared<platform::log::NullWriter>());
  const ScenarioBackendKind kind =
      state.range(0) == 0 ? ScenarioBackendKind::kEtcd : ScenarioBackendKind::kKubernetesCrdGroup;
  const int hosts = static_cast<int>(state.range(1));
  const int perHost = static_cast<int>(state.range(2));
  const int tasks = hosts * perHost;
  const int perTask = kPerHost / perHost;
  std::vector<double> latencies;
  double seconds = 0;
  int64_t requests = 0, conflicts = 0, blocks = 0, failures = 0;
  for (auto _ : state) {
    Result<std::unique_ptr<tests::ipam::ScenarioBackend>> made = tests::ipam::MakeScenarioBackend(kind);
    if (!made) {
      state.SkipWithError(made.error().Message().c_str());
      return;
    }
    tests::ipam::ScenarioBackend& b = **made;
    api::IPPool pool = tests::ipam::Pool("bench", "10.0.0.0/16");
    pool.spec.blockSize = 26;
    if (!b.AddPool(pool)) {
      state.SkipWithError("storing the pool failed");
      return;
    }
    for (int h = 0; h < hosts; ++h) {
      if (!b.AddNode(fmt::format("host-{}", h))) {
        state.SkipWithError("storing a node failed");
        return;
      }
    }
    auto counting = std::make_shared<tests::ipam::CountingClient>(b.SharedClient());
    auto pools = std::make_shared<tests::ipam::BackendPoolAccessor>(counting);
    auto reservations = std::make_shared<tests::ipam::BackendReservations>(counting);
    std::mutex mu;
    std::barrier phase(tasks);
    int64_t blocksAfterAssign = 0;
    const auto start = std::chrono::steady_clock::now();
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < tasks; ++t) {
        threads.emplace_back([&, t] {
          IPAMClient engine({.client = counting, .pools = pools, .reservations = reservations});
          const std::string host = fmt::format("host-{}", t % hosts);
          std::vector<double> mine;
          int64_t failed = 0;
          const Context ctx = Context::Background();
          auto timed = [&](auto&& op) {
            const auto began = std::chrono::steady_clock::now();
            const bool ok = op();
            mine.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
            failed += ok ? 0 : 1;
          };
          for (int i = 0; i < perTask; ++i) {
            const std::string handle = fmt::format("pod-{}-{}", t, i);
            timed([&] {
              AutoAssignResult got =
                  engine.AutoAssign(ctx, {.num4 = 1,
                                          .handleID = handle,
                                          .attrs = OwnerAttributes{{"namespace", "bench"}, {"pod", handle}},
                                          .hostname = host,
                                          .hostReservedAttrIPv4s = WindowsHostReservedAttr(),
                                          .intendedUse = std::string(api::kIPPoolAllowedUseWorkload)});
              return !got.error && got.v4 && got.v4->ips.size() == 1;
            });
          }
          phase.arrive_and_wait();
          if (t == 0) {
            Result<backend::model::KVPairList> listed = b.Client().List(ctx, backend::model::BlockListOptions{}, "");
            blocksAfterAssign = listed ? static_cast<int64_t>(listed->kvPairs.size()) : -1;
          }
          phase.arrive_and_wait();
          for (int i = 0; i < perTask; ++i) {
            timed([&] { return engine.ReleaseByHandle(ctx, fmt::format("pod-{}-{}", t, i)).ok(); });
          }
          std::lock_guard lock(mu);
          latencies.insert(latencies.end(), mine.begin(), mine.end());
          failures += failed;
        });
      }
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    requests += counting->Requests();
    conflicts += counting->Conflicts();
    blocks += blocksAfterAssign;
  }
  std::sort(latencies.begin(), latencies.end());
  const double ops = static_cast<double>(latencies.size());
  const double rounds = static_cast<double>(state.iterations());
  state.counters["ops_per_s"] = ops / seconds;
  state.counters["p50_ms"] = latencies.empty() ? 0 : latencies[latencies.size() / 2];
  state.counters["p99_ms"] = latencies.empty() ? 0 : latencies[latencies.size() * 99 / 100];
  state.counters["requests_per_op"] = static_cast<double>(requests) / ops;
  state.counters["conflicts_per_op"] = static_cast<double>(conflicts) / ops;
  state.counters["blocks_claimed"] = static_cast<double>(blocks) / rounds;
  state.counters["failures"] = static_cast<double>(failures);
  if (kind != ScenarioBackendKind::kEtcd) {
    state.counters["server_qps"] = static_cast<double>(requests) / seconds;
  }
  state.SetLabel(fmt::format("{} hosts={} tasks/host={}", kind == ScenarioBackendKind::kEtcd ? "etcd" : "kubernetes",
                             hosts, perHost));
}

BENCHMARK(BM_AssignThenRelease)
    ->ArgsProduct({{0, 1}, {1, 8, 32}, {1}})
    ->Args({0, 1, 8})
    ->Args({1, 1, 8})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace nerova::ipam
