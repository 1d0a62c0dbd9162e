/*
 * Forwards start-up's tunnel address step to the Windows dataplane's EnsureVXLANTunnelAddr and
 * returns its result unchanged, adding a log entry with the subnet as a field so that lines logged
 * through it show the subnet.
 */
#include "node/pkg/startup/host.h"

#include "cni-plugin/pkg/dataplane/windows/datastore.h"
#include "platform/log/log.h"

namespace nerova::node::startup {

Result<void> DefaultEnsureVXLANTunnelAddr(const Context& ctx, cni_plugin::dataplane::windows::HostNetworking& networking,
                                          clientv3::Interface& client, std::string_view nodeName,
                                          const net::IPNet& subnet, std::string_view networkName) {
  return cni_plugin::dataplane::windows::EnsureVXLANTunnelAddr(
      ctx, networking, client, nodeName, subnet, networkName,
      platform::log::WithField("subnet", subnet.String()));
}

}  // namespace nerova::node::startup
