/*
 * Builds the graph's events with fixed identities and turns a client's queue back into short
 * strings, so that a policy-sync test can compare whole streams as lists of text. The builders
 * fill a protobuf message and wrap it with calc::MakeEvent; an update and its removal use the same
 * ID parts, so that the removal hits what the update created. Client is the receiving side: Join
 * hands its queue to the processor, and Take drains that queue through TakeMessages and Describe.
 * ToEvent goes the other way, from a received envelope back to an event.
 */
#include "tovak/policysync/policysync_testing.h"

#include "lib/std/chans/select.h"

#include <absl/strings/str_join.h>

#include <algorithm>
#include <utility>

namespace nerova::tovak::policysync::testing {

namespace {

// Sorts a copy, so that the text does not depend on the order in which a sender listed the
// members: {b, a} and {a, b} both give "a,b", and an empty list gives an empty string.
std::string Sorted(const google::protobuf::RepeatedPtrField<std::string>& members) {
  std::vector<std::string> sorted(members.begin(), members.end());
  std::sort(sorted.begin(), sorted.end());
  return absl::StrJoin(sorted, ",");
}

// The fixed parts must equal those of EndpointID below. The processor looks endpoints up by all
// three fields, so a difference would put Wep("a", ...) and Join("a", 1) on two separate entries
// and the client would not get its endpoint.
pb::WorkloadEndpointID EndpointProto(const std::string& workload) {
  pb::WorkloadEndpointID id;
  id.set_orchestrator_id("k8s");
  id.set_workload_id(workload);
  id.set_endpoint_id("eth0");
  return id;
}

}  // namespace

types::WorkloadEndpointID EndpointID(const std::string& workload) {
  return {.orchestratorId = "k8s", .workloadId = workload, .endpointId = "eth0"};
}

pb::PolicyID PolicyProto(const std::string& name) {
  pb::PolicyID id;
  id.set_name(name);
  id.set_namespace_("default");
  id.set_kind("NetworkPolicy");
  return id;
}

calc::Event IPSet(const std::string& id, const std::vector<std::string>& members) {
  pb::IPSetUpdate m;
  m.set_id(id);
  // The processor canonicalises the members by this type, so a full set sent to a later joiner
  // carries canonical text, not necessarily the strings given here.
  m.set_type(pb::IPSetUpdate::NET);
  m.mutable_members()->Assign(members.begin(), members.end());
  return calc::MakeEvent(std::move(m));
}

calc::Event Delta(const std::string& id, const std::vector<std::string>& added,
                  const std::vector<std::string>& removed) {
  pb::IPSetDeltaUpdate m;
  m.set_id(id);
  m.mutable_added_members()->Assign(added.begin(), added.end());
  m.mutable_removed_members()->Assign(removed.begin(), removed.end());
  return calc::MakeEvent(std::move(m));
}

calc::Event IPSetRemove(const std::string& id) {
  pb::IPSetRemove m;
  m.set_id(id);
  return calc::MakeEvent(std::move(m));
}

calc::Event Policy(const std::string& name, const std::vector<std::string>& sets) {
  pb::ActivePolicyUpdate m;
  *m.mutable_id() = PolicyProto(name);
  m.mutable_policy()->set_namespace_("default");
  pb::Rule* rule = m.mutable_policy()->add_inbound_rules();
  rule->set_action("allow");
  // Source sets of an inbound rule are among the lists the processor scans for references, so each
  // ID here makes an endpoint that uses the policy need that set.
  rule->mutable_src_ip_set_ids()->Assign(sets.begin(), sets.end());
  return calc::MakeEvent(std::move(m));
}

calc::Event PolicyRemove(const std::string& name) {
  pb::ActivePolicyRemove m;
  *m.mutable_id() = PolicyProto(name);
  return calc::MakeEvent(std::move(m));
}

calc::Event Profile(const std::string& name, const std::vector<std::string>& sets) {
  pb::ActiveProfileUpdate m;
  m.mutable_id()->set_name(name);
  pb::Rule* rule = m.mutable_profile()->add_outbound_rules();
  rule->set_action("allow");
  rule->mutable_dst_ip_set_ids()->Assign(sets.begin(), sets.end());
  return calc::MakeEvent(std::move(m));
}

calc::Event ProfileRemove(const std::string& name) {
  pb::ActiveProfileRemove m;
  m.mutable_id()->set_name(name);
  return calc::MakeEvent(std::move(m));
}

calc::Event Wep(const std::string& workload, const std::vector<Tier>& tiers, const std::vector<std::string>& profiles) {
  pb::WorkloadEndpointUpdate m;
  *m.mutable_id() = EndpointProto(workload);
  pb::WorkloadEndpoint* ep = m.mutable_endpoint();
  ep->set_name("cali-" + workload);
  ep->mutable_profile_ids()->Assign(profiles.begin(), profiles.end());
  // Each Tier becomes its own TierInfo in the given order, and all of them are named "default", so
  // two tiers differ only by their policies.
  for (const Tier& tier : tiers) {
    pb::TierInfo* t = ep->add_tiers();
    t->set_name("default");
    for (const std::string& name : tier.ingress) {
      *t->add_ingress_policies() = PolicyProto(name);
    }
    for (const std::string& name : tier.egress) {
      *t->add_egress_policies() = PolicyProto(name);
    }
  }
  return calc::MakeEvent(std::move(m));
}

calc::Event WepRemove(const std::string& workload) {
  pb::WorkloadEndpointRemove m;
  *m.mutable_id() = EndpointProto(workload);
  return calc::MakeEvent(std::move(m));
}

calc::Event ServiceAccount(const std::string& name) {
  pb::ServiceAccountUpdate m;
  m.mutable_id()->set_namespace_("default");
  m.mutable_id()->set_name(name);
  (*m.mutable_labels())["name"] = name;
  return calc::MakeEvent(std::move(m));
}

// The namespace must match the one ServiceAccount sets, since namespace and name together form the
// processor's key; otherwise the removal would be ignored as unknown.
calc::Event ServiceAccountRemove(const std::string& name) {
  pb::ServiceAccountRemove m;
  m.mutable_id()->set_namespace_("default");
  m.mutable_id()->set_name(name);
  return calc::MakeEvent(std::move(m));
}

calc::Event Namespace(const std::string& name) {
  pb::NamespaceUpdate m;
  m.mutable_id()->set_name(name);
  (*m.mutable_labels())["name"] = name;
  return calc::MakeEvent(std::move(m));
}

calc::Event NamespaceRemove(const std::string& name) {
  pb::NamespaceRemove m;
  m.mutable_id()->set_name(name);
  return calc::MakeEvent(std::move(m));
}

calc::Event InSync() { return calc::MakeEvent(pb::InSync()); }

// Shows identities, not content: a Policy string has no rules and a Wep string no tiers, so two
// different updates of one policy look alike, and a test that cares needs TakeMessages. An empty
// side of a delta stays visible as a bare sign, as in "Delta s1 +a -".
std::string Describe(const pb::ToDataplane& msg) {
  switch (msg.payload_case()) {
    case pb::ToDataplane::kIpsetUpdate:
      return "IPSet " + msg.ipset_update().id() + " " + Sorted(msg.ipset_update().members());
    case pb::ToDataplane::kIpsetDeltaUpdate:
      return "Delta " + msg.ipset_delta_update().id() + " +" + Sorted(msg.ipset_delta_update().added_members()) + " -" +
             Sorted(msg.ipset_delta_update().removed_members());
    case pb::ToDataplane::kIpsetRemove:
      return "IPSetRemove " + msg.ipset_remove().id();
    case pb::ToDataplane::kActivePolicyUpdate:
      return "Policy " + msg.active_policy_update().id().name();
    case pb::ToDataplane::kActivePolicyRemove:
      return "PolicyRemove " + msg.active_policy_remove().id().name();
    case pb::ToDataplane::kActiveProfileUpdate:
      return "Profile " + msg.active_profile_update().id().name();
    case pb::ToDataplane::kActiveProfileRemove:
      return "ProfileRemove " + msg.active_profile_remove().id().name();
    case pb::ToDataplane::kWorkloadEndpointUpdate:
      return "Wep " + msg.workload_endpoint_update().id().workload_id();
    case pb::ToDataplane::kWorkloadEndpointRemove:
      return "WepRemove " + msg.workload_endpoint_remove().id().workload_id();
    case pb::ToDataplane::kServiceAccountUpdate:
      return "SA " + msg.service_account_update().id().name();
    case pb::ToDataplane::kServiceAccountRemove:
      return "SARemove " + msg.service_account_remove().id().name();
    case pb::ToDataplane::kNamespaceUpdate:
      return "NS " + msg.namespace_update().id().name();
    case pb::ToDataplane::kNamespaceRemove:
      return "NSRemove " + msg.namespace_remove().id().name();
    case pb::ToDataplane::kInSync:
      return "InSync";
    // An envelope without a payload, or of a kind not listed above, still yields a text, so an
    // unwanted message shows up in the compared list instead of vanishing.
    default:
      return "unexpected " + msg.ShortDebugString();
  }
}

calc::Event ToEvent(const pb::ToDataplane& msg) {
  switch (msg.payload_case()) {
    case pb::ToDataplane::kIpsetUpdate:
      return calc::MakeEvent(pb::IPSetUpdate(msg.ipset_update()));
    case pb::ToDataplane::kIpsetDeltaUpdate:
      return calc::MakeEvent(pb::IPSetDeltaUpdate(msg.ipset_delta_update()));
    case pb::ToDataplane::kIpsetRemove:
      return calc::MakeEvent(pb::IPSetRemove(msg.ipset_remove()));
    case pb::ToDataplane::kActivePolicyUpdate:
      return calc::MakeEvent(pb::ActivePolicyUpdate(msg.active_policy_update()));
    case pb::ToDataplane::kActivePolicyRemove:
      return calc::MakeEvent(pb::ActivePolicyRemove(msg.active_policy_remove()));
    case pb::ToDataplane::kActiveProfileUpdate:
      return calc::MakeEvent(pb::ActiveProfileUpdate(msg.active_profile_update()));
    case pb::ToDataplane::kActiveProfileRemove:
      return calc::MakeEvent(pb::ActiveProfileRemove(msg.active_profile_remove()));
    case pb::ToDataplane::kWorkloadEndpointUpdate:
      return calc::MakeEvent(pb::WorkloadEndpointUpdate(msg.workload_endpoint_update()));
    case pb::ToDataplane::kWorkloadEndpointRemove:
      return calc::MakeEvent(pb::WorkloadEndpointRemove(msg.workload_endpoint_remove()));
    case pb::ToDataplane::kServiceAccountUpdate:
      return calc::MakeEvent(pb::ServiceAccountUpdate(msg.service_account_update()));
    case pb::ToDataplane::kServiceAccountRemove:
      return calc::MakeEvent(pb::ServiceAccountRemove(msg.service_account_remove()));
    case pb::ToDataplane::kNamespaceUpdate:
      return calc::MakeEvent(pb::NamespaceUpdate(msg.namespace_update()));
    case pb::ToDataplane::kNamespaceRemove:
      return calc::MakeEvent(pb::NamespaceRemove(msg.namespace_remove()));
    case pb::ToDataplane::kInSync:
      return calc::MakeEvent(pb::InSync());
    default:
      // Any other payload gives a default-constructed event and no error, so a caller that must
      // notice such a message has to check the payload case itself.
      return calc::Event();
  }
}

Client Client::Bounded() { return Client(Channel<ToDataplanePtr>::Make(100)); }
Client Client::Unbounded() { return Client(Channel<ToDataplanePtr>::MakeUnbounded()); }

// The cancel callback holds the shared counter and not the Client, so it stays valid when the
// Client has been moved or is gone while the processor still holds the request.
JoinRequest Client::Join(const std::string& workload, uint64_t uid) const {
  return JoinRequest{.meta = {.endpointID = EndpointID(workload), .joinUID = uid},
                     .c = queue_,
                     .cancel = [cancels = cancels_] { cancels->fetch_add(1); }};
}

// Polls without blocking. Each pass takes at most one message and only a received message causes
// another pass, so three queued messages take four passes. The last pass finds the queue either
// empty, which falls to Default, or closed, which sets closed_.
std::vector<ToDataplanePtr> Client::TakeMessages() {
  std::vector<ToDataplanePtr> out;
  for (bool more = true; more;) {
    more = false;
    stdx::chans::Select()
        .Recv(queue_,
              [&](std::optional<ToDataplanePtr> msg) {
                if (msg) {
                  out.push_back(std::move(*msg));
                  more = true;
                } else {
                  closed_ = true;
                }
              })
        .Default()
        .Wait();
  }
  return out;
}

std::vector<std::string> Client::Take() {
  std::vector<std::string> out;
  for (const ToDataplanePtr& msg : TakeMessages()) {
    out.push_back(Describe(*msg));
  }
  // closed_ is set by the drain above, so this check must come after it. reportedClosed_ keeps
  // later calls from adding "closed" again: a second Take on a closed, drained queue returns an
  // empty list.
  if (closed_ && !reportedClosed_) {
    out.push_back("closed");
    reportedClosed_ = true;
  }
  return out;
}

}  // namespace nerova::tovak::policysync::testing
