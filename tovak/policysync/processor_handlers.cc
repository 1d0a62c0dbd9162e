// The processor's handlers of the graph's messages: what each kind stores and which clients it goes to.

#include "tovak/policysync/processor_internal.h"
#include "tovak/proto/msg_stringer.h"

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace nerova::tovak::policysync::internal {

namespace log = platform::log;

namespace {

ServiceAccountID ServiceAccountIDOf(const pb::ServiceAccountID& id) {
  return {.namespaceName = id.namespace_(), .name = id.name()};
}

// The message an event holds, shared; null for the marker.
std::shared_ptr<const google::protobuf::Message> SharedMessage(const calc::Event& event) {
  // The cast gives std::visit the variant that an event is built on. Alternatives other than the
  // marker hold a shared pointer, so returning it shares the message with the event instead of
  // copying it.
  return std::visit(
      [](const auto& held) -> std::shared_ptr<const google::protobuf::Message> {
        if constexpr (std::is_same_v<std::decay_t<decltype(held)>, calc::DatastoreNotReady>) {
          return nullptr;
        } else {
          return held;
        }
      },
      static_cast<const calc::EventVariant&>(event));
}

// The IDs of the nine IP-set lists of every inbound, then outbound rule.
template <class RuleList>
IDSet ComputeRefs(const RuleList& rules) {
  IDSet refs;
  auto addRule = [&refs](const pb::Rule& rule) {
    // The negated lists count as much as the positive ones, because a client cannot evaluate a
    // "not in set" match without the set. A list left out here would let a policy reach a client
    // without its IP set. An ID used by several rules appears once in the result.
    for (const auto* list :
         {&rule.src_ip_set_ids(), &rule.dst_ip_set_ids(), &rule.dst_ip_port_set_ids(),
          &rule.src_named_port_ip_set_ids(), &rule.dst_named_port_ip_set_ids(), &rule.not_src_ip_set_ids(),
          &rule.not_dst_ip_set_ids(), &rule.not_src_named_port_ip_set_ids(), &rule.not_dst_named_port_ip_set_ids()}) {
      refs.insert(list->begin(), list->end());
    }
  };
  for (const pb::Rule& rule : rules.inbound_rules()) {
    addRule(rule);
  }
  for (const pb::Rule& rule : rules.outbound_rules()) {
    addRule(rule);
  }
  return refs;
}

}  // namespace

void ProcessorImpl::HandleDataplane(const calc::Event& event) {
  if (platform::log::StandardLogger().IsLevelEnabled(platform::log::Level::kDebug)) {
    std::shared_ptr<const google::protobuf::Message> message = SharedMessage(event);
    auto entry = message != nullptr ? log::WithField("update", proto::MsgStringer{std::move(message)})
                                    : log::WithField("update", "DatastoreNotReady");
    entry.WithField("type", std::string(calc::EventTypeName(event))).Debug("Dataplane update");
  }
  if (std::holds_alternative<calc::EventOf<pb::InSync>>(event)) {
    HandleInSync();
  } else if (const auto* m = std::get_if<calc::EventOf<pb::WorkloadEndpointUpdate>>(&event)) {
    HandleWorkloadEndpointUpdate(*m);
  } else if (const auto* m = std::get_if<calc::EventOf<pb::WorkloadEndpointRemove>>(&event)) {
    HandleWorkloadEndpointRemove(**m);
  } else if (const auto* m = std::get_if<calc::EventOf<pb::ActivePolicyUpdate>>(&event)) {
    HandleActivePolicyUpdate(**m);
  } else if (const auto* m = std::get_if<calc::EventOf<pb::ActivePolicyRemove>>(&event)) {
    const PolicyID id = PolicyIDOf((*m)->id());
    log::WithField("PolicyID", id.String()).Debug("Processing ActivePolicyRemove");
    // Only the store changes; no client is told here. A client that holds the policy gets its
    // removal from MaybeSyncEndpoint, once an endpoint update no longer names it.
    if (policyByID_.erase(id) == 0) {
      log::WithField("PolicyID", id.String()).Warn("Ignoring removal of unknown policy");
    }
  } else if (const auto* m = std::get_if<calc::EventOf<pb::ActiveProfileUpdate>>(&event)) {
    HandleActiveProfileUpdate(**m);
  } else if (const auto* m = std::get_if<calc::EventOf<pb::ActiveProfileRemove>>(&event)) {
    log::WithField("ProfileID", (*m)->id().name()).Debug("Processing ActiveProfileRemove");
    if (profileByID_.erase(ProfileID{.name = (*m)->id().name()}) == 0) {
      log::WithField("ProfileID", (*m)->id().name()).Warn("Ignoring removal of unknown profile");
    }
  } else if (const auto* m = std::get_if<calc::EventOf<pb::ServiceAccountUpdate>>(&event)) {
    log::WithField("ServiceAccountID", (*m)->id().ShortDebugString()).Debug("Processing ServiceAccountUpdate");
    FanOutAndStore(serviceAccountByID_, ServiceAccountIDOf((*m)->id()),
                   Envelope([&](pb::ToDataplane& e) { *e.mutable_service_account_update() = **m; }), false,
                   "service account");
  } else if (const auto* m = std::get_if<calc::EventOf<pb::ServiceAccountRemove>>(&event)) {
    log::WithField("ServiceAccountID", (*m)->id().ShortDebugString()).Debug("Processing ServiceAccountRemove");
    FanOutAndStore(serviceAccountByID_, ServiceAccountIDOf((*m)->id()),
                   Envelope([&](pb::ToDataplane& e) { *e.mutable_service_account_remove() = **m; }), true,
                   "service account");
  } else if (const auto* m = std::get_if<calc::EventOf<pb::NamespaceUpdate>>(&event)) {
    log::WithField("NamespaceID", (*m)->id().name()).Debug("Processing NamespaceUpdate");
    FanOutAndStore(namespaceByID_, NamespaceID{.name = (*m)->id().name()},
                   Envelope([&](pb::ToDataplane& e) { *e.mutable_namespace_update() = **m; }), false, "namespace");
  } else if (const auto* m = std::get_if<calc::EventOf<pb::NamespaceRemove>>(&event)) {
    log::WithField("NamespaceID", (*m)->id().name()).Debug("Processing NamespaceRemove");
    FanOutAndStore(namespaceByID_, NamespaceID{.name = (*m)->id().name()},
                   Envelope([&](pb::ToDataplane& e) { *e.mutable_namespace_remove() = **m; }), true, "namespace");
  } else if (const auto* m = std::get_if<calc::EventOf<pb::IPSetUpdate>>(&event)) {
    HandleIPSetUpdate(**m);
  } else if (const auto* m = std::get_if<calc::EventOf<pb::IPSetDeltaUpdate>>(&event)) {
    HandleIPSetDeltaUpdate(**m);
  } else if (const auto* m = std::get_if<calc::EventOf<pb::IPSetRemove>>(&event)) {
    log::WithField("ID", (*m)->id()).Debug("Processing IPSetRemove");
    // Clients are not told here either. One that holds the set gets its IPSetRemove after the next
    // GetIPSetsSync for its endpoint, which does not count a set missing from the store as wanted.
    if (ipSetsByID_.erase((*m)->id()) == 0) {
      log::WithField("ID", (*m)->id()).Warn("Ignoring removal of unknown IP set");
    }
  } else {
    log::WithField("type", std::string(calc::EventTypeName(event))).Warn("Unhandled update");
  }
}

void ProcessorImpl::HandleInSync() {
  if (receivedInSync_) {
    log::Debug("Ignoring duplicate InSync message from the calculation graph");
    return;
  }
  log::Info("Now in sync with the calculation graph");
  // Stays set for good, and HandleJoin reads it to tell later joiners; the clients present now are
  // told below. A stream therefore gets InSync at most once, however often the graph repeats it.
  receivedInSync_ = true;
  for (EndpointInfo* ep : UpdateableEndpoints()) {
    Send(*ep, inSync_);
  }
}

void ProcessorImpl::HandleWorkloadEndpointUpdate(const calc::EventOf<pb::WorkloadEndpointUpdate>& msg) {
  const WorkloadEndpointID id = EndpointIDOf(msg->id());
  log::WithField("epID", EndpointText(id)).Info("Endpoint update");
  // try_emplace keeps an entry that is already there, including one pre-created by a join with its
  // client waiting. That client then gets its policies, profiles and IP sets from
  // MaybeSyncEndpoint below.
  auto it = endpointsByID_.try_emplace(id, EndpointInfo{.id = id}).first;
  EndpointInfo& ep = it->second;
  ep.endpointUpd = msg;
  ep.endpointMsg = Envelope([&msg](pb::ToDataplane& e) { *e.mutable_workload_endpoint_update() = *msg; });
  MaybeSyncEndpoint(ep);
}

void ProcessorImpl::HandleWorkloadEndpointRemove(const pb::WorkloadEndpointRemove& msg) {
  const WorkloadEndpointID id = EndpointIDOf(msg.id());
  auto it = endpointsByID_.find(id);
  // An entry without endpointUpd was only pre-created by a join, so the endpoint counts as
  // unknown. The entry and its client stay and wait for an update.
  if (it == endpointsByID_.end() || it->second.endpointUpd == nullptr) {
    log::WithField("epID", EndpointText(id)).Warn("Ignoring removal of unknown endpoint");
    return;
  }
  EndpointInfo& ep = it->second;
  if (!ep.output.IsNil()) {
    Send(ep, Envelope([&msg](pb::ToDataplane& e) { *e.mutable_workload_endpoint_remove() = msg; }));
    ep.output.Close();
  }
  endpointsByID_.erase(it);
}

void ProcessorImpl::HandleActivePolicyUpdate(const pb::ActivePolicyUpdate& msg) {
  const PolicyID id = PolicyIDOf(msg.id());
  log::WithField("PolicyID", id.String()).Debug("Processing ActivePolicyUpdate");
  // Creates the entry or reuses the one held. Both fields are replaced before the fan-out, because
  // GetIPSetsSync reads the new refs from this map.
  RulesInfo& info = policyByID_[id];
  info.msg = Envelope([&msg](pb::ToDataplane& e) { *e.mutable_active_policy_update() = msg; });
  info.refs = ComputeRefs(msg.policy());
  FanOutRules(
      id, info.msg, [this](const EndpointInfo& ep, auto visit) { IteratePolicies(ep, visit); },
      &EndpointInfo::syncedPolicies);
}

void ProcessorImpl::HandleActiveProfileUpdate(const pb::ActiveProfileUpdate& msg) {
  const ProfileID id{.name = msg.id().name()};
  log::WithField("ProfileID", id.name).Debug("Processing ActiveProfileUpdate");
  RulesInfo& info = profileByID_[id];
  info.msg = Envelope([&msg](pb::ToDataplane& e) { *e.mutable_active_profile_update() = msg; });
  info.refs = ComputeRefs(msg.profile());
  FanOutRules(
      id, info.msg, [this](const EndpointInfo& ep, auto visit) { IterateProfiles(ep, visit); },
      &EndpointInfo::syncedProfiles);
}

// Sends a changed policy or profile to the clients whose endpoints name it. The set difference is
// worked out for the whole endpoint and not just this object, so a set dropped here stays with the
// client while another of its policies or profiles uses it. If p1 changes from s1 to s2, s2 is
// held and nothing else uses either, the client gets IPSet s2, Policy p1, IPSetRemove s1.
template <class Key, class Iterate, class Synced>
void ProcessorImpl::FanOutRules(const Key& id, const ToDataplanePtr& msg, Iterate iterate, Synced synced) {
  for (EndpointInfo* ep : UpdateableEndpoints()) {
    iterate(*ep, [&](const Key& visited) {
      // True carries on with the next ID and the false below ends the walk, so the object goes to
      // an endpoint once, and an endpoint that does not name it gets nothing.
      if (visited != id) {
        return true;
      }
      const IPSetsSync sets = GetIPSetsSync(*ep);
      SendIPSets(*ep, sets.added);
      Send(*ep, msg);
      (ep->*synced).insert(id);
      SendIPSetRemoves(*ep, sets.removed);
      return false;
    });
  }
}

// Replaces the stored members outright: a full update with b and c over a stored a and b leaves b
// and c. Current clients get the message's own members, while later joiners get a message rebuilt
// from the stored canonical ones.
void ProcessorImpl::HandleIPSetUpdate(const pb::IPSetUpdate& msg) {
  log::WithField("ID", msg.id()).Debug("Processing IPSetUpdate");
  auto it = ipSetsByID_.find(msg.id());
  const bool known = it != ipSetsByID_.end();
  if (known) {
    log::WithField("ID", msg.id()).Info("Updating existing IPSet");
  } else {
    log::WithField("ID", msg.id()).Info("Adding new IP Set");
    IPSetInfo created;
    created.meta.setID = msg.id();
    created.meta.type = TypeOf(msg.type());
    it = ipSetsByID_.emplace(msg.id(), std::move(created)).first;
  }
  IPSetInfo& set = it->second;
  auto members = set::New<ipsets::CanonicalMember>();
  for (const std::string& text : msg.members()) {
    members.Add(ipsets::CanonicaliseMember(set.meta.type, text));
  }
  set.members = std::move(members);
  // The cached pieces describe the old members; without this a client joining later would be sent
  // the old set.
  set.pieces.clear();
  // A new set is used by nobody while the graph keeps its order; a policy that named it
  // before it came gets it now.
  std::vector<ToDataplanePtr> pieces;
  for (EndpointInfo* ep : UpdateableEndpoints()) {
    if (!ReferencesIPSet(*ep, msg.id())) {
      continue;
    }
    if (pieces.empty()) {
      pieces = SplitIPSetUpdate(msg);
    }
    // Marks the set as held by this client, so that deltas reach it from now on and GetIPSetsSync
    // does not list it as added again.
    ep->syncedIPSets.insert(msg.id());
    for (const ToDataplanePtr& piece : pieces) {
      Send(*ep, piece);
    }
  }
}

// Added members go in first and removed ones come out after, so a member in both lists ends up
// absent. With a and b stored, a delta that adds c and removes a leaves b and c.
void ProcessorImpl::HandleIPSetDeltaUpdate(const pb::IPSetDeltaUpdate& msg) {
  log::WithField("ID", msg.id()).Debug("Processing IPSetDeltaUpdate");
  auto it = ipSetsByID_.find(msg.id());
  if (it == ipSetsByID_.end()) {
    log::WithField("ID", msg.id()).Warn("Ignoring delta of unknown IP set");
    return;
  }
  IPSetInfo& set = it->second;
  for (const std::string& text : msg.added_members()) {
    set.members.Add(ipsets::CanonicaliseMember(set.meta.type, text));
  }
  for (const std::string& text : msg.removed_members()) {
    set.members.Discard(ipsets::CanonicaliseMember(set.meta.type, text));
  }
  set.pieces.clear();
  std::vector<ToDataplanePtr> pieces;
  for (EndpointInfo* ep : UpdateableEndpoints()) {
    // Asks what the client has been sent, not what its rules name, since a delta makes sense only
    // on top of a full set.
    if (!ep->syncedIPSets.contains(msg.id())) {
      continue;
    }
    if (pieces.empty()) {
      pieces = SplitIPSetDeltaUpdate(msg);
    }
    for (const ToDataplanePtr& piece : pieces) {
      Send(*ep, piece);
    }
  }
}

// Unlike policies, these objects go to every endpoint with a client, whether or not it uses them.
// A remove message is sent but not stored; the map keeps just the update messages, which
// HandleJoin replays to a new client.
template <class Map, class Key>
void ProcessorImpl::FanOutAndStore(Map& map, const Key& key, ToDataplanePtr msg, bool remove, const char* kind) {
  if (remove && !map.contains(key)) {
    log::WithField("kind", kind).Warn("Ignoring removal of unknown object");
    return;
  }
  for (EndpointInfo* ep : UpdateableEndpoints()) {
    Send(*ep, msg);
  }
  if (remove) {
    map.erase(key);
  } else {
    // Stored after the loop, because the move empties msg and the sends above still need it. An
    // update for a known key replaces its message, so a joiner gets only the latest.
    map[key] = std::move(msg);
  }
}

}  // namespace nerova::tovak::policysync::internal
