#pragma once
// tovak/calc/driver/async_calc_graph_testing.h: driving the graph driver from tests.
//
//   Eventually(pred)   waits (in real time, up to a minute) until pred holds
//   Drainer            a task taking every event off one output queue, possibly only once
//                      released, keeping each event's description
//   PoolUpdate         a new IP pool: the pass-through turns it into one IPAMPoolUpdate
//   BuildPassthruGraph a graph of the root dispatcher and the pass-through on it
//   Harness            one driver over that graph on a fake clock, with its registry, aggregator
//                      and drained output queues
//
// The driver's own task runs on a FakeClock: tests move time by hand and wait for what the
// task has done (its handled-input count, its tokens, the drained events), never for a time.

#include "lib/backend/api/syncer.h"
#include "lib/health/health.h"
#include "lib/prometheus/registry.h"
#include "lib/std/chans/channel.h"
#include "lib/std/clock/fake_clock.h"
#include "tovak/calc/driver/async_calc_graph.h"
#include "tovak/calc/graph/calc_graph.h"
#include "tovak/calc/pipeline/event_fwd.h"

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace nerova::tovak::calc::drivertesting {

/// True once pred holds; false after a minute of real time (a hung test, not a timing
/// assumption: every wait here is for something the code under test must do).
bool Eventually(const std::function<bool()>& pred);

/// The event's type name and text form, member lists sorted (eventtesting::Describe).
std::string DescribeEvent(const Event& event);

/// Takes every event off its queue on a task of its own, once released.
class Drainer {
 public:
  explicit Drainer(Channel<Event> queue, bool released = true);
  ~Drainer();
  Drainer(const Drainer&) = delete;
  Drainer& operator=(const Drainer&) = delete;

  /// Starts taking events (a no-op once started).
  void Release();
  std::vector<std::string> Texts() const;
  size_t Count() const;
  /// Waits until at least n events were taken; false after a minute.
  bool WaitForCount(size_t n) const;

 private:
  void Run();

  Channel<Event> queue_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool released_;
  std::vector<std::string> texts_;
  std::jthread task_;  // last: started once the members above exist
};

/// A new pool of cidr.
backend::api::Update PoolUpdate(std::string_view cidr);

/// The pass-through on the root dispatcher: each new pool becomes one IPAMPoolUpdate at the
/// next flush (async_calc_graph_testing_graph.cc, which alone includes the pass-through).
std::unique_ptr<CalcGraph> BuildPassthruGraph(PipelineCallbacks& callbacks, LookupsCache* lookupsCache,
                                              const config::Config& conf, std::function<void()> liveCallback);

/// The pass-through and the configuration batcher (for conf's TovakHostname) on the root
/// dispatcher.
std::unique_ptr<CalcGraph> BuildConfigGraph(PipelineCallbacks& callbacks, LookupsCache* lookupsCache,
                                            const config::Config& conf, std::function<void()> liveCallback);

/// A batch of single updates.
std::vector<backend::api::Update> Batch(std::initializer_list<backend::api::Update> updates);

/// The IPAMPoolUpdate of a pool of cidr, as DescribeEvent writes it.
std::string PoolText(std::string cidr);

/// One driver over the pass-through graph with its own registry, aggregator and output queues.
struct Harness {
  using Update = backend::api::Update;
  using SyncStatus = backend::api::SyncStatus;
  explicit Harness(size_t outputs = 2, bool releaseLast = true, const config::Config* conf = nullptr,
                   CalcGraphBuilder buildGraph = BuildPassthruGraph);
  ~Harness();
  // Starts the task and waits until its tickers are armed.
  void Start();
  // Moves time by one flush tick and waits until the task took it; every earlier tick must have
  // been taken (moved by Tick).
  void Tick(int expectTokens);
  void Send(std::vector<Update> batch);
  void Status(SyncStatus status);
  // The value on the first line starting with text in the scrape; -1 when there is none.
  double Counter(std::string_view text) const;

  stdx::clock::FakeClock clock;
  prometheus::Registry registry;
  CalcGraphMetrics metrics;
  health::HealthAggregator health{clock};
  std::vector<Channel<Event>> queues;
  std::vector<std::unique_ptr<Drainer>> drainers;
  std::unique_ptr<AsyncCalcGraph> driver;  // last: gone before the queues and the aggregator
};

}  // namespace nerova::tovak::calc::drivertesting
