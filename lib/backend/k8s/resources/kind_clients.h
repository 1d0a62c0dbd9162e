#pragma once
// lib/backend/k8s/resources/kind_clients.h: the custom-resource clients of the system's kinds
// that the Kubernetes backend serves one to one, and the checks some of them apply.
//
//   New<Kind>Client                  a CustomResourceClient of one kind, as K8sResourceClient
//   IPPoolv1v3Converter              the IP pools' version converter
//   KubeControllersConfigValidator   refuses a Kubernetes-controllers configuration that turns
//                                    node label syncing off
//
//   auto rest = clientset->RestFor("crd.nerova.dev", "v1");
//   K8sResourceClientPtr pools = NewIPPoolClient(rest, BackingAPIGroup::V1());
//
// Each constructor takes the REST client of the backing group and the group, and cannot fail:
//
//   constructor                       kind                          resource                         scope
//   NewBGPConfigClient                BGPConfiguration              BGPConfigurations                cluster
//   NewBGPFilterClient                BGPFilter                     BGPFilters                       cluster
//   NewBGPPeerClient                  BGPPeer                       BGPPeers                         cluster
//   NewNerovaNodeStatusClient         NerovaNodeStatus              NerovaNodeStatuses               cluster
//   NewClusterInfoClient              ClusterInformation            ClusterInformations              cluster
//   NewTovakConfigClient              TovakConfiguration            TovakConfigurations              cluster
//   NewGlobalNetworkPolicyClient      GlobalNetworkPolicy           GlobalNetworkPolicies            cluster
//   NewGlobalNetworkSetClient         GlobalNetworkSet              GlobalNetworkSets                cluster
//   NewHostEndpointClient             HostEndpoint                  HostEndpoints                    cluster
//   NewIPPoolClient                   IPPool                        IPPools (IPPoolv1v3Converter)    cluster
//   NewIPReservationClient            IPReservation                 IPReservations                   cluster
//   NewKubeControllersConfigClient    KubeControllersConfiguration  KubeControllersConfigurations    cluster
//                                                                   (KubeControllersConfigValidator)
//   NewNetworkPolicyClient            NetworkPolicy                 NetworkPolicies                  namespaced
//   NewNetworkSetClient               NetworkSet                    NetworkSets                      namespaced
//   NewStagedGlobalNetworkPolicyClient      StagedGlobalNetworkPolicy      StagedGlobalNetworkPolicies      cluster
//   NewStagedNetworkPolicyClient            StagedNetworkPolicy            StagedNetworkPolicies            namespaced
//   NewStagedKubernetesNetworkPolicyClient  StagedKubernetesNetworkPolicy  StagedKubernetesNetworkPolicies  namespaced
//   NewTierClient                     Tier                          Tiers (TierDefaulter)            cluster
//
// The clients are CustomResourceClients (UpdateStatus included); the backend registers each under
// its kind.

#include "lib/backend/k8s/resources/custom_resource_client.h"
#include "lib/backend/k8s/resources/resource.h"
#include "lib/backend/k8s/resources/resource_client.h"
#include "lib/std/errors/errors.h"
#include "platform/k8s/client/rest_client.h"

#include <memory>

namespace nerova::backend::k8s::resources {

/// The REST client of a backing group.
using RestClientPtr = std::shared_ptr<const platform::k8s::client::RestClient>;

K8sResourceClientPtr NewBGPConfigClient(RestClientPtr restClient, BackingAPIGroup group);
K8sResourceClientPtr NewBGPFilterClient(RestClientPtr restClient, BackingAPIGroup group);
K8sResourceClientPtr NewBGPPeerClient(RestClientPtr restClient, BackingAPIGroup group);
K8sResourceClientPtr NewNerovaNodeStatusClient(RestClientPtr restClient, BackingAPIGroup group);
K8sResourceClientPtr NewClusterInfoClient(RestClientPtr restClient, BackingAPIGroup group);
K8sResourceClientPtr NewTovakConfigClient(RestClientPtr restClient, BackingAPIGroup group);
K8sResourceClientPtr NewGlobalNetworkPolicyClient(RestClientPtr restClient, BackingAPIGroup group);
K8sResourceClientPtr NewGlobalNetworkSetClient(RestClientPtr restClient, BackingAPIGroup group);
K8sResourceClientPtr NewHostEndpointClient(RestClientPtr restClient, BackingAPIGroup group);
K8sResourceClientPtr NewIPPoolClient(RestClientPtr restClient, BackingAPIGroup group);
K8sResourceClientPtr NewIPReservationClient(RestClientPtr restClient, BackingAPIGroup group);
K8sResourceClientPtr NewKubeControllersConfigClient(RestClientPtr restClient, BackingAPIGroup group);
K8sResourceClientPtr NewNetworkPolicyClient(RestClientPtr restClient, BackingAPIGroup group);
K8sResourceClientPtr NewNetworkSetClient(RestClientPtr restClient, BackingAPIGroup group);
K8sResourceClientPtr NewStagedGlobalNetworkPolicyClient(RestClientPtr restClient, BackingAPIGroup group);
K8sResourceClientPtr NewStagedNetworkPolicyClient(RestClientPtr restClient, BackingAPIGroup group);
K8sResourceClientPtr NewStagedKubernetesNetworkPolicyClient(RestClientPtr restClient, BackingAPIGroup group);
K8sResourceClientPtr NewTierClient(RestClientPtr restClient, BackingAPIGroup group);

/// The IP pools' version converter: an IP pool passes unchanged (no field is converted); any
/// other object is refused with "invalid type conversion".
class IPPoolv1v3Converter final : public VersionConverter {
 public:
  Result<ResourcePtr> ConvertFromK8s(ResourcePtr resource) const override;
};

/// The tiers' version converter: a tier read without an order gets 1000000, without a default
/// action "Deny" (what the tier's schema would fill in), and is handed on as the same object; an
/// order or default action it has is kept. Any other object is refused with "invalid type
/// conversion".
class TierDefaulter final : public VersionConverter {
 public:
  Result<ResourcePtr> ConvertFromK8s(ResourcePtr resource) const override;
};

/// Refuses, with "invalid SyncLabels value", a KubeControllersConfiguration whose node controller
/// has syncLabels "Disabled": the Kubernetes datastore cannot run without node labels. Any other
/// object passes.
class KubeControllersConfigValidator final : public Validator {
 public:
  Result<void> Validate(const Resource& resource) const override;
};

}  // namespace nerova::backend::k8s::resources
