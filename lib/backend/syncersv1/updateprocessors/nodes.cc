// lib/backend/syncersv1/updateprocessors/nodes.cc: the node processors.

#include "lib/backend/syncersv1/updateprocessors/nodes.h"

#include "api/ipam.h"
#include "lib/apis/internalapi/node.h"
#include "lib/backend/model/block.h"
#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/ipam.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"
#include "lib/backend/model/values.h"
#include "lib/net/ip.h"
#include "lib/net/prefix.h"
#include "lib/std/hash/encoding.h"
#include "platform/log/log.h"

#include <absl/strings/str_join.h>

#include <algorithm>
#include <optional>
#include <utility>

namespace nerova::backend::syncersv1::updateprocessors {
namespace {

namespace log = platform::log;
using apis::internalapi::Node;

// A WireGuard public key: standard base64 of 32 bytes.
bool IsWireguardKey(std::string_view text) {
  // Both checks are needed: a text can be valid base64 and still decode to another length. 32
  // bytes take 44 characters, padding included.
  Result<std::string> key = stdx::hash::Base64Decode(text);
  return key && key->size() == 32;
}

// An empty text still makes a value. That differs from a default model::Value, which stands for no
// value and so deletes the key it is sent with.
model::Value Text(std::string text) { return model::Value::Make(std::move(text)); }

// What the key and value of a pair say: the node's name, and the node unless it was deleted.
struct NodePair {
  std::string name;
  // Points into the value of the pair that was read, so it must not be used after that pair is
  // gone.
  const Node* node = nullptr;
};

Result<NodePair> ReadNodePair(const model::KVPair& kv) {
  const auto* key = kv.key.Get<model::ResourceKey>();
  if (key == nullptr || key->kind != apis::internalapi::kKindNode) {
    return Error::New("Incorrect key type - expecting resource of kind Node");
  }
  // Tested before the value's type, so that a deletion is not reported as an incorrect value.
  if (!kv.value) {
    return NodePair{.name = key->name, .node = nullptr};
  }
  const auto* node = kv.value.Get<Node>();
  if (node == nullptr) {
    return Error::New("Incorrect value type - expecting resource of kind Node");
  }
  return NodePair{.name = key->name, .node = node};
}

// One parsed pod CIDR of a node.
struct PodCIDR {
  // Both fields come from one parse: net supplies the text stored in a block, prefix goes into the
  // keys.
  net::IPNet net;
  net::Prefix prefix;
};

// The pod CIDRs the node no longer has and those it has, parsed; texts that do not parse are
// logged and skipped (the tracker keeps them as texts).
struct PodCIDRChange {
  std::vector<PodCIDR> removed;
  std::vector<PodCIDR> current;
};

PodCIDRChange TrackPodCIDRs(NodeCIDRTracker& tracker, const std::string& name, const Node* node) {
  if (log::DebugOn()) {
    log::Debug("Using pod cidr");
  }
  // Stays empty for a deleted node and for one without pod CIDRs, which makes the tracker report
  // everything it held for the node as removed.
  std::vector<std::string> cidrs;
  if (node != nullptr && node->status.podCIDRs) {
    cidrs = *node->status.podCIDRs;
  }
  // Compares and stores in one step, so it may run only once per update: a second call with the
  // same list would find nothing removed. If A and B were seen and the node now has B and C,
  // removed is A, while current still holds both B and C.
  std::vector<std::string> removed = tracker.SetNodeCIDRs(name, cidrs);
  if (log::DebugOn()) {
    log::Debugf("Current CIDRS: %s", cidrs);
    log::Debugf("Old CIDRS: %s", removed);
  }
  auto parse = [](const std::vector<std::string>& texts) {
    std::vector<PodCIDR> out;
    out.reserve(texts.size());
    for (const std::string& text : texts) {
      Result<net::ParsedCIDR> parsed = net::ParseCIDR(text);
      if (!parsed) {
        log::WithFields({{"error", parsed.error()}, {"CIDR", text}}).Warn("Failed to parse Node PodCIDR");
        // Skipping is enough for removed texts as well: a text that does not parse now did not
        // parse when it was current, so no pair was sent for it.
        continue;
      }
      out.push_back({.net = parsed->net, .prefix = net::PrefixFromIPNet(parsed->net)});
    }
    return out;
  };
  return {.removed = parse(removed), .current = parse(cidrs)};
}

// What both node processors share: the key and value checks, the start-of-sync log line and
// the pod CIDRs seen per node, which survive a resync.
class NodeUpdateProcessor : public api::SyncerUpdateProcessor {
 public:
  // startingLine is kept as a view, so the text must outlive the processor; the subclasses pass
  // literals.
  NodeUpdateProcessor(bool usePodCIDR, std::string_view startingLine)
      : usePodCIDR_(usePodCIDR), startingLine_(startingLine) {}

  // Leaves the tracker as it is, so a CIDR that a node lost between two syncs is still found and
  // deleted when that node is next processed.
  void OnSyncerStarting() override {
    if (log::DebugOn()) {
      log::Debug(startingLine_);
    }
  }

  api::ProcessResult Process(const model::KVPair& kv) override {
    Result<NodePair> read = ReadNodePair(kv);
    // A pair of the wrong kind or type yields the error alone, with no pairs, and does not touch
    // the tracker.
    if (!read) {
      return {.error = std::move(read).error()};
    }
    return Convert(read->name, read->node, kv);
  }

 protected:
  // The pairs of the node called name (node null for a deletion).
  virtual api::ProcessResult Convert(const std::string& name, const Node* node, const model::KVPair& kv) = 0;

  bool usePodCIDR_;
  // Changed by Process without a lock when usePodCIDR_ is set, so calls on one processor must not
  // overlap.
  NodeCIDRTracker tracker_;

 private:
  std::string_view startingLine_;
};

// Turns a node into seven pairs that are sent on every update: five host config values, the node
// resource itself and its WireGuard record. With usePodCIDR it adds an allocation block for each
// pod CIDR. A deleted node gives the same seven keys without values, so consumers drop what
// earlier updates set.
class TovakNodeUpdateProcessor final : public NodeUpdateProcessor {
 public:
  explicit TovakNodeUpdateProcessor(bool usePodCIDR)
      : NodeUpdateProcessor(usePodCIDR, "Sync starting called on Tovak node update processor") {}

 private:
  api::ProcessResult Convert(const std::string& name, const Node* node, const model::KVPair& kv) override {
    api::ProcessResult result;
    // These start with no value, and whatever is not filled in below is sent that way. That is how
    // an address removed from the spec, or a deleted node, clears its key.
    model::Value ipip, vxlanV4, vxlanMAC, vxlanV6, vxlanMACV6, wireguard;
    if (node != nullptr) {
      const apis::internalapi::NodeSpec& spec = node->spec;
      // An address text as its canonical form; the error (logged) when it does not parse.
      auto address = [&](const std::string& text, std::string_view parsedLine, std::string_view field,
                         std::string_view failedLine, std::string_view error) -> model::Value {
        // Empty means not set, which is no error; the key is then sent without a value.
        if (text.empty()) {
          return {};
        }
        std::optional<net::IP> ip = net::ParseIP(text);
        if (!ip) {
          log::WithField(field, text).Warn(failedLine);
          // A failure does not stop the conversion: the other pairs are still built and returned
          // next to the error. Each failure overwrites the one before, so with a bad IPIP and a
          // bad IPv6 VXLAN address the error names the VXLAN one.
          result.error = Error::New(std::string(error));
          return {};
        }
        if (log::DebugOn()) {
          log::WithField("ip", ip->String()).Debug(parsedLine);
        }
        return Text(ip->String());
      };
      if (spec.bgp) {
        ipip = address(spec.bgp->ipv4IPIPTunnelAddr, "Parsed IPIP tunnel address", "IPv4IPIPTunnelAddr",
                       "Failed to parse IPv4IPIPTunnelAddr", "failed to parsed IPv4IPIPTunnelAddr as an IP address");
      }
      vxlanV4 = address(spec.ipv4VXLANTunnelAddr, "Parsed IPv4 VXLAN tunnel address", "IPv4VXLANTunnelAddr",
                        "Failed to parse IPv4VXLANTunnelAddr", "failed to parse IPv4VXLANTunnelAddr as an IP address");
      if (!spec.vxlanTunnelMACAddr.empty()) {
        if (log::DebugOn()) {
          log::WithField("mac addr", spec.vxlanTunnelMACAddr).Debug("Parsed IPv4 VXLAN tunnel MAC address");
        }
        // The MAC is passed on as written; unlike the addresses it is not parsed, so it cannot set
        // an error.
        vxlanMAC = Text(spec.vxlanTunnelMACAddr);
      }
      vxlanV6 = address(spec.ipv6VXLANTunnelAddr, "Parsed IPv6 VXLAN tunnel address", "IPv6VXLANTunnelAddr",
                        "Failed to parse IPv6VXLANTunnelAddr", "failed to parse IPv6VXLANTunnelAddr as an IP address");
      if (!spec.vxlanTunnelMACAddrV6.empty()) {
        if (log::DebugOn()) {
          log::WithField("mac addr", spec.vxlanTunnelMACAddrV6).Debug("Parsed IPv6 VXLAN tunnel MAC address");
        }
        vxlanMACV6 = Text(spec.vxlanTunnelMACAddrV6);
      }
      // Runs after the tunnel addresses and takes the same result, so a WireGuard failure replaces
      // an earlier address error.
      wireguard = Wireguard(*node, result);
    }

    const std::string& revision = kv.revision;
    auto hostConfig = [&](std::string_view configName, model::Value value) {
      result.pairs.push_back(model::KVPair{.key = model::HostConfigKey{.hostname = name, .name = std::string(configName)},
                                           .value = std::move(value),
                                           .revision = revision});
    };
    // Covers the fixed pairs only; pod CIDR pairs may grow the vector beyond it.
    result.pairs.reserve(7);
    hostConfig("IpInIpTunnelAddr", std::move(ipip));
    hostConfig("IPv4VXLANTunnelAddr", std::move(vxlanV4));
    hostConfig("VXLANTunnelMACAddr", std::move(vxlanMAC));
    hostConfig("IPv6VXLANTunnelAddr", std::move(vxlanV6));
    hostConfig("VXLANTunnelMACAddrV6", std::move(vxlanMACV6));
    // The node resource goes through unchanged under a key rebuilt from its name, even when one of
    // its addresses did not parse.
    result.pairs.push_back(model::KVPair{
        .key = model::ResourceKey{.name = name, .kind = std::string(apis::internalapi::kKindNode)},
        .value = node != nullptr ? kv.value : model::Value(),
        .revision = revision});
    result.pairs.push_back(
        model::KVPair{.key = model::WireguardKey{.nodeName = name}, .value = std::move(wireguard), .revision = revision});

    if (usePodCIDR_) {
      PodCIDRChange change = TrackPodCIDRs(tracker_, name, node);
      for (const PodCIDR& cidr : change.removed) {
        result.pairs.push_back(model::KVPair{.key = model::BlockKey{.cidr = cidr.prefix}, .revision = revision});
      }
      // All current blocks are sent again on each update, changed or not, with this update's
      // revision. For node "node1" the affinity is "host:node1".
      for (const PodCIDR& cidr : change.current) {
        model::AllocationBlock block;
        block.cidr = cidr.net.String();
        block.affinity = "host:" + name;
        result.pairs.push_back(model::KVPair{.key = model::BlockKey{.cidr = cidr.prefix},
                                             .value = model::Value::Make(std::move(block)),
                                             .revision = revision});
      }
    }
    return result;
  }

  // The node's WireGuard record, or no value when it has neither an address nor a key.
  static model::Value Wireguard(const Node& node, api::ProcessResult& result) {
    model::Wireguard record;
    // Set by an address that parses or by any key text that is not empty. An address that fails to
    // parse does not count, so a node with nothing else gets no record, only the error.
    bool present = false;
    auto address = [&](const std::string& text, std::string_view parsedLine, std::string_view field,
                       std::string_view failedLine, std::string_view error) -> std::optional<net::IP> {
      if (text.empty()) {
        return std::nullopt;
      }
      std::optional<net::IP> ip = net::ParseIP(text);
      if (!ip) {
        log::WithField(field, text).Warn(failedLine);
        result.error = Error::New(std::string(error));
        return std::nullopt;
      }
      if (log::DebugOn()) {
        log::WithField(field, ip->String()).Debug(parsedLine);
      }
      present = true;
      return ip;
    };
    // Only checks the text; the record already holds it. Because present is set before the check,
    // a malformed key still yields a record carrying that text, along with the error.
    auto key = [&](const std::string& text, std::string_view parsedLine, std::string_view field,
                   std::string_view failedLine, std::string_view error) {
      if (text.empty()) {
        return;
      }
      present = true;
      if (!IsWireguardKey(text)) {
        log::WithField(field, text).Warn(failedLine);
        result.error = Error::New(std::string(error));
      } else if (log::DebugOn()) {
        log::WithField("public-key", text).Debug(parsedLine);
      }
    };
    if (node.spec.wireguard) {
      record.interfaceIPv4Addr =
          address(node.spec.wireguard->interfaceIPv4Address, "Parsed IPv4 Wireguard interface address",
                  "InterfaceIPv4Addr", "Failed to parse InterfaceIPv4Address",
                  "failed to parse InterfaceIPv4Address as an IP address");
    }
    // The keys come from the status and the addresses from the spec, so a node without a WireGuard
    // spec can still have a record.
    record.publicKey = node.status.wireguardPublicKey;
    key(record.publicKey, "Parsed IPv4 Wireguard public-key", "WireguardPublicKey",
        "Failed to parse IPv4 Wireguard public-key", "failed to parse PublicKey as IPv4 Wireguard public-key");
    // IPv6 follows IPv4 for both address and key, and a later failure overwrites result.error, so
    // the order decides which error is reported.
    if (node.spec.wireguard) {
      record.interfaceIPv6Addr =
          address(node.spec.wireguard->interfaceIPv6Address, "Parsed IPv6 Wireguard interface address",
                  "InterfaceIPv6Addr", "Failed to parse InterfaceIPv6Address",
                  "failed to parse InterfaceIPv6Address as an IP address");
    }
    record.publicKeyV6 = node.status.wireguardPublicKeyV6;
    key(record.publicKeyV6, "Parsed IPv6 Wireguard public-key", "WireguardPublicKeyV6",
        "Failed to parse IPv6 Wireguard public-key", "failed to parse PublicKeyV6 as IPv6 Wireguard public-key");
    if (!present) {
      return {};
    }
    return model::Value::Make(std::move(record));
  }
};

// Turns a node into eight BGP config pairs sent on every update and, with usePodCIDR, one
// confirmed block affinity for each pod CIDR. It shares the key checks and the tracker with the
// other node processor, but each instance tracks its own CIDRs.
class BGPNodeUpdateProcessor final : public NodeUpdateProcessor {
 public:
  explicit BGPNodeUpdateProcessor(bool usePodCIDR)
      : NodeUpdateProcessor(usePodCIDR, "Sync starting called on BGP node update processor") {}

 private:
  api::ProcessResult Convert(const std::string& name, const Node* node, const model::KVPair& kv) override {
    api::ProcessResult result;
    model::Value ipv4, ipv6, networkV4, networkV6, asNumber, clusterID, wireguardV4, wireguardV6;
    if (node != nullptr) {
      const apis::internalapi::NodeSpec& spec = node->spec;
      // For an existing node these five are sent as empty texts when unset, while the networks and
      // the AS number keep no value and so are deleted. A node without a BGP spec thus gets "" for
      // ip_addr_v4 but no value for network_v4. Only a deleted node leaves all eight without
      // values.
      ipv4 = ipv6 = clusterID = wireguardV4 = wireguardV6 = Text("");
      if (spec.bgp) {
        std::optional<Error> ipv4Error;
        std::optional<Error> ipv6Error;
        // The address and network of one BGP address text; the error kept when it does not parse.
        auto address = [](const std::string& text, model::Value& addr, model::Value& network,
                          std::optional<Error>& error) {
          // Leaves the defaults in place: an empty address text and no network.
          if (text.empty()) {
            return;
          }
          Result<net::ParsedCIDR> parsed = net::ParseCIDROrIP(text);
          if (!parsed) {
            error = std::move(parsed).error();
            return;
          }
          addr = Text(parsed->ip.String());
          network = Text(parsed->net.String());
        };
        address(spec.bgp->ipv4Address, ipv4, networkV4, ipv4Error);
        address(spec.bgp->ipv6Address, ipv6, networkV6, ipv6Error);
        // Both families are parsed before this, so a bad IPv4 address does not keep a good IPv6
        // one from being sent. When both fail, the IPv4 error is the one returned.
        if (ipv4Error) {
          result.error = std::move(ipv4Error);
        } else if (ipv6Error) {
          result.error = std::move(ipv6Error);
        }
        if (spec.bgp->asNumber) {
          asNumber = Text(spec.bgp->asNumber->String());
        }
        clusterID = Text(spec.bgp->routeReflectorClusterID);
      }
      if (spec.wireguard) {
        // Copied without parsing, so a malformed WireGuard address sets no error here.
        wireguardV4 = Text(spec.wireguard->interfaceIPv4Address);
        wireguardV6 = Text(spec.wireguard->interfaceIPv6Address);
      }
    }

    const std::string& revision = kv.revision;
    auto bgpConfig = [&](std::string_view configName, model::Value value) {
      result.pairs.push_back(model::KVPair{.key = model::NodeBGPConfigKey{.nodename = name, .name = std::string(configName)},
                                           .value = std::move(value),
                                           .revision = revision});
    };
    result.pairs.reserve(8);
    bgpConfig("ip_addr_v4", std::move(ipv4));
    bgpConfig("ip_addr_v6", std::move(ipv6));
    bgpConfig("network_v4", std::move(networkV4));
    bgpConfig("network_v6", std::move(networkV6));
    bgpConfig("as_num", std::move(asNumber));
    bgpConfig("rr_cluster_id", std::move(clusterID));
    bgpConfig("wireguard_addr_v4", std::move(wireguardV4));
    bgpConfig("wireguard_addr_v6", std::move(wireguardV6));

    if (usePodCIDR_) {
      PodCIDRChange change = TrackPodCIDRs(tracker_, name, node);
      // Removals and additions build their key in one place, since a deletion only takes effect if
      // its key equals the one the affinity was sent under.
      auto affinityKey = [&](const PodCIDR& cidr) {
        return model::BlockAffinityKey{.cidr = cidr.prefix, .host = name, .affinityType = ""};
      };
      // Deletions go first here too, because a respelled CIDR can appear in both lists with the
      // same key.
      for (const PodCIDR& cidr : change.removed) {
        result.pairs.push_back(model::KVPair{.key = affinityKey(cidr), .revision = revision});
      }
      for (const PodCIDR& cidr : change.current) {
        result.pairs.push_back(model::KVPair{
            .key = affinityKey(cidr),
            .value = model::Value::Make(model::BlockAffinity{
                .state = std::string(nerova::api::kBlockAffinityStateConfirmed), .deleted = false}),
            .revision = revision});
      }
    }
    return result;
  }
};

}  // namespace

// Compares the CIDRs as plain texts, so another spelling of one network counts as a change. The
// result keeps the order in which the old CIDRs were stored, and it is empty for a node not seen
// before.
std::vector<std::string> NodeCIDRTracker::SetNodeCIDRs(const std::string& node, const std::vector<std::string>& cidrs) {
  std::vector<std::string> removed;
  if (auto found = seenNodeCIDRs_.find(node); found != seenNodeCIDRs_.end()) {
    for (const std::string& old : found->second) {
      if (std::find(cidrs.begin(), cidrs.end(), old) == cidrs.end()) {
        removed.push_back(old);
      }
    }
  }
  // Must follow the loop above, which reads the old list. Erasing the entry instead of storing an
  // empty list keeps deleted nodes from piling up in the map.
  if (cidrs.empty()) {
    seenNodeCIDRs_.erase(node);
  } else {
    seenNodeCIDRs_[node] = cidrs;
  }
  return removed;
}

// Each call makes a processor with an empty tracker, so replacing a processor midway loses the
// CIDRs that its successor would need to delete.
api::SyncerUpdateProcessorPtr NewTovakNodeUpdateProcessor(bool usePodCIDR) {
  return std::make_shared<TovakNodeUpdateProcessor>(usePodCIDR);
}

api::SyncerUpdateProcessorPtr NewBGPNodeUpdateProcessor(bool usePodCIDR) {
  return std::make_shared<BGPNodeUpdateProcessor>(usePodCIDR);
}

}  // namespace nerova::backend::syncersv1::updateprocessors
