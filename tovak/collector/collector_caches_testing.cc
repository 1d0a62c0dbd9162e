/*
 * Builds a lookups cache on the caller's clock, fills it with endpoint records by address, and can
 * later mark one deleted through its address.
 */
#include "tovak/collector/collector_caches_testing.h"

#include "lib/backend/model/values.h"
#include "tovak/calc/lookups/lookups_cache.h"

namespace nerova::tovak::collector::testing {

std::shared_ptr<calc::LookupsCache> NewTestCaches(stdx::clock::Clock& clock) {
  return calc::NewLookupsCache({}, clock);
}

void SetTestEndpoints(calc::LookupsCache& caches,
                      const std::vector<std::pair<calc::IPBytes, calc::EndpointDataPtr>>& endpoints) {
  caches.SetMockData(endpoints, {}, {}, {});
}

bool MarkTestEndpointDeleted(calc::LookupsCache& caches, const calc::IPBytes& addr) {
  auto [ep, found] = caches.GetEndpoint(addr);
  // A null record counts as no endpoint even when found is true, because it is dereferenced below.
  if (!found || ep == nullptr) {
    return false;
  }
  caches.MarkEndpointDeleted(*ep);
  return true;
}

}  // namespace nerova::tovak::collector::testing
