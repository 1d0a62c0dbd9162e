#pragma once
// lib/clientv3/factories.h: the makers of the per-kind clients, one per accessor of the
// resource client. Each is defined in the source file of its kind's client.

#include "lib/clientv3/interfaces.h"
#include "lib/clientv3/record.h"

#include <memory>
#include <string_view>

namespace nerova::clientv3::internal {

#define NEROVA_CLIENTV3_FACTORY_(Interface) std::unique_ptr<Interface> New##Interface(ClientRecordPtr client);
NEROVA_CLIENTV3_FACTORY_(BGPConfigurationInterface)
NEROVA_CLIENTV3_FACTORY_(BGPFilterInterface)
NEROVA_CLIENTV3_FACTORY_(BGPPeerInterface)
NEROVA_CLIENTV3_FACTORY_(BlockAffinityInterface)
NEROVA_CLIENTV3_FACTORY_(NerovaNodeStatusInterface)
NEROVA_CLIENTV3_FACTORY_(ClusterInformationInterface)
NEROVA_CLIENTV3_FACTORY_(TovakConfigurationInterface)
NEROVA_CLIENTV3_FACTORY_(GlobalNetworkPolicyInterface)
NEROVA_CLIENTV3_FACTORY_(GlobalNetworkSetInterface)
NEROVA_CLIENTV3_FACTORY_(HostEndpointInterface)
NEROVA_CLIENTV3_FACTORY_(IPAMConfigurationInterface)
NEROVA_CLIENTV3_FACTORY_(IPPoolInterface)
NEROVA_CLIENTV3_FACTORY_(IPReservationInterface)
NEROVA_CLIENTV3_FACTORY_(KubeControllersConfigurationInterface)
NEROVA_CLIENTV3_FACTORY_(LiveMigrationInterface)
NEROVA_CLIENTV3_FACTORY_(NetworkPolicyInterface)
NEROVA_CLIENTV3_FACTORY_(NetworkSetInterface)
NEROVA_CLIENTV3_FACTORY_(NodeInterface)
NEROVA_CLIENTV3_FACTORY_(ProfileInterface)
NEROVA_CLIENTV3_FACTORY_(StagedGlobalNetworkPolicyInterface)
NEROVA_CLIENTV3_FACTORY_(StagedKubernetesNetworkPolicyInterface)
NEROVA_CLIENTV3_FACTORY_(StagedNetworkPolicyInterface)
NEROVA_CLIENTV3_FACTORY_(TierInterface)
NEROVA_CLIENTV3_FACTORY_(WorkloadEndpointInterface)
#undef NEROVA_CLIENTV3_FACTORY_

/// The engine the resource client's IPAM accessor gives: over the client's backend, a pool
/// accessor over the pool client, and the reservation client (lib/clientv3/ippools.cc).
ipam::InterfacePtr NewIPAM(ClientRecordPtr client);

/// What the resource client's EnsureInitialized runs (lib/clientv3/cluster_information.cc); the
/// node client's Create runs it too.
Result<void> EnsureInitialized(const ClientRecordPtr& client, const Context& ctx, std::string_view version,
                               std::string_view clusterType);

}  // namespace nerova::clientv3::internal
