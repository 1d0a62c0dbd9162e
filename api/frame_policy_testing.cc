// The empty-frame checks of the policy, tier, profile and network-set kinds.

#include "api/frame_checks_testing.h"

#include "api/network_policy.h"
#include "api/network_set.h"
#include "api/profile.h"
#include "api/tier.h"

namespace nerova::api::testing {

// A new kind needs its line in just one of the two instance files, since C++ allows a given
// explicit instantiation only once in a program.
template void CheckFrames<NetworkPolicy, NetworkPolicyList>(std::string_view kindName, std::string_view status, std::string_view spec);
template void CheckFrames<GlobalNetworkPolicy, GlobalNetworkPolicyList>(std::string_view kindName, std::string_view status, std::string_view spec);
template void CheckFrames<StagedNetworkPolicy, StagedNetworkPolicyList>(std::string_view kindName, std::string_view status, std::string_view spec);
template void CheckFrames<StagedGlobalNetworkPolicy, StagedGlobalNetworkPolicyList>(std::string_view kindName, std::string_view status, std::string_view spec);
// An empty spec of this kind still writes its podSelector key, so the call passes
// {"podSelector":{}} in place of the default.
template void CheckFrames<StagedKubernetesNetworkPolicy, StagedKubernetesNetworkPolicyList>(std::string_view kindName, std::string_view status, std::string_view spec);
// Tier writes "status":{} even when nothing is set, so its call passes that text; the other kinds
// here pass an empty status.
template void CheckFrames<Tier, TierList>(std::string_view kindName, std::string_view status, std::string_view spec);
template void CheckFrames<Profile, ProfileList>(std::string_view kindName, std::string_view status, std::string_view spec);
template void CheckFrames<NetworkSet, NetworkSetList>(std::string_view kindName, std::string_view status, std::string_view spec);
template void CheckFrames<GlobalNetworkSet, GlobalNetworkSetList>(std::string_view kindName, std::string_view status, std::string_view spec);

}  // namespace nerova::api::testing
