// The network-set and global network-set clients: they validate what they write, and the common path does the rest.

#include "lib/clientv3/factories.h"
#include "lib/clientv3/generic.h"
#include "api/network_set.h"

namespace nerova::clientv3 {

NEROVA_CLIENTV3_GENERIC_FACTORY(api::NetworkSet, NetworkSetInterface)
NEROVA_CLIENTV3_GENERIC_FACTORY(api::GlobalNetworkSet, GlobalNetworkSetInterface)

}  // namespace nerova::clientv3
