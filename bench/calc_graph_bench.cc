// A cluster snapshot through the validation filter and the whole calculation graph, with the
// lookups cache and VXLAN on, on the real clock: time to in-sync (first batch to InSync on the
// output queue) with messages and bytes, then the latency from OnUpdates to the last message
// it causes for a local endpoint's label change that changes its policies and for a policy's
// rule change (p50 and p99), and the peak RSS. Arg: the scale (1 = 100 nodes, 5,000 endpoints).
//
//   build/bench/nerova_bench_calc_graph
//
// The snapshot comes from calc_graph_snapshot.cc.

#include "bench/calc_graph_snapshot.h"
#include "bench/process_memory.h"
#include "lib/std/chans/channel.h"
#include "platform/log/log.h"
#include "tovak/calc/async_calc_graph.h"
#include "tovak/calc/lookups_cache.h"
#include "tovak/calc/validation_filter.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nerova::tovak::calc {
namespace {

using namespace bench::calcgraph;  // NOLINT: the snapshot and its changes
namespace model = backend::model;
using backend::api::Update;
using backend::api::SyncStatus;
using Clock = std::chrono::steady_clock;

// Takes every event off the queue, counting messages and bytes and noting when the last came.
class Counter {
 public:
  explicit Counter(Channel<Event> queue) : queue_(std::move(queue)) {
    task_ = std::jthread([this] { Run(); });
  }
  ~Counter() { queue_.Close(); }
  uint64_t Messages() const { return messages_.load(); }
  uint64_t Bytes() const { return bytes_.load(); }
  bool InSync() const { return inSync_.load(); }
  Clock::time_point InSyncAt() const {
    std::lock_guard lock(mu_);
    return inSyncAt_;
  }
  Clock::time_point LastAt() const {
    std::lock_guard lock(mu_);
    return lastAt_;
  }

 private:
  void Run() {
    while (std::optional<Event> event = queue_.Recv()) {
      const auto now = Clock::now();
      if (const auto* m = EventMessage(*event)) {
        bytes_.fetch_add(m->ByteSizeLong());
      }
      std::lock_guard lock(mu_);
      lastAt_ = now;
      if (EventTypeName(*event) == "InSync") {
        inSyncAt_ = now;
        inSync_.store(true);
      }
      messages_.fetch_add(1);
    }
  }

  Channel<Event> queue_;
  mutable std::mutex mu_;
  Clock::time_point inSyncAt_{};
  Clock::time_point lastAt_{};
  std::atomic<uint64_t> messages_{0};
  std::atomic<uint64_t> bytes_{0};
  std::atomic<bool> inSync_{false};
  std::jthread task_;
};

struct Graph {
  explicit Graph(const config::Config& conf) : queue(Channel<Event>::Make(0)), counter(queue) {
    caches = NewLookupsCache();
    metrics = *RegisterCalcGraphMetrics(registry);
    driver = NewAsyncCalcGraph(
        {.config = &conf, .outputChannels = {queue}, .lookupsCache = caches.get(), .metrics = metrics});
    filter = std::make_unique<ValidationFilter>(driver.get(), conf);
    driver->Start();
  }
  ~Graph() {
    filter.reset();
    driver.reset();
  }
  // Waits until nothing has come for 50 ms; the time of the last message.
  Clock::time_point Quiet() {
    uint64_t seen = counter.Messages();
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const uint64_t now = counter.Messages();
      if (now == seen) {
        return counter.LastAt();
      }
      seen = now;
    }
  }

  prometheus::Registry registry;
  CalcGraphMetrics metrics;
  std::unique_ptr<LookupsCache> caches;
  Channel<Event> queue;
  Counter counter;
  std::unique_ptr<AsyncCalcGraph> driver;
  std::unique_ptr<ValidationFilter> filter;
};

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void BM_SnapshotToInSync(benchmark::State& state) {
  platform::log::StandardLogger().SetLevel(platform::log::Level::kError);
  const int k = static_cast<int>(state.range(0));
  config::Config conf = GraphConfig();
  conf.Encapsulation.VXLANEnabled = true;
  size_t localIndex = 0;
  const std::vector<Update> snapshot = Snapshot(k, localIndex);
  std::vector<double> labelLatency, ruleLatency;
  uint64_t messages = 0, bytes = 0;
  for (auto _ : state) {
    Graph g(conf);
    const auto start = Clock::now();
    g.filter->OnStatusUpdated(SyncStatus::kWaitForReady);
    g.filter->OnStatusUpdated(SyncStatus::kResync);
    for (size_t i = 0; i < snapshot.size(); i += 500) {
      g.filter->OnUpdates(std::vector<Update>(snapshot.begin() + static_cast<std::ptrdiff_t>(i),
                                              snapshot.begin() + static_cast<std::ptrdiff_t>(std::min(i + 500, snapshot.size()))));
    }
    g.filter->OnStatusUpdated(SyncStatus::kInSync);
    while (!g.counter.InSync()) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    state.SetIterationTime(std::chrono::duration<double>(g.counter.InSyncAt() - start).count());
    messages = g.counter.Messages();
    bytes = g.counter.Bytes();
    g.Quiet();
    for (int round = 0; round < 20; ++round) {
      // A local endpoint (not w0, which keeps pol0 active) moves to another app: other
      // policies select it.
      const size_t i = 1 + static_cast<size_t>(round) % (100 * static_cast<size_t>(k) - 1);
      const auto t0 = Clock::now();
      g.filter->OnUpdates({LocalEndpointPut(i, App(round % 2 == 0 ? 199 : i % 200))});
      labelLatency.push_back(std::chrono::duration<double, std::milli>(g.Quiet() - t0).count());
      // A policy's rule now names other endpoints.
      const model::Policy p = ChangedPolicy(round);
      const auto t1 = Clock::now();
      g.filter->OnUpdates({PolicyPut("pol0", p)});
      ruleLatency.push_back(std::chrono::duration<double, std::milli>(g.Quiet() - t1).count());
    }
  }
  state.counters["messages"] = static_cast<double>(messages);
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["label_p50_ms"] = Percentile(labelLatency, 0.5);
  state.counters["label_p99_ms"] = Percentile(labelLatency, 0.99);
  state.counters["rule_p50_ms"] = Percentile(ruleLatency, 0.5);
  state.counters["rule_p99_ms"] = Percentile(ruleLatency, 0.99);
  state.counters["updates"] = static_cast<double>(snapshot.size());
  state.counters["peak_rss_MB"] = bench::StatusKB("VmHWM") / 1024;
}
BENCHMARK(BM_SnapshotToInSync)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace nerova::tovak::calc
