// tovak/calc/driver/validation_filter_v3.cc: the resource validator over the configuration kinds a
// resource key's value may hold (the network, address and internal kinds are in
// validation_filter_v3_network.cc, the policy kinds in validation_filter_v3_policy.cc).

#include "api/bgp_configuration.h"
#include "api/bgp_filter.h"
#include "api/bgp_peer.h"
#include "api/cluster_information.h"
#include "api/ipam.h"
#include "api/kube_controllers_configuration.h"
#include "api/node_status.h"
#include "api/tovak_configuration.h"
#include "lib/validator/v3/validator.h"
#include "tovak/calc/driver/validation_filter_internal.h"

namespace nerova::tovak::calc::internal {

const ValidatorTable& ResourceValidators() {
  static const ValidatorTable table = [] {
    ValidatorTable t = ResourceTableOf<api::BGPConfiguration, api::BGPFilter, api::BGPPeer, api::ClusterInformation,
                                       api::IPAMConfiguration, api::KubeControllersConfiguration,
                                       api::NerovaNodeStatus, api::TovakConfiguration>();
    AddNetworkResourceValidators(t);
    AddPolicyResourceValidators(t);
    return t;
  }();
  return table;
}

}  // namespace nerova::tovak::calc::internal
