/*
 * Runs the processor's task and brings a joined client's view of its endpoint in line with the
 * stored state. Loop takes one join, leave or graph event at a time, so the handlers change the
 * shared maps without locks. A join replaces the endpoint's stream and goes through
 * MaybeSyncEndpoint, which compares what the endpoint uses with the synced sets, the record of
 * what the client already holds, and sends the difference. Messages to clients pass through Send,
 * which can cut a client off in the middle of a sync; later sends to it then do nothing.
 */
#include "tovak/policysync/processor.h"

#include "lib/std/chans/select.h"
#include "tovak/policysync/processor_internal.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nerova::tovak::policysync {

namespace internal {

namespace log = platform::log;

WorkloadEndpointID EndpointIDOf(const pb::WorkloadEndpointID& id) {
  return {.orchestratorId = id.orchestrator_id(), .workloadId = id.workload_id(), .endpointId = id.endpoint_id()};
}
PolicyID PolicyIDOf(const pb::PolicyID& id) {
  return {.name = id.name(), .namespaceName = id.namespace_(), .kind = id.kind()};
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

ProcessorImpl::ProcessorImpl(Channel<calc::Event> updates, ProcessorOptions options)
    : updates_(std::move(updates)),
      joinUpdates_(Channel<JoinUpdate>::Make(kJoinUpdatesCapacity)),
      clock_(options.clock != nullptr ? *options.clock : stdx::clock::RealClock()),
      sendTimeout_(options.sendTimeout),
      stopping_(stdx::context::WithCancel(Context::Background())) {}

ProcessorImpl::~ProcessorImpl() {
  // Comes first because the task may be blocked in Send on a full client queue. That wait is bound
  // to this context, so the join below need not sit out the send timeout. The endpoints are
  // touched here only after the task has ended.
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

void ProcessorImpl::Start() {
  task_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

void ProcessorImpl::HandleJoinUpdate(const JoinUpdate& update) {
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

void ProcessorImpl::Loop(std::stop_token stop) {
  // A local handle that can be dropped when the graph's queue closes. An empty channel is never
  // ready in the select, whereas a closed one would be ready on every pass and spin the loop;
  // joins and leaves are still served.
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
  // Any other status ends the stream, whether the time ran out or the processor is stopping.
  // Carrying on after a lost message would leave a gap in what the client holds, while a new join
  // starts again from empty synced sets.
  if (sent == stdx::chans::Status::kOk) {
    return;
  }
  log::WithFields({{"epID", EndpointText(ep.id)},
                   {"joinUID", static_cast<int64_t>(ep.currentJoinUID)},
                   {"timeout", log::Stringer{stdx::gofmt::FormatDuration(sendTimeout_)}}})
      .Warn("Policy sync client did not take an update in time, closing its stream");
  CutOff(ep);
}

// Leaves the entry itself in endpointsByID_, because callers hold a reference to it and go on
// using it after Send returns. With currentJoinUID at 0, a later leave from the ended stream
// matches nothing.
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

// Returns pointers into the map, so no entry may be added or erased while a caller walks the
// result. Sending is fine, since a cut-off only empties the entry.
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
  // From here on the entry belongs to the new stream: once join 1 is replaced by join 2, a late
  // leave carrying 1 no longer matches and is ignored.
  ep.currentJoinUID = req.meta.joinUID;
  ep.output = req.c;
  ep.cancel = req.cancel;
  // The new client holds nothing yet. Were these sets kept, MaybeSyncEndpoint would take what went
  // to the previous stream as already delivered and skip it.
  ep.syncedPolicies.clear();
  ep.syncedProfiles.clear();
  ep.syncedIPSets.clear();

  // Sends nothing for an entry pre-created above, as its endpoint has no update yet. The client
  // still gets the accounts, namespaces and in-sync message now, and the rest when the endpoint
  // arrives.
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
  // An entry goes only when it has neither a client nor an endpoint update. This also clears a
  // pre-created entry whose client was cut off: its UID is already 0, although the leave itself
  // did not match.
  if (ep.output.IsNil() && ep.currentJoinUID == 0 && ep.endpointUpd == nullptr) {
    entry.Info("Cleaning up empty EndpointInfo");
    endpointsByID_.erase(it);
  }
}

// Goes by the refs of the stored rules and not by syncedIPSets, so it also finds a set that the
// endpoint's rules named before the set arrived. A callback returning false stops the walk at the
// first hit.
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

// Records the wanted sets as synced before any message is sent, so the caller must send added
// ahead of the rules that use them, and removed after the rules that used them. With s1 and s2
// synced and s2 and s3 wanted, added is s3, removed is s1 and syncedIPSets becomes s2 and s3.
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

// Built on first use and kept with the set, so that several joining clients share the same
// envelopes. Code that changes members must clear pieces, or joiners would get the old members.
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

// Sends things before what refers to them and removes them after, so the client sees no reference
// to something it has lost. For an endpoint moving from policy p1 with set s1 to p2 with s2, all
// of them held, the stream is IPSet s2, Policy p2, Wep, PolicyRemove p1, IPSetRemove s1.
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
    // insert tells whether the ID is new, so a policy the client already has is not sent again;
    // changes to it arrive through HandleActivePolicyUpdate.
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
    // Moves each policy still named over to keptPolicies, which leaves in syncedPolicies just the
    // ones to remove. After the pass above a held policy is missing here only if its ID is visited
    // twice, hence the panic; one not held is passed over.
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
    Send(ep,
         Envelope([&id](pb::ToDataplane& m) { m.mutable_active_profile_remove()->mutable_id()->set_name(id.name); }));
  }
  ep.syncedProfiles = std::move(keptProfiles);

  SendIPSetRemoves(ep, sets.removed);
}

}  // namespace internal

std::unique_ptr<Processor> NewProcessor(Channel<calc::Event> updates, ProcessorOptions options) {
  return std::make_unique<internal::ProcessorImpl>(std::move(updates), options);
}

}  // namespace nerova::tovak::policysync
