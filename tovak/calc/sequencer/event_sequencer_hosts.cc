// The event sequencer's host metadata, IP pools, WireGuard peers, encapsulation and global BGP
// settings, and their flush steps.

#include "tovak/calc/sequencer/event_sequencer.h"

#include "lib/backend/model/keys.h"
#include "lib/backend/model/values.h"
#include "tovak/calc/sequencer/conversions.h"
#include "tovak/calc/sequencer/event_sequencer_state.h"

#include <utility>

namespace nerova::tovak::calc {

namespace model = backend::model;

// Host metadata and IP pools.

void EventSequencer::OnHostMetadataRemove(const std::string& hostname) { state_->hosts.Remove(hostname); }

void EventSequencer::OnHostMetadataUpdate(const std::string& hostname, const HostInfo& info) {
  state_->hosts.Update(hostname, info);
}

// A host gets into deletes only if it was sent before, as the silent removal of an unknown host in
// the tests shows, so this loop emits without a further check.
void EventSequencer::FlushHostDeletes() {
  for (const std::string& host : state_->hosts.deletes) {
    pb::HostMetadataRemove msg;
    msg.set_hostname(host);
    EmitMessage(std::move(msg));
    state_->hosts.sent.erase(host);
  }
  state_->hosts.deletes.clear();
}

void EventSequencer::FlushHostUpdates() {
  for (const auto& [host, info] : state_->hosts.updates) {
    EmitMessage(HostInfoToProto(host, info));
    // The mark lets a later OnHostMetadataRemove know that the receiver holds this host.
    state_->hosts.sent.insert(host);
  }
  state_->hosts.updates.clear();
}

void EventSequencer::OnIPPoolRemove(const model::IPPoolKey& key) {
  // Update and removal both convert the key's prefix in the same way, so they meet on one entry
  // and can cancel each other.
  state_->ipPools.Remove(ip::CIDRFromPrefix(key.cidr));
}

void EventSequencer::OnIPPoolUpdate(const model::IPPoolKey& key, std::shared_ptr<const model::IPPool> pool) {
  state_->ipPools.Update(ip::CIDRFromPrefix(key.cidr), std::move(pool));
}

void EventSequencer::FlushIPPoolDeletes() {
  for (const ip::CIDR& cidr : state_->ipPools.deletes) {
    pb::IPAMPoolRemove msg;
    msg.set_id(CIDRToIPPoolID(cidr));
    EmitMessage(std::move(msg));
    state_->ipPools.sent.erase(cidr);
  }
  state_->ipPools.deletes.clear();
}

void EventSequencer::FlushIPPoolUpdates() {
  for (const auto& [cidr, pool] : state_->ipPools.updates) {
    // The pool is dereferenced here without a check, so OnIPPoolUpdate must be given a non-null
    // pointer.
    EmitMessage(IPPoolToProto(cidr, *pool));
    state_->ipPools.sent.insert(cidr);
  }
  state_->ipPools.updates.clear();
}

// WireGuard peers.

void EventSequencer::OnWireguardRemove(const std::string& nodename) {
  // A node stands in at most one of the two pending collections, and the last call decides which.
  // The removal is noted even for a node that was never sent, since the flush sorts that out.
  state_->pendingWireguardUpdates.erase(nodename);
  state_->pendingWireguardDeletes.insert(nodename);
}

void EventSequencer::OnWireguardUpdate(const std::string& nodename, std::shared_ptr<const model::Wireguard> wireguard) {
  state_->pendingWireguardDeletes.erase(nodename);
  state_->pendingWireguardUpdates.insert_or_assign(nodename, std::move(wireguard));
}

void EventSequencer::FlushHostWireguardDeletes() {
  for (const std::string& node : state_->pendingWireguardDeletes) {
    // The erase both asks whether the IPv4 key was sent and forgets it. A result of 0 means that
    // the receiver never had it, so no message is due.
    if (state_->sentWireguard.erase(node) == 1) {
      pb::WireguardEndpointRemove msg;
      msg.set_hostname(node);
      EmitMessage(std::move(msg));
    }
    // IPv6 has its own sent set, so a node with both keys gets two removes and a node with one key
    // gets one.
    if (state_->sentWireguardV6.erase(node) == 1) {
      pb::WireguardEndpointV6Remove msg;
      msg.set_hostname(node);
      EmitMessage(std::move(msg));
    }
  }
  state_->pendingWireguardDeletes.clear();
}

void EventSequencer::FlushHostWireguardUpdates() {
  for (const auto& [node, wg] : state_->pendingWireguardUpdates) {
    // An empty key means that the node has no WireGuard for that family. If node2 was sent with k4
    // and now has only k6, the branch below emits WireguardEndpointRemove and the IPv6 part then
    // emits WireguardEndpointV6Update.
    if (!wg->publicKey.empty()) {
      pb::WireguardEndpointUpdate msg;
      msg.set_hostname(node);
      msg.set_public_key(wg->publicKey);
      // A missing interface address is sent as an empty string and does not hold back the key.
      msg.set_interface_ipv4_addr(wg->interfaceIPv4Addr ? wg->interfaceIPv4Addr->String() : std::string());
      EmitMessage(std::move(msg));
      state_->sentWireguard.insert(node);
    } else if (state_->sentWireguard.erase(node) == 1) {
      pb::WireguardEndpointRemove msg;
      msg.set_hostname(node);
      EmitMessage(std::move(msg));
    }
    // The same choice is made for IPv6, independently of the IPv4 outcome, so one update can yield
    // up to two messages or none.
    if (!wg->publicKeyV6.empty()) {
      pb::WireguardEndpointV6Update msg;
      msg.set_hostname(node);
      msg.set_public_key_v6(wg->publicKeyV6);
      msg.set_interface_ipv6_addr(wg->interfaceIPv6Addr ? wg->interfaceIPv6Addr->String() : std::string());
      EmitMessage(std::move(msg));
      state_->sentWireguardV6.insert(node);
    } else if (state_->sentWireguardV6.erase(node) == 1) {
      pb::WireguardEndpointV6Remove msg;
      msg.set_hostname(node);
      EmitMessage(std::move(msg));
    }
  }
  state_->pendingWireguardUpdates.clear();
}

// Encapsulation, global BGP settings.

void EventSequencer::OnEncapUpdate(const config::EncapsulationFlags& encap) { state_->pendingEncapUpdate = encap; }

void EventSequencer::FlushEncapUpdate() {
  // An update is sent whenever one was reported since the last flush, even if the flags equal the
  // ones sent before, because nothing here compares them.
  if (!state_->pendingEncapUpdate) {
    return;
  }
  pb::Encapsulation msg;
  msg.set_ipip_enabled(state_->pendingEncapUpdate->IPIPEnabled);
  msg.set_vxlan_enabled(state_->pendingEncapUpdate->VXLANEnabled);
  msg.set_vxlan_enabled_v6(state_->pendingEncapUpdate->VXLANEnabledV6);
  msg.set_no_encap_enabled(state_->pendingEncapUpdate->NoEncapNeeded);
  // The flags are already copied into the message, so the slot can be emptied before the message
  // is emitted.
  state_->pendingEncapUpdate.reset();
  EmitMessage(std::move(msg));
}

void EventSequencer::OnGlobalBGPConfigUpdate(const api::BGPConfiguration* config) {
  // The conversion happens at once and the pointer is not stored. A null config is converted too
  // and still leaves a message to send.
  state_->pendingGlobalBGPConfig = std::make_shared<const pb::GlobalBGPConfigUpdate>(GlobalBGPConfigToProto(config));
}

void EventSequencer::FlushGlobalBGPConfig() {
  if (state_->pendingGlobalBGPConfig != nullptr) {
    // The exchange hands the message to the event and empties the slot in one step, so the next
    // flush has nothing to repeat.
    Emit(Event(std::exchange(state_->pendingGlobalBGPConfig, nullptr)));
  }
}

}  // namespace nerova::tovak::calc
