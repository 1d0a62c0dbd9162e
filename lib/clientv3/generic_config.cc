// The configuration and status kinds' clients: validation and the common path.

#include "lib/clientv3/factories.h"
#include "lib/clientv3/generic.h"
#include "api/cluster_information.h"
#include "api/kube_controllers_configuration.h"
#include "api/node_status.h"
#include "api/tovak_configuration.h"

namespace nerova::clientv3 {

NEROVA_CLIENTV3_GENERIC_FACTORY(api::NerovaNodeStatus, NerovaNodeStatusInterface)
NEROVA_CLIENTV3_GENERIC_FACTORY(api::ClusterInformation, ClusterInformationInterface)
NEROVA_CLIENTV3_GENERIC_FACTORY(api::TovakConfiguration, TovakConfigurationInterface)
NEROVA_CLIENTV3_GENERIC_FACTORY(api::KubeControllersConfiguration, KubeControllersConfigurationInterface)

}  // namespace nerova::clientv3
