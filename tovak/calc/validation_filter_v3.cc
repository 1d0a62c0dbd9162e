// tovak/calc/validation_filter_v3.cc: the resource validator over the configuration, network,
// address and internal kinds a resource key's value may hold (the policy kinds are in
// validation_filter_v3_policy.cc).

#include "api/bgp_configuration.h"
#include "api/bgp_filter.h"
#include "api/bgp_peer.h"
#include "api/cluster_information.h"
#include "api/host_endpoint.h"
#include "api/ipam.h"
#include "api/ippool.h"
#include "api/ipreservation.h"
#include "api/kube_controllers_configuration.h"
#include "api/network_set.h"
#include "api/node_status.h"
#include "api/tovak_configuration.h"
#include "lib/apis/internalapi/ipam.h"
#include "lib/apis/internalapi/live_migration.h"
#include "lib/apis/internalapi/node.h"
#include "lib/apis/internalapi/workload_endpoint.h"
#include "lib/validator/v3/validator.h"
#include "tovak/calc/validation_filter_internal.h"

namespace nerova::tovak::calc::internal {

// Builds the table on the first call and returns the same one from then on. The language runs a
// local static's initializer once even when several threads arrive together, so no caller sees a
// table half filled.
const ValidatorTable& ResourceValidators() {
  static const ValidatorTable table = [] {
    // This list decides which non-policy kinds have an entry, so a new kind of that sort has to be
    // added here, along with its header.
    ValidatorTable t = ResourceTableOf<api::BGPConfiguration, api::BGPFilter, api::BGPPeer, api::ClusterInformation,
                                       api::GlobalNetworkSet, api::HostEndpoint, api::IPAMConfiguration, api::IPPool,
                                       api::IPReservation, api::KubeControllersConfiguration, api::NerovaNodeStatus,
                                       api::NetworkSet, api::TovakConfiguration, apis::internalapi::BlockAffinity,
                                       apis::internalapi::IPAMConfig, apis::internalapi::LiveMigration,
                                       apis::internalapi::Node, apis::internalapi::WorkloadEndpoint>();
    // The policy kinds join the same table before the lambda returns. After that the table is
    // const and nothing more can be added.
    AddPolicyResourceValidators(t);
    return t;
  }();
  return table;
}

}  // namespace nerova::tovak::calc::internal
