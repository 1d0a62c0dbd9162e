#pragma once
// tovak/collector/flowlog/aggregator.h: metric updates folded into flow logs, one interval at
// a time.
//
//   Aggregator agg;
//   agg.IncludeLabels(true).IncludePolicies(true).IncludeService(true).ForAction(rules::RuleAction::kAllow);
//   agg.FeedUpdate(update);                  // the collector's statistics task
//   FlowLogs logs = agg.GetAndCalibrate();   // the flow-log reporter, at every flush
//
// Every update lands in the entry of its aggregated key (flowlog.h). A flush exports each
// entry that should be exported, then removes the entries without an active connection and
// resets the others, which are exported again at the next flush even without an update (zero
// counters, NumFlows their active connections). An allow aggregator takes only updates
// without a deny rule, a deny aggregator only those with one.
//
// The store gauge "tovak_collector_allowed_flowlog_aggregator_store" (label "action") follows
// the number of entries. FeedUpdate and GetAndCalibrate may run on different tasks: both hold
// the aggregator's lock for their whole work, so no update lands half-way through a flush.
// Setters are for construction, before either runs.

#include "lib/prometheus/registry.h"
#include "lib/std/errors/errors.h"
#include "tovak/collector/flowlog/flowlog.h"
#include "tovak/rules/rules.h"

#include <absl/container/flat_hash_map.h>

#include <cstddef>
#include <shared_mutex>

namespace nerova::tovak::collector::flowlog {

/// The aggregator's gauge vector.
struct AggregatorMetrics {
  ::prometheus::Family<::prometheus::Gauge>* store = nullptr;
};
/// Registers "tovak_collector_allowed_flowlog_aggregator_store"; an error when the name is
/// taken.
Result<AggregatorMetrics> RegisterAggregatorMetrics(prometheus::Registry& registry);
/// The gauge vector in the process's registry, registered on first use (a failure is fatal).
const AggregatorMetrics& ProcessAggregatorMetrics();

class Aggregator {
 public:
  /// Level 2, an empty store, the interval starting now, nothing included, no action, the
  /// process's gauge.
  Aggregator();
  explicit Aggregator(const AggregatorMetrics& metrics);
  Aggregator(const Aggregator&) = delete;
  Aggregator& operator=(const Aggregator&) = delete;
  ~Aggregator();

  Aggregator& IncludeLabels(bool b);
  Aggregator& IncludePolicies(bool b);
  Aggregator& IncludeService(bool b);
  Aggregator& ForAction(rules::RuleAction action);
  Aggregator& DisplayDebugTraceLogs(bool b);

  /// Folds u into its entry; the key's error (the store unchanged). An update this
  /// aggregator does not handle is ignored without error.
  Result<void> FeedUpdate(const types::Update& u);
  /// The flow logs of the interval that ends now; the next interval starts now.
  FlowLogs GetAndCalibrate();

  /// Entries in the store.
  size_t Size() const;

 private:
  struct FlowEntry {
    FlowSpec spec;
    AggregationKind aggregation = kFlowPrefixName;
    bool shouldExport = false;
  };

  // Under flMutex_.
  void ReportStoreMetric();

  AggregationKind current_ = kFlowPrefixName;
  absl::flat_hash_map<FlowMeta, FlowEntry> flowStore_;
  mutable std::shared_mutex flMutex_;
  bool includeLabels_ = false;
  bool includePolicies_ = false;
  bool includeService_ = false;
  Time aggregationStartTime_;
  char handledAction_ = 0;
  bool displayDebugTraceLogs_ = false;
  AggregatorMetrics metrics_;
  ::prometheus::Gauge* storeGauge_ = nullptr;  // the label of handledAction_, set by ForAction
};

}  // namespace nerova::tovak::collector::flowlog
