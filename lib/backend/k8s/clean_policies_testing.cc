// The clean-up tests' objects of the policy, tier and network-set kinds, compiled apart from the
// rest of the fixture (their records are large to build).

#include "lib/backend/k8s/clean_testing.h"

#include "api/network_policy.h"
#include "api/network_set.h"
#include "api/tier.h"

namespace nerova::backend::k8s::testing {

namespace v3 = ::nerova::api;

std::vector<model::KVPair> PolicyPairs() {
  std::vector<model::KVPair> pairs;
  pairs.push_back(Pair<v3::GlobalNetworkPolicy>("GlobalNetworkPolicy", "gnp"));
  pairs.push_back(Pair<v3::StagedGlobalNetworkPolicy>("StagedGlobalNetworkPolicy", "sgnp"));
  pairs.push_back(Pair<v3::NetworkPolicy>("NetworkPolicy", "np", "ns1"));
  pairs.push_back(Pair<v3::NetworkPolicy>("NetworkPolicy", "np", "ns2"));
  pairs.push_back(Pair<v3::StagedNetworkPolicy>("StagedNetworkPolicy", "snp", "ns1"));
  pairs.push_back(Pair<v3::StagedKubernetesNetworkPolicy>("StagedKubernetesNetworkPolicy", "sknp", "ns1"));
  for (std::string_view tier : {"default", "kube-admin", "kube-baseline", "mine"}) {
    pairs.push_back(Pair<v3::Tier>("Tier", tier));
  }
  pairs.push_back(Pair<v3::GlobalNetworkSet>("GlobalNetworkSet", "gns"));
  pairs.push_back(Pair<v3::NetworkSet>("NetworkSet", "ns", "ns1"));
  return pairs;
}

}  // namespace nerova::backend::k8s::testing
