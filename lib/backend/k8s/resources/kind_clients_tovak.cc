// The client of the agent's configuration kind, the largest record, alone in its file.

#include "api/tovak_configuration.h"
#include "lib/backend/k8s/resources/kind_clients.h"
#include "lib/backend/k8s/resources/kind_clients_internal.h"
#include "lib/backend/model/resource.h"

namespace nerova::backend::k8s::resources {

namespace v3 = ::nerova::api;

K8sResourceClientPtr NewTovakConfigClient(RestClientPtr restClient, BackingAPIGroup group) {
  return internal::NewKindClient<v3::TovakConfiguration, v3::TovakConfigurationList>(
      std::move(restClient), std::move(group),
      {.resource = "TovakConfigurations", .kind = model::kKindTovakConfiguration});
}

}  // namespace nerova::backend::k8s::resources
