/*
 * Assembles the graph under test and drives it from the benchmark's thread. Updates and statuses
 * enter through the validation filter, pass to the driver and leave as events on a queue that a
 * Counter drains. The waiting methods poll that counter and return the times it noted, so their
 * own sleeps don't enter the measurements. A Workload holds the configuration and snapshot, which
 * each Graph borrows rather than copies.
 */
#include "bench/calc_graph_bench_workload.h"

#include "bench/calc_graph_bench_counter.h"
#include "bench/calc_graph_snapshot.h"
#include "lib/prometheus/registry.h"
#include "lib/std/chans/channel.h"
#include "platform/log/log.h"
#include "tovak/calc/driver/async_calc_graph.h"
#include "tovak/calc/driver/validation_filter.h"

#include <algorithm>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace nerova::bench::calcgraph {

using namespace tovak::calc;  // NOLINT: the graph
namespace model = backend::model;
using backend::api::SyncStatus;
using backend::api::Update;

struct Workload::State {
  tovak::config::Config conf;
  std::vector<Update> snapshot;
};

Workload::Workload(int k) : state_(std::make_unique<State>()) {
  state_->conf = GraphConfig();
  state_->conf.Encapsulation.VXLANEnabled = true;
  size_t localIndex = 0;
  state_->snapshot = Snapshot(k, localIndex);
}
Workload::~Workload() = default;
size_t Workload::Updates() const { return state_->snapshot.size(); }

// Members are built in declaration order and destroyed in reverse, so the registry outlives the
// metrics made from it and the queue exists before the counter that reads it.
struct Graph::State {
  // The queue has no buffer, so a send needs a waiting reader; the counter's thread is started in
  // the initialiser list, before driver->Start().
  State(const tovak::config::Config& conf, const std::vector<Update>& snapshot)
      : snapshot(snapshot), queue(Channel<Event>::Make(0)), counter(queue) {
    caches = NewCaches();
    metrics = *RegisterCalcGraphMetrics(registry);
    driver = NewAsyncCalcGraph(
        {.config = &conf, .outputChannels = {queue}, .lookupsCache = caches.get(), .metrics = metrics});
    filter = std::make_unique<ValidationFilter>(driver.get(), conf);
    driver->Start();
  }
  // The filter holds a raw pointer to the driver, so it goes first. The counter is destroyed only
  // after this body and keeps draining the queue while the driver shuts down.
  ~State() {
    filter.reset();
    driver.reset();
  }

  // Borrowed from the Workload, as is the configuration, so the Workload must outlive the Graph.
  const std::vector<Update>& snapshot;
  model::Policy policy;
  prometheus::Registry registry;
  CalcGraphMetrics metrics;
  std::shared_ptr<LookupsCache> caches;
  Channel<Event> queue;
  Counter counter;
  std::unique_ptr<AsyncCalcGraph> driver;
  std::unique_ptr<ValidationFilter> filter;
};

Graph::Graph(const Workload& workload)
    : state_(std::make_unique<State>(workload.state_->conf, workload.state_->snapshot)) {}
Graph::~Graph() = default;

void Graph::StartResync() {
  state_->filter->OnStatusUpdated(SyncStatus::kWaitForReady);
  state_->filter->OnStatusUpdated(SyncStatus::kResync);
}

void Graph::SendSnapshot() {
  const std::vector<Update>& snapshot = state_->snapshot;
  // Each batch is a copy, which leaves the snapshot whole for another Graph. With 1,200 updates
  // the batches hold 500, 500 and 200.
  for (size_t i = 0; i < snapshot.size(); i += 500) {
    state_->filter->OnUpdates(std::vector<Update>(snapshot.begin() + static_cast<std::ptrdiff_t>(i),
                                                  snapshot.begin() + static_cast<std::ptrdiff_t>(std::min(i + 500, snapshot.size()))));
  }
}

void Graph::SendInSync() { state_->filter->OnStatusUpdated(SyncStatus::kInSync); }

Clock::time_point Graph::WaitForInSync() {
  while (!state_->counter.InSync()) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return state_->counter.InSyncAt();
}

// Takes at least 50 ms and returns once two counts that far apart agree. If nothing arrived during
// the call, the result is the time of an earlier message.
Clock::time_point Graph::Quiet() {
  uint64_t seen = state_->counter.Messages();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const uint64_t now = state_->counter.Messages();
    if (now == seen) {
      return state_->counter.LastAt();
    }
    seen = now;
  }
}

uint64_t Graph::Messages() const { return state_->counter.Messages(); }
uint64_t Graph::Bytes() const { return state_->counter.Bytes(); }

void Graph::MoveLocalEndpoint(size_t i, size_t app) { state_->filter->OnUpdates({LocalEndpointPut(i, App(app))}); }
// Kept apart from SendPolicy so that a caller can start its clock after the policy is built.
void Graph::PreparePolicy(int round) { state_->policy = ChangedPolicy(round); }
void Graph::SendPolicy() { state_->filter->OnUpdates({PolicyPut("pol0", state_->policy)}); }

void QuietLogs() { platform::log::StandardLogger().SetLevel(platform::log::Level::kError); }

}  // namespace nerova::bench::calcgraph
