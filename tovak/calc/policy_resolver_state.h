#pragma once
// tovak/calc/policy_resolver_state.h: what the policy resolver holds between calls: the
// matches both ways, every policy's metadata, the endpoints and their extra data, the marks,
// the sorter and the tier order of the last flush. Only the resolver's own sources include it.

#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/key.h"
#include "lib/backend/model/policy_key.h"
#include "tovak/calc/pipeline/endpoint_key.h"
#include "tovak/calc/pipeline/policy_callbacks.h"
#include "tovak/calc/policy_resolver.h"
#include "tovak/calc/policy_sorter.h"
#include "tovak/multidict/multidict.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <cstddef>
#include <vector>

namespace nerova::tovak::calc {

struct PolicyResolver::State {
  // Where one policy of a valid tier stands in the walk of sortedTierData, as of the last
  // flush; the pointers are into the sorter's tiers.
  struct PolicyPosition {
    size_t index;
    const TierInfo* tier;
    const PolKV* pol;
  };

  multidict::Multidict<backend::model::PolicyKey, EndpointKey> policyIDToEndpointIDs;
  multidict::Multidict<EndpointKey, backend::model::PolicyKey> endpointIDToPolicyIDs;
  absl::flat_hash_map<backend::model::PolicyKey, PolicyMetadata> allPolicies;
  std::vector<TierInfo*> sortedTierData;
  absl::flat_hash_map<backend::model::PolicyKey, PolicyPosition> policyPositions;
  absl::flat_hash_map<EndpointKey, backend::model::Value> endpoints;
  absl::flat_hash_set<EndpointKey> dirtyEndpoints;
  absl::flat_hash_map<backend::model::WorkloadEndpointKey,
                      absl::flat_hash_map<EndpointComputedDataKind, EndpointComputedDataPtr>>
      endpointComputedData;
  PolicySorter policySorter;
  absl::flat_hash_map<backend::model::WorkloadEndpointKey, EndpointBGPPeer> endpointBGPPeerData;
  absl::flat_hash_set<backend::model::PolicyKey> pendingPolicyUpdates;
};

}  // namespace nerova::tovak::calc
