// The event sequencer's host metadata, IP pools, WireGuard peers, encapsulation and global BGP
// settings, and their flush steps.

#include "tovak/calc/event_sequencer.h"

#include "lib/backend/model/keys.h"
#include "lib/backend/model/values.h"
#include "tovak/calc/conversions.h"

#include <utility>

namespace nerova::tovak::calc {

namespace model = backend::model;

// Host metadata and IP pools.

void EventSequencer::OnHostMetadataRemove(const std::string& hostname) { hosts_.Remove(hostname); }

void EventSequencer::OnHostMetadataUpdate(const std::string& hostname, const HostInfo& info) {
  hosts_.Update(hostname, info);
}

// Takes each removed host out of sent, which FlushHostUpdates fills. The deletes are cleared only
// after the loop, since the loop is still walking them.
void EventSequencer::FlushHostDeletes() {
  for (const std::string& host : hosts_.deletes) {
    pb::HostMetadataRemove msg;
    msg.set_hostname(host);
    EmitMessage(std::move(msg));
    hosts_.sent.erase(host);
  }
  hosts_.deletes.clear();
}

void EventSequencer::FlushHostUpdates() {
  for (const auto& [host, info] : hosts_.updates) {
    EmitMessage(HostInfoToProto(host, info));
    hosts_.sent.insert(host);
  }
  hosts_.updates.clear();
}

void EventSequencer::OnIPPoolRemove(const model::IPPoolKey& key) { ipPools_.Remove(ip::CIDRFromPrefix(key.cidr)); }

// Pools are staged under the CIDR converted from the key, the same conversion OnIPPoolRemove uses,
// so a removal and an update of one pool meet on one entry. The pool must not be null, because
// FlushIPPoolUpdates dereferences it.
void EventSequencer::OnIPPoolUpdate(const model::IPPoolKey& key, std::shared_ptr<const model::IPPool> pool) {
  ipPools_.Update(ip::CIDRFromPrefix(key.cidr), std::move(pool));
}

void EventSequencer::FlushIPPoolDeletes() {
  for (const ip::CIDR& cidr : ipPools_.deletes) {
    pb::IPAMPoolRemove msg;
    msg.set_id(CIDRToIPPoolID(cidr));
    EmitMessage(std::move(msg));
    ipPools_.sent.erase(cidr);
  }
  ipPools_.deletes.clear();
}

void EventSequencer::FlushIPPoolUpdates() {
  for (const auto& [cidr, pool] : ipPools_.updates) {
    EmitMessage(IPPoolToProto(cidr, *pool));
    ipPools_.sent.insert(cidr);
  }
  ipPools_.updates.clear();
}

// WireGuard peers.

void EventSequencer::OnWireguardRemove(const std::string& nodename) {
  pendingWireguardUpdates_.erase(nodename);
  pendingWireguardDeletes_.insert(nodename);
}

// Mirrors OnWireguardRemove: each call erases the node from the other pending collection, so a
// node is never staged for both and the last call wins. A remove followed by an update therefore
// flushes as an update alone.
void EventSequencer::OnWireguardUpdate(const std::string& nodename, std::shared_ptr<const model::Wireguard> wireguard) {
  pendingWireguardDeletes_.erase(nodename);
  pendingWireguardUpdates_.insert_or_assign(nodename, std::move(wireguard));
}

// IPv4 and IPv6 keys are announced by separate messages and tracked in separate sent sets, so one
// deleted node can yield two removes, one or none.
void EventSequencer::FlushHostWireguardDeletes() {
  for (const std::string& node : pendingWireguardDeletes_) {
    // The erase both tests and clears the sent mark. A node whose key was never announced returns
    // 0 and produces no remove.
    if (sentWireguard_.erase(node) == 1) {
      pb::WireguardEndpointRemove msg;
      msg.set_hostname(node);
      EmitMessage(std::move(msg));
    }
    if (sentWireguardV6_.erase(node) == 1) {
      pb::WireguardEndpointV6Remove msg;
      msg.set_hostname(node);
      EmitMessage(std::move(msg));
    }
  }
  pendingWireguardDeletes_.clear();
}

// Handles the two address families independently. An empty key withdraws that family if it was
// announced before and is otherwise ignored. For example, a node sent with only an IPv4 key and
// then updated to only an IPv6 key yields WireguardEndpointRemove followed by
// WireguardEndpointV6Update.
void EventSequencer::FlushHostWireguardUpdates() {
  for (const auto& [node, wg] : pendingWireguardUpdates_) {
    if (!wg->publicKey.empty()) {
      pb::WireguardEndpointUpdate msg;
      msg.set_hostname(node);
      msg.set_public_key(wg->publicKey);
      // A key may come without an interface address; the message then carries an empty string.
      msg.set_interface_ipv4_addr(wg->interfaceIPv4Addr ? wg->interfaceIPv4Addr->String() : std::string());
      EmitMessage(std::move(msg));
      sentWireguard_.insert(node);
    } else if (sentWireguard_.erase(node) == 1) {
      pb::WireguardEndpointRemove msg;
      msg.set_hostname(node);
      EmitMessage(std::move(msg));
    }
    if (!wg->publicKeyV6.empty()) {
      pb::WireguardEndpointV6Update msg;
      msg.set_hostname(node);
      msg.set_public_key_v6(wg->publicKeyV6);
      msg.set_interface_ipv6_addr(wg->interfaceIPv6Addr ? wg->interfaceIPv6Addr->String() : std::string());
      EmitMessage(std::move(msg));
      sentWireguardV6_.insert(node);
    } else if (sentWireguardV6_.erase(node) == 1) {
      pb::WireguardEndpointV6Remove msg;
      msg.set_hostname(node);
      EmitMessage(std::move(msg));
    }
  }
  pendingWireguardUpdates_.clear();
}

// Encapsulation, global BGP settings.

void EventSequencer::OnEncapUpdate(const config::EncapsulationFlags& encap) { pendingEncapUpdate_ = encap; }

// Only the latest flags given to OnEncapUpdate since the last flush are sent, and nothing is sent
// if there were none.
void EventSequencer::FlushEncapUpdate() {
  if (!pendingEncapUpdate_) {
    return;
  }
  pb::Encapsulation msg;
  msg.set_ipip_enabled(pendingEncapUpdate_->IPIPEnabled);
  msg.set_vxlan_enabled(pendingEncapUpdate_->VXLANEnabled);
  msg.set_vxlan_enabled_v6(pendingEncapUpdate_->VXLANEnabledV6);
  msg.set_no_encap_enabled(pendingEncapUpdate_->NoEncapNeeded);
  // Safe to reset here because msg already holds its own copies of the flags.
  pendingEncapUpdate_.reset();
  EmitMessage(std::move(msg));
}

// Converts at once, so the sequencer keeps no hold on the caller's pointer. A null config is
// accepted and still stages a message; a later call replaces a staged one.
void EventSequencer::OnGlobalBGPConfigUpdate(const api::BGPConfiguration* config) {
  pendingGlobalBGPConfig_ = std::make_shared<const pb::GlobalBGPConfigUpdate>(GlobalBGPConfigToProto(config));
}

void EventSequencer::FlushGlobalBGPConfig() {
  if (pendingGlobalBGPConfig_ != nullptr) {
    // The exchange empties the pending slot as it hands the message over, so the next flush
    // doesn't send it again.
    Emit(Event(std::exchange(pendingGlobalBGPConfig_, nullptr)));
  }
}

}  // namespace nerova::tovak::calc
