/*
 * Supplies the simulated node and the messages that the driver tests work with. SimNode sets up
 * networks and pods in a simulated HNS and hands that same simulator to the drivers it makes, so a
 * test can read back what a driver programmed. The event builders fill a protobuf message from
 * plain values and wrap it with MakeEvent, ready for SendMessage. Deliver takes the other way and
 * hands the message inside an event straight to one manager, without a driver loop.
 */
#include "tovak/dataplane/windows/win_dataplane_testing.h"

#include "tovak/calc/pipeline/event.h"
#include "tovak/proto/messages.h"

#include <gtest/gtest.h>

#include <utility>

namespace nerova::tovak::dataplane::windows::testing {

// Fails with a typed error instead of returning empty text, so the caller gets a failed Result.
Result<std::string> NoStaticRules::ReadData() { return Error::Make<policysets::NoRulesError>(); }

// AddPod puts this rule on each new endpoint, so a pod starts out with inbound traffic blocked.
// Its id differs from allow-host-to-endpoint, the first rule the driver tests look for after an
// apply.
platform::hns::acl::HnsAclPolicy CniDefaultDeny() {
  return {.type = "ACL",
          .id = "CNIDefaultDenyAllPolicy",
          .protocol = 256,
          .action = "Block",
          .direction = "In",
          .ruleType = "Switch",
          .priority = 65500};
}

platform::hns::HnsNetwork NetworkOf(const std::string& name, const std::string& type) {
  platform::hns::HnsNetwork n;
  n.name = name;
  n.type = type;
  n.subnets = std::vector<platform::hns::HnsSubnet>{{"10.244.1.0/24", "10.244.1.1", std::nullopt}};
  return n;
}

// networkId is the id that CreateNetwork returned, not the network's name.
platform::hns::HnsEndpoint EndpointOf(const std::string& name, const std::string& networkId, const std::string& ip) {
  platform::hns::HnsEndpoint e;
  e.name = name;
  e.virtualNetwork = networkId;
  e.ipAddress = ip;
  return e;
}

void AddHostInterface(platform::hns::SimState& s, const std::string& address) {
  platform::hns::SimInterface i;
  i.iface.index = 3;
  i.iface.name = "Ethernet";
  i.addrs.push_back(platform::hns::ParseIfAddr(address));
  s.interfaces.push_back(std::move(i));
}

// The simulator and the drivers from NewDriver run on this one clock, so advancing it moves both.
SimNode::SimNode(stdx::clock::Clock& clock) : clock_(clock), sim(platform::hns::SimulatedHns::InMemory(clock)) {
  networkId = AddNetwork(kNetwork, "L2Bridge");
}

std::string SimNode::AddNetwork(const std::string& name, const std::string& type) {
  auto created = sim->GetHns().CreateNetwork(NetworkOf(name, type));
  EXPECT_TRUE(created) << created.error();
  return created ? created->id : "";
}

// An empty network means the one the constructor made. The default deny goes on last, as it needs
// the endpoint's id, and it counts as an ACL call: after one AddPod, Applies() is already 1 before
// a driver has done anything.
std::string SimNode::AddPod(const std::string& name, const std::string& ip, std::string network, bool attach,
                            bool remote) {
  platform::hns::HnsEndpoint request = EndpointOf(name, network.empty() ? networkId : network, ip);
  request.isRemoteEndpoint = remote;
  auto ep = sim->GetHns().CreateEndpoint(request);
  EXPECT_TRUE(ep) << ep.error();
  // EXPECT_TRUE does not leave the function, so without this return the id of a failed result
  // would be read below.
  if (!ep) {
    return "";
  }
  if (attach) {
    EXPECT_TRUE(sim->GetHns().HotAttachEndpoint("container-" + name, ep->id));
  }
  EXPECT_TRUE(sim->GetHns().ApplyAclPolicies(ep->id, {CniDefaultDeny()}));
  return ep->id;
}

// Leaves networks, endpoints and rules in place, so a test can set up its pods first and then
// count just the calls that follow.
void SimNode::ForgetCalls() {
  EXPECT_TRUE(sim->Mutate([](platform::hns::SimState& s) {
    s.counters.clear();
    s.calls.clear();
  }));
}

// Counts HNS calls across all endpoints, AddPod's included. The driver's own applies counter
// counts passes instead, and one pass can cover several endpoints.
int64_t SimNode::Applies() { return sim->Count(platform::hns::kOpApplyAclPolicies); }
int64_t SimNode::Listings() { return sim->Count(platform::hns::kOpListEndpoints); }

std::vector<std::string> SimNode::RuleIds(const std::string& endpointId) {
  std::vector<std::string> ids;
  auto acls = sim->AclsOf(endpointId);
  EXPECT_TRUE(acls) << acls.error();
  if (!acls) {
    return ids;
  }
  for (const std::string& doc : *acls) {
    auto rule = platform::hns::acl::DecodeAclPolicy(doc);
    // A rule that cannot be decoded keeps its place in the list, so positions still match the
    // endpoint's rule order; the tests rely on the first entry.
    ids.push_back(rule ? rule->id : "<bad>");
  }
  return ids;
}

// The driver is returned unstarted. It is given a pointer to this node's rules and works on its
// simulator, so it must be destroyed before the node.
std::unique_ptr<WindowsDataplane> SimNode::NewDriver(Config config) {
  return NewWinDataplaneDriver(std::move(config), Platform{.hns = sim->GetHns(),
                                                           .hcn = sim->GetHcn(),
                                                           .host = sim->Host(),
                                                           .clock = clock_,
                                                           .env = env,
                                                           .staticRules = &rules});
}

namespace {

pb::PolicyID ToProto(const PolicyRef& ref) {
  pb::PolicyID id;
  id.set_name(ref.name);
  // The trailing underscore comes from the protobuf generator, since namespace is a C++ keyword.
  id.set_namespace_(ref.ns);
  id.set_kind(ref.kind);
  return id;
}

// The protocol is tcp for each rule. An empty net, an empty IP set or port 0 leaves that match
// out, and a port such as 8080 becomes the range 8080 to 8080.
pb::Rule ToProto(const RuleSpec& spec) {
  pb::Rule r;
  r.set_action(spec.action);
  r.mutable_protocol()->set_name("tcp");
  if (!spec.srcNet.empty())
    r.add_src_net(spec.srcNet);
  if (!spec.srcIpSet.empty())
    r.add_src_ip_set_ids(spec.srcIpSet);
  if (spec.port != 0) {
    pb::PortRange* range = r.add_dst_ports();
    range->set_first(spec.port);
    range->set_last(spec.port);
  }
  return r;
}

// A template because policies and profiles are separate message types with the same rule fields.
// The order of the specs is kept.
template <class Holder>
void AddRules(Holder* holder, const std::vector<RuleSpec>& inbound, const std::vector<RuleSpec>& outbound) {
  for (const auto& r : inbound)
    *holder->add_inbound_rules() = ToProto(r);
  for (const auto& r : outbound)
    *holder->add_outbound_rules() = ToProto(r);
}

// Update and remove both take their id from here, so a remove names the same endpoint as the
// earlier update for that workload.
pb::WorkloadEndpointID WepId(const std::string& workload) {
  pb::WorkloadEndpointID id;
  id.set_orchestrator_id("k8s");
  id.set_workload_id(workload);
  id.set_endpoint_id("eth0");
  return id;
}

}  // namespace

calc::Event WepUpdate(const std::string& workload, std::vector<std::string> nets, std::vector<TierSpec> tiers,
                      std::vector<std::string> profiles) {
  pb::WorkloadEndpointUpdate u;
  *u.mutable_id() = WepId(workload);
  u.mutable_endpoint()->set_name("cali-" + workload);
  for (auto& n : nets)
    u.mutable_endpoint()->add_ipv4_nets(std::move(n));
  for (auto& p : profiles)
    u.mutable_endpoint()->add_profile_ids(std::move(p));
  for (const TierSpec& t : tiers) {
    pb::TierInfo* info = u.mutable_endpoint()->add_tiers();
    info->set_name(t.name);
    info->set_default_action(t.defaultAction);
    for (const auto& id : t.ingress)
      *info->add_ingress_policies() = ToProto(id);
    for (const auto& id : t.egress)
      *info->add_egress_policies() = ToProto(id);
  }
  return calc::MakeEvent(std::move(u));
}

calc::Event WepRemove(const std::string& workload) {
  pb::WorkloadEndpointRemove r;
  *r.mutable_id() = WepId(workload);
  return calc::MakeEvent(std::move(r));
}

calc::Event PolicyUpdate(const PolicyRef& id, const std::vector<RuleSpec>& inbound,
                         const std::vector<RuleSpec>& outbound) {
  pb::ActivePolicyUpdate u;
  *u.mutable_id() = ToProto(id);
  AddRules(u.mutable_policy(), inbound, outbound);
  return calc::MakeEvent(std::move(u));
}

// The name is what WepUpdate lists in its profiles.
calc::Event ProfileUpdate(const std::string& name, const std::vector<RuleSpec>& inbound,
                          const std::vector<RuleSpec>& outbound) {
  pb::ActiveProfileUpdate u;
  u.mutable_id()->set_name(name);
  AddRules(u.mutable_profile(), inbound, outbound);
  return calc::MakeEvent(std::move(u));
}

calc::Event IPSet(const std::string& id, const std::vector<std::string>& members) {
  pb::IPSetUpdate u;
  u.set_id(id);
  u.set_type(pb::IPSetUpdate::NET);
  for (const auto& m : members)
    u.add_members(m);
  return calc::MakeEvent(std::move(u));
}

// Unlike the full update, a delta carries no type, so the id is its one link to the set.
calc::Event IPSetDelta(const std::string& id, const std::vector<std::string>& added,
                       const std::vector<std::string>& removed) {
  pb::IPSetDeltaUpdate u;
  u.set_id(id);
  for (const auto& m : added)
    u.add_added_members(m);
  for (const auto& m : removed)
    u.add_removed_members(m);
  return calc::MakeEvent(std::move(u));
}

calc::Event Vtep(const std::string& node, const std::string& mac, const std::string& parentIp) {
  pb::VXLANTunnelEndpointUpdate u;
  u.set_node(node);
  u.set_mac(mac);
  u.set_parent_device_ip(parentIp);
  return calc::MakeEvent(std::move(u));
}

// The node name ties the route to a tunnel endpoint, so it must equal the one given to Vtep.
calc::Event VxlanRoute(const std::string& dst, const std::string& node) {
  pb::RouteUpdate u;
  u.set_types(pb::REMOTE_WORKLOAD);
  u.set_ip_pool_type(pb::VXLAN);
  u.set_dst(dst);
  u.set_dst_node_name(node);
  return calc::MakeEvent(std::move(u));
}

calc::Event InSync() { return calc::MakeEvent(pb::InSync()); }

void Deliver(Manager& manager, const calc::Event& event) {
  const google::protobuf::Message* message = calc::EventMessage(event);
  // ASSERT_NE returns from this function only; the calling test goes on after the failure.
  ASSERT_NE(message, nullptr);
  manager.OnUpdate(*message);
}

}  // namespace nerova::tovak::dataplane::windows::testing
