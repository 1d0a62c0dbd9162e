#pragma once
// bench/calc_graph_snapshot.h: the cluster snapshot the whole-graph benchmark sends (see
// calc_graph_bench.cc), and the endpoints it changes afterwards.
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

}  // namespace nerova::bench::calcgraph
