// The other configuration kinds' known types, with their codecs.

#include "api/cluster_information.h"
#include "api/kube_controllers_configuration.h"
#include "api/node_status.h"
#include "lib/apis/crdv1/register_internal.h"
#include "platform/k8s/runtime/codec.h"

namespace nerova::apis::crdv1::internal {

// Find in register.cc searches this group by type name. A new kind needs its record and list here
// and its name in kKinds there; with only the name, building the list aborts.
std::span<const platform::k8s::runtime::KnownType> ConfigurationTypes() {
  namespace v3 = ::nerova::api;
  return platform::k8s::runtime::KnownTypesWithCodecsOf<
      v3::ClusterInformation, v3::ClusterInformationList, v3::KubeControllersConfiguration,
      v3::KubeControllersConfigurationList, v3::NerovaNodeStatus, v3::NerovaNodeStatusList>();
}

}  // namespace nerova::apis::crdv1::internal
