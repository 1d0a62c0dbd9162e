#pragma once
// tovak/calc/driver/async_calc_graph.h: the calculation graph's driver, which runs the whole graph on
// one task of its own between the syncer side and the agent's output queues.
//
//   AsyncCalcGraph       SyncerCallbacks: batches and statuses queue (10 entries) for the graph
//                        task, which dispatches each update, flushes under a token bucket (at
//                        most 10 tokens, one more every 10 ms) and hands every emitted event to
//                        each output queue in list order, waiting for each to take it
//   CalcGraphMetrics     the driver's five metrics, registered once at start-up
//   NewAsyncCalcGraph    builds the sequencer, the graph (through the builder) and the reporter
//
//   NEROVA_TRY(calc::CalcGraphMetrics metrics, calc::RegisterCalcGraphMetrics(prometheus::ProcessRegistry()));
//   auto driver = calc::NewAsyncCalcGraph({.config = &conf, .outputChannels = {toDataplane},
//                                          .healthAggregator = &health, .metrics = metrics});
//   filter = std::make_unique<calc::ValidationFilter>(driver.get(), conf);   // the syncer's consumer
//   driver->Start();
//
// The first in-sync status grants a token when none is held, and the first flush after it ends
// with the one InSync message of the driver's life. While an output queue is full the task
// waits on it (and on nothing else but health ticks, reporting live every 10 s and, from the
// second tick of one message on, logging that flushing is slow); the input queue then fills and
// OnUpdates and OnStatusUpdated wait in their callers.
//
// Threads: OnUpdates and OnStatusUpdated may be called from one other task at a time, also
// before Start; everything else runs on the graph task. Destroying the driver ends its task,
// wherever it waits (a full output queue included), and waits for it; the outputs' consumers
// and the health aggregator must outlive the driver.

#include "lib/backend/api/syncer.h"
#include "lib/std/chans/channel.h"
#include "lib/std/clock/clock.h"
#include "lib/std/errors/errors.h"
#include "tovak/calc/graph/calc_graph.h"
#include "tovak/calc/pipeline/event_fwd.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <variant>
#include <vector>

namespace prometheus {
class Counter;
class Gauge;
class Summary;
template <typename T>
class Family;
}  // namespace prometheus

namespace nerova::prometheus {
class Registry;
}  // namespace nerova::prometheus

namespace nerova::health {
class HealthAggregator;
}  // namespace nerova::health

namespace nerova::tovak::calc {

class EventSequencer;

namespace internal {
struct SequencerDeleter {
  void operator()(EventSequencer* sequencer) const;
};
}  // namespace internal

/// The reporter's name in the health aggregator.
inline constexpr std::string_view kCalcGraphReporterName = "CalculationGraph";

/// The driver's metrics; every pointer set by RegisterCalcGraphMetrics.
struct CalcGraphMetrics {
  ::prometheus::Gauge* resyncState = nullptr;                       // tovak_resync_state
  ::prometheus::Counter* resyncsStarted = nullptr;                  // tovak_resyncs_started
  ::prometheus::Family<::prometheus::Counter>* updatesProcessed = nullptr;  // ..._updates_processed{type}
  ::prometheus::Counter* outputEvents = nullptr;                    // tovak_calc_graph_output_events
  ::prometheus::Summary* updateTime = nullptr;                      // ..._update_time_seconds
};
/// Creates and registers the five metrics; an error when a name is taken. Called once at
/// start-up with the process registry (tests pass their own).
Result<CalcGraphMetrics> RegisterCalcGraphMetrics(prometheus::Registry& registry);

/// "WorkloadEndpointKey": the name of a key's type as the update counter labels it.
std::string KeyTypeLabel(std::type_index keyType);

struct AsyncCalcGraphOptions {
  /// The agent configuration, copied: the driver keeps its own copy, which the sequencer
  /// updates. Null: the defaults (config::New()).
  const config::Config* config = nullptr;
  /// Written in this order for every event; none may be nil.
  std::vector<Channel<Event>> outputChannels{};
  /// Null: no health reporting.
  health::HealthAggregator* healthAggregator = nullptr;
  /// Handed to the graph builder; null when flow collection is off.
  LookupsCache* lookupsCache = nullptr;
  /// Empty: NewCalculationGraph.
  CalcGraphBuilder buildGraph{};
  CalcGraphMetrics metrics{};
  /// Ticks, timers and time stamps; must outlive the driver.
  stdx::clock::Clock* clock = &stdx::clock::RealClock();
};

class AsyncCalcGraph final : public backend::api::SyncerCallbacks {
 public:
  /// One entry of the input queue: a whole batch, or a status.
  using InputEvent = std::variant<std::vector<backend::api::Update>, backend::api::SyncStatus>;

  explicit AsyncCalcGraph(AsyncCalcGraphOptions options);
  /// Ends the graph task (if started) and waits for it.
  ~AsyncCalcGraph() override;
  AsyncCalcGraph(const AsyncCalcGraph&) = delete;
  AsyncCalcGraph& operator=(const AsyncCalcGraph&) = delete;

  // backend::api::SyncerCallbacks
  /// Queues the batch as one entry, moved, not copied; waits while the queue is full.
  void OnUpdates(std::vector<backend::api::Update>&& updates) override;
  /// Queues the status (waiting while the queue is full), then sets the resync metrics.
  void OnStatusUpdated(backend::api::SyncStatus status) override;

  /// Starts the tick sources and the graph task. Called once.
  void Start();

  /// The graph, for the statistics collector to register on before Start.
  CalcGraph& Graph() { return *graph_; }
  /// The sequencer the graph reports to.
  EventSequencer& Sequencer() { return *sequencer_; }

  // Read-only views for tests, safe from any thread.
  /// Flush tokens held.
  int FlushTokensForTest() const { return flushLeakyBucket_.load(); }
  /// Events of any kind (input, tick, timer) whose handling and flush decision are done.
  uint64_t EventsHandledForTest() const { return eventsHandled_.load(); }
  /// Flush ticks taken whose token and flush decision are done.
  uint64_t FlushTicksForTest() const { return flushTicksHandled_.load(); }
  /// Input entries taken whose handling and flush decision are done.
  uint64_t InputsHandledForTest() const { return inputsHandled_.load(); }
  /// Entries queued and not yet taken by the graph task.
  size_t QueuedForTest() const { return inputEvents_.Len(); }
  /// Callers parked in OnUpdates or OnStatusUpdated on a full queue (plus the task, when it
  /// waits for input).
  size_t InputWaitersForTest() const { return inputEvents_.WaitingForTest(); }
  /// Health reports made so far (also counted without an aggregator).
  uint64_t HealthReportsForTest() const { return healthReports_.load(); }

 private:
  void Loop(std::stop_token stop);
  void Hang(std::stop_token stop);
  void OnInput(InputEvent event);
  void OnBatch(std::vector<backend::api::Update> updates);
  void OnStatus(backend::api::SyncStatus status);
  void MaybeFlush();
  // The sequencer's callback: delivers event to every output queue in order.
  void OnEvent(const Event& event);
  void ReportHealth();
  ::prometheus::Counter& UpdateCounter(std::type_index keyType);

  // Held by pointer, so that the driver's users need not compile the configuration record.
  std::unique_ptr<config::Config> config_;
  std::unique_ptr<EventSequencer, internal::SequencerDeleter> sequencer_;
  Channel<InputEvent> inputEvents_;
  std::vector<Channel<Event>> outputChannels_;
  health::HealthAggregator* healthAggregator_;
  CalcGraphMetrics metrics_;
  stdx::clock::Clock& clock_;
  std::unique_ptr<CalcGraph> graph_;

  // The graph task's own state.
  bool initialSyncCompleted_ = false;
  bool needToSendInSync_ = false;
  backend::api::SyncStatus syncStatusNow_ = backend::api::SyncStatus::kWaitForReady;
  bool dirty_ = false;
  std::atomic<int> flushLeakyBucket_{0};
  std::atomic<uint64_t> inputsHandled_{0};
  std::atomic<uint64_t> eventsHandled_{0};
  std::atomic<uint64_t> flushTicksHandled_{0};
  std::atomic<uint64_t> healthReports_{0};
  stdx::clock::TickerPtr flushTicks_;
  stdx::clock::TickerPtr healthTicks_;
  stdx::clock::TimerPtr debugHangC_;
  // The update counter of each key type met so far (a map, out of line).
  struct UpdateCounters;
  std::unique_ptr<UpdateCounters> updateCounters_;
  std::stop_token stop_;  // the task's, for waits inside a flush

  std::jthread task_;  // last: joined before the members above go
};

/// The driver over a freshly built graph; see AsyncCalcGraphOptions.
std::unique_ptr<AsyncCalcGraph> NewAsyncCalcGraph(AsyncCalcGraphOptions options);

}  // namespace nerova::tovak::calc

namespace nerova {
// The output queues' sends, receives and closing are compiled once, in async_calc_graph.cc, not
// in every file that drives or drains the graph.
extern template class stdx::chans::Channel<tovak::calc::Event>;
}  // namespace nerova
