/*
 * Turns BGPPeer resources and cached node data into the peerings that the templates read, and
 * reports which keys changed. UpdatePeersV1 drives the work: each run builds a new map, first from
 * the resources as written and then in the reverse direction, and finally compares it with
 * peeringCache_. Records come from a literal peer address or from NodeAsBGPPeers, get their
 * password and timers in SetCommonFields, and pass through EmitPeering, where the first record for
 * a key wins. The Client methods here take no lock themselves, although they use shared members.
 */
#include "confd/pkg/cache/peerings.h"

#include "api/bgp_peer.h"
#include "confd/pkg/cache/client.h"
#include "lib/backend/model/keys.h"
#include "lib/net/ip.h"
#include "lib/net/prefix.h"
#include "lib/std/gofmt/strconv.h"
#include "lib/std/json/writer.h"
#include "platform/log/log.h"
#include "platform/tcp/conn.h"

#include <fmt/format.h>

#include <cmath>

namespace nerova::confd::cache {

namespace log = platform::log;
namespace model = backend::model;

namespace {

// Expects out to hold the opening brace already: a length of 1 means that no field has been
// written yet, so no comma is due.
void AppendField(std::string& out, std::string_view name) {
  if (out.size() > 1) {
    out += ',';
  }
  stdx::json::Writer(out).String(name);
  out += ':';
}

// Builds the JSON by hand to fix the field order and the form of each value. text writes a quoted
// string, which is also how the AS numbers go out, while raw writes numbers, booleans and null as
// they are. A change of order or quoting changes the stored text, and UpdatePeersV1 then sees
// every peering as changed.
std::string Describe(const PeerRecord& p, bool redact) {
  std::string out = "{";
  auto text = [&](std::string_view name, std::string_view value) {
    AppendField(out, name);
    stdx::json::Writer(out).String(value);
  };
  auto raw = [&](std::string_view name, const std::string& value) {
    AppendField(out, name);
    out += value;
  };
  text("ip", p.peerIP);
  text("as_num", std::to_string(p.asNum));
  text("local_as_num", std::to_string(p.localASNum));
  text("rr_cluster_id", p.rrClusterID);
  if (!p.password) {
    raw("password", "null");
  } else {
    text("password", redact ? "<redacted>" : *p.password);
  }
  text("source_addr", p.sourceAddr);
  text("restart_time", p.restartTime);
  text("keepalive_time", p.keepaliveTime);
  raw("port", std::to_string(p.port));
  raw("keep_next_hop", p.keepNextHop ? "true" : "false");
  raw("nerova_node", p.nerovaNode ? "true" : "false");
  raw("num_allow_local_as", std::to_string(p.numAllowLocalAS));
  raw("ttl_security", std::to_string(p.ttlSecurity));
  // An absent filter list is written as null and an empty one as [], so the two stay distinct for
  // the reader.
  if (!p.filters) {
    raw("filters", "null");
  } else {
    AppendField(out, "filters");
    out += '[';
    for (size_t i = 0; i < p.filters->size(); ++i) {
      if (i > 0) {
        out += ',';
      }
      stdx::json::Writer(out).String((*p.filters)[i]);
    }
    out += ']';
  }
  text("reachable_by", p.reachableBy);
  raw("passive_mode", p.passiveMode ? "true" : "false");
  raw("local_bgp_peer", p.localBGPPeer ? "true" : "false");
  text("next_hop_mode", p.nextHopMode);
  out += '}';
  return out;
}

// Uses the redacted form for each record, since the result goes into a debug log.
std::string DescribeAll(const std::vector<PeerRecord>& peers) {
  std::string out = "[";
  for (const PeerRecord& p : peers) {
    if (out.size() > 1) {
      out += ',';
    }
    out += DescribePeerRecord(p);
  }
  return out + "]";
}

// Whole seconds, halves away from zero.
std::string Seconds(const std::optional<platform::k8s::meta::Duration>& d) {
  // No duration gives an empty text, which differs from "0". A duration of 2.5 s gives "3".
  if (!d) {
    return std::string();
  }
  const double seconds = std::chrono::duration<double>(d->duration).count();
  return std::to_string(static_cast<int64_t>(std::round(seconds)));
}

std::optional<net::Addr> ParseAddr(const std::string& text) {
  auto ip = net::ParseIP(text);
  if (!ip) {
    return std::nullopt;
  }
  // An address that has a four-byte form is converted from that form, so both spellings of an IPv4
  // address give the same key and the same answer from Is4.
  if (auto v4 = ip->To4(); !v4.IsEmpty()) {
    return net::AddrFromIP(v4);
  }
  return net::AddrFromIP(*ip);
}

}  // namespace

std::string EncodePeerRecord(const PeerRecord& peer) { return Describe(peer, false); }

std::string DescribePeerRecord(const PeerRecord& peer) { return Describe(peer, true); }

std::pair<std::string, uint16_t> ParseIPPort(std::string_view ipPort) {
  auto split = platform::tcp::SplitHostPort(ipPort);
  if (!split) {
    log::Debug("No custom port set for peer.");
    return {std::string(ipPort), 0};
  }
  auto port = stdx::gofmt::ParseUint(split->second, 0, 16);
  if (!port) {
    log::Warning("Error parsing port.");
    return {std::string(ipPort), 0};
  }
  return {split->first, static_cast<uint16_t>(*port)};
}

// An absent key and an empty value look the same to callers, who treat both as not set.
std::string Client::CachedValue(const std::string& key) const {
  auto it = cache_.find(key);
  return it == cache_.end() ? std::string() : it->second;
}

Client::NodeFields Client::NodeToBGPFields(const std::string& node) const {
  const std::string base = "/nerova/bgp/v1/host/" + node + "/";
  return {.ipv4 = CachedValue(base + "ip_addr_v4"),
          .ipv6 = CachedValue(base + "ip_addr_v6"),
          .asNum = CachedValue(base + "as_num"),
          .rrClusterID = CachedValue(base + "rr_cluster_id")};
}

// Finds the known nodes that a literal peer address refers to. An asNum of 0 stands for the global
// AS number, as does a node without its own: with a global "64512", such a node matches both 0 and
// 64512. Addresses and AS numbers are compared as text, so another spelling of the same address
// does not match. Port 0 leaves the listen ports out of the comparison.
std::vector<std::string> Client::NodesWithIPPortAndAS(const std::string& ip, uint32_t asNum, uint16_t port) const {
  const std::string globalAS = CachedValue("/nerova/bgp/v1/global/as_num");
  const std::string asText = asNum == 0 ? globalAS : std::to_string(asNum);
  std::vector<std::string> nodes;
  for (const std::string& node : nodeLabelManager_.ListNodes()) {
    const NodeFields f = NodeToBGPFields(node);
    if (f.ipv4 != ip && f.ipv6 != ip) {
      continue;
    }
    if ((f.asNum.empty() ? globalAS : f.asNum) != asText) {
      continue;
    }
    if (port != 0) {
      if (auto it = nodeListenPorts_.find(node); it != nodeListenPorts_.end() && it->second != port) {
        continue;
      }
      if (globalListenPort_ != 0 && globalListenPort_ != port) {
        continue;
      }
    }
    nodes.push_back(node);
  }
  // Sorted because UpdatePeersV1 takes the first node's port, which must not depend on the order
  // of the listing.
  std::sort(nodes.begin(), nodes.end());
  return nodes;
}

// Gives up to two records for a node, one for each wanted family with a usable address. The node
// supplies address, port, AS number and cluster ID, the resource the remaining settings. Password,
// source address and timers are left for SetCommonFields.
std::vector<PeerRecord> Client::NodeAsBGPPeers(const std::string& node, bool v4, bool v6,
                                               const api::BGPPeer& resource) const {
  const NodeFields f = NodeToBGPFields(node);
  std::vector<PeerRecord> peers;
  for (auto [wanted, family, address] :
       {std::tuple{v4, "IPv4", &f.ipv4}, std::tuple{v6, "IPv6", &f.ipv6}}) {
    if (!wanted) {
      continue;
    }
    if (address->empty()) {
      log::Debugf("No %v for node %v", family, node);
      continue;
    }
    // Only addresses that parse get into a record, which EmitPeering relies on.
    if (!net::ParseIP(*address)) {
      log::Warningf("Couldn't parse %v %v for node %v", family, *address, node);
      continue;
    }
    const api::BGPPeerSpec& spec = resource.spec;
    PeerRecord peer{.peerIP = *address, .rrClusterID = f.rrClusterID, .filters = spec.filters,
                    .reachableBy = spec.reachableBy};
    if (spec.ttlSecurity) {
      peer.ttlSecurity = *spec.ttlSecurity;
    }
    // The node's own listen port wins over the global one. With neither, the port stays 0.
    if (auto it = nodeListenPorts_.find(node); it != nodeListenPorts_.end()) {
      peer.port = it->second;
    } else if (globalListenPort_ != 0) {
      peer.port = globalListenPort_;
    }
    const bool own = !f.asNum.empty();
    const std::string asText = own ? f.asNum : CachedValue("/nerova/bgp/v1/global/as_num");
    auto as = api::numorstring::ASNumberFromString(asText);
    // An AS number that does not parse is logged and leaves asNum at 0, but the peer is still
    // returned.
    if (as) {
      peer.asNum = as->Value();
      log::Debugf(own ? "ASNum for %v is %#v" : "Global ASNum for %v is %#v", node, asText);
    } else {
      log::WithField("error", as.error())
          .Warningf(own ? "Problem parsing AS number %v for node %v" : "Problem parsing global AS number %v for node %v",
                    asText, node);
    }
    // The two settings exclude each other: once a next hop mode is given, keepOriginalNextHop is
    // ignored and keepNextHop stays false.
    if (spec.nextHopMode) {
      peer.nextHopMode = *spec.nextHopMode;
    } else {
      peer.keepNextHop = spec.keepOriginalNextHop;
    }
    peers.push_back(std::move(peer));
  }
  return peers;
}

// Requires secretWatcher_ to be set, which both callers check first. The error names the secret
// and the key but leaves out the value, because callers log it.
Result<std::string> Client::ReadSecret(const platform::k8s::meta::SecretKeySelector& ref) const {
  NEROVA_TRY(std::string value, secretWatcher_->GetSecret(ref.localObjectReference.name, ref.key));
  // The value is written into a quoted text of the routing daemon's configuration.
  for (unsigned char c : value) {
    if (c == '"' || c == '\\' || c < 0x20 || c == 0x7f) {
      return Error::New(fmt::format("secret {} key {} holds a quote, a backslash or a control character",
                                    ref.localObjectReference.name, ref.key));
    }
  }
  return value;
}

// A password that is not configured and one that cannot be read both give nullopt, so the peering
// is still emitted, with "password":null. Only the failed read leaves a warning.
std::optional<std::string> Client::GetPassword(const api::BGPPeer& resource) const {
  const auto& password = resource.spec.password;
  if (!secretWatcher_ || !password || !password->secretKeyRef) {
    return std::nullopt;
  }
  auto value = ReadSecret(*password->secretKeyRef);
  if (!value) {
    log::WithField("error", value.error()).Warningf("Can't read password for BGPPeer %v", resource.metadata.name);
    return std::nullopt;
  }
  return *value;
}

// Unlike GetPassword, this reports a missing or unreadable password as an empty text. config may
// be null.
std::string Client::GetNodeMeshPassword(const api::BGPConfiguration* config) const {
  if (!secretWatcher_ || config == nullptr || !config->spec.nodeMeshPassword ||
      !config->spec.nodeMeshPassword->secretKeyRef) {
    return std::string();
  }
  const auto& ref = *config->spec.nodeMeshPassword->secretKeyRef;
  auto value = ReadSecret(ref);
  if (!value) {
    log::WithField("error", value.error())
        .Warningf("Can't read password referenced by BGP Configuration %v in secret %s:%s", config->metadata.name,
                  ref.localObjectReference.name, ref.key);
    return std::string();
  }
  return *value;
}

void Client::SetCommonFields(std::vector<PeerRecord>& peers, const api::BGPPeer& resource) const {
  // Read once for the whole resource, so its records share one password and a failed read logs one
  // warning, not one for each peer.
  const std::optional<std::string> password = GetPassword(resource);
  for (PeerRecord& peer : peers) {
    peer.password = password;
    // Replaces whatever source address the record had; an empty setting becomes the default of
    // using the node's IP.
    peer.sourceAddr = resource.spec.sourceAddress.empty() ? std::string(api::kSourceAddressUseNodeIP)
                                                          : resource.spec.sourceAddress;
    peer.restartTime = Seconds(resource.spec.maxRestartTime);
    peer.keepaliveTime = Seconds(resource.spec.keepaliveTime);
  }
}

// Files the record under its global key when node is empty, otherwise under the node's key.
// Nothing is overwritten: a later record with the same address and port is dropped even if its
// other fields differ, so the order of calls decides which resource wins. peerIP must already have
// been checked to parse, because the address is dereferenced below.
void Client::EmitPeering(CacheMap& peerings, const std::string& node, const PeerRecord& peer) {
  auto addr = ParseAddr(peer.peerIP);
  model::Key key = node.empty() ? model::Key(model::GlobalBGPPeerKey{.peerIP = addr.value_or(net::Addr()), .port = peer.port})
                                : model::Key(model::NodeBGPPeerKey{.nodename = node, .peerIP = addr.value_or(net::Addr()), .port = peer.port});
  log::WithFields({{"key", log::Literal{key.String()}}, {"peer", log::Literal{DescribePeerRecord(peer)}}})
      .Debug("Maybe emit peering");
  auto path = key.DefaultPath();
  if (!path) {
    log::Errorf("Ignoring update: unable to create path from Key %v: %v", key.String(), path.error());
    return;
  }
  if (peerings.contains(*path)) {
    log::Debug("Peering already exists");
    return;
  }
  // A global peering with the same address and port already covers this node. The check works only
  // because UpdatePeersV1 emits the global peerings first.
  if (!node.empty()) {
    auto global = model::GlobalBGPPeerKey{.peerIP = *addr, .port = peer.port}.DefaultPath();
    if (global && peerings.contains(*global)) {
      log::Debug("Global peering already exists");
      return;
    }
  }
  peerings.emplace(std::move(*path), EncodePeerRecord(peer));
}

// Recomputes everything instead of patching the old result, since one changed label or node
// address can affect many peerings. Nothing is reported until the final comparison, so a rerun
// with the same input calls KeyUpdated for no key.
void Client::UpdatePeersV1() {
  CacheMap peerings;
  // Global resources, with neither a node nor a node selector, go first so that EmitPeering can
  // drop node peerings they already cover. Within a pass, the order of bgpPeers_ decides between
  // duplicates.
  for (bool globalPass : {true, false}) {
    for (const auto& [name, resource] : bgpPeers_) {
      const api::BGPPeerSpec& spec = resource.spec;
      log::WithField("peer", name).Debug("Process v3 BGPPeer");
      const bool global = spec.nodeSelector.empty() && spec.node.empty();
      if (global != globalPass) {
        log::WithField("globalPass", globalPass).Debug("Skip BGPPeer on this pass");
        continue;
      }
      std::vector<std::string> localNodes;
      if (!spec.nodeSelector.empty()) {
        localNodes = nodeLabelManager_.NodesMatching(spec.nodeSelector);
        std::sort(localNodes.begin(), localNodes.end());
      } else if (!spec.node.empty()) {
        localNodes.push_back(spec.node);
      }
      log::Debugf("Local nodes %#v", localNodes);
      std::vector<PeerRecord> peers;
      // A peer selector takes precedence: peerIP, asNumber and reachableBy's family check apply
      // only in the other branch.
      if (!spec.peerSelector.empty()) {
        std::vector<std::string> nodes = nodeLabelManager_.NodesMatching(spec.peerSelector);
        std::sort(nodes.begin(), nodes.end());
        for (const std::string& node : nodes) {
          auto more = NodeAsBGPPeers(node, true, true, resource);
          peers.insert(peers.end(), more.begin(), more.end());
        }
        SetCommonFields(peers, resource);
      } else {
        auto [ip, port] = ParseIPPort(spec.peerIP);
        auto addr = ParseAddr(ip);
        if (!addr) {
          log::Error("PeerIP is not assigned or is malformed");
          continue;
        }
        if (port == 0) {
          auto nodes = NodesWithIPPortAndAS(ip, spec.asNumber.Value(), 0);
          if (!nodes.empty()) {
            auto it = nodeListenPorts_.find(nodes.front());
            port = it != nodeListenPorts_.end() ? it->second : globalListenPort_;
          }
        }
        if (!spec.reachableBy.empty()) {
          auto reach = ParseAddr(spec.reachableBy);
          if (!reach) {
            log::Error("ReachableBy address is malformed");
            continue;
          }
          // Compared after ParseAddr, so an IPv6 gateway for an IPv4 peer skips the whole
          // resource.
          if (reach->Is4() != addr->Is4()) {
            log::Error("ReachableBy address family does not match PeerIP");
            continue;
          }
        }
        PeerRecord peer{.peerIP = ip, .asNum = spec.asNumber.Value(),
                        .localASNum = spec.localASNumber ? spec.localASNumber->Value() : 0,
                        .sourceAddr = spec.sourceAddress, .port = port,
                        .nerovaNode = nodeIPs_.contains(ip), .filters = spec.filters,
                        .reachableBy = spec.reachableBy};
        if (spec.nextHopMode) {
          peer.nextHopMode = *spec.nextHopMode;
        } else {
          peer.keepNextHop = spec.keepOriginalNextHop;
        }
        peer.ttlSecurity = spec.ttlSecurity.value_or(0);
        peer.numAllowLocalAS = spec.numAllowedLocalASNumbers.value_or(0);
        peers.push_back(std::move(peer));
        SetCommonFields(peers, resource);
      }
      log::Debugf("Peers %s", DescribeAll(peers));
      for (const PeerRecord& peer : peers) {
        log::Debugf("Peer: %s", DescribePeerRecord(peer));
        if (globalPass) {
          EmitPeering(peerings, std::string(), peer);
          continue;
        }
        // Each local node gets every peer: 2 local nodes and 3 peers make up to 6 keys, less those
        // already present.
        for (const std::string& node : localNodes) {
          log::Debugf("Local node name: %#v", node);
          EmitPeering(peerings, node, peer);
        }
      }
    }
  }

  // Adds the opposite direction, so that the nodes a resource names as peers also peer back. It
  // runs after both forward passes, so an explicitly configured peering wins over a derived one.
  for (const auto& [name, resource] : bgpPeers_) {
    const api::BGPPeerSpec& spec = resource.spec;
    log::WithField("peer", name).Debug("Second pass with v3 BGPPeer");
    if (spec.reversePeering == "Manual" || !spec.localWorkloadSelector.empty()) {
      continue;
    }
    std::vector<std::string> localNodes;
    bool v4 = true;
    bool v6 = true;
    if (!spec.peerSelector.empty()) {
      localNodes = nodeLabelManager_.NodesMatching(spec.peerSelector);
      std::sort(localNodes.begin(), localNodes.end());
    } else {
      auto [ip, port] = ParseIPPort(spec.peerIP);
      localNodes = NodesWithIPPortAndAS(ip, spec.asNumber.Value(), port);
      // ParseIPPort has already removed a valid port and brackets, so a remaining colon marks
      // IPv6. Only the family of the configured address is reversed.
      v6 = ip.find(':') != std::string::npos;
      v4 = !v6;
    }
    log::Debugf("Local nodes %#v", localNodes);
    // No known node has the peer's address and AS number, as with an external router, so there is
    // no node to configure for the way back.
    if (localNodes.empty()) {
      continue;
    }
    std::vector<std::string> peerNodes;
    if (!spec.nodeSelector.empty()) {
      peerNodes = nodeLabelManager_.NodesMatching(spec.nodeSelector);
    } else if (!spec.node.empty()) {
      peerNodes.push_back(spec.node);
    } else {
      // A global resource applies to every node, so each known node becomes a peer in the reverse
      // direction.
      peerNodes = nodeLabelManager_.NodesMatching("all()");
    }
    std::sort(peerNodes.begin(), peerNodes.end());
    log::Debugf("Peers %#v", peerNodes);
    std::vector<PeerRecord> peers;
    for (const std::string& node : peerNodes) {
      auto more = NodeAsBGPPeers(node, v4, v6, resource);
      peers.insert(peers.end(), more.begin(), more.end());
    }
    SetCommonFields(peers, resource);
    for (const PeerRecord& peer : peers) {
      for (const std::string& node : localNodes) {
        EmitPeering(peerings, node, peer);
      }
    }
  }

  // Walks the old peerings and removes each match from the new map. Vanished keys are erased and
  // reported, changed ones updated and reported, and equal ones left alone without a report.
  for (auto it = peeringCache_.begin(); it != peeringCache_.end();) {
    auto fresh = peerings.find(it->first);
    if (fresh == peerings.end()) {
      // Copied, because erasing the entry destroys the key that KeyUpdated still needs.
      const std::string key = it->first;
      it = peeringCache_.erase(it);
      KeyUpdated(key);
      continue;
    }
    if (fresh->second != it->second) {
      it->second = fresh->second;
      KeyUpdated(it->first);
    }
    peerings.erase(fresh);
    ++it;
  }
  // Whatever is left had no old entry, so each of these is a new peering.
  for (auto& [key, text] : peerings) {
    KeyUpdated(key);
    peeringCache_.emplace(key, std::move(text));
  }
}

}  // namespace nerova::confd::cache
