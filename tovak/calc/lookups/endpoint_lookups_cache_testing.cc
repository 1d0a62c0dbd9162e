/*
 * Builds the keys, values and addresses that the cache tests feed in, and wires a cache to a fake
 * clock and two dispatchers. Tests send updates through the dispatchers and read the outcome back
 * through Find and Gauge.
 */
#include "tovak/calc/lookups/endpoint_lookups_cache_testing.h"

#include "lib/net/ip.h"
#include "lib/std/uniquelabels/map.h"

#include <gtest/gtest.h>

#include <prometheus/gauge.h>

#include <utility>

namespace nerova::tovak::calc::endpointcachetesting {

namespace model = backend::model;

// The failed expectation does not stop the test, which goes on with a value-initialised address.
IPBytes A(std::string_view text) {
  auto ip = IPStringToArray(text);
  EXPECT_TRUE(ip) << text;
  return ip.value_or(IPBytes{});
}

model::WorkloadEndpointKey Wep(std::string host, std::string pod) {
  return {.hostname = std::move(host), .orchestratorID = "k8s", .workloadID = "ns1/" + pod, .endpointID = "eth0"};
}

model::WorkloadEndpoint WepValue(std::vector<std::string> cidrs, std::string generateName) {
  model::WorkloadEndpoint w;
  w.labels = stdx::uniquelabels::Make(stdx::uniquelabels::StringMap{{"app", "web"}});
  for (const auto& c : cidrs) {
    auto net = net::MustParseCIDR(c);
    auto& list = net.ip.Size() == 4 ? w.ipv4Nets : w.ipv6Nets;
    // A family's list stays absent until its first network arrives.
    if (!list) list.emplace();
    list->push_back(net);
  }
  w.generateName = generateName;
  return w;
}

std::string K(const model::WorkloadEndpointKey& key) { return key.String(); }

Fixture::Fixture() {
  auto registered = RegisterLookupsCacheMetrics(registry);
  EXPECT_TRUE(registered);
  metrics = *registered;
  // The cache is given pointers to the fixture's own clock and dispatchers. It is declared after
  // them in Fixture and so is destroyed first, while they still exist.
  cache = NewEndpointLookupsCache({.clock = &clock, .endpointsGauge = metrics.endpoints});
  cache->RegisterWith({.allUpdates = &all, .remoteEndpoints = &remote});
}

std::string Fixture::Find(std::string_view addr) {
  auto [ep, found] = cache->GetEndpoint(A(addr));
  EXPECT_EQ(found, ep != nullptr);
  return found ? ep->Key().String() : "none";
}

double Fixture::Gauge() const { return metrics.endpoints->Value(); }

}  // namespace nerova::tovak::calc::endpointcachetesting
