/*
 * Brings a node's datastore record into line with its Overlay network, and reads the IP pools for
 * a pod's address. The tunnel update is one read, a comparison of both values, and at most one
 * write of the node just read. The pool look-up makes one list call and settles everything else in
 * memory.
 */
#include "cni-plugin/pkg/dataplane/windows/datastore.h"

#include "api/ippool.h"
#include "cni-plugin/pkg/dataplane/windows/shown.h"
#include "cni-plugin/pkg/dataplane/windows/vxlan.h"
#include "lib/apis/internalapi/node.h"

#include <chrono>
#include <string>

namespace nerova::cni_plugin::dataplane::windows {

Result<void> EnsureVXLANTunnelAddr(const Context& ctx, HostNetworking& host, clientv3::Interface& client,
                                   std::string_view nodeName, const net::IPNet& subnet,
                                   std::string_view networkName, const platform::log::Entry& log) {
  log.Debug("Checking the node's VXLAN tunnel address");
  auto nodes = client.Nodes();
  NEROVA_TRY(apis::internalapi::Node node, nodes->Get(ctx, nodeName, {}));

  bool changed = false;
  NEROVA_TRY(net::IP tunnelIp, GetNthIP(subnet, 1));
  const std::string address = tunnelIp.String();
  if (node.spec.ipv4VXLANTunnelAddr != address) {
    log.WithField("ip", address).Debug("VXLAN tunnel IP to be updated");
    changed = true;
  }

  NEROVA_TRY(net::MAC drMac, GetDRMACAddr(host, networkName, log));
  const std::string mac = drMac.String();
  if (node.spec.vxlanTunnelMACAddr != mac) {
    log.WithField("mac", mac).Debug("VXLAN tunnel MAC to be updated");
    changed = true;
  }

  if (!changed) return Ok();
  node.spec.ipv4VXLANTunnelAddr = address;
  node.spec.vxlanTunnelMACAddr = mac;
  // The node still carries the resource version it was read with, so a write by someone else since
  // then makes this fail instead of being overwritten.
  auto updated = nodes->Update(ctx, node, {});
  if (!updated) return *updated.error;
  return Ok();
}

Result<IPAMPools> LookupIPAMPools(const Context& ctx, const net::IP& podIp, clientv3::Interface& client,
                                  const platform::log::Entry& log) {
  auto [listCtx, cancel] = stdx::context::WithTimeout(ctx, std::chrono::seconds(10));
  Result<api::IPPoolList> pools = client.IPPools()->List(listCtx, {});
  cancel();
  if (!pools) return pools.error();

  IPAMPools out;
  if (!pools->items) return out;
  for (const api::IPPool& pool : *pools->items) {
    Result<net::ParsedCIDR> cidr = net::ParseCIDR(pool.spec.cidr);
    if (!cidr) {
      log.WithError(cidr.error()).WithField("rawCIDR", pool.spec.cidr).Warn("IP pool contained bad CIDR, ignoring");
      continue;
    }
    out.cidrs.push_back(cidr->net);
    // No break on a match: the list of CIDRs has to be complete, and a later pool that also holds
    // the address overrides an earlier one.
    if (cidr->net.Contains(podIp)) {
      log.WithField("pool", Shown(pool.spec)).Debug("Found pool containing pod IP");
      out.natOutgoing = pool.spec.natOutgoing;
    }
  }
  return out;
}

}  // namespace nerova::cni_plugin::dataplane::windows
