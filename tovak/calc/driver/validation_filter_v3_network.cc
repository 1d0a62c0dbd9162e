// tovak/calc/driver/validation_filter_v3_network.cc: the resource validator over the network, address
// and internal kinds: network sets, host endpoints, pools and reservations, block affinities and
// IPAM settings, live migrations, nodes and workload endpoints.

#include "api/host_endpoint.h"
#include "api/ippool.h"
#include "api/ipreservation.h"
#include "api/network_set.h"
#include "lib/apis/internalapi/ipam.h"
#include "lib/apis/internalapi/live_migration.h"
#include "lib/apis/internalapi/node.h"
#include "lib/apis/internalapi/workload_endpoint.h"
#include "lib/validator/v3/validator.h"
#include "tovak/calc/driver/validation_filter_internal.h"

namespace nerova::tovak::calc::internal {

void AddNetworkResourceValidators(ValidatorTable& table) {
  table.merge(ResourceTableOf<api::GlobalNetworkSet, api::HostEndpoint, api::IPPool, api::IPReservation,
                              api::NetworkSet, apis::internalapi::BlockAffinity, apis::internalapi::IPAMConfig,
                              apis::internalapi::LiveMigration, apis::internalapi::Node,
                              apis::internalapi::WorkloadEndpoint>());
}

}  // namespace nerova::tovak::calc::internal
