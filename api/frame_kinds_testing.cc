// The empty-frame checks of the IPAM, endpoint, cluster, BGP and configuration kinds.

#include "api/frame_checks_testing.h"

#include "api/bgp_configuration.h"
#include "api/bgp_filter.h"
#include "api/bgp_peer.h"
#include "api/cluster_information.h"
#include "api/host_endpoint.h"
#include "api/ipam.h"
#include "api/ippool.h"
#include "api/ipreservation.h"
#include "api/kube_controllers_configuration.h"
#include "api/node_status.h"
#include "api/tovak_configuration.h"

namespace nerova::api::testing {

// An explicit instantiation emits the function's code in this object file. The test file sees only
// the declaration from api/frame_testing.h, so a kind it calls without a matching line here or in
// the policy file fails at link time, not at compile time. The template arguments must match the
// call's exactly.
template void CheckFrames<IPPool, IPPoolList>(std::string_view kindName, std::string_view status, std::string_view spec);
template void CheckFrames<IPReservation, IPReservationList>(std::string_view kindName, std::string_view status, std::string_view spec);
template void CheckFrames<IPAMBlock, IPAMBlockList>(std::string_view kindName, std::string_view status, std::string_view spec);
template void CheckFrames<IPAMHandle, IPAMHandleList>(std::string_view kindName, std::string_view status, std::string_view spec);
template void CheckFrames<IPAMConfiguration, IPAMConfigurationList>(std::string_view kindName, std::string_view status, std::string_view spec);
template void CheckFrames<BlockAffinity, BlockAffinityList>(std::string_view kindName, std::string_view status, std::string_view spec);
// The call for this kind leaves the spec out. The default "{}" sits on the declaration and is
// filled in at the call, so the instance itself still takes three arguments.
template void CheckFrames<HostEndpoint, HostEndpointList>(std::string_view kindName, std::string_view status, std::string_view spec);
template void CheckFrames<ClusterInformation, ClusterInformationList>(std::string_view kindName, std::string_view status, std::string_view spec);
// The kind's own name ends in Status; the check just appends List to it, which gives
// NerovaNodeStatusList for the list's model name.
template void CheckFrames<NerovaNodeStatus, NerovaNodeStatusList>(std::string_view kindName, std::string_view status, std::string_view spec);
template void CheckFrames<BGPConfiguration, BGPConfigurationList>(std::string_view kindName, std::string_view status, std::string_view spec);
template void CheckFrames<BGPPeer, BGPPeerList>(std::string_view kindName, std::string_view status, std::string_view spec);
template void CheckFrames<BGPFilter, BGPFilterList>(std::string_view kindName, std::string_view status, std::string_view spec);
template void CheckFrames<TovakConfiguration, TovakConfigurationList>(std::string_view kindName, std::string_view status, std::string_view spec);
// Both texts carry content for this kind: the call passes a written status and a spec with an
// empty controllers object.
template void CheckFrames<KubeControllersConfiguration, KubeControllersConfigurationList>(std::string_view kindName, std::string_view status, std::string_view spec);

}  // namespace nerova::api::testing
