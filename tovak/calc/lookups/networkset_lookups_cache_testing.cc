/*
 * Builds the inputs of the network-set cache tests and wires a cache to a dispatcher, so that an
 * update sent through the fixture's dispatcher reaches the cache before Find asks it for an
 * address.
 */
#include "tovak/calc/lookups/networkset_lookups_cache_testing.h"

#include "lib/net/ip.h"
#include "lib/std/uniquelabels/map.h"

#include <gtest/gtest.h>

#include <utility>

namespace nerova::tovak::calc::networksettesting {

namespace model = backend::model;

model::NetworkSet Set(const std::vector<std::string>& cidrs) {
  model::NetworkSet s;
  // Engages the optional, so an empty cidrs gives a present but empty list.
  s.nets.emplace();
  for (const auto& c : cidrs) {
    auto parsed = net::ParseCIDR(c);
    EXPECT_TRUE(parsed) << c;
    s.nets->push_back(net::IPNet(parsed->ip, parsed->net.mask));  // the address as written
  }
  s.labels = stdx::uniquelabels::Make(stdx::uniquelabels::StringMap{});
  return s;
}

model::NetworkSetKey NS(std::string name) { return {.name = std::move(name)}; }

IPBytes A(std::string_view text) { return *IPStringToArray(text); }

Fixture::Fixture() {
  auto m = RegisterLookupsCacheMetrics(registry);
  EXPECT_TRUE(m);
  gauge = m->networkSets;
  cache = std::make_unique<NetworkSetLookupsCache>(gauge);
  // Registration comes last because the dispatcher needs an existing cache to call.
  cache->RegisterWith({.allUpdates = &all});
}

std::string Fixture::Find(std::string_view addr, std::string_view ns) {
  auto [set, found] = cache->GetNetworkSetFromIPWithNamespace(A(addr), ns);
  return found ? set->Key().Get<model::NetworkSetKey>()->name : "none";
}

}  // namespace nerova::tovak::calc::networksettesting
