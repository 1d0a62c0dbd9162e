/*
 * Builds the harness's lookups cache, registering its metrics first and throwing if that fails, so
 * no harness runs with a cache whose gauges are missing from the registry.
 */
#include "tests/support/calc/graph_harness_internal.h"

#include "lib/prometheus/registry.h"
#include "lib/std/clock/clock.h"
#include "tovak/calc/lookups/lookups_cache.h"

#include <stdexcept>

namespace nerova::tests::calc::internal {

std::shared_ptr<tovak::calc::LookupsCache> NewHarnessCaches(prometheus::Registry& registry, stdx::clock::Clock& clock) {
  auto metrics = tovak::calc::RegisterLookupsCacheMetrics(registry);
  if (!metrics) {
    throw std::runtime_error("lookups cache metrics: " + metrics.error().Message());
  }
  return tovak::calc::NewLookupsCache(*metrics, clock);
}

}  // namespace nerova::tests::calc::internal
