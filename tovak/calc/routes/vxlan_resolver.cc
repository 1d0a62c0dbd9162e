/*
 * Collects a node's addresses and tunnel settings from two kinds of update and turns them into
 * endpoint reports. Both handlers write to per-node maps and then call SendVTEPUpdateOrRemove,
 * which rebuilds the message from those maps, compares it with the last one sent and calls the
 * callbacks if something changed. Updates may therefore arrive in any order. For addresses, a
 * missing map entry means the value is not known. Both handlers return false for every update.
 */
#include "tovak/calc/routes/vxlan_resolver.h"

#include "lib/apis/internalapi/node.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"
#include "lib/net/ip.h"
#include "lib/std/gofmt/format.h"
#include "lib/std/hash/digest.h"
#include "platform/log/log.h"
#include "tovak/calc/pipeline/pipeline_callbacks.h"
#include "tovak/dispatcher/dispatcher.h"

#include <google/protobuf/util/message_differencer.h>

namespace nerova::tovak::calc {

namespace log = platform::log;
namespace model = backend::model;
namespace internalapi = apis::internalapi;

namespace {

// The pointer leads into the map and is valid only until that map is next modified.
const std::string* Find(const absl::flat_hash_map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

// An absent address arrives as empty text or as "<nil>", the way Go prints a nil IP. Storing
// either would make HasVTEPInfo take the half for complete, so the entry is erased instead.
void SetOrErase(absl::flat_hash_map<std::string, std::string>& m, const std::string& key, const std::string& text) {
  if (text.empty() || text == "<nil>") {
    m.erase(key);
  } else {
    m[key] = text;
  }
}

}  // namespace

// The lambdas capture this object, so it has to live for as long as the dispatcher may deliver
// updates.
void VXLANResolver::RegisterWith(const dispatcher::Dispatchers& dispatchers) {
  dispatcher::Dispatcher& root = dispatchers.AllUpdates();
  root.Register(model::ResourceKey{}, [this](const backend::api::Update& u) { return OnResourceUpdate(u); });
  root.Register(model::HostConfigKey{}, [this](const backend::api::Update& u) { return OnHostConfigUpdate(u); });
}

bool VXLANResolver::OnResourceUpdate(const backend::api::Update& update) {
  const auto* key = update.key.Get<model::ResourceKey>();
  if (key == nullptr || key->kind != internalapi::kKindNode) {
    return false;
  }
  const std::string& nodename = key->name;
  // Null both for a deletion and for a value of another type; either way the node's addresses are
  // dropped further down.
  const auto* node = update.value ? update.value.Get<internalapi::Node>() : nullptr;
  if (node != nullptr && node->spec.bgp) {
    // Both addresses are parsed before a map is touched. If one is bad, the node keeps its earlier
    // state in both families, even when the other address is new and valid.
    Result<net::ParsedCIDR> v4 = net::ParseCIDROrIP(node->spec.bgp->ipv4Address);
    if (!v4) {
      log::WithFields({{"node", nodename}, {"error", v4.error()}})
          .Error("couldn't parse ipv4 address from node bgp info");
      return false;
    }
    Result<net::ParsedCIDR> v6 = net::ParseCIDROrIP(node->spec.bgp->ipv6Address);
    if (!v6) {
      log::WithFields({{"node", nodename}, {"error", v6.error()}})
          .Error("couldn't parse ipv6 address from node bgp info");
      return false;
    }
    OnNodeIPUpdate(nodename, v4->ip.String(), v6->ip.String());
    return false;
  }
  // Reached when the node is deleted or has no BGP section. Tunnel addresses and MACs stay, as
  // they come from host settings, so a returning node can be reported again as soon as its address
  // is known.
  nodeNameToIPv4Addr_.erase(nodename);
  nodeNameToIPv6Addr_.erase(nodename);
  SendVTEPUpdateOrRemove(nodename);
  return false;
}

// Writes both families before sending once, so a node whose two addresses change together is
// compared and reported as a whole.
void VXLANResolver::OnNodeIPUpdate(const std::string& nodename, const std::string& ipv4, const std::string& ipv6) {
  SetOrErase(nodeNameToIPv4Addr_, nodename, ipv4);
  SetOrErase(nodeNameToIPv6Addr_, nodename, ipv6);
  SendVTEPUpdateOrRemove(nodename);
}

bool VXLANResolver::OnHostConfigUpdate(const backend::api::Update& update) {
  const auto* key = update.key.Get<model::HostConfigKey>();
  if (key == nullptr) {
    return false;
  }
  // The setting's name picks the map to change and the line to log on deletion; settings with
  // other names are ignored without a resend.
  Texts* target = nullptr;
  const char* deleted = nullptr;
  if (key->name == "IPv4VXLANTunnelAddr") {
    target = &nodeNameToVXLANTunnelAddr_;
    deleted = "Node IPv4 tunnel address deleted";
  } else if (key->name == "IPv6VXLANTunnelAddr") {
    target = &nodeNameToVXLANTunnelAddrV6_;
    deleted = "Node IPv6 tunnel address deleted";
  } else if (key->name == "VXLANTunnelMACAddr") {
    target = &nodeNameToVXLANMac_;
    deleted = "Update the VTEP with the system generated MAC address and send it to dataplane";
  } else if (key->name == "VXLANTunnelMACAddrV6") {
    target = &nodeNameToVXLANMacV6_;
    deleted = "Update the VTEP with the system generated MAC address and send it to dataplane";
  } else {
    return false;
  }
  const std::string* text = update.value ? update.value.Get<std::string>() : nullptr;
  if (text != nullptr) {
    (*target)[key->hostname] = *text;
  } else {
    target->erase(key->hostname);
    log::WithField("node", key->hostname).Info(deleted);
  }
  // Runs even if the stored text is the same as before; the comparison with the last message sent
  // filters out repeats.
  SendVTEPUpdateOrRemove(key->hostname);
  return false;
}

// A half needs the tunnel address and the node's own address. The MAC is not required because one
// can be derived. There is no early return, so a node lacking both gets both debug lines.
bool VXLANResolver::HasVTEPInfo(const std::string& nodename, int ipVersion) const {
  const Texts& tunnel = ipVersion == 4 ? nodeNameToVXLANTunnelAddr_ : nodeNameToVXLANTunnelAddrV6_;
  const Texts& parent = ipVersion == 4 ? nodeNameToIPv4Addr_ : nodeNameToIPv6Addr_;
  bool complete = true;
  if (Find(tunnel, nodename) == nullptr) {
    log::WithFields({{"node", nodename}, {"ipVersion", ipVersion}}).Debug("Missing VXLAN tunnel address for node");
    complete = false;
  }
  if (Find(parent, nodename) == nullptr) {
    log::WithFields({{"node", nodename}, {"ipVersion", ipVersion}}).Debug("Missing IP address for node");
    complete = false;
  }
  return complete;
}

// Compares what the maps now hold with what was last sent, and moves from one to the other:
// withdraw, send, replace or do nothing.
void VXLANResolver::SendVTEPUpdateOrRemove(const std::string& nodename) {
  const bool v4 = HasVTEPInfo(nodename, 4);
  const bool v6 = HasVTEPInfo(nodename, 6);
  auto sent = nodeNameToSentVTEP_.find(nodename);
  if (!v4 && !v6) {
    if (sent != nodeNameToSentVTEP_.end()) {
      log::WithField("node", nodename)
          .Info("Missing both IPv4 and IPv6 VTEP information for node, withdrawing VTEP from dataplane");
      // Forgetting the sent message makes a later complete half count as a first report, and a
      // second incomplete update withdraw nothing.
      nodeNameToSentVTEP_.erase(sent);
      callbacks_.OnVTEPRemove(nodename);
    } else {
      log::WithField("node", nodename).Info("Missing both IPv4 and IPv6 VTEP information for node, cannot send VTEP yet");
    }
    return;
  }
  auto vtep = std::make_shared<pb::VXLANTunnelEndpointUpdate>();
  vtep->set_node(nodename);
  // One half is enough to send. Fields of the missing family stay unset, and the dereferences
  // below rely on HasVTEPInfo having found both entries.
  if (v4) {
    vtep->set_mac(VTEPMACForHost(nodename, 4));
    vtep->set_ipv4_addr(*Find(nodeNameToVXLANTunnelAddr_, nodename));
    vtep->set_parent_device_ip(*Find(nodeNameToIPv4Addr_, nodename));
  }
  if (v6) {
    vtep->set_mac_v6(VTEPMACForHost(nodename, 6));
    vtep->set_ipv6_addr(*Find(nodeNameToVXLANTunnelAddrV6_, nodename));
    vtep->set_parent_device_ipv6(*Find(nodeNameToIPv6Addr_, nodename));
  }
  if (sent != nodeNameToSentVTEP_.end()) {
    if (google::protobuf::util::MessageDifferencer::Equals(*sent->second, *vtep)) {
      log::WithField("node", nodename).Debug("VTEP information has not changed, skipping duplicate update");
      return;
    }
    // A changed endpoint is withdrawn under the same node name before its replacement goes out, so
    // this order must be kept.
    callbacks_.OnVTEPRemove(nodename);
  }
  log::WithField("node", nodename).Info("Sending VTEP update");
  // The map shares the message handed to the callback, so it must not be altered after sending or
  // the next comparison would be against the wrong content. The copy has to come before the move
  // below.
  nodeNameToSentVTEP_[nodename] = vtep;
  callbacks_.OnVTEPUpdate(std::move(vtep));
}

std::string VXLANResolver::VTEPMACForHost(const std::string& nodename, int ipVersion) const {
  if (ipVersion != 4 && ipVersion != 6) {
    log::WithField("version", ipVersion).Panic("Invalid IP version");
  }
  const std::string* configured = Find(ipVersion == 4 ? nodeNameToVXLANMac_ : nodeNameToVXLANMacV6_, nodename);
  // A setting stored as empty text counts as not configured and falls through to the derived MAC.
  if (configured != nullptr && !configured->empty()) {
    return *configured;
  }
  // The suffix gives a node different MACs per family: "node1" yields 66:f9:37:c3:7e:94 for IPv4
  // and 66:0f:35:f2:60:df for IPv6.
  stdx::hash::Sha1Digest digest = stdx::hash::Sha1(ipVersion == 4 ? nodename : nodename + "-v6");
  // 0x66: locally administered, not multicast.
  return stdx::gofmt::Sprintf("66:%02x:%02x:%02x:%02x:%02x", digest[0], digest[1], digest[2], digest[3], digest[4]);
}

}  // namespace nerova::tovak::calc
