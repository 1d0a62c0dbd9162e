// lib/validator/v3/walk_cluster_kinds.cc: the descriptions of the BGP, cluster, host endpoint,
// controllers and node-status kinds, made in this folder only (see validator.h).

#include "api/bgp_configuration.h"
#include "api/bgp_filter.h"
#include "api/bgp_peer.h"
#include "api/cluster_information.h"
#include "api/host_endpoint.h"
#include "api/kube_controllers_configuration.h"
#include "api/node_status.h"
#include "lib/validator/v3/validator.h"

// An explicit instantiation definition makes the compiler emit this TypeOf specialization into
// this object file, so code elsewhere that only sees a declaration of it can link against it. C++
// allows one such definition per specialization in the whole program, so a kind listed here must
// not be instantiated this way in a second file. Its type must be complete here, hence the api
// headers above.
template const nerova::platform::validator::TypeInfo&
nerova::platform::validator::TypeOf<nerova::api::BGPConfiguration>();
template const nerova::platform::validator::TypeInfo&
nerova::platform::validator::TypeOf<nerova::api::BGPFilter>();
template const nerova::platform::validator::TypeInfo&
nerova::platform::validator::TypeOf<nerova::api::BGPPeer>();
template const nerova::platform::validator::TypeInfo&
nerova::platform::validator::TypeOf<nerova::api::ClusterInformation>();
template const nerova::platform::validator::TypeInfo&
nerova::platform::validator::TypeOf<nerova::api::HostEndpoint>();
template const nerova::platform::validator::TypeInfo&
nerova::platform::validator::TypeOf<nerova::api::KubeControllersConfiguration>();
template const nerova::platform::validator::TypeInfo&
nerova::platform::validator::TypeOf<nerova::api::NerovaNodeStatus>();
