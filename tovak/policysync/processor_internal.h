#pragma once
// tovak/policysync/processor_internal.h: the processor's state and its task, shared by the
// folder's two halves: processor.cc (joins, leaves, the endpoint sync, sends) and
// processor_handlers.cc (the graph's messages). Included only by tovak/policysync/*.cc.

#include "lib/set/typed.h"
#include "lib/std/clock/clock.h"
#include "lib/std/context/context.h"
#include "platform/log/log.h"
#include "tovak/calc/pipeline/event.h"
#include "tovak/ipsets/ipsets.h"
#include "tovak/policysync/processor.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/container/node_hash_map.h>

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace nerova::tovak::policysync::internal {

using types::NamespaceID;
using types::PolicyID;
using types::ProfileID;
using types::ServiceAccountID;
using types::WorkloadEndpointID;
using IDSet = absl::flat_hash_set<std::string>;

WorkloadEndpointID EndpointIDOf(const pb::WorkloadEndpointID& id);
PolicyID PolicyIDOf(const pb::PolicyID& id);
/// "{OrchestratorId: k8s, WorkloadId: ns/name, EndpointId: eth0}".
std::string EndpointText(const WorkloadEndpointID& id);
/// The IP set type text of a message's type; "unknown IPSetType" at panic level for any other.
ipsets::IPSetType TypeOf(pb::IPSetUpdate::IPSetType type);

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
  ProcessorImpl(Channel<calc::Event> updates, ProcessorOptions options);
  ~ProcessorImpl() override;

  void Start() override;
  Channel<JoinUpdate> JoinUpdates() const override { return joinUpdates_; }
  void HandleJoinUpdate(const JoinUpdate& update) override;
  void HandleDataplane(const calc::Event& event) override;

 private:
  void Loop(std::stop_token stop);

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

}  // namespace nerova::tovak::policysync::internal
