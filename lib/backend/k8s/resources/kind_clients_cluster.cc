// The clients of the cluster-wide information and status kinds and of the Kubernetes-controllers
// configuration, with its check.

#include "api/cluster_information.h"
#include "api/kube_controllers_configuration.h"
#include "api/node_status.h"
#include "lib/backend/k8s/resources/kind_clients.h"
#include "lib/backend/k8s/resources/kind_clients_internal.h"
#include "lib/backend/model/resource.h"
#include "platform/log/log.h"

namespace nerova::backend::k8s::resources {

namespace v3 = ::nerova::api;

// Builds the clients of the node status, cluster information and Kubernetes-controllers
// configuration kinds through NewKindClient, all cluster-wide. Only the last carries a validator,
// whose Validate refuses a configuration that turns node label syncing off.
K8sResourceClientPtr NewNerovaNodeStatusClient(RestClientPtr restClient, BackingAPIGroup group) {
  return internal::NewKindClient<v3::NerovaNodeStatus, v3::NerovaNodeStatusList>(
      std::move(restClient), std::move(group), {.resource = "NerovaNodeStatuses", .kind = model::kKindNerovaNodeStatus});
}

K8sResourceClientPtr NewClusterInfoClient(RestClientPtr restClient, BackingAPIGroup group) {
  return internal::NewKindClient<v3::ClusterInformation, v3::ClusterInformationList>(
      std::move(restClient), std::move(group),
      {.resource = "ClusterInformations", .kind = model::kKindClusterInformation});
}

// The validator is set here and nowhere else in the settings path, so dropping it would let a
// "Disabled" syncLabels through this client.
K8sResourceClientPtr NewKubeControllersConfigClient(RestClientPtr restClient, BackingAPIGroup group) {
  return internal::NewKindClient<v3::KubeControllersConfiguration, v3::KubeControllersConfigurationList>(
      std::move(restClient), std::move(group),
      {.resource = "KubeControllersConfigurations",
       .kind = model::kKindKubeControllersConfiguration,
       .validator = std::make_shared<KubeControllersConfigValidator>()});
}

Result<void> KubeControllersConfigValidator::Validate(const Resource& resource) const {
  const auto* config = platform::k8s::runtime::RecordOf<v3::KubeControllersConfiguration>(resource);
  // Objects of another type, and configurations without a node controller, have nothing to check
  // and pass. The null test has to come first, as the second test reads through config.
  if (config == nullptr || !config->spec.controllers.node) {
    return Ok();
  }
  const std::string& syncLabels = config->spec.controllers.node->syncLabels;
  platform::log::Debugf("Validate SyncLabels for Kubernetes datastore type: %s", syncLabels);
  // The match is exact: "Disabled" is refused, while "disabled", an empty text or any other value
  // passes.
  if (syncLabels == "Disabled") {
    platform::log::Debug("SyncLabels value cannot be set to disabled with Kubernetes datastore driver.");
    return Error::New("invalid SyncLabels value");
  }
  return Ok();
}

}  // namespace nerova::backend::k8s::resources
