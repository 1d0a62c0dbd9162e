#include "tests/support/calc/mini_graph.h"

#include "lib/backend/model/endpoint_keys.h"
#include "tests/support/calc/graph.h"
#include "tests/support/calc/recorders.h"

#include <absl/strings/str_join.h>

namespace nerova::tests::calc {

namespace model = backend::model;
namespace calc = tovak::calc;
using backend::api::Update;
using tovak::labelindex::ipsetmember::IPSetMember;

bool operator==(const EndpointState& a, const EndpointState& b) {
  return a.present == b.present && a.tiers == b.tiers && a.bgpPeer == b.bgpPeer &&
         a.message.SerializeAsString() == b.message.SerializeAsString();
}

std::string EndpointState::String() const {
  return std::string(present ? "present" : "absent") + " tiers=[" + absl::StrJoin(tiers, "; ") +
         "] peer=" + bgpPeer.value_or("-") + " data={" + message.ShortDebugString() + "}";
}

void RecordingSequencer::OnPolicyActive(const model::PolicyKey& key, const calc::ParsedRules& rules) {
  activePolicies_.insert_or_assign(PolicyText(key), rules);
}

void RecordingSequencer::OnPolicyInactive(const model::PolicyKey& key) { activePolicies_.erase(PolicyText(key)); }

void RecordingSequencer::OnProfileActive(const model::ProfileRulesKey& key, const calc::ParsedRules& rules) {
  activeProfiles_.insert_or_assign(key.profileKey.name, rules);
}

void RecordingSequencer::OnProfileInactive(const model::ProfileRulesKey& key) {
  activeProfiles_.erase(key.profileKey.name);
}

void RecordingSequencer::OnEndpointTierUpdate(const calc::EndpointKey& key, const model::Value& endpoint,
                                              const std::vector<calc::EndpointComputedDataPtr>& computedData,
                                              const std::optional<calc::EndpointBGPPeer>& peer,
                                              const std::vector<calc::TierInfo>& tiers) {
  const std::string text = EndpointText(key);
  if (!currentSet_.insert(text).second) {
    faults_.push_back("endpoint " + text + " updated twice in one flush");
  }
  current_.push_back(text);
  EndpointState state;
  state.present = endpoint.HasValue();
  if (state.present && !model::Endpoint::Of(endpoint)) {
    faults_.push_back("endpoint " + text + " sent with a value that is no endpoint");
  }
  if (!state.present && (!computedData.empty() || peer || !tiers.empty())) {
    faults_.push_back("removed endpoint " + text + " sent with data");
  }
  for (const calc::TierInfo& tier : tiers) {
    std::string line = tier.Name() + ":";
    for (const calc::PolKV& pol : tier.OrderedPolicies()) {
      line += " " + PolicyText(pol.key);
    }
    state.tiers.push_back(std::move(line));
  }
  if (peer) {
    state.bgpPeer = peer->v3PeerName;
    state.message.mutable_local_bgp_peer()->set_bgp_peer_name(peer->v3PeerName);
  }
  for (const calc::EndpointComputedDataPtr& data : computedData) {
    data->ApplyTo(state.message);
  }
  endpoints_.insert_or_assign(key, std::move(state));
}

void RecordingSequencer::OnIPSetAdded(const std::string& setID, ::tovak::IPSetUpdate::IPSetType type) {
  if (!ipSets_.emplace(setID, std::set<std::string>{}).second) {
    faults_.push_back("set " + setID + " announced twice");
  }
  ipSetTypes_.insert_or_assign(setID, type);
  ipSetEvents_.push_back("added " + setID + " " + ::tovak::IPSetUpdate::IPSetType_Name(type));
}

void RecordingSequencer::OnIPSetMemberAdded(const std::string& setID, const IPSetMember& member) {
  const std::string text = member.ToProtobufFormat();
  ipSetEvents_.push_back("+" + setID + " " + text);
  auto set = ipSets_.find(setID);
  if (set == ipSets_.end()) {
    faults_.push_back("member " + text + " of unannounced set " + setID);
    return;
  }
  if (!set->second.insert(text).second) {
    faults_.push_back("member " + text + " added to " + setID + " twice");
  }
}

void RecordingSequencer::OnIPSetMemberRemoved(const std::string& setID, const IPSetMember& member) {
  const std::string text = member.ToProtobufFormat();
  ipSetEvents_.push_back("-" + setID + " " + text);
  auto set = ipSets_.find(setID);
  if (set == ipSets_.end()) {
    faults_.push_back("member " + text + " removed from unannounced set " + setID);
    return;
  }
  if (set->second.erase(text) == 0) {
    faults_.push_back("absent member " + text + " removed from " + setID);
  }
}

void RecordingSequencer::OnIPSetRemoved(const std::string& setID) {
  ipSetEvents_.push_back("removed " + setID);
  if (ipSets_.erase(setID) == 0) {
    faults_.push_back("unannounced set " + setID + " removed");
  }
  ipSetTypes_.erase(setID);
}

void RecordingSequencer::Flush() {
  flushes_.push_back(std::move(current_));
  current_.clear();
  currentSet_.clear();
}

EndpointState RecordingSequencer::Endpoint(const calc::EndpointKey& key) const {
  auto it = endpoints_.find(key);
  return it == endpoints_.end() ? EndpointState{} : it->second;
}

MiniGraph::MiniGraph(MiniGraphOptions opts) : options(std::move(opts)), bgpPeers(options.hostname) {
  auto metrics = calc::RegisterPolicyResolverMetrics(registry);
  resolver = std::make_unique<calc::PolicyResolver>(metrics ? *metrics : calc::PolicyResolverMetrics{});

  // The host filter is the local dispatcher's first handler.
  WireLocalEndpoints(allUpdates, localEndpoints, options.hostname);

  arc.SetRuleScanner(&scanner);
  scanner.SetRulesUpdateCallbacks(&sequencer);

  // The live-migration calculator sees a new endpoint before any selector match for it.
  liveMigration.OnEndpointComputedData = [this](const model::WorkloadEndpointKey& key,
                                                const calc::EndpointComputedDataKind& kind,
                                                calc::EndpointComputedDataPtr data) {
    resolver->OnEndpointComputedDataUpdate(key, kind, std::move(data));
  };
  arc.RegisterPolicyMatchListener(&liveMigration);
  liveMigration.RegisterWith(localEndpoints, allUpdates);
  arc.RegisterWith(localEndpoints, allUpdates);

  arc.RegisterPolicyMatchListener(resolver.get());
  resolver->RegisterWith(allUpdates, localEndpoints);
  resolver->RegisterCallback(options.tierUpdates != nullptr ? options.tierUpdates : &sequencer);

  // Set activation: announced, then filled by the service index (service sets) or the
  // selector index; retired in the reverse order.
  scanner.SetIPSetCallbacks(
      [this](const calc::IPSetData& set) {
        sequencer.OnIPSetAdded(set.UniqueID(), set.DataplaneProtocolType());
        if (!set.Service().empty()) {
          serviceIndex.UpdateIPSet(set.UniqueID(), set.Service());
        } else {
          selectorIndex.UpdateIPSet(set.UniqueID(), set.Selector(), set.NamedPortProtocol(), set.NamedPort());
        }
        ++activeIPSets;
      },
      [this](const calc::IPSetData& set) {
        if (!set.Service().empty()) {
          serviceIndex.DeleteIPSet(set.UniqueID());
        } else {
          selectorIndex.DeleteIPSet(set.UniqueID());
        }
        sequencer.OnIPSetRemoved(set.UniqueID());
        --activeIPSets;
      });
  auto memberAdded = [this](const std::string& id, const IPSetMember& m) { sequencer.OnIPSetMemberAdded(id, m); };
  auto memberRemoved = [this](const std::string& id, const IPSetMember& m) { sequencer.OnIPSetMemberRemoved(id, m); };
  selectorIndex.OnMemberAdded = memberAdded;
  selectorIndex.OnMemberRemoved = memberRemoved;
  selectorIndex.RegisterWith(allUpdates);
  serviceIndex.OnMemberAdded = memberAdded;
  serviceIndex.OnMemberRemoved = memberRemoved;
  serviceIndex.RegisterWith(allUpdates);

  if (options.istioAmbientMode) {
    istio = calc::IstioCalculator::New(&arc, &sequencer, &selectorIndex,
                                       [this](const model::WorkloadEndpointKey& key,
                                              const calc::EndpointComputedDataKind& kind,
                                              calc::EndpointComputedDataPtr data) {
                                         resolver->OnEndpointComputedDataUpdate(key, kind, std::move(data));
                                       });
  }

  bgpPeers.RegisterWith(localEndpoints, allUpdates);
  bgpPeers.OnEndpointBGPPeerDataUpdate = [this](const model::WorkloadEndpointKey& key,
                                                const std::optional<calc::EndpointBGPPeer>& peer) {
    resolver->OnEndpointBGPPeerDataUpdate(key, peer);
  };
}

void MiniGraph::Flush() {
  resolver->Flush();
  sequencer.Flush();
}

}  // namespace nerova::tests::calc
