#pragma once
// lib/clientv3/bgp.h: the check of the BGP configuration client that callers reach directly.
//
//   ValidateDefaultOnlyFields   the fields only the configuration "default" may set
//
//   if (auto ok = clientv3::ValidateDefaultOnlyFields(config); !ok) { ... }   // ErrorValidation

#include "api/bgp_configuration.h"
#include "lib/std/errors/errors.h"

namespace nerova::clientv3 {

/// Passes the configuration named "default". Any other one fails with one ErrorValidation
/// naming, in this order, each of nodeToNodeMeshEnabled, asNumber, serviceLoadBalancerIPs,
/// serviceExternalIPs, serviceClusterIPs, nodeMeshPassword and nodeMeshMaxRestartTime that it
/// sets (an optional that is present, a list that is not empty).
Result<void> ValidateDefaultOnlyFields(const api::BGPConfiguration& config);

}  // namespace nerova::clientv3
