// The flow-log path end to end: aggregation under a flush every second, the flush itself, and
// flows from the flow client to the node-local flow server over a unix socket.
//
//   build/bench/nerova_bench_flow_transport --benchmark_filter=FeedUpdate
//
// BM_FeedUpdate        1M updates over 20k keys and 200k connections, each fed to an allow and
//                      a deny aggregator, one task flushing both every second
// BM_GetAndCalibrate   one flush of 20k active entries: time, allocations, bytes per entry
// BM_ClientToServer    100k flows pushed and received one receipt at a time
// BM_Replay            a 50k-flow replay cache sent again to a restarted server
// BM_ServerMemory      resident growth after 1M distinct flows, without (0) and with (1) the
//                      server's 30 s sweep of its 360 s de-duplication cache (on a fake clock
//                      moved 30 s per 50k flows)

#include "bench/allocation_counter.h"
#include "bench/flow_log_workload.h"
#include "bench/process_memory.h"
#include "lib/prometheus/registry.h"
#include "lib/std/clock/fake_clock.h"
#include "lib/std/time/clock_testing.h"
#include "lumivale/pkg/client/client.h"
#include "lumivale/pkg/server/server.h"
#include "tests/support/temp_dir.h"
#include "tovak/collector/flowlog/aggregator.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace nerova {
namespace {

using namespace std::chrono_literals;
namespace flowlog = tovak::collector::flowlog;
namespace ltypes = lumivale::types;
namespace rules = tovak::rules;

constexpr int kSources = 100;        // distinct deployments
constexpr int kPorts = 200;          // distinct destination ports: 20k keys
constexpr int kTuplesPerKey = 10;    // 200k connections

const std::vector<tovak::collector::types::Update>& SharedUpdates() {
  static const auto* updates = new std::vector<tovak::collector::types::Update>(
      bench::FlowLogUpdates(kSources * kPorts, kSources * kPorts * kTuplesPerKey));
  return *updates;
}

void BM_FeedUpdate(benchmark::State& state) {
  const auto& updates = SharedUpdates();
  prometheus::Registry registry;
  auto metrics = *flowlog::RegisterAggregatorMetrics(registry);
  flowlog::Aggregator allowed(metrics);
  flowlog::Aggregator denied(metrics);
  allowed.IncludeLabels(true).IncludePolicies(true).IncludeService(true).ForAction(rules::RuleAction::kAllow);
  denied.IncludeLabels(true).IncludePolicies(true).IncludeService(true).ForAction(rules::RuleAction::kDeny);
  std::atomic<int64_t> flushes{0};
  std::jthread flusher([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::this_thread::sleep_for(1s);  // the reporter's flush interval, compressed
      benchmark::DoNotOptimize(allowed.GetAndCalibrate());
      benchmark::DoNotOptimize(denied.GetAndCalibrate());
      ++flushes;
    }
  });
  constexpr size_t kFeeds = 1000000;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (size_t i = 0; i < kFeeds; ++i) {
      const auto& u = updates[i % updates.size()];
      benchmark::DoNotOptimize(allowed.FeedUpdate(u));
      benchmark::DoNotOptimize(denied.FeedUpdate(u));
    }
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  flusher.request_stop();
  flusher.join();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFeeds));
  state.counters["ns_per_update"] = ns / static_cast<double>(state.iterations() * kFeeds);
  state.counters["flushes"] = static_cast<double>(flushes.load());
}
BENCHMARK(BM_FeedUpdate)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_GetAndCalibrate(benchmark::State& state) {
  const auto& updates = SharedUpdates();
  prometheus::Registry registry;
  auto metrics = *flowlog::RegisterAggregatorMetrics(registry);
  bench::StartMeasuringRSS();
  const uint64_t beforeFill = bench::AllocationsOnThisThread();
  const double rssBefore = bench::StatusKB("VmRSS");
  auto agg = std::make_unique<flowlog::Aggregator>(metrics);
  agg->IncludeLabels(true).IncludePolicies(true).IncludeService(true);
  for (size_t i = 0; i < updates.size(); i += kTuplesPerKey) {  // one connection per key
    benchmark::DoNotOptimize(agg->FeedUpdate(updates[i]));
  }
  const double entries = static_cast<double>(agg->Size());
  state.counters["entries"] = entries;
  state.counters["allocs_per_entry"] = static_cast<double>(bench::AllocationsOnThisThread() - beforeFill) / entries;
  state.counters["bytes_per_entry"] = (bench::StatusKB("VmRSS") - rssBefore) * 1024 / entries;
  const uint64_t before = bench::AllocationsOnThisThread();
  for (auto _ : state) {
    benchmark::DoNotOptimize(agg->GetAndCalibrate());  // every entry active: exported, kept
  }
  bench::ReportAllocationsPerOp(state, before);
}
BENCHMARK(BM_GetAndCalibrate)->Unit(benchmark::kMillisecond);

ltypes::FlowPtr MakeFlow(int64_t i) {
  auto flow = std::make_shared<ltypes::Flow>();
  flow->Key = ltypes::NewFlowKey({.SourceName = "web-*", .SourceNamespace = "shop"},
                                 {.DestName = "db-0", .DestNamespace = "shop", .DestPort = 5432},
                                 {.Proto = "tcp", .Reporter = lumivale::pb::Dst, .Action = lumivale::pb::Allow},
                                 nullptr);
  flow->StartTime = 1700000000 + i;
  flow->EndTime = flow->StartTime + 15;
  return flow;
}

// Pushes flows [from, to) and waits until the server has taken count flows in all.
void PushAndDrain(lumivale::client::FlowClient& client, lumivale::server::FlowServer& srv, int64_t from, int64_t to,
                  int64_t count) {
  std::jthread pusher([&] {
    for (int64_t i = from; i < to; ++i) {
      client.PushWait(MakeFlow(i));
    }
  });
  int64_t got = 0;
  while (got < count) {
    got += static_cast<int64_t>(srv.Store().Take().size());
    std::this_thread::yield();
  }
}

struct Transport {
  tests::TempDir dir;
  prometheus::Registry registry;
  lumivale::server::CollectorMetrics metrics = *lumivale::server::RegisterCollectorMetrics(registry);
  lumivale::server::FlowServerPtr srv;
  lumivale::client::FlowClientPtr client;

  Transport() {
    Serve();
    client = std::move(*lumivale::client::NewFlowClient(lumivale::server::SocketTarget(dir.Path().string()), "", "", ""));
    client->Connect(Context::Background()).Recv();
  }
  void Serve() {
    srv = lumivale::server::NewFlowServer(dir.Path().string(), metrics);
    (void)srv->Run();
  }
  ~Transport() {
    client->Close();
    client->WaitStopped();
    srv->Stop();
  }
};

void BM_ClientToServer(benchmark::State& state) {
  Transport t;
  constexpr int64_t kFlows = 100000;
  int64_t base = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    PushAndDrain(*t.client, *t.srv, base, base + kFlows, kFlows);
    base += kFlows;
  }
  const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  state.SetItemsProcessed(state.iterations() * kFlows);
  state.counters["us_per_flow"] = us / static_cast<double>(state.iterations() * kFlows);
}
BENCHMARK(BM_ClientToServer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_Replay(benchmark::State& state) {
  Transport t;
  constexpr int64_t kCached = 50000;
  PushAndDrain(*t.client, *t.srv, 0, kCached, kCached);  // 50k flows in the replay cache
  for (auto _ : state) {
    state.PauseTiming();
    t.srv->Stop();
    t.Serve();
    state.ResumeTiming();
    // One more flow breaks the old stream; the replay then brings all 50k to the new server.
    PushAndDrain(*t.client, *t.srv, kCached, kCached + 1, kCached + 1);
  }
}
BENCHMARK(BM_Replay)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_ServerMemory(benchmark::State& state) {
  const bool sweep = state.range(0) != 0;
  stdx::clock::FakeClock fake;
  stdx::time::ScopedClock installed(fake);
  double grown = 0;
  for (auto _ : state) {
    Transport t;
    bench::StartMeasuringRSS();
    const double before = bench::StatusKB("VmRSS");
    constexpr int64_t kFlows = 1000000;
    constexpr int64_t kBatch = 50000;
    for (int64_t i = 0; i < kFlows; i += kBatch) {
      PushAndDrain(*t.client, *t.srv, i, i + kBatch, kBatch);
      if (sweep) {
        fake.Advance(30s);  // both caches sweep what is older than their lifetimes
      }
    }
    grown = bench::StatusKB("VmRSS") - before;
  }
  state.counters["rss_growth_MB"] = grown / 1024;
}
BENCHMARK(BM_ServerMemory)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace nerova
