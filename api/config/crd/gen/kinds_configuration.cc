// api/config/crd/gen/kinds_configuration.cc: the record schemas of the BGP kinds, tiers,
// cluster information, node status and the kube-controllers configuration.

#include "api/bgp_configuration.h"
#include "api/bgp_filter.h"
#include "api/bgp_peer.h"
#include "api/cluster_information.h"
#include "api/config/crd/gen/generate.h"
#include "api/config/crd/gen/schema_of.h"
#include "api/kube_controllers_configuration.h"
#include "api/node_status.h"
#include "api/tier.h"

namespace nerova::api::crd::gen::internal {

// Gives each kind name a captureless lambda instead of a finished tree, so the list itself holds
// no schemas. When called, a lambda has SchemaOf derive the tree from the record's JSON descriptor
// and hands the result to RootSchema.
std::vector<KindSchema> ConfigurationKindSchemas() {
  // The compiler does not match the name text against the record type, so change both halves of an
  // entry together.
  return {
      {"BGPConfiguration", [] { return RootSchema(SchemaOf<api::BGPConfiguration>()); }},
      {"BGPFilter", [] { return RootSchema(SchemaOf<api::BGPFilter>()); }},
      {"BGPPeer", [] { return RootSchema(SchemaOf<api::BGPPeer>()); }},
      {"ClusterInformation", [] { return RootSchema(SchemaOf<api::ClusterInformation>()); }},
      {"KubeControllersConfiguration", [] { return RootSchema(SchemaOf<api::KubeControllersConfiguration>()); }},
      {"NerovaNodeStatus", [] { return RootSchema(SchemaOf<api::NerovaNodeStatus>()); }},
      {"Tier", [] { return RootSchema(SchemaOf<api::Tier>()); }},
  };
}

}  // namespace nerova::api::crd::gen::internal
