// The collector's metrics, registered once per registry.

#include "lib/prometheus/registry.h"
#include "tovak/collector/collector.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>

namespace nerova::tovak::collector {

namespace {

// The default buckets of the Go metrics library, which the collector's histograms keep.
const ::prometheus::Histogram::BucketBoundaries& DefaultBuckets() {
  // The bounds are upper limits in seconds and must stay in ascending order; the library adds the
  // +Inf bucket itself, so an 11 s observation is counted only there. The static is built on the
  // first call and then shared by the histograms registered here.
  static const ::prometheus::Histogram::BucketBoundaries kBuckets = {.005, .01, .025, .05, .1, .25,
                                                                      .5,   1,   2.5,  5,   10};
  return kBuckets;
}

// Adds the family's one unlabelled child at once, so the series is scraped with zero counts before
// anything is observed. The returned pointer refers to a child owned by the family, so the caller
// must not delete it. A refused registration returns its error before a child is added.
Result<::prometheus::Histogram*> Histogram(prometheus::Registry& registry, std::string name, std::string help) {
  NEROVA_TRY(auto family, registry.RegisterHistogram({.name = std::move(name), .help = std::move(help)}));
  return &family->Add({}, DefaultBuckets());
}

}  // namespace

// The first registration that fails ends the call with its error, and no Metrics is handed out.
// The names must be new to the registry, so a second call on the same one fails.
Result<Metrics> RegisterMetrics(prometheus::Registry& registry) {
  Metrics m;
  NEROVA_TRY(m.conntrackProcessingLatency,
             Histogram(registry, "tovak_collector_conntrack_processing_latency_seconds",
                       "Histogram for measuring the latency of Conntrack processing."));
  NEROVA_TRY(m.dumpStatsLatency,
             Histogram(registry, "tovak_collector_dumpstats_latency_seconds",
                       "Histogram for measuring latency for processing cached stats to stats file in "
                       "config.StatsDumpFilePath."));
  NEROVA_TRY(auto epStats, registry.RegisterGauge({.name = "tovak_collector_epstats",
                                                   .help = "Total number of entries currently residing in the "
                                                           "epStats cache."}));
  m.epStats = &epStats->Add({});
  NEROVA_TRY(m.dataplaneStatsLatency,
             Histogram(registry, "tovak_collector_dataplanestats_update_processing_latency_seconds",
                       "Histogram for measuring latency for processing and merging the "
                       "proto.DataplaneStatistics into the current data cache."));
  NEROVA_TRY(auto errors, registry.RegisterCounter(
                              {.name = "tovak_collector_dataplanestats_update_processing_errors_total",
                               .help = "Number of errors encountered when processing and merging the "
                                       "proto.DataplaneStatistics into the current data cache."}));
  m.dataplaneStatsErrors = &errors->Add({});
  NEROVA_TRY(auto batches,
             registry.RegisterCounter({.name = "tovak_collector_policy_eval_batches_total",
                                       .help = "Number of time-boxed policy re-evaluation batches processed."}));
  m.policyEvalBatches = &batches->Add({});
  // Kept as a family where the other members are single children, because the reason label is
  // chosen at each evaluation; EvaluatePendingRuleTraceForLocalEp picks the child for its reason.
  NEROVA_TRY(m.policyEvalFlows,
             registry.RegisterCounter({.name = "tovak_collector_policy_eval_flows_total",
                                       .help = "Number of flows whose pending policy was evaluated, by what "
                                               "triggered the evaluation."}));
  // Observed once per drained snapshot and not once per batch, so a sample includes the time spent
  // between batches.
  NEROVA_TRY(m.policyEvalSweepDuration,
             Histogram(registry, "tovak_collector_policy_eval_sweep_duration_seconds",
                       "Wall-clock time to drain one policy re-evaluation snapshot across all its batches."));
  return m;
}

}  // namespace nerova::tovak::collector
