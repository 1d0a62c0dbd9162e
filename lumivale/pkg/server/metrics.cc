/*
 * Registers two groups of metrics in a Prometheus registry, giving up at the first name that is
 * refused. The collector group comes back as handles for the caller to update, while the
 * aggregation group is filled from a table and its handles are dropped. ProcessCollectorMetrics
 * ties the collector group to the process's registry and keeps one shared set of handles.
 */
#include "lumivale/pkg/server/metrics.h"

#include "platform/log/log.h"

namespace nerova::lumivale::server {

namespace log = platform::log;

// The vector is allocated once and never freed, so the reference stays valid even while static
// objects are destroyed. Each value is an inclusive upper bound: an observation of 0.03 is first
// counted in the .05 bucket.
const std::vector<double>& DefaultBuckets() {
  static const auto* buckets = new std::vector<double>{.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10};
  return *buckets;
}

Result<CollectorMetrics> RegisterCollectorMetrics(prometheus::Registry& registry) {
  NEROVA_TRY(auto* received, registry.RegisterCounter({.name = "lumivale_collector_received_flows",
                                                       .help = "Total number of flows received by Lumivale aggregator."}));
  NEROVA_TRY(auto* latency, registry.RegisterHistogram({.name = "lumivale_collector_flow_process_latency",
                                                        .help = "Histogram measuring the time taken to ingest a flow."}));
  NEROVA_TRY(auto* clients, registry.RegisterGauge({.name = "lumivale_collector_num_clients",
                                                    .help = "Number of clients connected to the flow collector."}));
  // Only the gauge gets its child here, as it has no labels. The other two stay families because
  // their "source" value is known only once a peer connects. The struct holds plain pointers and
  // owns none of them.
  return CollectorMetrics{.receivedFlows = received, .processLatency = latency, .numClients = &clients->Add({})};
}

const CollectorMetrics& ProcessCollectorMetrics() {
  // The static initializer runs once even when several threads call first together. A second
  // registration in the same registry would fail, since the names are then taken.
  static const CollectorMetrics metrics = [] {
    auto registered = RegisterCollectorMetrics(prometheus::ProcessRegistry());
    if (!registered) {
      log::Fatalf("Failed to register metric: %v", registered.error().Message());
    }
    return *registered;
  }();
  return metrics;
}

Result<void> RegisterAggregationMetrics(prometheus::Registry& registry) {
  struct Row {
    enum Kind { kGauge, kCounter, kSummary } kind;
    const char* name;
    const char* help;
  };
  // A row's kind selects the registry call below, so another metric of these kinds needs only
  // another row.
  static constexpr Row kRows[] = {
      {Row::kGauge, "lumivale_num_streams", "Number of active streams"},
      {Row::kCounter, "lumivale_aggr_received_flows_total", "Total number of flows received by Lumivale aggregator."},
      {Row::kSummary, "lumivale_aggr_flow_index_latency_ms", "Summary measuring the time taken to index a flow."},
      {Row::kSummary, "lumivale_aggr_flow_index_batch_size", "Measure the number of flows processed in a batch."},
      {Row::kGauge, "lumivale_aggr_flow_index_buffer_size", "Current size of the flow index buffer."},
      {Row::kSummary, "lumivale_aggr_rollover_latency_ms", "Summary of the time until the next rollover."},
      {Row::kSummary, "lumivale_aggr_rollover_duration_ms", "Duration of the rollover process."},
      {Row::kSummary, "lumivale_aggr_backfill_latency_ms", "Summary measuring the time taken to backfill a stream."},
      {Row::kGauge, "lumivale_aggr_num_unique_flows", "Number of unique flows in the aggregator."},
      {Row::kCounter, "lumivale_aggr_dropped_flows_total", "Total number of flows dropped by the aggregator."},
  };
  for (const Row& row : kRows) {
    prometheus::FamilyOptions options{.name = row.name, .help = row.help};
    switch (row.kind) {
      case Row::kGauge: {
        NEROVA_TRY(auto* family, registry.RegisterGauge(options));
        // A family without children exposes no samples; the child with no labels makes the metric
        // appear with its initial value.
        family->Add({});
        break;
      }
      case Row::kCounter: {
        NEROVA_TRY(auto* family, registry.RegisterCounter(options));
        family->Add({});
        break;
      }
      case Row::kSummary: {
        NEROVA_TRY(auto* family, registry.RegisterSummary(options));
        family->Add({}, prometheus::DefaultSummaryObjectives());
        break;
      }
    }
  }
  return Ok();
}

}  // namespace nerova::lumivale::server
