#include "tovak/calc/event_sequencer.h"

#include "api/bgp_configuration.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/values.h"
#include "lib/logrusr/sensitive.h"
#include "lib/std/gofmt/format.h"
#include "platform/log/log.h"
#include "tovak/calc/conversions.h"
#include "tovak/calc/policy_resolver.h"
#include "tovak/calc/policy_sorter.h"
#include "tovak/calc/rule_scanner.h"
#include "tovak/proto/msg_stringer.h"

#include <utility>

namespace nerova::tovak::calc {

namespace log = platform::log;
namespace model = backend::model;

namespace {

bool DebugOn() { return log::IsLevelEnabled(log::Level::kDebug); }

// A configuration map for the log: each value whose name looks secret is hidden.
log::FieldValue RedactedMap(const std::optional<ConfigMap>& values) {
  if (!values) {
    return log::Literal{"map[]"};
  }
  ConfigMap shown = *values;
  for (auto& [name, value] : shown) {
    if (logrusr::IsSensitiveParam(name)) {
      value = "<redacted>";
    }
  }
  return log::Literal{stdx::gofmt::Sprintf("%v", shown)};
}

std::vector<std::string> MemberTexts(const absl::flat_hash_set<labelindex::ipsetmember::IPSetMember>* members) {
  std::vector<std::string> texts;
  if (members != nullptr) {
    texts.reserve(members->size());
    for (const auto& m : *members) {
      texts.push_back(m.ToProtobufFormat());
    }
  }
  return texts;
}

void AddTexts(google::protobuf::RepeatedPtrField<std::string>* field, std::vector<std::string> texts) {
  field->Reserve(static_cast<int>(texts.size()));
  for (std::string& t : texts) {
    field->Add(std::move(t));
  }
}

}  // namespace

std::vector<proto::TierPolicies> TierPoliciesOf(const std::vector<TierInfo>& tiers) {
  std::vector<proto::TierPolicies> out;
  out.reserve(tiers.size());
  for (const TierInfo& tier : tiers) {
    proto::TierPolicies& t = out.emplace_back();
    t.name = tier.Name();
    t.defaultAction = tier.DefaultAction();
    t.policies.reserve(tier.OrderedPolicies().size());
    for (const PolKV& pol : tier.OrderedPolicies()) {
      proto::TierPolicy& p = t.policies.emplace_back();
      p.id.set_name(pol.key.name);
      p.id.set_namespace_(pol.key.namespaceName);
      p.id.set_kind(pol.key.kind);
      if (pol.value != nullptr) {
        p.doNotTrack = pol.value->DoNotTrack();
        p.preDnat = pol.value->PreDNAT();
        p.applyOnForward = pol.value->ApplyOnForward();
      }
      p.ingress = pol.GovernsIngress();
      p.egress = pol.GovernsEgress();
    }
  }
  return out;
}

EventSequencer::EventSequencer(config::ConfigInterface* config) : config_(config) {}

void EventSequencer::Emit(Event event) {
  if (DebugOn()) {
    std::shared_ptr<const google::protobuf::Message> message = std::visit(
        [](const auto& e) -> std::shared_ptr<const google::protobuf::Message> {
          if constexpr (std::is_same_v<std::decay_t<decltype(e)>, DatastoreNotReady>) {
            return nullptr;
          } else {
            return e;
          }
        },
        event);
    // A ConfigUpdate holds every raw value, secrets included: only its type is logged.
    if (message != nullptr && !std::holds_alternative<EventOf<pb::ConfigUpdate>>(event)) {
      log::WithFields({{"type", EventTypeName(event)}, {"msg", proto::MsgStringer{std::move(message)}}})
          .Debug("Sending message to the dataplane");
    } else {
      log::WithField("type", EventTypeName(event)).Debug("Sending message to the dataplane");
    }
  }
  if (callback_) {
    callback_(event);
  }
}

bool EventSequencer::HasPending() const {
  return !pendingAddedIPSets_.empty() || !pendingRemovedIPSets_.empty() || !pendingAddedIPSetMembers_.empty() ||
         !pendingRemovedIPSetMembers_.empty() || policies_.HasPending() || profiles_.HasPending() ||
         pendingEncapUpdate_.has_value() || endpoints_.HasPending() || hosts_.HasPending() ||
         ipPools_.HasPending() || pendingNotReady_ || pendingGlobalConfig_.has_value() ||
         serviceAccounts_.HasPending() || namespaces_.HasPending() || routes_.HasPending() || vteps_.HasPending() ||
         !pendingWireguardUpdates_.empty() || !pendingWireguardDeletes_.empty() ||
         pendingGlobalBGPConfig_ != nullptr || services_.HasPending();
}

// Configuration.

void EventSequencer::OnConfigUpdate(const ConfigMap& global, const ConfigMap& selector, const ConfigMap& host) {
  log::Debug("Config update pending");
  pendingGlobalConfig_ = global;
  pendingSelectorConfig_ = selector;
  pendingHostConfig_ = host;
}

void EventSequencer::OnDatastoreNotReady() { pendingNotReady_ = true; }

void EventSequencer::FlushConfigUpdate() {
  if (!pendingGlobalConfig_) {
    return;
  }
  log::Entry entry = log::WithFields({{"global", RedactedMap(pendingGlobalConfig_)},
                                      {"selector", RedactedMap(pendingSelectorConfig_)},
                                      {"host", RedactedMap(pendingHostConfig_)}});
  entry.Info("Possible config update.");
  bool changed = false;
  const std::pair<const std::optional<ConfigMap>*, config::Source> sources[] = {
      {&pendingGlobalConfig_, config::Source::kDatastoreGlobal},
      {&pendingSelectorConfig_, config::Source::kDatastorePerNodeSelector},
      {&pendingHostConfig_, config::Source::kDatastorePerHost},
  };
  for (const auto& [values, source] : sources) {
    Result<bool> result = config_->UpdateFrom(values->value_or(ConfigMap{}), source);
    if (!result) {
      entry.WithField("error", result.error()).Fatal("Failed to parse config update");
      return;
    }
    changed = changed || *result;
  }
  if (changed) {
    log::WithField("merged", RedactedMap(config_->RawValues())).Info("Config changed. Sending ConfigUpdate message.");
    EmitMessage(config_->ToConfigUpdate());
  }
  pendingGlobalConfig_.reset();
  pendingSelectorConfig_.reset();
  pendingHostConfig_.reset();
}

// Encapsulation, global BGP settings.

void EventSequencer::OnEncapUpdate(const config::EncapsulationFlags& encap) { pendingEncapUpdate_ = encap; }

void EventSequencer::FlushEncapUpdate() {
  if (!pendingEncapUpdate_) {
    return;
  }
  pb::Encapsulation msg;
  msg.set_ipip_enabled(pendingEncapUpdate_->IPIPEnabled);
  msg.set_vxlan_enabled(pendingEncapUpdate_->VXLANEnabled);
  msg.set_vxlan_enabled_v6(pendingEncapUpdate_->VXLANEnabledV6);
  msg.set_no_encap_enabled(pendingEncapUpdate_->NoEncapNeeded);
  pendingEncapUpdate_.reset();
  EmitMessage(std::move(msg));
}

void EventSequencer::OnGlobalBGPConfigUpdate(const api::BGPConfiguration* config) {
  pendingGlobalBGPConfig_ = std::make_shared<const pb::GlobalBGPConfigUpdate>(GlobalBGPConfigToProto(config));
}

void EventSequencer::FlushGlobalBGPConfig() {
  if (pendingGlobalBGPConfig_ != nullptr) {
    Emit(Event(std::exchange(pendingGlobalBGPConfig_, nullptr)));
  }
}

// Endpoints.

void EventSequencer::OnEndpointTierUpdate(const EndpointKey& key, const model::Value& endpoint,
                                          const std::vector<EndpointComputedDataPtr>& computedData,
                                          const std::optional<EndpointBGPPeer>& peer,
                                          const std::vector<TierInfo>& tiers) {
  if (DebugOn()) {
    log::Debugf("Endpoint %v update: %d tiers", key.String(), tiers.size());
  }
  if (!endpoint.HasValue()) {
    endpoints_.Remove(key);
    return;
  }
  const bool rightKind = std::holds_alternative<model::WorkloadEndpointKey>(key)
                             ? endpoint.Get<model::WorkloadEndpoint>() != nullptr
                             : endpoint.Get<model::HostEndpoint>() != nullptr;
  if (!rightKind) {
    log::WithFields({{"key", key.String()}, {"type", std::string(endpoint.TypeName())}})
        .Panic("Endpoint value of the wrong kind for its key");
  }
  auto update = std::make_shared<PendingEndpointUpdate>();
  update->endpoint = endpoint;
  update->computedData = computedData;
  update->peer = peer;
  update->tiers = TierPoliciesOf(tiers);
  endpoints_.Update(key, std::move(update));
}

void EventSequencer::FlushEndpointTierUpdates() {
  for (const auto& [key, update] : endpoints_.updates) {
    proto::EndpointTiers tiers = TierInfoToProtoTierInfo(update->tiers);
    if (const auto* wepKey = std::get_if<model::WorkloadEndpointKey>(&key)) {
      pb::WorkloadEndpointUpdate msg;
      pb::WorkloadEndpointID* id = msg.mutable_id();
      id->set_orchestrator_id(wepKey->orchestratorID);
      id->set_workload_id(wepKey->workloadID);
      id->set_endpoint_id(wepKey->endpointID);
      *msg.mutable_endpoint() = ModelWorkloadEndpointToProto(*update->endpoint.Get<model::WorkloadEndpoint>(),
                                                             update->computedData, update->peer,
                                                             std::move(tiers.tiers));
      EmitMessage(std::move(msg));
    } else {
      const auto& hepKey = std::get<model::HostEndpointKey>(key);
      pb::HostEndpointUpdate msg;
      msg.mutable_id()->set_endpoint_id(hepKey.endpointID);
      *msg.mutable_endpoint() = ModelHostEndpointToProto(*update->endpoint.Get<model::HostEndpoint>(), std::move(tiers));
      EmitMessage(std::move(msg));
    }
    endpoints_.sent.insert(key);
  }
  endpoints_.updates.clear();
}

void EventSequencer::FlushEndpointTierDeletes() {
  for (const EndpointKey& key : endpoints_.deletes) {
    if (const auto* wepKey = std::get_if<model::WorkloadEndpointKey>(&key)) {
      pb::WorkloadEndpointRemove msg;
      pb::WorkloadEndpointID* id = msg.mutable_id();
      id->set_orchestrator_id(wepKey->orchestratorID);
      id->set_workload_id(wepKey->workloadID);
      id->set_endpoint_id(wepKey->endpointID);
      EmitMessage(std::move(msg));
    } else {
      pb::HostEndpointRemove msg;
      msg.mutable_id()->set_endpoint_id(std::get<model::HostEndpointKey>(key).endpointID);
      EmitMessage(std::move(msg));
    }
    endpoints_.sent.erase(key);
  }
  endpoints_.deletes.clear();
}

// Host metadata and IP pools.

void EventSequencer::OnHostMetadataRemove(const std::string& hostname) { hosts_.Remove(hostname); }

void EventSequencer::OnHostMetadataUpdate(const std::string& hostname, const HostInfo& info) {
  hosts_.Update(hostname, info);
}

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

// IP sets.

void EventSequencer::OnIPSetAdded(const std::string& setID, pb::IPSetUpdate::IPSetType type) {
  if (DebugOn()) {
    log::Debugf("IP set %v now active", setID);
  }
  if (sentIPSets_.contains(setID) && !pendingRemovedIPSets_.contains(setID)) {
    log::WithField("setID", setID).Panic("OnIPSetAdded called for existing IP set");
  }
  pendingAddedIPSets_.insert_or_assign(setID, type);
  pendingRemovedIPSets_.erase(setID);
  pendingAddedIPSetMembers_.erase(setID);
  pendingRemovedIPSetMembers_.erase(setID);
}

void EventSequencer::OnIPSetRemoved(const std::string& setID) {
  if (DebugOn()) {
    log::Debugf("IP set %v no longer active", setID);
  }
  const bool sent = sentIPSets_.contains(setID);
  if (!sent && !pendingAddedIPSets_.contains(setID)) {
    log::WithField("setID", setID).Panic("IPSetRemoved called for unknown IP set");
  }
  if (sent) {
    pendingRemovedIPSets_.insert(setID);
  }
  pendingAddedIPSets_.erase(setID);
  pendingAddedIPSetMembers_.erase(setID);
  pendingRemovedIPSetMembers_.erase(setID);
}

void EventSequencer::OnIPSetMemberAdded(const std::string& setID, const IPSetMember& member) {
  if (!sentIPSets_.contains(setID) && !pendingAddedIPSets_.contains(setID)) {
    log::WithField("setID", setID).Panic("Member added to unknown IP set");
  }
  if (auto it = pendingRemovedIPSetMembers_.find(setID); it != pendingRemovedIPSetMembers_.end()) {
    if (it->second.erase(member) == 1) {
      if (it->second.empty()) {
        pendingRemovedIPSetMembers_.erase(it);
      }
      return;
    }
  }
  pendingAddedIPSetMembers_[setID].insert(member);
}

void EventSequencer::OnIPSetMemberRemoved(const std::string& setID, const IPSetMember& member) {
  if (!sentIPSets_.contains(setID) && !pendingAddedIPSets_.contains(setID)) {
    log::WithField("setID", setID).Panic("Member removed from unknown IP set");
  }
  if (auto it = pendingAddedIPSetMembers_.find(setID); it != pendingAddedIPSetMembers_.end()) {
    if (it->second.erase(member) == 1) {
      if (it->second.empty()) {
        pendingAddedIPSetMembers_.erase(it);
      }
      return;
    }
  }
  pendingRemovedIPSetMembers_[setID].insert(member);
}

void EventSequencer::FlushAddedIPSets() {
  for (const auto& [setID, type] : pendingAddedIPSets_) {
    pb::IPSetUpdate msg;
    msg.set_id(setID);
    msg.set_type(type);
    auto it = pendingAddedIPSetMembers_.find(setID);
    if (it != pendingAddedIPSetMembers_.end()) {
      AddTexts(msg.mutable_members(), MemberTexts(&it->second));
      pendingAddedIPSetMembers_.erase(it);
    }
    EmitMessage(std::move(msg));
    sentIPSets_.insert(setID);
  }
  pendingAddedIPSets_.clear();
}

void EventSequencer::FlushAddsOrRemoves(const std::string& setID) {
  pb::IPSetDeltaUpdate msg;
  msg.set_id(setID);
  if (auto it = pendingAddedIPSetMembers_.find(setID); it != pendingAddedIPSetMembers_.end()) {
    AddTexts(msg.mutable_added_members(), MemberTexts(&it->second));
    pendingAddedIPSetMembers_.erase(it);
  }
  if (auto it = pendingRemovedIPSetMembers_.find(setID); it != pendingRemovedIPSetMembers_.end()) {
    AddTexts(msg.mutable_removed_members(), MemberTexts(&it->second));
    pendingRemovedIPSetMembers_.erase(it);
  }
  EmitMessage(std::move(msg));
}

void EventSequencer::FlushIPSetDeltas() {
  std::vector<std::string> ids;
  ids.reserve(pendingRemovedIPSetMembers_.size() + pendingAddedIPSetMembers_.size());
  for (const auto& [setID, members] : pendingRemovedIPSetMembers_) {
    ids.push_back(setID);
  }
  for (const auto& [setID, members] : pendingAddedIPSetMembers_) {
    if (!pendingRemovedIPSetMembers_.contains(setID)) {
      ids.push_back(setID);
    }
  }
  for (const std::string& setID : ids) {
    FlushAddsOrRemoves(setID);
  }
}

void EventSequencer::FlushRemovedIPSets() {
  for (const std::string& setID : pendingRemovedIPSets_) {
    pb::IPSetRemove msg;
    msg.set_id(setID);
    EmitMessage(std::move(msg));
    pendingAddedIPSetMembers_.erase(setID);
    pendingRemovedIPSetMembers_.erase(setID);
    sentIPSets_.erase(setID);
  }
  pendingRemovedIPSets_.clear();
}

// Policies and profiles.

void EventSequencer::OnPolicyActive(const model::PolicyKey& key, const ParsedRules& rules) {
  if (DebugOn()) {
    log::Debugf("Policy %v now active", key.String());
  }
  policies_.Update(key, std::make_shared<const ParsedRules>(rules));
}

void EventSequencer::OnPolicyInactive(const model::PolicyKey& key) {
  if (DebugOn()) {
    log::Debugf("Policy %v now inactive", key.String());
  }
  policies_.Remove(key);
}

void EventSequencer::OnProfileActive(const model::ProfileRulesKey& key, const ParsedRules& rules) {
  if (DebugOn()) {
    log::Debugf("Profile %v now active", key.String());
  }
  profiles_.Update(key, std::make_shared<const ParsedRules>(rules));
}

void EventSequencer::OnProfileInactive(const model::ProfileRulesKey& key) {
  if (DebugOn()) {
    log::Debugf("Profile %v now inactive", key.String());
  }
  profiles_.Remove(key);
}

void EventSequencer::FlushPolicyUpdates() {
  for (const auto& [key, rules] : policies_.updates) {
    EmitMessage(ParsedRulesToActivePolicyUpdate(key, *rules));
    policies_.sent.insert(key);
  }
  policies_.updates.clear();
}

void EventSequencer::FlushPolicyDeletes() {
  for (const model::PolicyKey& key : policies_.deletes) {
    pb::ActivePolicyRemove msg;
    pb::PolicyID* id = msg.mutable_id();
    id->set_name(key.name);
    id->set_namespace_(key.namespaceName);
    id->set_kind(key.kind);
    EmitMessage(std::move(msg));
    policies_.sent.erase(key);
  }
  policies_.deletes.clear();
}

void EventSequencer::FlushProfileUpdates() {
  for (const auto& [key, rules] : profiles_.updates) {
    EmitMessage(ParsedRulesToActiveProfileUpdate(key, *rules));
    profiles_.sent.insert(key);
  }
  profiles_.updates.clear();
}

void EventSequencer::FlushProfileDeletes() {
  for (const model::ProfileRulesKey& key : profiles_.deletes) {
    pb::ActiveProfileRemove msg;
    msg.mutable_id()->set_name(key.profileKey.name);
    EmitMessage(std::move(msg));
    profiles_.sent.erase(key);
  }
  profiles_.deletes.clear();
}

// Service accounts, namespaces, services.

void EventSequencer::OnServiceAccountRemove(const types::ServiceAccountID& id) { serviceAccounts_.Remove(id); }

void EventSequencer::OnServiceAccountUpdate(std::shared_ptr<const pb::ServiceAccountUpdate> update) {
  types::ServiceAccountID id{.namespaceName = update->id().namespace_(), .name = update->id().name()};
  serviceAccounts_.Update(id, std::move(update));
}

void EventSequencer::FlushServiceAccounts() {
  for (const types::ServiceAccountID& id : serviceAccounts_.deletes) {
    pb::ServiceAccountRemove msg;
    msg.mutable_id()->set_namespace_(id.namespaceName);
    msg.mutable_id()->set_name(id.name);
    EmitMessage(std::move(msg));
    serviceAccounts_.sent.erase(id);
  }
  serviceAccounts_.deletes.clear();
  for (auto& [id, update] : serviceAccounts_.updates) {
    serviceAccounts_.sent.insert(
        types::ServiceAccountID{.namespaceName = update->id().namespace_(), .name = update->id().name()});
    Emit(Event(std::move(update)));
  }
  serviceAccounts_.updates.clear();
}

void EventSequencer::OnNamespaceRemove(const types::NamespaceID& id) { namespaces_.Remove(id); }

void EventSequencer::OnNamespaceUpdate(std::shared_ptr<const pb::NamespaceUpdate> update) {
  types::NamespaceID id{.name = update->id().name()};
  namespaces_.Update(id, std::move(update));
}

void EventSequencer::FlushNamespaces() {
  for (const types::NamespaceID& id : namespaces_.deletes) {
    pb::NamespaceRemove msg;
    msg.mutable_id()->set_name(id.name);
    EmitMessage(std::move(msg));
    namespaces_.sent.erase(id);
  }
  namespaces_.deletes.clear();
  for (auto& [id, update] : namespaces_.updates) {
    namespaces_.sent.insert(types::NamespaceID{.name = update->id().name()});
    Emit(Event(std::move(update)));
  }
  namespaces_.updates.clear();
}

void EventSequencer::OnServiceRemove(std::shared_ptr<const pb::ServiceRemove> remove) {
  services_.Remove(ServiceID{.name = remove->name(), .namespaceName = remove->namespace_()});
}

void EventSequencer::OnServiceUpdate(std::shared_ptr<const pb::ServiceUpdate> update) {
  ServiceID id{.name = update->name(), .namespaceName = update->namespace_()};
  services_.Update(id, std::move(update));
}

void EventSequencer::FlushServices() {
  for (const ServiceID& id : services_.deletes) {
    pb::ServiceRemove msg;
    msg.set_name(id.name);
    msg.set_namespace_(id.namespaceName);
    EmitMessage(std::move(msg));
    services_.sent.erase(id);
  }
  services_.deletes.clear();
  for (auto& [id, update] : services_.updates) {
    services_.sent.insert(ServiceID{.name = update->name(), .namespaceName = update->namespace_()});
    Emit(Event(std::move(update)));
  }
  services_.updates.clear();
}

// Routes and tunnel endpoints.

void EventSequencer::OnRouteRemove(const std::string& dst) { routes_.Remove(dst); }

void EventSequencer::OnRouteUpdate(std::shared_ptr<const pb::RouteUpdate> update) {
  std::string dst = update->dst();
  routes_.Update(dst, std::move(update));
}

void EventSequencer::FlushRouteRemoves() {
  for (const std::string& dst : routes_.deletes) {
    pb::RouteRemove msg;
    msg.set_dst(dst);
    EmitMessage(std::move(msg));
    routes_.sent.erase(dst);
  }
  routes_.deletes.clear();
}

void EventSequencer::FlushRouteAdds() {
  for (auto& [dst, update] : routes_.updates) {
    routes_.sent.insert(dst);
    Emit(Event(std::move(update)));
  }
  routes_.updates.clear();
}

void EventSequencer::OnVTEPRemove(const std::string& nodename) { vteps_.Remove(nodename); }

void EventSequencer::OnVTEPUpdate(std::shared_ptr<const pb::VXLANTunnelEndpointUpdate> update) {
  std::string node = update->node();
  vteps_.Update(node, std::move(update));
}

void EventSequencer::FlushVTEPRemoves() {
  for (const std::string& node : vteps_.deletes) {
    pb::VXLANTunnelEndpointRemove msg;
    msg.set_node(node);
    EmitMessage(std::move(msg));
    vteps_.sent.erase(node);
  }
  vteps_.deletes.clear();
}

void EventSequencer::FlushVTEPAdds() {
  for (auto& [node, update] : vteps_.updates) {
    vteps_.sent.insert(update->node());
    Emit(Event(std::move(update)));
  }
  vteps_.updates.clear();
}

// WireGuard peers.

void EventSequencer::OnWireguardRemove(const std::string& nodename) {
  pendingWireguardUpdates_.erase(nodename);
  pendingWireguardDeletes_.insert(nodename);
}

void EventSequencer::OnWireguardUpdate(const std::string& nodename, std::shared_ptr<const model::Wireguard> wireguard) {
  pendingWireguardDeletes_.erase(nodename);
  pendingWireguardUpdates_.insert_or_assign(nodename, std::move(wireguard));
}

void EventSequencer::FlushHostWireguardDeletes() {
  for (const std::string& node : pendingWireguardDeletes_) {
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

void EventSequencer::FlushHostWireguardUpdates() {
  for (const auto& [node, wg] : pendingWireguardUpdates_) {
    if (!wg->publicKey.empty()) {
      pb::WireguardEndpointUpdate msg;
      msg.set_hostname(node);
      msg.set_public_key(wg->publicKey);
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

// The flush.

void EventSequencer::Flush() {
  if (pendingNotReady_) {
    pendingNotReady_ = false;
    Emit(Event(DatastoreNotReady{}));
  }
  FlushConfigUpdate();
  FlushAddedIPSets();
  FlushIPSetDeltas();
  FlushPolicyUpdates();
  FlushProfileUpdates();
  FlushEndpointTierUpdates();
  FlushEndpointTierDeletes();
  FlushProfileDeletes();
  FlushPolicyDeletes();
  FlushRemovedIPSets();
  FlushServiceAccounts();
  FlushNamespaces();
  FlushRouteRemoves();
  FlushVTEPRemoves();
  FlushVTEPAdds();
  FlushRouteAdds();
  FlushHostWireguardDeletes();
  FlushHostWireguardUpdates();
  FlushHostDeletes();
  FlushHostUpdates();
  FlushIPPoolDeletes();
  FlushIPPoolUpdates();
  FlushEncapUpdate();
  FlushGlobalBGPConfig();
  FlushServices();
}

}  // namespace nerova::tovak::calc
