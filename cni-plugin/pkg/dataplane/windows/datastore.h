#pragma once
// cni-plugin/pkg/dataplane/windows/datastore.h: what the HNS dataplane reads and writes in the
// datastore.
//
//   EnsureVXLANTunnelAddr  the node's VXLAN tunnel address and MAC, in line with its Overlay
//                          network (node start-up calls it once, the pod add after each pod)
//   LookupIPAMPools        every pool CIDR, and whether the pod's pool does NAT outgoing
//
//   NEROVA_CHECK(EnsureVXLANTunnelAddr(ctx, host, client, "node-1", subnet, "nerova-10-244-1-0", log));
//   NEROVA_TRY(IPAMPools pools, LookupIPAMPools(ctx, podIp, client, log));

#include "cni-plugin/pkg/dataplane/windows/network.h"
#include "lib/clientv3/client.h"
#include "lib/net/ip.h"
#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"
#include "platform/log/log.h"

#include <string_view>
#include <vector>

namespace nerova::cni_plugin::dataplane::windows {

/// Writes the node's IPv4 VXLAN tunnel address (the subnet's first address) and tunnel MAC
/// (the DR MAC of network networkName) when either differs, both in one update whose error
/// (a conflict with a concurrent writer among them) comes back. A failed DR MAC look-up
/// writes nothing.
Result<void> EnsureVXLANTunnelAddr(const Context& ctx, HostNetworking& host, clientv3::Interface& client,
                                   std::string_view nodeName, const net::IPNet& subnet,
                                   std::string_view networkName, const platform::log::Entry& log);

/// What the pools say about a pod's address.
struct IPAMPools {
  /// Every pool's CIDR that parses, in list order, whatever its family or state.
  std::vector<net::IPNet> cidrs;
  /// NATOutgoing of the last pool holding the address; true when none holds it.
  bool natOutgoing = true;
};

/// Lists every IP pool (within 10 s of ctx) and reads them for podIp; a pool whose CIDR does not
/// parse is skipped with a warning.
Result<IPAMPools> LookupIPAMPools(const Context& ctx, const net::IP& podIp, clientv3::Interface& client,
                                  const platform::log::Entry& log);

}  // namespace nerova::cni_plugin::dataplane::windows
