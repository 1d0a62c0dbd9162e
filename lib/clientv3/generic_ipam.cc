// The address-management kinds' clients: validation and the common path.

#include "lib/clientv3/factories.h"
#include "lib/clientv3/generic.h"
#include "api/ipam.h"
#include "api/ippool.h"
#include "api/ipreservation.h"

namespace nerova::clientv3 {

NEROVA_CLIENTV3_GENERIC_FACTORY(api::BlockAffinity, BlockAffinityInterface)
NEROVA_CLIENTV3_GENERIC_FACTORY(api::IPAMConfiguration, IPAMConfigurationInterface)
NEROVA_CLIENTV3_GENERIC_FACTORY(api::IPReservation, IPReservationInterface)

}  // namespace nerova::clientv3
