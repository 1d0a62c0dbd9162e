#include "node/pkg/startup/host.h"

namespace nerova::node::startup {

Result<void> DefaultEnsureVXLANTunnelAddr(const Context& /*ctx*/,
                                          cni_plugin::dataplane::windows::HostNetworking& /*networking*/,
                                          clientv3::Interface& /*client*/, std::string_view /*nodeName*/,
                                          const net::IPNet& /*subnet*/, std::string_view /*networkName*/) {
  return Error::New("setting the node's VXLAN tunnel address is not part of this build yet");
}

}  // namespace nerova::node::startup
