#pragma once
// tovak/labelindex/metrics.h: the four metrics of the selector and named-port index.
//
//   auto metrics = labelindex::RegisterMetrics(prometheus::ProcessRegistry());
//   if (!metrics) log::WithError(metrics.error()).Fatal("Failed to register metrics");
//   SelectorAndNamedPortIndex index({.suppressOverlaps = true, .metrics = *metrics});
//
// Registered once at start-up, in this order: "tovak_label_index_num_endpoints" (gauge),
// "tovak_label_index_selector_evals" (counter by result "true"/"false"),
// "tovak_label_index_num_active_selectors" (gauge by optimized "true"/"false") and
// "tovak_label_index_strategy_evals" (counter by strategy). The children of the first three
// exist from registration, so a scrape shows them at 0 before the first update; a strategy's
// child appears when a scan first uses it.

#include "lib/prometheus/registry.h"
#include "lib/std/errors/errors.h"

#include <memory>

namespace nerova::tovak::labelindex {

struct LabelIndexMetrics {
  ::prometheus::Gauge* numEndpoints = nullptr;
  ::prometheus::Counter* selectorEvalsTrue = nullptr;
  ::prometheus::Counter* selectorEvalsFalse = nullptr;
  ::prometheus::Gauge* activeSelectorsOptimized = nullptr;
  ::prometheus::Gauge* activeSelectorsUnoptimized = nullptr;
  /// Children by strategy: "endpoint-" or "parent-" and a scan strategy's name.
  ::prometheus::Family<::prometheus::Counter>* strategyEvals = nullptr;
};

/// Registers the four metrics in registry; the first registration that fails (a name
/// already taken) stops it with that error.
Result<std::shared_ptr<const LabelIndexMetrics>> RegisterMetrics(prometheus::Registry& registry);

}  // namespace nerova::tovak::labelindex
