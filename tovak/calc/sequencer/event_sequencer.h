#pragma once
// tovak/calc/sequencer/event_sequencer.h: the calculation graph's output node. It records what the
// graph's nodes report and, at each flush, emits the net changes as dataplane messages in one
// fixed order.
//
//   EventSequencer   PipelineCallbacks: pending changes per item, merged until Flush; the
//                    items the dataplane holds, so that a removal is only sent for an item
//                    that was sent
//
//   config::Config config = config::New();
//   calc::EventSequencer seq(&config);
//   seq.SetCallback([&](const calc::Event& e) { queue.Send(e); });
//   seq.OnIPSetAdded("s:abc", pb::IPSetUpdate::NET);
//   seq.OnIPSetMemberAdded("s:abc", member);
//   seq.Flush();   // IPSetUpdate{id: "s:abc", members: ["10.0.0.1/32"]}
//
// Flush order, each step emitting only what is pending:
//    1 DatastoreNotReady          10 ActivePolicyRemove         19 Wireguard(V6) updates
//    2 ConfigUpdate               11 IPSetRemove                20 HostMetadataRemove
//    3 IPSetUpdate                12 ServiceAccount rm, upd     21 HostMetadataUpdate
//    4 IPSetDeltaUpdate           13 Namespace rm, upd          22 IPAMPoolRemove
//    5 ActivePolicyUpdate         14 RouteRemove                23 IPAMPoolUpdate
//    6 ActiveProfileUpdate        15 VXLANTunnelEndpointRemove  24 Encapsulation
//    7 Workload/HostEndpointUpd   16 VXLANTunnelEndpointUpdate  25 GlobalBGPConfigUpdate
//    8 Workload/HostEndpointRm    17 RouteUpdate                26 Service rm, upd
//    9 ActiveProfileRemove        18 Wireguard(V6) removes
// So IP sets come before the policies that use them, policies and profiles before the
// endpoints, and endpoints go before their policies, profiles and IP sets. Within one step
// the order among items is unspecified.
//
// Between two flushes an item's changes end in at most one message: its last update, one
// removal if it had been sent, or nothing; an IP set gets at most one delta, and a member is
// never in both of its lists. Calling a misuse (adding a set that is held, changing members
// of an unknown set, an endpoint value of the wrong kind) is a Panic. A configuration update
// that does not resolve ends the process ("Failed to parse config update", exit 1).
//
// Single task: every operation and Flush run on the graph's task; the callback is called
// synchronously on it.

#include "tovak/calc/pipeline/event.h"
#include "tovak/calc/pipeline/pipeline_callbacks.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nerova::tovak::calc {

class EventSequencer final : public PipelineCallbacks {
 public:
  /// config: read and updated by the configuration flush; not owned.
  explicit EventSequencer(config::ConfigInterface* config);
  ~EventSequencer() override;
  EventSequencer(const EventSequencer&) = delete;
  EventSequencer& operator=(const EventSequencer&) = delete;

  /// Where Flush hands each event; set before the first flush.
  void SetCallback(EventHandler callback) { callback_ = std::move(callback); }

  // ConfigCallbacks
  void OnConfigUpdate(const ConfigMap& global, const ConfigMap& selector, const ConfigMap& host) override;
  void OnDatastoreNotReady() override;
  // EncapCallbacks
  void OnEncapUpdate(const config::EncapsulationFlags& encap) override;
  // PolicyResolverCallbacks
  void OnEndpointTierUpdate(const EndpointKey& key, const backend::model::Value& endpoint,
                            const std::vector<EndpointComputedDataPtr>& computedData,
                            const std::optional<EndpointBGPPeer>& peer, const std::vector<TierInfo>& tiers) override;
  // PassthruCallbacks
  void OnGlobalBGPConfigUpdate(const api::BGPConfiguration* config) override;
  void OnHostMetadataRemove(const std::string& hostname) override;
  void OnHostMetadataUpdate(const std::string& hostname, const HostInfo& info) override;
  void OnIPPoolRemove(const backend::model::IPPoolKey& key) override;
  void OnIPPoolUpdate(const backend::model::IPPoolKey& key,
                      std::shared_ptr<const backend::model::IPPool> pool) override;
  void OnNamespaceRemove(const types::NamespaceID& id) override;
  void OnNamespaceUpdate(std::shared_ptr<const pb::NamespaceUpdate> update) override;
  void OnServiceAccountRemove(const types::ServiceAccountID& id) override;
  void OnServiceAccountUpdate(std::shared_ptr<const pb::ServiceAccountUpdate> update) override;
  void OnServiceRemove(std::shared_ptr<const pb::ServiceRemove> remove) override;
  void OnServiceUpdate(std::shared_ptr<const pb::ServiceUpdate> update) override;
  void OnWireguardRemove(const std::string& nodename) override;
  void OnWireguardUpdate(const std::string& nodename,
                         std::shared_ptr<const backend::model::Wireguard> wireguard) override;
  // IPSetUpdateCallbacks
  void OnIPSetAdded(const std::string& setID, pb::IPSetUpdate::IPSetType type) override;
  void OnIPSetMemberAdded(const std::string& setID, const labelindex::ipsetmember::IPSetMember& member) override;
  void OnIPSetMemberRemoved(const std::string& setID, const labelindex::ipsetmember::IPSetMember& member) override;
  void OnIPSetRemoved(const std::string& setID) override;
  // RulesUpdateCallbacks
  void OnPolicyActive(const backend::model::PolicyKey& key, const ParsedRules& rules) override;
  void OnPolicyInactive(const backend::model::PolicyKey& key) override;
  void OnProfileActive(const backend::model::ProfileRulesKey& key, const ParsedRules& rules) override;
  void OnProfileInactive(const backend::model::ProfileRulesKey& key) override;
  // RouteCallbacks
  void OnRouteRemove(const std::string& dst) override;
  void OnRouteUpdate(std::shared_ptr<const pb::RouteUpdate> update) override;
  // VXLANCallbacks
  void OnVTEPRemove(const std::string& nodename) override;
  void OnVTEPUpdate(std::shared_ptr<const pb::VXLANTunnelEndpointUpdate> update) override;

  /// Emits every pending change in the fixed order and leaves nothing pending.
  void Flush();

  // Read-only views, for tests.
  bool HasPending() const;
  size_t NumSentIPSets() const;
  size_t NumSentEndpoints() const;

 private:
  using IPSetMember = labelindex::ipsetmember::IPSetMember;
  // What is pending and what was sent, per kind (event_sequencer_state.h).
  struct State;

  void Emit(Event event);
  template <class M>
  void EmitMessage(M&& message) {
    Emit(MakeEvent(std::forward<M>(message)));
  }

  void FlushConfigUpdate();
  void FlushAddedIPSets();
  void FlushIPSetDeltas();
  void FlushPolicyUpdates();
  void FlushProfileUpdates();
  void FlushEndpointTierUpdates();
  void FlushEndpointTierDeletes();
  void FlushProfileDeletes();
  void FlushPolicyDeletes();
  void FlushRemovedIPSets();
  void FlushServiceAccounts();
  void FlushNamespaces();
  void FlushRouteRemoves();
  void FlushVTEPRemoves();
  void FlushVTEPAdds();
  void FlushRouteAdds();
  void FlushHostWireguardDeletes();
  void FlushHostWireguardUpdates();
  void FlushHostDeletes();
  void FlushHostUpdates();
  void FlushIPPoolDeletes();
  void FlushIPPoolUpdates();
  void FlushEncapUpdate();
  void FlushGlobalBGPConfig();
  void FlushServices();
  void FlushAddsOrRemoves(const std::string& setID);

  config::ConfigInterface* config_;

  std::unique_ptr<State> state_;
  EventHandler callback_;
};

}  // namespace nerova::tovak::calc
