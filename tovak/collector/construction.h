#pragma once
// tovak/collector/construction.h: the agent's flow collector built from its configuration,
// with the flow-log reporter and its destinations.
//
//   NEROVA_TRY(auto metrics, collector::RegisterFlowMetrics(prometheus::ProcessRegistry()));
//   auto c = collector::New(config, lookupsCache, &health, metrics);
//   NEROVA_TRY_VOID(c->Start());
//
// The collector ages records after 10 s, reports first after 5 s and sweeps every second;
// pending evaluation and expiry follow the configuration. Destinations: "lumivale" when
// FlowLogsLumivaleServer is set (TLS with the three Vunda files), "socket" when the local
// reporter is "Enabled"; each gets an allowed and a denied aggregator, "lumivale"'s first.
// With no destination no reporter is registered. A lumivale reporter that cannot be built is
// a fatal line: the process ends with 1.

#include "lib/std/clock/clock.h"
#include "lib/std/errors/errors.h"
#include "tovak/collector/collector.h"
#include "tovak/collector/flowlog/aggregator.h"
#include "tovak/collector/flowlog/reporter.h"
#include "tovak/rules/rules.h"

#include <memory>

namespace nerova::health {
class HealthAggregator;
}  // namespace nerova::health

namespace nerova::tovak::config {
class Config;
}  // namespace nerova::tovak::config

namespace nerova::tovak::collector {

/// The metrics of the collector and of its aggregators; the registry owns them.
struct FlowMetrics {
  Metrics collector;
  flowlog::AggregatorMetrics aggregator;
};
/// Registers both sets in registry; call it once per registry.
Result<FlowMetrics> RegisterFlowMetrics(prometheus::Registry& registry);

/// The collector of cfg over luc, its flow-log reporter (when cfg names a destination)
/// registered. Never an error. luc, healthAggregator (may be null), metrics and clock must
/// outlive it.
std::unique_ptr<Collector> New(const config::Config& cfg, calc::LookupsCache& luc,
                               health::HealthAggregator* healthAggregator, const FlowMetrics& metrics,
                               stdx::clock::Clock& clock = stdx::clock::RealClock());

/// The flow-log reporter of cfg's destinations with their aggregators attached; null when cfg
/// names none. New registers it.
std::shared_ptr<flowlog::FlowLogReporter> NewFlowLogReporter(const config::Config& cfg,
                                                             health::HealthAggregator* healthAggregator,
                                                             const flowlog::AggregatorMetrics& metrics,
                                                             stdx::clock::Clock& clock = stdx::clock::RealClock());

/// Attaches an allowed and a denied aggregator to each of cfg's destinations, "lumivale"'s
/// first.
void ConfigureFlowAggregation(const config::Config& cfg, flowlog::FlowLogReporter& reporter,
                              const flowlog::AggregatorMetrics& metrics);

/// A prefix-name aggregator with labels, policies and services, its interval starting now,
/// for action.
std::shared_ptr<flowlog::Aggregator> DefaultFlowAggregator(rules::RuleAction action, const config::Config& cfg,
                                                           const flowlog::AggregatorMetrics& metrics);

}  // namespace nerova::tovak::collector
