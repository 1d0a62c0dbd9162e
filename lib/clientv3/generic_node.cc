// The node client: validation and the common path.

#include "lib/clientv3/factories.h"
#include "lib/clientv3/generic.h"
#include "lib/apis/internalapi/node.h"

namespace nerova::clientv3 {

NEROVA_CLIENTV3_GENERIC_FACTORY(apis::internalapi::Node, NodeInterface)

}  // namespace nerova::clientv3
