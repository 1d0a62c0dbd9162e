#pragma once
// lumivale/pkg/server/metrics.h: the metrics of the flow collector service and those of the
// flow aggregation service, registered by the process at start-up.
//
//   NEROVA_TRY(CollectorMetrics m, RegisterCollectorMetrics(prometheus::ProcessRegistry()));
//   NEROVA_CHECK(RegisterAggregationMetrics(prometheus::ProcessRegistry()));
//
// The collector's counter and histogram carry the label "source" (the sending peer); the
// aggregation metrics are exposed with their initial values and never changed here.

#include "lib/prometheus/registry.h"
#include "lib/std/errors/errors.h"

#include <vector>

namespace nerova::lumivale::server {

struct CollectorMetrics {
  ::prometheus::Family<::prometheus::Counter>* receivedFlows = nullptr;      // "source"
  ::prometheus::Family<::prometheus::Histogram>* processLatency = nullptr;   // "source", seconds
  ::prometheus::Gauge* numClients = nullptr;
};

/// "lumivale_collector_received_flows", "lumivale_collector_flow_process_latency",
/// "lumivale_collector_num_clients"; an error when a name is taken.
Result<CollectorMetrics> RegisterCollectorMetrics(prometheus::Registry& registry);
/// The collector metrics in the process's registry, registered on first use (a failure is fatal).
const CollectorMetrics& ProcessCollectorMetrics();

/// The ten metrics of the flow aggregation service ("lumivale_num_streams",
/// "lumivale_aggr_..."), summaries with the default objectives; an error when a name is taken.
Result<void> RegisterAggregationMetrics(prometheus::Registry& registry);

/// The histogram buckets of the metrics library's default: .005, .01, .025, .05, .1, .25, .5,
/// 1, 2.5, 5, 10.
const std::vector<double>& DefaultBuckets();

}  // namespace nerova::lumivale::server
