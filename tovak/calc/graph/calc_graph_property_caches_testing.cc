// The property test's checks of the lookup caches after the teardown.
#include "tovak/calc/graph/calc_graph_property_testing.h"

#include "lib/backend/model/resource.h"
#include "tovak/calc/lookups/lookups_cache.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace nerova::tovak::calc::propertytesting {

namespace {

// Splits at newlines and sorts, so two dumps can be compared whatever order their lines were
// written in. A final newline adds an empty last line, and empty text gives one empty line: find
// returns npos, to becomes 0, and from = 1 ends the loop.
std::vector<std::string> SortedLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t from = 0;
  while (from <= text.size()) {
    const size_t to = std::min(text.find('\n', from), text.size());
    lines.push_back(text.substr(from, to - from));
    from = to + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

}  // namespace

// Looks only at the endpoint data the cache still returns; removals may still be pending, which
// ExpectCachesEmpty does not allow.
void ExpectOnlyDeletedEndpoints(LookupsCache& caches) {
  EXPECT_TRUE(caches.GetAllEndpointData().empty()) << caches.EndpointCache().DumpEndpoints();
}

void ExpectCachesEmpty(LookupsCache& caches) {
  EndpointLookupsCache& endpoints = caches.EndpointCache();
  EXPECT_TRUE(endpoints.GetEndpointKeys().empty());
  EXPECT_EQ(endpoints.PendingRemovals(), 0u);
  const auto [nodes, nodeAddresses] = endpoints.NodeCounts();
  EXPECT_EQ(nodes, 0u);
  EXPECT_EQ(nodeAddresses, 0u);
  EXPECT_EQ(endpoints.DumpEndpoints(), "-------");
  EXPECT_EQ(caches.NetworkSetCache().DumpNetworksets(), "-------");
  // Compared with the dump of a fresh cache, so entries that a new cache already holds do not
  // count as leftovers.
  EXPECT_TRUE(SortedLines(caches.PolicyCache().Dump()) == SortedLines(PolicyLookupsCache().Dump()))
      << caches.PolicyCache().Dump();
  EXPECT_EQ(caches.PolicyCache().PoliciesGaugeValue(), 0);
  for (int n = 0; n < 2; ++n) {
    const backend::model::ResourceKey key{.name = "svc" + std::to_string(n), .namespaceName = "ns",
                                          .kind = std::string(backend::model::kKindKubernetesService)};
    EXPECT_FALSE(caches.GetServiceSpecFromResourceKey(key).second) << key.String();
  }
  // Three addresses times two ports make six lookups, each of which must find nothing.
  for (int host = 1; host <= 3; ++host) {
    for (int port : {80, 81}) {
      EXPECT_FALSE(caches.GetServiceFromPreDNATDest(*IPStringToArray("10.96.0." + std::to_string(host)), port, 6).second);
    }
  }
}

}  // namespace nerova::tovak::calc::propertytesting
