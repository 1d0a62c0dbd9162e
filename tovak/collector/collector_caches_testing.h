#pragma once
// tovak/collector/collector_caches_testing.h: the lookups cache of the collector's test
// fixtures, behind functions so that the fixtures need none of its headers.

#include "lib/std/clock/clock.h"
#include "tovak/calc/lookups/endpoint_lookups_cache.h"

#include <memory>
#include <utility>
#include <vector>

namespace nerova::tovak::calc {
class LookupsCache;
}  // namespace nerova::tovak::calc

namespace nerova::tovak::collector::testing {

/// A lookups cache whose delayed removals run on clock.
std::shared_ptr<calc::LookupsCache> NewTestCaches(stdx::clock::Clock& clock);
/// Each address's endpoint list becomes the record alone (SetMockData).
void SetTestEndpoints(calc::LookupsCache& caches,
                      const std::vector<std::pair<calc::IPBytes, calc::EndpointDataPtr>>& endpoints);
/// Marks the endpoint at the address deleted; false when there is none.
bool MarkTestEndpointDeleted(calc::LookupsCache& caches, const calc::IPBytes& addr);

}  // namespace nerova::tovak::collector::testing
