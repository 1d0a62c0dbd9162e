// The L3 route resolver's flush: each route marked dirty since the last one, decided from the
// longest matching entries of the trie, sent or removed.

#include "tovak/calc/routes/l3_route_resolver.h"

#include "platform/log/log.h"
#include "tovak/calc/pipeline/pipeline_callbacks.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace nerova::tovak::calc {

namespace log = platform::log;

namespace {

constexpr auto kLiveReportInterval = std::chrono::milliseconds(100);

}  // namespace

// Builds each dirty CIDR's route from the trie entries on its path, widest first, the last being
// treated as the CIDR's own. Later entries override the node name, while the type bits and the
// flags accumulate. Within one entry the order is block, host, then ref, so a ref has the final
// say on the node.
void L3RouteResolver::Flush() {
  std::vector<ip::CIDRTrieEntry<RouteInfo>> path;
  // Taken whole first: sending a route marks its own CIDR again, which is dropped after.
  for (const ip::CIDR& cidr : trie_.TakeDirtyCIDRs()) {
    log::WithField("cidr", cidr.String()).Debug("Flushing dirty route");
    path = std::as_const(trie_).TrieForCIDR(cidr).LookupPath(std::move(path), cidr);
    if (path.empty()) {
      log::Debug("CIDR not in trie, ignoring.");
      continue;
    }
    const RouteInfo& own = path.back().data;
    // Only a route sent earlier is withdrawn, and clearing the flag afterwards keeps a later flush
    // from withdrawing it twice.
    if (own.WasSent && !own.IsValidRoute()) {
      log::Debug("CIDR was sent before but now needs to be removed.");
      callbacks_.OnRouteRemove(cidr.String());
      trie_.SetRouteSent(cidr, false);
      continue;
    }
    auto rt = std::make_shared<pb::RouteUpdate>();
    rt->set_dst(cidr.String());
    bool crossSubnet = false;
    bool haveBlock = false;
    std::string firstBlockNode;
    bool exactBlock = false;
    bool haveHost = false;
    bool sawTunnel = false;
    int types = 0;
    int blockTypes = 0;
    for (const ip::CIDRTrieEntry<RouteInfo>& entry : path) {
      const RouteInfo& ri = entry.data;
      if (!ri.Pools.empty()) {
        const Pool& p = ri.Pools.front();
        if (p.Type != pb::NONE) {
          log::WithField("type", pb::IPPoolType_Name(p.Type)).Debug("Found containing IP pool.");
          rt->set_ip_pool_type(p.Type);
        }
        if (p.NATOutgoing) {
          log::Debug("NAT outgoing enabled on this CIDR.");
          rt->set_nat_outgoing(true);
        }
        if (p.CrossSubnet) {
          log::Debug("Cross-subnet enabled on this CIDR.");
          crossSubnet = true;
        }
      }
      if (!ri.Blocks.empty()) {
        const std::string& node = ri.Blocks.front().NodeName;
        if (haveBlock && node != firstBlockNode) {
          log::Debug("Borrowed block IP");
          rt->set_borrowed(true);
        } else {
          firstBlockNode = node;
          haveBlock = true;
        }
        rt->set_dst_node_name(node);
        if (entry.cidr == cidr) {
          exactBlock = true;
        }
        if (node == myNodeName_) {
          log::Debug("Local workload route (from block).");
          blockTypes |= pb::LOCAL_WORKLOAD;
        } else {
          log::Debug("Remote workload route (from block).");
          blockTypes |= pb::REMOTE_WORKLOAD;
        }
      }
      if (!ri.Host.NodeNames.empty()) {
        const std::string& host = ri.Host.NodeNames.front();
        rt->set_dst_node_name(host);
        if (host == myNodeName_) {
          log::Debug("Local host route.");
          types |= pb::LOCAL_HOST;
        } else {
          log::Debug("Remote host route.");
          types |= pb::REMOTE_HOST;
        }
        haveHost = true;
      }
      if (!ri.Refs.empty()) {
        const Ref& first = ri.Refs.front();
        rt->set_dst_node_name(first.NodeName);
        if (haveBlock && first.NodeName != firstBlockNode) {
          log::Debug("Borrowed ref IP");
          rt->set_borrowed(true);
        }
        // The first ref alone decides between workload and tunnel, and names the node.
        if (first.RefType == RefType::kWorkload) {
          if (first.NodeName == myNodeName_) {
            rt->set_local_workload(true);
            types |= pb::LOCAL_WORKLOAD;
          } else {
            types |= pb::REMOTE_WORKLOAD;
          }
        } else {
          types |= first.NodeName == myNodeName_ ? pb::LOCAL_TUNNEL : pb::REMOTE_TUNNEL;
          pb::TunnelType* tunnel = rt->mutable_tunnel_type();
          tunnel->Clear();
          for (const Ref& ref : ri.Refs) {
            // One address can serve several tunnels of a node, so their flags are gathered, but
            // only from refs on the node that the route names.
            if (ref.NodeName != first.NodeName) {
              continue;
            }
            switch (ref.RefType) {
              case RefType::kIPIP:
                tunnel->set_ipip(true);
                break;
              case RefType::kVXLAN:
                tunnel->set_vxlan(true);
                break;
              case RefType::kWireguard:
                tunnel->set_wireguard(true);
                break;
              case RefType::kWorkload:
                break;
            }
          }
          sawTunnel = true;
        }
      }
    }
    if (haveBlock && !haveHost && (exactBlock || !sawTunnel)) {
      types |= blockTypes;
    }
    rt->set_types(static_cast<pb::RouteType>(types));
    // Stays 0 when the route names no node or the node's info has not arrived; the route is still
    // sent, without a node IP.
    int family = 0;
    if (!rt->dst_node_name().empty()) {
      if (auto node = nodeNameToNodeInfo_.find(rt->dst_node_name()); node != nodeNameToNodeInfo_.end()) {
        family = cidr.Version();
        if (cidr.V4() && node->second.V4Addr != ip::V4Addr()) {
          rt->set_dst_node_ip(node->second.V4Addr.String());
        } else if (cidr.V6() && node->second.V6Addr != ip::V6Addr()) {
          rt->set_dst_node_ip(node->second.V6Addr.String());
        }
      }
    }
    rt->set_same_subnet(crossSubnet && NodeInOurSubnet(rt->dst_node_name(), family));
    // The zero address is never announced, and skipping SetRouteSent as well means that no
    // withdrawal follows for it.
    if (rt->dst() == "0.0.0.0/32" || rt->dst() == "::/128") {
      continue;
    }
    log::WithField("route", rt->ShortDebugString()).Debug("Sending route");
    callbacks_.OnRouteUpdate(std::move(rt));
    trie_.SetRouteSent(cidr, true);
  }
  // Sending marks each sent CIDR again; nothing else was marked during the walk.
  trie_.TakeDirtyCIDRs();
}

// Reports at most once per interval, so loops can call it at every step. The first call always
// reports; after a report at 0 ms, calls at 40 and 99 ms return early and one at 100 ms reports
// again. OnAlive must be set by then, since calling an empty std::function throws.
void L3RouteResolver::MaybeReportLive() {
  stdx::clock::MonoTime now = clock_.Monotonic();
  if (lastLiveReport_ && now - *lastLiveReport_ < kLiveReportInterval) {
    return;
  }
  OnAlive();
  lastLiveReport_ = now;
}

}  // namespace nerova::tovak::calc
