// The Windows branch of GetDataplane. The HNS dataplane's constructor is called here once it is
// built; until then a configuration without a dataplane type is refused.
#include "cni-plugin/pkg/dataplane/get_dataplane.h"

namespace nerova::cni_plugin::dataplane {

Result<DataplanePtr> NewWindowsDataplane(const types::NetConf& /*conf*/, const platform::log::Entry& /*logger*/) {
  return Error::New("windows dataplane not built");
}

}  // namespace nerova::cni_plugin::dataplane
