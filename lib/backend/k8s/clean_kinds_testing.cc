// The clean-up tests' objects of the BGP, cluster, configuration, pool and endpoint kinds,
// compiled apart from the rest of the fixture (their records are large to build).

#include "lib/backend/k8s/clean_testing.h"

#include "api/bgp_configuration.h"
#include "api/bgp_filter.h"
#include "api/bgp_peer.h"
#include "api/cluster_information.h"
#include "api/host_endpoint.h"
#include "api/ippool.h"
#include "api/ipreservation.h"
#include "api/kube_controllers_configuration.h"
#include "api/node_status.h"
#include "api/tovak_configuration.h"

namespace nerova::backend::k8s::testing {

namespace v3 = ::nerova::api;

// Builds sample objects for the clean-up tests, one for each kind named here, and returns them as
// pairs without storing anything. The record type and the kind's text are given to Pair
// separately, so the two have to be kept in step by hand.
std::vector<model::KVPair> ConfigurationPairs() {
  std::vector<model::KVPair> pairs;
  pairs.push_back(Pair<v3::BGPConfiguration>("BGPConfiguration", "default"));
  pairs.push_back(Pair<v3::BGPPeer>("BGPPeer", "peer"));
  pairs.push_back(Pair<v3::ClusterInformation>("ClusterInformation", "default"));
  pairs.push_back(Pair<v3::NerovaNodeStatus>("NerovaNodeStatus", "node-1"));
  pairs.push_back(Pair<v3::TovakConfiguration>("TovakConfiguration", "default"));
  return pairs;
}

std::vector<model::KVPair> PoolAndEndpointPairs() {
  std::vector<model::KVPair> pairs;
  model::KVPair pool = Pair<v3::IPPool>("IPPool", "pool");
  // The pool needs a CIDR on top of what Pair fills in. The record is copied out, changed and
  // wrapped in a new value, so the key made by Pair stays as it was. Get has to name the record
  // type the pair was built with, as its result is dereferenced directly.
  v3::IPPool poolRecord = *pool.value.Get<v3::IPPool>();
  poolRecord.spec.cidr = "10.1.0.0/16";
  pool.value = model::Value::Make(poolRecord);
  pairs.push_back(std::move(pool));
  pairs.push_back(Pair<v3::IPReservation>("IPReservation", "res"));
  pairs.push_back(Pair<v3::HostEndpoint>("HostEndpoint", "hep"));
  pairs.push_back(Pair<v3::KubeControllersConfiguration>("KubeControllersConfiguration", "default"));
  pairs.push_back(Pair<v3::BGPFilter>("BGPFilter", "filter"));
  return pairs;
}

}  // namespace nerova::backend::k8s::testing
