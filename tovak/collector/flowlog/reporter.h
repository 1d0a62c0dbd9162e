#pragma once
// tovak/collector/flowlog/reporter.h: the collector's flow-log reporter, which feeds every
// metric update to its aggregators and, at each jittered flush, hands every aggregator's flow
// logs to the dispatchers attached to it.
//
//   auto reporter = NewReporter({{"socket", socketReporter}}, 300s, &health);
//   reporter->AddAggregator(allowed, {"socket"});
//   reporter->AddAggregator(denied, {"socket"});
//   collector->RegisterMetricsReporter(reporter);   // the collector calls Start, then Report
//
// A flush hands each dispatcher of an aggregator one shared list (a FlowLogsPtr in the
// std::any), in the order the dispatchers were named; dispatchers never change it. An
// aggregator without flow logs calls none. Every dispatcher's Start is called at Start and
// again at every 10 s health tick, so it must act on its first call only; readiness
// ("CloudWatchReporter" on the health aggregator, live and ready, 20 s timeout) is whether
// every dispatcher started.
//
// Report runs on the collector's statistics task, flushes on the reporter's run task; the
// aggregators' locks keep them apart. Dispatchers are called from the run task only (and from
// Start once). Destroying the reporter stops the flush ticker and waits for the run task.

#include "lib/std/clock/clock.h"
#include "lib/std/errors/errors.h"
#include "tovak/collector/flowlog/aggregator.h"
#include "tovak/collector/types/metric_update.h"
#include "tovak/jitter/jitter.h"

#include <any>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace nerova::health {
class HealthAggregator;
}  // namespace nerova::health

namespace nerova::tovak::collector::flowlog {

using Duration = stdx::clock::Duration;
using DispatcherPtr = std::shared_ptr<types::Reporter>;
using Dispatchers = std::map<std::string, DispatcherPtr>;

/// The name the reporter reports its health under.
inline constexpr std::string_view kFlowLogReporterHealthName = "CloudWatchReporter";

class FlowLogReporter final : public types::Reporter {
 public:
  /// Use NewReporter.
  FlowLogReporter(Dispatchers dispatchers, Duration flushInterval, health::HealthAggregator* healthAggregator,
                  stdx::clock::Clock& clock);
  ~FlowLogReporter() override;
  FlowLogReporter(const FlowLogReporter&) = delete;
  FlowLogReporter& operator=(const FlowLogReporter&) = delete;

  /// Attaches a to the named dispatchers, in that order; before Start. An unknown name is a
  /// panic-level line "unknown dispatcher \"<name>\"".
  void AddAggregator(std::shared_ptr<Aggregator> a, const std::vector<std::string>& dispatcherNames);

  /// Feeds a metric Update to every aggregator in order; any other value is "invalid metric
  /// update" and feeds nothing.
  Result<void> Report(const std::any& value) override;
  /// Starts the dispatchers, reports health and starts the run task; never an error. Later
  /// calls do nothing.
  Result<void> Start() override;

  /// The flow logs per minute since the average was last taken; 0 (nothing reset) when none
  /// were counted or less than a flush interval has passed.
  double GetAndResetFlowLogsAvgPerMinute();

  /// An aggregator with its dispatchers, by name, in order.
  struct AggregatorRef {
    std::shared_ptr<Aggregator> a;
    std::vector<std::pair<std::string, DispatcherPtr>> d;
  };
  /// The aggregators in the order they were added (tests).
  const std::vector<AggregatorRef>& Aggregators() const { return aggregators_; }
  /// The flush ticker (tests read its durations).
  const jitter::Ticker& FlushTicker() const { return *flushTicker_; }

 private:
  struct FlowLogAverage {
    int64_t totalFlows = 0;
    stdx::clock::MonoTime lastReportTime{};
  };

  // Whether every dispatcher started; stops at the first failure.
  bool MaybeStartDispatchers();
  void ReportHealth(bool ready);
  void Flush();
  void Run(std::stop_token stop);

  Dispatchers dispatchers_;
  std::vector<AggregatorRef> aggregators_;
  Duration flushInterval_;
  stdx::clock::Clock& clock_;
  std::unique_ptr<jitter::Ticker> flushTicker_;
  health::HealthAggregator* healthAggregator_;
  FlowLogAverage flowLogAvg_;
  double flushIntervalDuration_;
  std::shared_mutex flowLogAvgMutex_;  // guards flowLogAvg_
  std::once_flag started_;
  std::jthread task_;
};

/// A reporter over dispatchers flushing every flushInterval plus up to a tenth of it; with a
/// health aggregator (may be null) it registers "CloudWatchReporter". The clock and the health
/// aggregator must outlive the reporter.
std::shared_ptr<FlowLogReporter> NewReporter(Dispatchers dispatchers, Duration flushInterval,
                                             health::HealthAggregator* healthAggregator,
                                             stdx::clock::Clock& clock = stdx::clock::RealClock());

}  // namespace nerova::tovak::collector::flowlog
