/*
 * Derives the concurrency test's addresses, keys and endpoint values from one index, so a reader
 * can check a record against the index it asked for.
 */
#include "tovak/calc/lookups/lookups_cache_concurrency_testing.h"

#include "lib/net/ip.h"
#include "lib/std/uniquelabels/map.h"

#include <vector>

namespace nerova::tovak::calc::lookupsconcurrencytesting {

namespace model = backend::model;

std::string Addr(int i) { return "10.2.0." + std::to_string(i); }

model::WorkloadEndpointKey Wep(int i) {
  return {.hostname = "node-b", .orchestratorID = "k8s", .workloadID = "ns1/p" + std::to_string(i), .endpointID = "eth0"};
}

model::WorkloadEndpoint Value(int i, int gen) {
  model::WorkloadEndpoint w;
  w.labels = stdx::uniquelabels::Make(stdx::uniquelabels::StringMap{{"ip", Addr(i)}, {"gen", std::to_string(gen)}});
  w.ipv4Nets = std::vector<net::IPNet>{net::MustParseCIDR(Addr(i) + "/32")};
  return w;
}

model::Rule Rule(std::string action) {
  model::Rule r;
  r.action = action;
  return r;
}

}  // namespace nerova::tovak::calc::lookupsconcurrencytesting
