#pragma once
// lib/backend/syncersv1/updateprocessors/nodes.h: node resources as the per-node keys the
// policy agent and the template daemon read.
//
//   NodeCIDRTracker                the pod CIDRs last seen per node
//   NewTovakNodeUpdateProcessor    tunnel addresses as host config keys, the node itself, its
//                                  WireGuard record and, with pod CIDRs, its blocks
//   NewBGPNodeUpdateProcessor      BGP addresses, AS number, cluster ID and WireGuard addresses
//                                  as node BGP config keys and, with pod CIDRs, its affinities
//
//   auto processor = NewTovakNodeUpdateProcessor(/*usePodCIDR=*/true);
//   api::ProcessResult r = processor->Process(pair of Node "host1");
//   // HostConfigKey{host1, IpInIpTunnelAddr}, ... , ResourceKey Node host1, WireguardKey{host1},
//   // then BlockKey deletions of pod CIDRs the node no longer has and BlockKey values of its own
//
// Both processors return every one of their keys on every update, without a value (or, for
// some BGP keys, with the empty text) when the node lacks the datum, so a datum removed from a
// node is removed downstream. An address that does not parse never stops the conversion: its
// key has no value and the error comes back with all the pairs. One task drives each processor.

#include "lib/backend/api/syncer.h"

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nerova::backend::syncersv1::updateprocessors {

/// The pod CIDR texts last seen for each node.
class NodeCIDRTracker {
 public:
  /// The texts recorded for node before that cidrs lacks (compared as texts, in the old order);
  /// then records cidrs, or forgets the node when cidrs is empty.
  std::vector<std::string> SetNodeCIDRs(const std::string& node, const std::vector<std::string>& cidrs);

 private:
  std::unordered_map<std::string, std::vector<std::string>> seenNodeCIDRs_;
};

/// The policy agent's node processor; usePodCIDR adds the blocks of the node's pod CIDRs.
api::SyncerUpdateProcessorPtr NewTovakNodeUpdateProcessor(bool usePodCIDR);
/// The template daemon's node processor; usePodCIDR adds the block affinities of the node's
/// pod CIDRs.
api::SyncerUpdateProcessorPtr NewBGPNodeUpdateProcessor(bool usePodCIDR);

}  // namespace nerova::backend::syncersv1::updateprocessors
