#include "tovak/policysync/processor.h"

#include "lib/set/typed.h"
#include "lib/std/chans/select.h"
#include "lib/std/context/context.h"
#include "platform/log/log.h"
#include "tovak/calc/pipeline/event.h"
#include "tovak/ipsets/ipsets.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/container/node_hash_map.h>
#include <fmt/format.h>

#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace nerova::tovak::policysync {

namespace {

namespace log = platform::log;
using types::NamespaceID;
using types::PolicyID;
using types::ProfileID;
using types::ServiceAccountID;
using types::WorkloadEndpointID;
using IDSet = absl::flat_hash_set<std::string>;

WorkloadEndpointID EndpointIDOf(const pb::WorkloadEndpointID& id) {
  return {.orchestratorId = id.orchestrator_id(), .workloadId = id.workload_id(), .endpointId = id.endpoint_id()};
}
PolicyID PolicyIDOf(const pb::PolicyID& id) {
  return {.name = id.name(), .namespaceName = id.namespace_(), .kind = id.kind()};
}
ServiceAccountID ServiceAccountIDOf(const pb::ServiceAccountID& id) {
  return {.namespaceName = id.namespace_(), .name = id.name()};
}

std::string EndpointText(const WorkloadEndpointID& id) {
  return fmt::format("{{OrchestratorId: {}, WorkloadId: {}, EndpointId: {}}}", id.orchestratorId, id.workloadId,
                     id.endpointId);
}
std::string MetadataText(const JoinMetadata& meta) {
  return fmt::format("{{EndpointID: {}, JoinUID: {}}}", EndpointText(meta.endpointID), meta.joinUID);
}

// The IP set type text of a message's type; "unknown IPSetType" at panic level for any other.
ipsets::IPSetType TypeOf(pb::IPSetUpdate::IPSetType type) {
  switch (type) {
    case pb::IPSetUpdate::IP:
      return ipsets::kIPSetTypeHashIP;
    case pb::IPSetUpdate::IP_AND_PORT:
      return ipsets::kIPSetTypeHashIPPort;
    case pb::IPSetUpdate::NET:
      return ipsets::kIPSetTypeHashNet;
    default:
      break;
  }
  log::WithField("IPSetType", static_cast<int64_t>(type)).Panic("unknown IPSetType");
  return {};
}
pb::IPSetUpdate::IPSetType ProtoTypeOf(const ipsets::IPSetType& type) {
  if (type == ipsets::kIPSetTypeHashIP) {
    return pb::IPSetUpdate::IP;
  }
  if (type == ipsets::kIPSetTypeHashIPPort) {
    return pb::IPSetUpdate::IP_AND_PORT;
  }
  if (type == ipsets::kIPSetTypeHashNet) {
    return pb::IPSetUpdate::NET;
  }
  log::WithField("IPSetType", type.String()).Panic("unknown IPSetType");
  return pb::IPSetUpdate::IP;
}

// The IDs of the nine IP-set lists of every inbound, then outbound rule.
template <class RuleList>
IDSet ComputeRefs(const RuleList& rules) {
  IDSet refs;
  auto addRule = [&refs](const pb::Rule& rule) {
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

template <class Fill>
ToDataplanePtr Envelope(Fill fill) {
  auto msg = std::make_shared<pb::ToDataplane>();
  fill(*msg);
  return msg;
}

// A policy or profile as the graph announced it: the envelope every client gets, and the IP
// sets its rules use.
struct RulesInfo {
  ToDataplanePtr msg;
  IDSet refs;
};

struct IPSetInfo {
  ipsets::IPSetMetadata meta;  // only setID and type
  set::Typed<ipsets::CanonicalMember> members = set::New<ipsets::CanonicalMember>();
  // The full update's pieces, rebuilt from members when a client first needs them after a
  // change; empty while stale.
  std::vector<ToDataplanePtr> pieces;
};

struct EndpointInfo {
  WorkloadEndpointID id;
  Channel<ToDataplanePtr> output;  // nil while no client is joined
  std::function<void()> cancel;    // the joined call's
  uint64_t currentJoinUID = 0;
  std::shared_ptr<const pb::WorkloadEndpointUpdate> endpointUpd;
  ToDataplanePtr endpointMsg;  // endpointUpd in its envelope
  absl::flat_hash_set<PolicyID> syncedPolicies;
  absl::flat_hash_set<ProfileID> syncedProfiles;
  IDSet syncedIPSets;
};

class ProcessorImpl final : public Processor {
 public:
  ProcessorImpl(Channel<calc::Event> updates, ProcessorOptions options)
      : updates_(std::move(updates)),
        joinUpdates_(Channel<JoinUpdate>::Make(kJoinUpdatesCapacity)),
        clock_(options.clock != nullptr ? *options.clock : stdx::clock::RealClock()),
        sendTimeout_(options.sendTimeout),
        stopping_(stdx::context::WithCancel(Context::Background())) {}

  ~ProcessorImpl() override {
    stopping_.cancel();
    if (task_.joinable()) {
      task_.request_stop();
      task_.join();
    }
    // The streams still joined end, and so do the leaves they would hand over.
    joinUpdates_.Close();
    for (auto& [id, ep] : endpointsByID_) {
      ep.output.Close();
    }
  }

  void Start() override {
    task_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
  }
  Channel<JoinUpdate> JoinUpdates() const override { return joinUpdates_; }

  void HandleJoinUpdate(const JoinUpdate& update) override {
    if (const auto* join = std::get_if<JoinRequest>(&update)) {
      log::WithField("update", fmt::format("JoinRequest{}", MetadataText(join->meta)))
          .Info("Request received on the join updates channel");
      HandleJoin(*join);
    } else {
      const auto& leave = std::get<LeaveRequest>(update);
      log::WithField("update", fmt::format("LeaveRequest{}", MetadataText(leave.meta)))
          .Info("Request received on the join updates channel");
      HandleLeave(leave);
    }
  }

  void HandleDataplane(const calc::Event& event) override;

 private:
  void Loop(std::stop_token stop) {
    Channel<calc::Event> updates = updates_;
    while (!stop.stop_requested()) {
      stdx::chans::Select()
          .Recv(joinUpdates_,
                [this](std::optional<JoinUpdate> update) {
                  if (update) {
                    HandleJoinUpdate(*update);
                  }
                })
          .Recv(updates,
                [this, &updates](std::optional<calc::Event> event) {
                  if (event) {
                    HandleDataplane(*event);
                  } else {
                    updates = {};  // the graph's queue closed: nothing more comes from it
                  }
                })
          .Stopped(stop)
          .Wait();
    }
  }

  // Joins and leaves.
  void HandleJoin(const JoinRequest& req);
  void HandleLeave(const LeaveRequest& req);

  // Sends to one client, waiting at most sendTimeout_ for room; a client that takes nothing
  // for that long is cut off. Nothing happens once the endpoint has no client.
  void Send(EndpointInfo& ep, const ToDataplanePtr& msg);
  void CutOff(EndpointInfo& ep);
  // Every endpoint with a client, taken at the start of a fan-out.
  std::vector<EndpointInfo*> UpdateableEndpoints();

  // The endpoint's policies in walk order, each once; visit returns false to end the walk.
  template <class F>
  void IteratePolicies(const EndpointInfo& ep, F visit) const;
  template <class F>
  void IterateProfiles(const EndpointInfo& ep, F visit) const;
  bool ReferencesIPSet(const EndpointInfo& ep, const std::string& id) const;

  struct IPSetsSync {
    std::vector<std::string> added;
    std::vector<std::string> removed;
  };
  IPSetsSync GetIPSetsSync(EndpointInfo& ep);
  void SendIPSets(EndpointInfo& ep, const std::vector<std::string>& added);
  void SendIPSetRemoves(EndpointInfo& ep, const std::vector<std::string>& removed);
  const std::vector<ToDataplanePtr>& FullPieces(IPSetInfo& set);
  void MaybeSyncEndpoint(EndpointInfo& ep);

  void HandleInSync();
  void HandleWorkloadEndpointUpdate(const calc::EventOf<pb::WorkloadEndpointUpdate>& msg);
  void HandleWorkloadEndpointRemove(const pb::WorkloadEndpointRemove& msg);
  void HandleActivePolicyUpdate(const pb::ActivePolicyUpdate& msg);
  void HandleActiveProfileUpdate(const pb::ActiveProfileUpdate& msg);
  // For each client whose walk reaches id: the IP sets it now needs, msg, then the sets it no
  // longer needs; id joins the client's synced set (a member pointer of EndpointInfo).
  template <class Key, class Iterate, class Synced>
  void FanOutRules(const Key& id, const ToDataplanePtr& msg, Iterate iterate, Synced synced);
  void HandleIPSetUpdate(const pb::IPSetUpdate& msg);
  void HandleIPSetDeltaUpdate(const pb::IPSetDeltaUpdate& msg);
  // Sends msg to every client, then stores it under id (remove: forgets id).
  template <class Map, class Key>
  void FanOutAndStore(Map& map, const Key& key, ToDataplanePtr msg, bool remove, const char* kind);

  Channel<calc::Event> updates_;
  Channel<JoinUpdate> joinUpdates_;
  stdx::clock::Clock& clock_;
  const stdx::clock::Duration sendTimeout_;
  stdx::context::CancelableContext stopping_;  // ends the sends waiting when the processor goes

  absl::node_hash_map<WorkloadEndpointID, EndpointInfo> endpointsByID_;
  absl::flat_hash_map<PolicyID, RulesInfo> policyByID_;
  absl::flat_hash_map<ProfileID, RulesInfo> profileByID_;
  absl::flat_hash_map<ServiceAccountID, ToDataplanePtr> serviceAccountByID_;
  absl::flat_hash_map<NamespaceID, ToDataplanePtr> namespaceByID_;
  absl::flat_hash_map<std::string, IPSetInfo> ipSetsByID_;
  bool receivedInSync_ = false;
  ToDataplanePtr inSync_ = Envelope([](pb::ToDataplane& m) { m.mutable_in_sync(); });

  std::jthread task_;  // last: stopped before the state goes
};

void ProcessorImpl::Send(EndpointInfo& ep, const ToDataplanePtr& msg) {
  if (ep.output.IsNil()) {
    return;
  }
  if (ep.output.TrySend(msg)) {
    return;
  }
  auto bounded = clock_.WithTimeout(stopping_.ctx, sendTimeout_);
  const stdx::chans::Status sent = ep.output.SendWithStatus(msg, bounded.ctx);
  bounded.cancel();
  if (sent == stdx::chans::Status::kOk) {
    return;
  }
  log::WithFields({{"epID", EndpointText(ep.id)},
                   {"joinUID", static_cast<int64_t>(ep.currentJoinUID)},
                   {"timeout", log::Stringer{stdx::gofmt::FormatDuration(sendTimeout_)}}})
      .Warn("Policy sync client did not take an update in time, closing its stream");
  CutOff(ep);
}

void ProcessorImpl::CutOff(EndpointInfo& ep) {
  // The call first: its stream cannot end (and its context go) while its queue is open.
  if (ep.cancel) {
    ep.cancel();
  }
  ep.cancel = nullptr;
  ep.output.Close();
  ep.output = {};
  ep.currentJoinUID = 0;
}

std::vector<EndpointInfo*> ProcessorImpl::UpdateableEndpoints() {
  std::vector<EndpointInfo*> out;
  for (auto& [id, ep] : endpointsByID_) {
    if (!ep.output.IsNil()) {
      out.push_back(&ep);
    }
  }
  return out;
}

void ProcessorImpl::HandleJoin(const JoinRequest& req) {
  const std::string epText = EndpointText(req.meta.endpointID);
  auto entry = log::WithFields({{"joinReq", MetadataText(req.meta)}, {"epID", epText}});
  auto it = endpointsByID_.find(req.meta.endpointID);
  if (it == endpointsByID_.end()) {
    entry.Info("Join request for unknown endpoint, pre-creating EndpointInfo");
    it = endpointsByID_.emplace(req.meta.endpointID, EndpointInfo{.id = req.meta.endpointID}).first;
  }
  EndpointInfo& ep = it->second;
  if (!ep.output.IsNil()) {
    entry.Info("Join request for already-active connection, closing old channel.");
    ep.output.Close();
  } else {
    entry.Info("Join request with no previously active connection.");
  }
  ep.currentJoinUID = req.meta.joinUID;
  ep.output = req.c;
  ep.cancel = req.cancel;
  ep.syncedPolicies.clear();
  ep.syncedProfiles.clear();
  ep.syncedIPSets.clear();

  MaybeSyncEndpoint(ep);
  for (const auto& [id, msg] : serviceAccountByID_) {
    log::Debug("sending ServiceAccountUpdate");
    Send(ep, msg);
  }
  for (const auto& [id, msg] : namespaceByID_) {
    log::Debug("sending NamespaceUpdate");
    Send(ep, msg);
  }
  if (receivedInSync_) {
    log::Debug("Already in sync with the datastore, sending in-sync message to client");
    Send(ep, inSync_);
  }
}

void ProcessorImpl::HandleLeave(const LeaveRequest& req) {
  auto entry = log::WithFields({{"leaveReq", MetadataText(req.meta)}, {"epID", EndpointText(req.meta.endpointID)}});
  auto it = endpointsByID_.find(req.meta.endpointID);
  if (it == endpointsByID_.end()) {
    entry.Info("Leave request for unknown endpoint, ignoring");
    return;
  }
  EndpointInfo& ep = it->second;
  if (ep.currentJoinUID == req.meta.joinUID) {
    entry.Info("Leave request for active connection, closing channel.");
    ep.output.Close();
    ep.output = {};
    ep.cancel = nullptr;
    ep.currentJoinUID = 0;
  } else {
    entry.Info("Leave request doesn't match active connection, ignoring");
  }
  if (ep.output.IsNil() && ep.currentJoinUID == 0 && ep.endpointUpd == nullptr) {
    entry.Info("Cleaning up empty EndpointInfo");
    endpointsByID_.erase(it);
  }
}

template <class F>
void ProcessorImpl::IteratePolicies(const EndpointInfo& ep, F visit) const {
  if (ep.endpointUpd == nullptr) {
    return;
  }
  absl::flat_hash_set<PolicyID> visited;
  for (const pb::TierInfo& tier : ep.endpointUpd->endpoint().tiers()) {
    for (const auto* list : {&tier.ingress_policies(), &tier.egress_policies()}) {
      for (const pb::PolicyID& policy : *list) {
        PolicyID id = PolicyIDOf(policy);
        if (visited.insert(id).second && !visit(id)) {
          return;
        }
      }
    }
  }
}

template <class F>
void ProcessorImpl::IterateProfiles(const EndpointInfo& ep, F visit) const {
  if (ep.endpointUpd == nullptr) {
    return;
  }
  absl::flat_hash_set<ProfileID> visited;
  for (const std::string& name : ep.endpointUpd->endpoint().profile_ids()) {
    ProfileID id{.name = name};
    if (visited.insert(id).second && !visit(id)) {
      return;
    }
  }
}

bool ProcessorImpl::ReferencesIPSet(const EndpointInfo& ep, const std::string& id) const {
  bool found = false;
  IterateProfiles(ep, [&](const ProfileID& profile) {
    auto it = profileByID_.find(profile);
    found = it != profileByID_.end() && it->second.refs.contains(id);
    return !found;
  });
  if (!found) {
    IteratePolicies(ep, [&](const PolicyID& policy) {
      auto it = policyByID_.find(policy);
      found = it != policyByID_.end() && it->second.refs.contains(id);
      return !found;
    });
  }
  return found;
}

ProcessorImpl::IPSetsSync ProcessorImpl::GetIPSetsSync(EndpointInfo& ep) {
  IDSet wanted;
  auto addRefs = [&](const RulesInfo* info) {
    if (info == nullptr) {
      return;
    }
    for (const std::string& id : info->refs) {
      if (ipSetsByID_.contains(id)) {  // a set not held yet goes out when it arrives
        wanted.insert(id);
      }
    }
  };
  IterateProfiles(ep, [&](const ProfileID& profile) {
    auto it = profileByID_.find(profile);
    addRefs(it == profileByID_.end() ? nullptr : &it->second);
    return true;
  });
  IteratePolicies(ep, [&](const PolicyID& policy) {
    auto it = policyByID_.find(policy);
    addRefs(it == policyByID_.end() ? nullptr : &it->second);
    return true;
  });
  IPSetsSync sync;
  for (const std::string& id : wanted) {
    if (ep.syncedIPSets.erase(id) == 0) {
      sync.added.push_back(id);
    }
  }
  sync.removed.assign(ep.syncedIPSets.begin(), ep.syncedIPSets.end());
  ep.syncedIPSets = std::move(wanted);
  return sync;
}

const std::vector<ToDataplanePtr>& ProcessorImpl::FullPieces(IPSetInfo& set) {
  if (set.pieces.empty()) {
    pb::IPSetUpdate full;
    full.set_id(set.meta.setID);
    full.set_type(ProtoTypeOf(set.meta.type));
    full.mutable_members()->Reserve(static_cast<int>(set.members.Len()));
    set.members.All([&full](const ipsets::CanonicalMember& member) {
      full.add_members(member.String());
      return true;
    });
    set.pieces = SplitIPSetUpdate(std::move(full));
  }
  return set.pieces;
}

void ProcessorImpl::SendIPSets(EndpointInfo& ep, const std::vector<std::string>& added) {
  for (const std::string& id : added) {
    auto it = ipSetsByID_.find(id);
    if (it == ipSetsByID_.end()) {
      continue;
    }
    for (const ToDataplanePtr& piece : FullPieces(it->second)) {
      Send(ep, piece);
    }
  }
}

void ProcessorImpl::SendIPSetRemoves(EndpointInfo& ep, const std::vector<std::string>& removed) {
  for (const std::string& id : removed) {
    Send(ep, Envelope([&id](pb::ToDataplane& m) { m.mutable_ipset_remove()->set_id(id); }));
  }
}

void ProcessorImpl::MaybeSyncEndpoint(EndpointInfo& ep) {
  if (ep.endpointUpd == nullptr) {
    log::Debug("Skipping sync: endpoint has no update");
    return;
  }
  if (ep.output.IsNil()) {
    log::Debug("Skipping sync: endpoint has no listening client");
    return;
  }
  const IPSetsSync sets = GetIPSetsSync(ep);
  SendIPSets(ep, sets.added);

  IteratePolicies(ep, [&](const PolicyID& id) {
    auto it = policyByID_.find(id);
    if (it != policyByID_.end() && ep.syncedPolicies.insert(id).second) {
      Send(ep, it->second.msg);
    }
    return true;
  });
  IterateProfiles(ep, [&](const ProfileID& id) {
    auto it = profileByID_.find(id);
    if (it != profileByID_.end() && ep.syncedProfiles.insert(id).second) {
      Send(ep, it->second.msg);
    }
    return true;
  });
  Send(ep, ep.endpointMsg);

  // What the client holds and the endpoint no longer names goes, after the endpoint update.
  absl::flat_hash_set<PolicyID> keptPolicies;
  IteratePolicies(ep, [&](const PolicyID& id) {
    if (ep.syncedPolicies.erase(id) > 0) {
      keptPolicies.insert(id);
    } else if (policyByID_.contains(id)) {
      log::WithFields({{"PolicyID", id.String()}, {"endpoint", EndpointText(ep.id)}})
          .Panic("syncing removed policies before all policies are added");
    }
    return true;
  });
  for (const PolicyID& id : ep.syncedPolicies) {
    Send(ep, Envelope([&id](pb::ToDataplane& m) {
           *m.mutable_active_policy_remove()->mutable_id() = types::PolicyIDToProto(id);
         }));
  }
  ep.syncedPolicies = std::move(keptPolicies);

  absl::flat_hash_set<ProfileID> keptProfiles;
  IterateProfiles(ep, [&](const ProfileID& id) {
    if (ep.syncedProfiles.erase(id) > 0) {
      keptProfiles.insert(id);
    } else if (profileByID_.contains(id)) {
      log::WithField("profileID", id.name).Panic("syncing removed profiles before all profiles are added");
    }
    return true;
  });
  for (const ProfileID& id : ep.syncedProfiles) {
    Send(ep, Envelope([&id](pb::ToDataplane& m) { m.mutable_active_profile_remove()->mutable_id()->set_name(id.name); }));
  }
  ep.syncedProfiles = std::move(keptProfiles);

  SendIPSetRemoves(ep, sets.removed);
}

void ProcessorImpl::HandleDataplane(const calc::Event& event) {
  log::WithFields({{"update", log::Stringer{calc::EventMessage(event) != nullptr
                                                 ? calc::EventMessage(event)->ShortDebugString()
                                                 : std::string("DatastoreNotReady")}},
                   {"type", std::string(calc::EventTypeName(event))}})
      .Debug("Dataplane update");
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
  receivedInSync_ = true;
  for (EndpointInfo* ep : UpdateableEndpoints()) {
    Send(*ep, inSync_);
  }
}

void ProcessorImpl::HandleWorkloadEndpointUpdate(const calc::EventOf<pb::WorkloadEndpointUpdate>& msg) {
  const WorkloadEndpointID id = EndpointIDOf(msg->id());
  log::WithField("epID", EndpointText(id)).Info("Endpoint update");
  auto it = endpointsByID_.try_emplace(id, EndpointInfo{.id = id}).first;
  EndpointInfo& ep = it->second;
  ep.endpointUpd = msg;
  ep.endpointMsg = Envelope([&msg](pb::ToDataplane& e) { *e.mutable_workload_endpoint_update() = *msg; });
  MaybeSyncEndpoint(ep);
}

void ProcessorImpl::HandleWorkloadEndpointRemove(const pb::WorkloadEndpointRemove& msg) {
  const WorkloadEndpointID id = EndpointIDOf(msg.id());
  auto it = endpointsByID_.find(id);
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

template <class Key, class Iterate, class Synced>
void ProcessorImpl::FanOutRules(const Key& id, const ToDataplanePtr& msg, Iterate iterate, Synced synced) {
  for (EndpointInfo* ep : UpdateableEndpoints()) {
    iterate(*ep, [&](const Key& visited) {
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
    ep->syncedIPSets.insert(msg.id());
    for (const ToDataplanePtr& piece : pieces) {
      Send(*ep, piece);
    }
  }
}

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
    map[key] = std::move(msg);
  }
}

}  // namespace

std::unique_ptr<Processor> NewProcessor(Channel<calc::Event> updates, ProcessorOptions options) {
  return std::make_unique<ProcessorImpl>(std::move(updates), options);
}

}  // namespace nerova::tovak::policysync
