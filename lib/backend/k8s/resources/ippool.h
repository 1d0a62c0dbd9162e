#pragma once
// lib/backend/k8s/resources/ippool.h: a v3 IP pool as the v1 pool value that the syncers hand
// to the policy agent and the template daemon.
//
//   kv.value holds an api::IPPool with spec.cidr "10.0.0.5/24", ipipMode "CrossSubnet"
//   NEROVA_TRY(model::KVPair v1, IPPoolV3ToV1(kv));
//   // v1.key: IPPoolKey 10.0.0.0/24; v1.value: model::IPPool{.ipipInterface = "tunl0",
//   //   .ipipMode = "cross-subnet", .assignmentMode = "Automatic", ...}

#include "lib/backend/model/key.h"
#include "lib/std/errors/errors.h"

#include <string_view>

namespace nerova::backend::k8s::resources {

/// The interface of IP-in-IP tunnels.
inline constexpr std::string_view kIPIPInterface = "tunl0";

/// The v1 pair of kv, whose value is an api::IPPool: keyed by model::IPPoolKey with the pool's
/// network, the value a model::IPPool, the revision kv's; no UID or TTL. IP-in-IP "Always" and
/// "CrossSubnet" (exact, case-sensitive) give interface kIPIPInterface and mode "always" or
/// "cross-subnet", anything else neither; VXLAN likewise gives "always", "cross-subnet" or "".
/// A pool without assignment mode gets "Automatic", in the v1 value and, as a changed copy of
/// its value, in kv. Fails with ParseCIDR's error for a CIDR that does not parse, and with an
/// error naming the type for a value that is no IP pool, leaving kv as it was.
Result<model::KVPair> IPPoolV3ToV1(model::KVPair& kv);

}  // namespace nerova::backend::k8s::resources
