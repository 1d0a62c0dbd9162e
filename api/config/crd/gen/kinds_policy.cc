// api/config/crd/gen/kinds_policy.cc: the record schemas of the policy kinds.

#include "api/config/crd/gen/generate.h"
#include "api/config/crd/gen/schema_of.h"
#include "api/network_policy.h"

namespace nerova::api::crd::gen::internal {

// Pairs the name of each policy kind, staged forms included, with a lambda that builds its schema
// on demand from the record's field descriptor.
std::vector<KindSchema> PolicyKindSchemas() {
  // Entries stand in alphabetical order of kind name; keep it when adding one.
  return {
      {"GlobalNetworkPolicy", [] { return RootSchema(SchemaOf<api::GlobalNetworkPolicy>()); }},
      {"NetworkPolicy", [] { return RootSchema(SchemaOf<api::NetworkPolicy>()); }},
      {"StagedGlobalNetworkPolicy", [] { return RootSchema(SchemaOf<api::StagedGlobalNetworkPolicy>()); }},
      {"StagedKubernetesNetworkPolicy", [] { return RootSchema(SchemaOf<api::StagedKubernetesNetworkPolicy>()); }},
      {"StagedNetworkPolicy", [] { return RootSchema(SchemaOf<api::StagedNetworkPolicy>()); }},
  };
}

}  // namespace nerova::api::crd::gen::internal
