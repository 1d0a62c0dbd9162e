/*
 * Gathers metric updates into a store of flow entries keyed by flow meta, and turns that store
 * into flow logs at each flush. FeedUpdate filters by action and then creates or extends an entry;
 * GetAndCalibrate exports the entries, drops the finished ones and resets the rest for the next
 * interval. Both hold flMutex_ exclusively while they touch the store. The chained option setters
 * take no lock, so they belong before the first update.
 */
#include "tovak/collector/flowlog/aggregator.h"

#include "lib/std/time/clock.h"
#include "platform/log/log.h"

#include <string>
#include <vector>

namespace nerova::tovak::collector::flowlog {

namespace log = platform::log;

namespace {

std::string ActionLabel(char action) {
  switch (action) {
    case 'A':
      return "allow";
    case 'D':
      return "deny";
    case 'P':
      return "pass";
    default:
      return "";
  }
}

}  // namespace

Result<AggregatorMetrics> RegisterAggregatorMetrics(prometheus::Registry& registry) {
  NEROVA_TRY(auto* store,
             registry.RegisterGauge({.name = "tovak_collector_allowed_flowlog_aggregator_store",
                                     .help = "Total number of FlowEntries with a given action currently residing in "
                                             "the FlowStore cache used by the aggregator."}));
  return AggregatorMetrics{.store = store};
}

const AggregatorMetrics& ProcessAggregatorMetrics() {
  static const AggregatorMetrics metrics = [] {
    auto registered = RegisterAggregatorMetrics(prometheus::ProcessRegistry());
    if (!registered) {
      // The dereference below relies on this call not returning.
      log::Fatalf("Failed to register metric: %v", registered.error().Message());
    }
    return *registered;
  }();
  return metrics;
}

Aggregator::Aggregator() : Aggregator(ProcessAggregatorMetrics()) {}

Aggregator::Aggregator(const AggregatorMetrics& metrics)
    : aggregationStartTime_(stdx::time::Now()), metrics_(metrics) {}

Aggregator::~Aggregator() = default;

Aggregator& Aggregator::IncludeLabels(bool b) {
  includeLabels_ = b;
  return *this;
}

Aggregator& Aggregator::IncludePolicies(bool b) {
  includePolicies_ = b;
  return *this;
}

Aggregator& Aggregator::IncludeService(bool b) {
  includeService_ = b;
  return *this;
}

Aggregator& Aggregator::ForAction(rules::RuleAction action) {
  handledAction_ = static_cast<char>(action);
  // The cached gauge carries the previous action's label, so it is dropped and looked up again at
  // the next report.
  storeGauge_ = nullptr;
  return *this;
}

Aggregator& Aggregator::DisplayDebugTraceLogs(bool b) {
  displayDebugTraceLogs_ = b;
  return *this;
}

Result<void> Aggregator::FeedUpdate(const types::Update& u) {
  if (displayDebugTraceLogs_) {
    log::Tracef("Flow Log Aggregator got Metric Update: %s", u.String());
  }
  // With one aggregator for 'D' and one for 'A', an update lands in exactly one of them, depending
  // on HasDenyRule. Any other handled action accepts both kinds.
  if (handledAction_ == 'D' && !u.HasDenyRule) {
    if (displayDebugTraceLogs_) {
      log::Tracef("Update %s not handled for deny-aggregator - no deny rules found", u.String());
    }
    return Ok();
  }
  if (handledAction_ == 'A' && u.HasDenyRule) {
    if (displayDebugTraceLogs_) {
      log::Tracef("Update %s not handled for allow-aggregator - deny rules found", u.String());
    }
    return Ok();
  }
  // The key is built before the lock is taken, and a failure here returns with the store
  // untouched.
  NEROVA_TRY(FlowMeta key, NewFlowMetaWithPrefixNameAggregation(u, includeService_));

  std::unique_lock lock(flMutex_);
  auto it = flowStore_.find(key);
  if (it != flowStore_.end()) {
    if (displayDebugTraceLogs_) {
      log::Tracef("flowMeta %s found, aggregating flowspec with metric update %s", key.String(), u.String());
    }
    it->second.spec.AggregateMetricUpdate(u);
    // An entry that an earlier flush marked as not exportable becomes exportable again with new
    // traffic.
    it->second.shouldExport = true;
  } else {
    if (displayDebugTraceLogs_) {
      log::Tracef("flowMeta %s not found, creating new flowspec for metric update %s", key.String(), u.String());
    }
    flowStore_.emplace(std::move(key), FlowEntry{NewFlowSpec(u, displayDebugTraceLogs_), current_, true});
  }
  ReportStoreMetric();
  return Ok();
}

FlowLogs Aggregator::GetAndCalibrate() {
  log::Debug("Get from flow log aggregator");
  const Time now = stdx::time::Now();
  std::unique_lock lock(flMutex_);
  FlowLogs out;
  // The walk removes and replaces entries, so it goes over a snapshot of the keys.
  std::vector<FlowMeta> keys;
  keys.reserve(flowStore_.size());
  for (const auto& [key, entry] : flowStore_) {
    keys.push_back(key);
  }
  // The order within a pass matters: export first, then garbage collection, then reset. A flow
  // whose connections have all ended is thus still reported once before its entry goes.
  for (const FlowMeta& key : keys) {
    auto it = flowStore_.find(key);
    if (it == flowStore_.end()) {
      log::Warnf("Missing entry for flowMeta %s", key.String());
      continue;
    }
    FlowEntry& entry = it->second;
    if (entry.shouldExport) {
      log::Debug("Converting to flowlogs");
      std::vector<FlowLog> logs = entry.spec.ToFlowLogs(key, aggregationStartTime_, now, includeLabels_, includePolicies_);
      out.insert(out.end(), std::make_move_iterator(logs.begin()), std::make_move_iterator(logs.end()));
    }
    if (entry.spec.GarbageCollect() == 0) {
      if (displayDebugTraceLogs_) {
        log::Tracef("Deleting %s", key.String());
      }
      flowStore_.erase(it);
      // The erase invalidates entry, so nothing below may run for this key.
      continue;
    }
    if (!entry.shouldExport) {
      continue;
    }
    // An entry created under the current aggregation stays exportable, so a flush without updates
    // still reports it, with zero counters and its live connections.
    if (entry.aggregation != current_) {
      log::Debug("Marking entry as not exportable");
      entry.shouldExport = false;
    }
    if (displayDebugTraceLogs_) {
      log::Tracef("Resetting %s", key.String());
    }
    entry.spec.Reset();
  }
  ReportStoreMetric();
  // The next interval starts exactly where this one ended, leaving no gap between reports.
  aggregationStartTime_ = now;
  return out;
}

size_t Aggregator::Size() const {
  std::shared_lock lock(flMutex_);
  return flowStore_.size();
}

// Callers hold flMutex_, since this reads the store's size and fills storeGauge_ on first use. A
// null store gauge turns the metric off.
void Aggregator::ReportStoreMetric() {
  if (metrics_.store == nullptr) {
    return;
  }
  if (storeGauge_ == nullptr) {
    storeGauge_ = &metrics_.store->Add({{"action", ActionLabel(handledAction_)}});
  }
  storeGauge_->Set(static_cast<double>(flowStore_.size()));
}

}  // namespace nerova::tovak::collector::flowlog
