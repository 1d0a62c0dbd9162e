/*
 * Metric updates enter through Report on the caller's thread and leave as flow-log lists from
 * Flush on the run task. Run waits on the flush ticker, a health ticker and the two ways of
 * stopping, and handles one event at a time, so a flush never overlaps a retry of the dispatcher
 * starts. Flush also adds to the count that GetAndResetFlowLogsAvgPerMinute turns into a rate,
 * which both reach under flowLogAvgMutex_. The list of aggregators has no lock, so AddAggregator
 * must be finished before updates arrive or the run task starts.
 */
#include "tovak/collector/flowlog/reporter.h"

#include "lib/health/health.h"
#include "lib/std/chans/select.h"
#include "platform/log/log.h"

#include <chrono>
#include <utility>

namespace nerova::tovak::collector::flowlog {

namespace log = platform::log;
using namespace std::chrono_literals;

namespace {
constexpr Duration kHealthInterval = 10s;
// Twice the report interval, so a single late health tick does not yet time the reporter out.
constexpr Duration kHealthTimeout = 20s;
}  // namespace

FlowLogReporter::FlowLogReporter(Dispatchers dispatchers, Duration flushInterval,
                                 health::HealthAggregator* healthAggregator, stdx::clock::Clock& clock)
    : dispatchers_(std::move(dispatchers)),
      flushInterval_(flushInterval),
      clock_(clock),
      flushTicker_(jitter::NewTicker(flushInterval, flushInterval / 10, clock)),
      healthAggregator_(healthAggregator),
      flowLogAvg_{.totalFlows = 0, .lastReportTime = clock.Monotonic()},
      flushIntervalDuration_(std::chrono::duration<double>(flushInterval).count()) {
  if (healthAggregator_ != nullptr) {
    healthAggregator_->RegisterReporter(kFlowLogReporterHealthName, {.live = true, .ready = true}, kHealthTimeout);
  }
}

FlowLogReporter::~FlowLogReporter() {
  flushTicker_->Stop();
  // Assigning over a joinable jthread requests stop and joins, so Run has returned before the
  // members it uses are destroyed.
  task_ = {};  // the run task ends on the ticker's Done
}

std::shared_ptr<FlowLogReporter> NewReporter(Dispatchers dispatchers, Duration flushInterval,
                                             health::HealthAggregator* healthAggregator, stdx::clock::Clock& clock) {
  return std::make_shared<FlowLogReporter>(std::move(dispatchers), flushInterval, healthAggregator, clock);
}

void FlowLogReporter::AddAggregator(std::shared_ptr<Aggregator> a, const std::vector<std::string>& dispatcherNames) {
  AggregatorRef ref{.a = std::move(a), .d = {}};
  for (const std::string& name : dispatcherNames) {
    auto it = dispatchers_.find(name);
    if (it == dispatchers_.end()) {
      // The panic leaves before the end iterator is dereferenced and before the aggregator is
      // stored, so one bad name attaches nothing.
      log::Panicf("unknown dispatcher \"%s\"", name);
    }
    ref.d.emplace_back(name, it->second);
  }
  aggregators_.push_back(std::move(ref));
}

Result<void> FlowLogReporter::Report(const std::any& value) {
  const auto* update = std::any_cast<types::Update>(&value);
  if (update == nullptr) {
    return Error::New("invalid metric update");
  }
  log::Debug("Flow Logs Report got Metric Update");
  for (const AggregatorRef& ref : aggregators_) {
    // A failed feed is only logged: the remaining aggregators still get the update and the caller
    // still sees success.
    if (auto fed = ref.a->FeedUpdate(*update); !fed) {
      log::WithField("error", fed.error()).Debug("failed to feed metric update");
    }
  }
  return Ok();
}

Result<void> FlowLogReporter::Start() {
  std::call_once(started_, [this] {
    log::Info("Starting FlowLogReporter");
    // Runs before the thread exists, so a first readiness is reported by the time Start returns.
    ReportHealth(MaybeStartDispatchers());
    task_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  });
  return Ok();
}

bool FlowLogReporter::MaybeStartDispatchers() {
  // The map iterates in name order, so a failing dispatcher keeps those with later names from
  // being tried until the next health tick.
  for (const auto& [name, dispatcher] : dispatchers_) {
    if (auto started = dispatcher->Start(); !started) {
      log::WithFields({{"error", started.error()}, {"name", name}}).Error("dispatcher unable to initialize");
      return false;
    }
  }
  return true;
}

void FlowLogReporter::ReportHealth(bool ready) {
  if (healthAggregator_ != nullptr) {
    healthAggregator_->Report(kFlowLogReporterHealthName, {.live = true, .ready = ready});
  }
}

void FlowLogReporter::Flush() {
  log::Debug("Flow log flush tick");
  for (const AggregatorRef& ref : aggregators_) {
    auto logs = std::make_shared<const FlowLogs>(ref.a->GetAndCalibrate());
    {
      // Counted ahead of dispatch, so flow logs that a dispatcher then fails to take still count
      // towards the average.
      std::unique_lock lock(flowLogAvgMutex_);
      flowLogAvg_.totalFlows += static_cast<int64_t>(logs->size());
    }
    if (logs->empty()) {
      continue;
    }
    const std::any batch = FlowLogsPtr(logs);
    for (const auto& [name, dispatcher] : ref.d) {
      if (log::DebugOn()) {
        log::WithFields({{"size", static_cast<int64_t>(logs->size())}, {"dispatcher", name}})
            .Debug("Dispatching log buffer");
      }
      if (auto sent = dispatcher->Report(batch); !sent) {
        log::WithField("error", sent.error()).Debug("failed to dispatch flow log");
      }
    }
  }
}

void FlowLogReporter::Run(std::stop_token stop) {
  auto healthTicker = clock_.NewTicker(kHealthInterval);
  if (!healthTicker) {
    log::Panicf("health ticker: %v", healthTicker.error().Message());
  }
  const auto healthC = (*healthTicker)->C();
  const auto flushC = flushTicker_->Channel();
  const auto done = flushTicker_->Done();
  for (bool running = true; running;) {
    stdx::chans::Select()
        .Recv(done,
              [&](auto) {
                log::Debug("Stopping flush ticker");
                (*healthTicker)->Stop();
                running = false;
              })
        .Recv(flushC, [&](auto tick) {
          // An empty value from the channel is not a tick and causes no flush.
          if (tick) {
            Flush();
          }
        })
        .Recv(healthC, [&](auto) { ReportHealth(MaybeStartDispatchers()); })
        .Stopped(stop, [&] { running = false; })
        .Wait();
  }
}

double FlowLogReporter::GetAndResetFlowLogsAvgPerMinute() {
  std::unique_lock lock(flowLogAvgMutex_);
  if (flowLogAvg_.totalFlows == 0) {
    return 0;
  }
  const stdx::clock::MonoTime now = clock_.Monotonic();
  const double elapsed = std::chrono::duration<double>(now - flowLogAvg_.lastReportTime).count();
  // Too early for a rate: the count is kept and goes into a later call, over the longer time.
  if (elapsed < flushIntervalDuration_) {
    return 0;
  }
  // Elapsed seconds become minutes: 50 flow logs over 600 s give 50 / (600 / 60) = 5.
  const double avg = static_cast<double>(flowLogAvg_.totalFlows) / (elapsed / 60);
  flowLogAvg_ = {.totalFlows = 0, .lastReportTime = now};
  return avg;
}

}  // namespace nerova::tovak::collector::flowlog
