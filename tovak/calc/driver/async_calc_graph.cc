// tovak/calc/driver/async_calc_graph.cc: the graph driver's metrics, its construction with the graph and
// the sequencer, and the queueing of its input (the task's loop is in async_calc_graph_loop.cc).

#include "tovak/calc/driver/async_calc_graph.h"

#include "tovak/calc/driver/async_calc_graph_internal.h"
#include "lib/health/health.h"
#include "lib/prometheus/registry.h"
#include "platform/log/log.h"
#include "tovak/config/config.h"
#include "tovak/dispatcher/dispatcher.h"

#include <chrono>
#include <string>
#include <utility>

namespace nerova::tovak::calc {

namespace log = platform::log;
using backend::api::SyncStatus;
using backend::api::Update;
using namespace std::chrono_literals;

namespace {

// Counts entries, not updates: a batch of 500 updates takes one slot, as does a single status, and
// with ten entries waiting the eleventh Send blocks.
constexpr size_t kInputQueueCapacity = 10;
// Three times the 10 s between health ticks, so one late report does not time the reporter out.
constexpr stdx::clock::Duration kReporterTimeout = 30s;

using log::DebugOn;

}  // namespace

// Stops at the first registration that fails and returns its error; families registered before it
// are not withdrawn here.
Result<CalcGraphMetrics> RegisterCalcGraphMetrics(prometheus::Registry& registry) {
  NEROVA_TRY(auto* state, registry.RegisterGauge({.name = "tovak_resync_state", .help = "Current datastore state."}));
  NEROVA_TRY(auto* resyncs, registry.RegisterCounter({.name = "tovak_resyncs_started",
                                                      .help = "Number of datastore resyncs started."}));
  NEROVA_TRY(auto* updates,
             registry.RegisterCounter({.name = "tovak_calc_graph_updates_processed",
                                       .help = "Number of datastore updates processed by the calculation graph."}));
  NEROVA_TRY(auto* events, registry.RegisterCounter({.name = "tovak_calc_graph_output_events",
                                                     .help = "Number of events emitted by the calculation graph."}));
  NEROVA_TRY(auto* updateTime,
             registry.RegisterSummary(
                 {.name = "tovak_calc_graph_update_time_seconds",
                  .help = "Seconds to update calculation graph for each datastore OnUpdate call."}));
  // Add({}) creates a family's one unlabelled series, so these four exist before any input
  // arrives. updatesProcessed stays a family because its series are labelled by key type, known
  // only once updates come in.
  return CalcGraphMetrics{.resyncState = &state->Add({}),
                          .resyncsStarted = &resyncs->Add({}),
                          .updatesProcessed = updates,
                          .outputEvents = &events->Add({}),
                          .updateTime = &updateTime->Add({}, prometheus::DefaultSummaryObjectives())};
}

// Keeps what follows the last dot: "model.WorkloadEndpointKey" (dot at 5) gives
// "WorkloadEndpointKey", and a name without a dot is returned whole.
std::string KeyTypeLabel(std::type_index keyType) {
  std::string name = dispatcher::KeyTypeName(keyType);
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(dot + 1);
}

// Members initialise in the header's order, so config_ exists before the sequencer takes its
// pointer; the graph is built in the body, once the sequencer it reports to is there. Both work on
// the driver's own copy of the configuration.
AsyncCalcGraph::AsyncCalcGraph(AsyncCalcGraphOptions options)
    : config_(std::make_unique<config::Config>(options.config != nullptr ? *options.config : config::New())),
      sequencer_(internal::NewSequencer(config_.get(), [this](const Event& event) { OnEvent(event); })),
      inputEvents_(Channel<InputEvent>::Make(kInputQueueCapacity)),
      outputChannels_(std::move(options.outputChannels)),
      healthAggregator_(options.healthAggregator),
      metrics_(options.metrics),
      clock_(*options.clock),
      updateCounters_(std::make_unique<UpdateCounters>()) {
  if (!options.buildGraph) {
    options.buildGraph = NewCalculationGraph;
  }
  graph_ = options.buildGraph(internal::AsPipelineCallbacks(*sequencer_), options.lookupsCache, *config_,
                              [this] { ReportHealth(); });
  // Zero leaves debugHangC_ null. Otherwise the delay counts from construction, not from Start.
  if (config_->DebugSimulateCalcGraphHangAfter != stdx::clock::Duration::zero()) {
    log::WithField("delay", config_->DebugSimulateCalcGraphHangAfter).Warn("Simulating a calculation graph hang.");
    debugHangC_ = clock_.NewTimer(config_->DebugSimulateCalcGraphHangAfter);
  }
  // The sequencer hands its events to OnEvent (set when it was made).
  if (healthAggregator_ != nullptr) {
    healthAggregator_->RegisterReporter(kCalcGraphReporterName, {.live = true, .ready = true}, kReporterTimeout);
  }
}

AsyncCalcGraph::~AsyncCalcGraph() {
  // Not joinable when Start was never called. The task ends before the queue closes, so it never
  // meets a closed queue.
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
  // A caller parked on the full queue returns (its input dropped) instead of waiting for ever.
  inputEvents_.Close();
}

std::unique_ptr<AsyncCalcGraph> NewAsyncCalcGraph(AsyncCalcGraphOptions options) {
  return std::make_unique<AsyncCalcGraph>(std::move(options));
}

void AsyncCalcGraph::OnUpdates(std::vector<Update>&& updates) {
  if (DebugOn()) {
    log::Debugf("Got %v updates; queueing", updates.size());
  }
  // A copy of the queue: a caller parked in Send may return after the driver is gone.
  Channel<InputEvent> input = inputEvents_;
  input.Send(InputEvent(std::move(updates)));
}

void AsyncCalcGraph::OnStatusUpdated(SyncStatus status) {
  if (DebugOn()) {
    log::Debugf("Status updated: %v; queueing", status);
  }
  double state = 0;
  switch (status) {
    case SyncStatus::kWaitForReady:
      state = 1;
      break;
    case SyncStatus::kResync:
      state = 2;
      break;
    case SyncStatus::kInSync:
      state = 3;
      break;
  }
  // Set on the caller's task before the entry is queued, so the gauge can already show 3 while the
  // graph is still working through earlier batches.
  metrics_.resyncState->Set(state);
  if (status == SyncStatus::kResync) {
    metrics_.resyncsStarted->Increment();
  }
  // Last, and through a copy of the queue, as in OnUpdates.
  Channel<InputEvent> input = inputEvents_;
  input.Send(InputEvent(status));
}

}  // namespace nerova::tovak::calc

namespace nerova {
// Pairs with the extern template declaration in the header, which stops other files from
// instantiating these members; without this definition they would fail to link.
template class stdx::chans::Channel<tovak::calc::Event>;
}  // namespace nerova
