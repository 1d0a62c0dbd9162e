/*
 * Builds the cluster snapshot as a flat list of updates, and the later changes to it. Every name,
 * label and address is computed from an index, so the parts refer to each other by using the same
 * formulas: endpoints, policies and network sets meet through App, endpoints and profiles through
 * the namespace number. The change builders reuse the keys of snapshot entries, so their updates
 * replace those entries instead of adding new ones.
 */
#include "bench/calc_graph_snapshot.h"

#include "tovak/calc/graph/calc_graph_testing.h"

namespace nerova::bench::calcgraph {

using namespace tovak::calc::graphtesting;  // NOLINT: the fixtures
namespace model = backend::model;
using backend::api::Update;

std::string App(size_t i) { return "app" + std::to_string(i); }

model::WorkloadEndpoint Wl(size_t i, size_t ns, const std::string& app) {
  model::WorkloadEndpoint e = Endpoint({{"app", app}, {"tier", i % 2 == 0 ? "front" : "back"}},
                                       "10." + std::to_string(i / 65536 % 256 + 100) + "." +
                                           std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + "/32");
  e.profileIDs = std::vector<std::string>{"kns.ns" + std::to_string(ns), "ksa.ns" + std::to_string(ns) + ".sa"};
  return e;
}

std::vector<Update> Snapshot(int k, size_t& localIndex) {
  std::vector<Update> all;
  // All sizes grow linearly with k, so ratios hold at each scale, such as 25 endpoints to a
  // selector set.
  const size_t nodes = 100 * k, weps = 5000 * k, local = 100 * k, namespaces = 500 * k, policies = 300 * k,
               sets = 200 * k, netsets = 50 * k, pools = 10 * k, blocks = 1600 * k, services = 500 * k;
  for (size_t i = 0; i < 3; ++i) {
    all.push_back(Put(model::TierKey{.name = i == 2 ? "default" : "tier" + std::to_string(i)},
                      model::Tier{.order = static_cast<double>(i), .defaultAction = "Deny"}));
  }
  AppendNodes(all, nodes);
  AppendProfiles(all, namespaces);
  for (size_t i = 0; i < policies; ++i) {
    // At scale 1, policy 4 pairs app4 with app29, as (4 * 7 + 1) % 200 is 29.
    model::Policy p = PolicyFrom("app == '" + App(i % sets) + "'", "app == '" + App((i * 7 + 1) % sets) + "'");
    // Must yield the tier names pushed above: remainders 0, 1 and 2 give tier0, tier1 and default.
    p.tier = i % 3 == 2 ? "default" : "tier" + std::to_string(i % 3);
    p.order = static_cast<double>(i);
    all.push_back(Put(Pol("pol" + std::to_string(i)), p));
  }
  AppendNetworkSets(all, netsets, sets);
  AppendPools(all, pools);
  AppendBlocks(all, blocks, nodes, pools);
  AppendServices(all, services, namespaces);
  for (size_t i = 0; i < weps; ++i) {
    const bool isLocal = i < local;
    // The first 100 * k endpoints sit on node-a. The others start from node-1, because node 0 is
    // named node-a: at scale 1, endpoint 100 lands on node-2.
    const std::string host = isLocal ? "node-a" : "node-" + std::to_string(1 + i % (nodes - 1));
    all.push_back(Put(Wep("w" + std::to_string(i), host), Wl(i, i % namespaces, App(i % sets))));
  }
  localIndex = 0;
  return all;
}

tovak::config::Config GraphConfig() { return BaseConfig(); }

// The namespace must equal the one Snapshot gave the endpoint, or its profiles would change too. i
// % 500 does so for i below 500, which covers the local endpoints up to scale 5.
Update LocalEndpointPut(size_t i, const std::string& app) {
  return Put(Wep("w" + std::to_string(i), "node-a"), Wl(i, i % 500, app));
}

// Keeps the first selector, tier and order that Snapshot gives pol0, so just the second selector
// differs: app1 there, app3 for round 0.
model::Policy ChangedPolicy(int round) {
  model::Policy p = PolicyFrom("app == '" + App(0) + "'", "app == '" + App(static_cast<size_t>(round) + 3) + "'");
  p.tier = "tier0";
  p.order = 0;
  return p;
}

Update PolicyPut(const std::string& name, const model::Policy& policy) { return Put(Pol(name), policy); }

}  // namespace nerova::bench::calcgraph
