#pragma once
// bench/calc_graph_snapshot.h: the cluster snapshot the whole-graph benchmark sends (see
// calc_graph_bench.cc and calc_graph_bench_workload.h), and the endpoints it changes afterwards.
//
//   size_t localIndex = 0;
//   std::vector<Update> all = bench::calcgraph::Snapshot(2, localIndex);   // scale 2

#include "lib/backend/api/syncer.h"
#include "lib/backend/model/policy.h"
#include "lib/backend/model/values.h"
#include "tovak/config/config.h"

#include <cstddef>
#include <string>
#include <vector>

namespace nerova::bench::calcgraph {

/// The app label of the i-th selector set.
std::string App(size_t i);
/// Workload i in namespace ns with app label app (and tier "front" or "back"), one address.
backend::model::WorkloadEndpoint Wl(size_t i, size_t ns, const std::string& app);
/// The graph's configuration (VXLAN is switched on by the benchmark).
tovak::config::Config GraphConfig();
/// The local workload i moved to app (its other labels, addresses and profiles unchanged).
backend::api::Update LocalEndpointPut(size_t i, const std::string& app);
/// pol0 of tier0 with its outbound rule naming the endpoints of app round + 3.
backend::model::Policy ChangedPolicy(int round);
/// The policy's update under name.
backend::api::Update PolicyPut(const std::string& name, const backend::model::Policy& policy);
/// The snapshot at scale k: tiers, nodes with tunnel addresses, profiles with rules, policies,
/// network sets, pools, blocks with borrowed addresses, services and workload endpoints.
std::vector<backend::api::Update> Snapshot(int k, size_t& localIndex);

// The snapshot's parts beside tiers, policies and endpoints, appended to all in this order by
// Snapshot (calc_graph_snapshot_cluster.cc: nodes, profiles and network sets;
// calc_graph_snapshot_ipam.cc: pools, blocks and services).

/// The nodes with BGP and VXLAN tunnel addresses, node 0 being "node-a".
void AppendNodes(std::vector<backend::api::Update>& all, size_t nodes);
/// The namespace and service account profiles of each namespace, with one inbound rule.
void AppendProfiles(std::vector<backend::api::Update>& all, size_t namespaces);
/// The network sets, labelled with the apps of the selector sets.
void AppendNetworkSets(std::vector<backend::api::Update>& all, size_t netsets, size_t sets);
/// The VXLAN pools.
void AppendPools(std::vector<backend::api::Update>& all, size_t pools);
/// The blocks of the pools, each with two addresses borrowed by the next node.
void AppendBlocks(std::vector<backend::api::Update>& all, size_t blocks, size_t nodes, size_t pools);
/// The services, spread over the namespaces.
void AppendServices(std::vector<backend::api::Update>& all, size_t services, size_t namespaces);

}  // namespace nerova::bench::calcgraph
