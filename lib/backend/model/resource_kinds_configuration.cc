// lib/backend/model/resource_kinds_configuration.cc: the registry entries of BGP, cluster and
// component configuration, IP pools and reservations, and node status.

#include "lib/backend/model/resource_registry_internal.h"

#include "api/bgp_configuration.h"
#include "api/bgp_filter.h"
#include "api/bgp_peer.h"
#include "api/cluster_information.h"
#include "api/ipam.h"
#include "api/ippool.h"
#include "api/ipreservation.h"
#include "api/kube_controllers_configuration.h"
#include "api/node_status.h"
#include "api/tovak_configuration.h"
#include "lib/backend/model/resource.h"

namespace nerova::backend::model::internal {

// Fills the registry with the configuration kinds, pairing each record type with its kind constant
// and the plural that becomes a segment of its storage path. The entries are ResourceInfoTyped, so
// stored bytes are decoded as they stand and no name is restored. Register lower-cases both texts
// for the entry, so changing a plural changes the path under which the records are looked up.
void RegisterConfigurationKinds(Registry& r) {
  r.Register<ResourceInfoTyped<api::BGPPeer>>(kKindBGPPeer, "bgppeers");
  r.Register<ResourceInfoTyped<api::BGPConfiguration>>(kKindBGPConfiguration, "bgpconfigurations");
  r.Register<ResourceInfoTyped<api::ClusterInformation>>(kKindClusterInformation, "clusterinformations");
  r.Register<ResourceInfoTyped<api::TovakConfiguration>>(kKindTovakConfiguration, "tovakconfigurations");
  r.Register<ResourceInfoTyped<api::IPPool>>(kKindIPPool, "ippools");
  r.Register<ResourceInfoTyped<api::IPReservation>>(kKindIPReservation, "ipreservations");
  r.Register<ResourceInfoTyped<api::NerovaNodeStatus>>(kKindNerovaNodeStatus, "nerovanodestatuses");
  r.Register<ResourceInfoTyped<api::KubeControllersConfiguration>>(kKindKubeControllersConfiguration,
                                                                   "kubecontrollersconfigurations");
  // Registered as "BGPFilters"; stored and matched in lower case like every plural.
  r.Register<ResourceInfoTyped<api::BGPFilter>>(kKindBGPFilter, "BGPFilters");
  // Not to be confused with IPAMConfig ("ipamconfigs"), which RegisterInternalKinds adds as a
  // separate entry with its own record type and path.
  r.Register<ResourceInfoTyped<api::IPAMConfiguration>>(kKindIPAMConfiguration, "ipamconfigurations");
}

}  // namespace nerova::backend::model::internal
