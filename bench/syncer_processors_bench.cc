// The agent's initial sync through the real update processors over the in-memory backend: a
// cluster of N workload endpoints with N/25 namespaced policies of 10 rules (namespace and
// service-account selectors), N/100 global network sets of 100 nets, 50 IP pools, N/30 nodes
// and one agent configuration, through the watcher syncer and a DedupeBuffer into a counting
// sink (time from Start to in-sync, updates/s, peak resident memory); and Process of one such
// policy.

#include "bench/process_memory.h"
#include "lib/backend/model/resource.h"
#include "lib/backend/syncersv1/dedupebuffer/dedupebuffer.h"
#include "lib/backend/syncersv1/updateprocessors/policies.h"
#include "lib/backend/watchersyncer/watchersyncer.h"
#include "platform/log/log.h"
#include "tests/support/backend/in_memory_client.h"
#include "tests/support/syncers/cluster.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nerova::bench {
namespace {

namespace api = backend::api;
namespace model = backend::model;
using backend::syncersv1::dedupebuffer::DedupeBuffer;
using Clock = std::chrono::steady_clock;

// Counts the updates it is given and lets the benchmark wait for in-sync.
class CountingSink final : public api::SyncerCallbacks {
 public:
  void OnStatusUpdated(api::SyncStatus status) override {
    std::lock_guard lock(mu_);
    inSync_ = inSync_ || status == api::SyncStatus::kInSync;
    cv_.notify_all();
  }
  void OnUpdates(std::vector<api::Update>&& updates) override {
    std::lock_guard lock(mu_);
    total_ += updates.size();
    cv_.notify_all();
  }
  // In-sync reported and at least total updates delivered.
  void WaitInSync(size_t total) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return inSync_ && total_ >= total; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool inSync_ = false;
  size_t total_ = 0;
};

// The pairs with a value that the processors make of pairs: what the consumer receives (the
// buffer drops deletions of keys it never delivered).
size_t ValuedPairs(const std::vector<model::KVPair>& pairs) {
  std::map<std::string, api::SyncerUpdateProcessorPtr> processors;
  for (backend::watchersyncer::ResourceType& type : tests::syncers::AgentResourceTypes()) {
    processors[type.listInterface.Get<model::ResourceListOptions>()->kind] = std::move(type.updateProcessor);
  }
  size_t valued = 0;
  for (const model::KVPair& kv : pairs) {
    for (const model::KVPair& out : processors.at(kv.key.Get<model::ResourceKey>()->kind)->Process(kv).pairs) {
      valued += out.value ? 1 : 0;
    }
  }
  return valued;
}

void BM_InitialSyncThroughProcessors(benchmark::State& state) {
  platform::log::SetLevel(platform::log::Level::kWarning);
  const int n = static_cast<int>(state.range(0));
  auto backend = std::make_shared<tests::backend::InMemoryClient>();
  const std::vector<model::KVPair> cluster = tests::syncers::SyntheticCluster({.endpoints = n});
  for (const model::KVPair& kv : cluster) {
    backend->Put(kv);
  }
  const size_t delivered = ValuedPairs(cluster);
  double peakMB = 0;
  for (auto _ : state) {
    StartMeasuringRSS();
    auto buffer = std::make_shared<DedupeBuffer>();
    CountingSink sink;
    auto syncer = backend::watchersyncer::New(backend, tests::syncers::AgentResourceTypes(), buffer);
    const auto start = Clock::now();
    std::thread consumer([&] { buffer->SendToSinkForever(sink); });
    syncer->Start();
    sink.WaitInSync(delivered);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    peakMB = StatusKB("VmHWM") / 1024;
    syncer->Stop();
    buffer->Stop();
    consumer.join();
  }
  state.counters["updates"] = static_cast<double>(delivered);
  state.counters["updates_per_s"] =
      benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_rss_MB"] = peakMB;
}
BENCHMARK(BM_InitialSyncThroughProcessors)
    ->Arg(10000)
    ->Arg(50000)
    ->Arg(100000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// One namespaced policy of 10 rules, each with a selector, a namespace selector and a
// service-account match, through the policy processor.
void BM_ProcessPolicy(benchmark::State& state) {
  platform::log::SetLevel(platform::log::Level::kWarning);
  model::KVPair policy;
  for (model::KVPair& kv : tests::syncers::SyntheticCluster({.endpoints = 25, .pools = 0})) {
    if (kv.key.Get<model::ResourceKey>()->kind == model::kKindNetworkPolicy) {
      policy = std::move(kv);
      break;
    }
  }
  auto processor = backend::syncersv1::updateprocessors::NewNetworkPolicyUpdateProcessor();
  for (auto _ : state) {
    api::ProcessResult result = processor->Process(policy);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ProcessPolicy)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace nerova::bench
