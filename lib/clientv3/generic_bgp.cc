// The BGP kinds' clients: validation and the common path.

#include "lib/clientv3/factories.h"
#include "lib/clientv3/generic.h"
#include "api/bgp_configuration.h"
#include "api/bgp_filter.h"
#include "api/bgp_peer.h"

namespace nerova::clientv3 {

NEROVA_CLIENTV3_GENERIC_FACTORY(api::BGPConfiguration, BGPConfigurationInterface)
NEROVA_CLIENTV3_GENERIC_FACTORY(api::BGPFilter, BGPFilterInterface)
NEROVA_CLIENTV3_GENERIC_FACTORY(api::BGPPeer, BGPPeerInterface)

}  // namespace nerova::clientv3
