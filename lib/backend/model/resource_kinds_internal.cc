// lib/backend/model/resource_kinds_internal.cc: the registry entries of the internal records
// (nodes, workload endpoints, IPAM configuration, block affinities, live migrations) and of the
// Kubernetes services and endpoint slices.

#include "lib/backend/model/resource_registry_internal.h"

#include "lib/apis/internalapi/ipam.h"
#include "lib/apis/internalapi/live_migration.h"
#include "lib/apis/internalapi/node.h"
#include "lib/apis/internalapi/workload_endpoint.h"
#include "lib/backend/model/resource.h"
#include "platform/k8s/core/service.h"
#include "platform/k8s/discovery/endpoint_slice.h"

namespace nerova::backend::model::internal {

void RegisterInternalKinds(Registry& r) {
  namespace internalapi = apis::internalapi;
  r.Register<ResourceInfoTyped<platform::k8s::discovery::EndpointSlice>>(kKindKubernetesEndpointSlice,
                                                                         "kubernetesendpointslices");
  r.Register<ResourceInfoTyped<internalapi::Node>>(internalapi::kKindNode, "nodes");
  r.Register<ResourceInfoTyped<internalapi::WorkloadEndpoint>>(internalapi::kKindWorkloadEndpoint, "workloadendpoints");
  r.Register<ResourceInfoTyped<internalapi::IPAMConfig>>(internalapi::kKindIPAMConfig, "ipamconfigs");
  // The internal record: the served kind of the same name has no entry.
  r.Register<ResourceInfoTyped<internalapi::BlockAffinity>>(internalapi::kKindBlockAffinity, "blockaffinities");
  r.Register<ResourceInfoTyped<internalapi::LiveMigration>>(internalapi::kKindLiveMigration, "livemigrations");
  // No final "s": paths already stored use this plural.
  r.Register<ResourceInfoTyped<platform::k8s::core::Service>>(kKindKubernetesService, "kubernetesservice");
}

}  // namespace nerova::backend::model::internal
