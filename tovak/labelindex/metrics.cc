/*
 * Registers the index's metrics one after another and gathers pointers to them in a single struct
 * that the index can share. Each NEROVA_TRY returns the error at once, so a caller gets either a
 * fully filled struct or an error.
 */
#include "tovak/labelindex/metrics.h"

namespace nerova::tovak::labelindex {

Result<std::shared_ptr<const LabelIndexMetrics>> RegisterMetrics(prometheus::Registry& registry) {
  auto metrics = std::make_shared<LabelIndexMetrics>();
  NEROVA_TRY(auto* endpoints,
             registry.RegisterGauge({.name = "tovak_label_index_num_endpoints",
                                     .help = "Total number of endpoints and similar objects in the index."}));
  metrics->numEndpoints = &endpoints->Add({});
  NEROVA_TRY(auto* evals, registry.RegisterCounter({.name = "tovak_label_index_selector_evals",
                                                    .help = "Total number of selector evaluations."}));
  metrics->selectorEvalsTrue = &evals->Add({{"result", "true"}});
  metrics->selectorEvalsFalse = &evals->Add({{"result", "false"}});
  NEROVA_TRY(auto* active,
             registry.RegisterGauge({.name = "tovak_label_index_num_active_selectors",
                                     .help = "Total number of active selectors in the policy rule label index."}));
  metrics->activeSelectorsOptimized = &active->Add({{"optimized", "true"}});
  metrics->activeSelectorsUnoptimized = &active->Add({{"optimized", "false"}});
  // The family itself is kept, not a child, because the strategy label's values are not chosen
  // here.
  NEROVA_TRY(metrics->strategyEvals,
             registry.RegisterCounter({.name = "tovak_label_index_strategy_evals",
                                       .help = "Total number of index scans broken down by scan strategy."}));
  // The const covers the struct's pointers and not what they point to, so holders cannot redirect
  // a metric but can still update it.
  return std::shared_ptr<const LabelIndexMetrics>(std::move(metrics));
}

}  // namespace nerova::tovak::labelindex
