#pragma once
// tests/support/syncers/cluster.h: a synthetic cluster as the v3 pairs a datastore holds, and
// the resource types the policy agent's syncer follows with their update processors.
//
//   ClusterShape        how many of each kind
//   SyntheticCluster    the pairs: workload endpoints (2 addresses, 5 labels, 2 named ports),
//                       namespaced policies of 10 rules with namespace and service-account
//                       selectors, global network sets of 100 nets, IP pools, nodes and one
//                       agent configuration
//   AgentResourceTypes  every kind the converters serve, each with its processor
//
//   auto backend = std::make_shared<tests::backend::InMemoryClient>();
//   for (model::KVPair& kv : SyntheticCluster({.endpoints = 1000})) backend->Put(std::move(kv));
//   auto syncer = watchersyncer::New(backend, AgentResourceTypes(), consumer);

#include "lib/backend/model/key.h"
#include "lib/backend/watchersyncer/watchersyncer.h"

#include <vector>

namespace nerova::tests::syncers {

struct ClusterShape {
  int endpoints = 1000;
  /// Each kind below: 0 takes the default share of endpoints (policies endpoints / 25, network
  /// sets endpoints / 100, nodes endpoints / 30, namespaces endpoints / 100), at least one.
  int policies = 0;
  int networkSets = 0;
  int pools = 50;
  int nodes = 0;
  int namespaces = 0;
};

/// The v3 pairs of a cluster of that shape, each keyed by its ResourceKey, without revisions.
std::vector<nerova::backend::model::KVPair> SyntheticCluster(const ClusterShape& shape);

/// Workload endpoints, host endpoints, namespaced and global policies (with their Kubernetes
/// and staged kinds), tiers, profiles, network sets, IP pools, nodes, the agent configuration
/// and cluster information, each with a new processor.
std::vector<nerova::backend::watchersyncer::ResourceType> AgentResourceTypes();

}  // namespace nerova::tests::syncers
