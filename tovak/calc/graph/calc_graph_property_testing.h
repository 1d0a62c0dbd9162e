#pragma once
// tovak/calc/graph/calc_graph_property_testing.h: the random cluster of the whole-graph property test,
// and its checks that need the lookup caches, each compiled in a file of its own.
//
//   Cluster            the datastore's items (key text -> update) and random changes to them
//                      (..._cluster_testing.cc): policies with selectors and named ports, local
//                      and remote endpoints (calc_graph_property_testing.cc); profiles, tiers,
//                      network sets, nodes, blocks with borrowed addresses, configuration, the
//                      ready flag and pools (..._cluster_testing.cc); services and their
//                      endpoint slices (..._services_testing.cc)
//   VXLANConfig        this host's configuration with VXLAN on
//   ExpectCachesEmpty  every lookup cache holds what it held when new (..._caches_testing.cc),
//                      and the endpoint cache only deleted endpoints in the grace period

#include "lib/backend/api/syncer.h"
#include "tovak/config/config.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace nerova::tovak::calc {
class LookupsCache;
}  // namespace nerova::tovak::calc

namespace nerova::tovak::calc::propertytesting {

inline const std::vector<std::string> kHosts = {"node-a", "node-b", "node-c"};
inline const std::vector<std::string> kSelectors = {"all()",    "app == 'web'", "role == 'db'", "role in {'db', 'cache'}",
                                                    "has(app)", "app == 'web' && !has(role)"};
inline const std::vector<std::string> kValues = {"web", "db", "cache"};

/// This host's configuration with VXLAN on, so that blocks, pools and nodes make routes and
/// tunnel endpoints.
config::Config VXLANConfig();

/// The endpoint cache holds no endpoint that is not marked deleted.
void ExpectOnlyDeletedEndpoints(LookupsCache& caches);
/// Every lookup cache holds what it held when new: no endpoint (marked or not), removal, node,
/// network set, service or rule beyond the two a new policy cache starts with.
void ExpectCachesEmpty(LookupsCache& caches);

class Cluster {
 public:
  explicit Cluster(uint32_t seed) : rng_(seed) {}

  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  template <class T>
  const T& Of(const std::vector<T>& v) {
    return v[Pick(v.size())];
  }

  /// A random change: a put of one item (new or changed) or a deletion.
  backend::api::Update Change();
  /// The ready flag set.
  backend::api::Update Ready();
  /// Every item, as updates of type (a resync repeats what was sent; a fresh graph gets it new).
  std::vector<backend::api::Update> Snapshot(backend::api::UpdateType type) const;
  /// Every item's deletion, in random order; the cluster is empty afterwards.
  std::vector<backend::api::Update> DeleteAll();

 private:
  backend::api::Update Make();
  /// Kinds 0 and 1: a policy, an endpoint.
  backend::api::Update MakePolicyItem(size_t kind);
  /// Kinds 2 to 12: a profile, a tier, a network set, a node, a block, a service, an endpoint
  /// slice, global or per-host configuration, the ready flag, a pool.
  backend::api::Update MakeClusterItem(size_t kind);
  /// Kinds 7 and 8: a service, an endpoint slice.
  backend::api::Update MakeServiceItem(size_t kind);
  /// Keeps u as its key's item: new for a key the datastore lacks, else an update.
  backend::api::Update Store(backend::api::Update u);

  std::mt19937 rng_;
  std::map<std::string, backend::api::Update> items_;
};

}  // namespace nerova::tovak::calc::propertytesting
