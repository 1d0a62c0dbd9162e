#pragma once
// tovak/dataplane/windows/win_dataplane_testing.h: a simulated Windows node for the driver's
// tests, and the dataplane messages they send.
//
//   SimNode       the simulated service in memory: the pods' L2Bridge network "nerova-10-244-1-0"
//                 (the host's vEthernet address 10.0.0.4), pods attached with the CNI's
//                 default-deny rule, other networks and stale or remote endpoints on demand
//   NoStaticRules no "static-rules.json"
//   Wep, Policy, Profile, InSync ...   message builders, as calc::Event or as messages
//
//   SimNode node(clock);
//   std::string ep = node.AddPod("web", "10.244.1.5");
//   auto driver = node.NewDriver({.Hostname = "node-a"});
//   driver->Start();
//   driver->SendMessage(testing::Event(testing::WepUpdate("web", "10.244.1.5/32", {...})));

#include "lib/std/clock/clock.h"
#include "platform/hns/acl/acl_policy.h"
#include "platform/hns/simulator.h"
#include "platform/os/env.h"
#include "tovak/calc/pipeline/event.h"
#include "tovak/dataplane/windows/policysets/static_rules.h"
#include "tovak/dataplane/windows/win_dataplane.h"
#include "tovak/proto/messages.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nerova::tovak::dataplane::windows::testing {

inline const std::string kNetwork = "nerova-10-244-1-0";
inline const std::string kHostAddress = "10.0.0.4";

class NoStaticRules final : public policysets::StaticRulesReader {
 public:
  Result<std::string> ReadData() override { return Error::Make<policysets::NoRulesError>(); }
};

/// The CNI's default-deny rule on a new pod endpoint.
inline platform::hns::acl::HnsAclPolicy CniDefaultDeny() {
  return {.type = "ACL",
          .id = "CNIDefaultDenyAllPolicy",
          .protocol = 256,
          .action = "Block",
          .direction = "In",
          .ruleType = "Switch",
          .priority = 65500};
}

/// A network request of that name and type with the pods' subnet.
inline platform::hns::HnsNetwork NetworkOf(const std::string& name, const std::string& type) {
  platform::hns::HnsNetwork n;
  n.name = name;
  n.type = type;
  n.subnets = std::vector<platform::hns::HnsSubnet>{{"10.244.1.0/24", "10.244.1.1", std::nullopt}};
  return n;
}

/// An endpoint request of that name on the network of that ID, holding ip.
inline platform::hns::HnsEndpoint EndpointOf(const std::string& name, const std::string& networkId,
                                             const std::string& ip) {
  platform::hns::HnsEndpoint e;
  e.name = name;
  e.virtualNetwork = networkId;
  e.ipAddress = ip;
  return e;
}

/// Adds the host interface "Ethernet" holding address (a.b.c.d/n).
inline void AddHostInterface(platform::hns::SimState& s, const std::string& address) {
  platform::hns::SimInterface i;
  i.iface.index = 3;
  i.iface.name = "Ethernet";
  i.addrs.push_back(platform::hns::ParseIfAddr(address));
  s.interfaces.push_back(std::move(i));
}

class SimNode {
 public:
  explicit SimNode(stdx::clock::Clock& clock) : clock_(clock), sim(platform::hns::SimulatedHns::InMemory(clock)) {
    networkId = AddNetwork(kNetwork, "L2Bridge");
  }

  /// A network of that name and type; its ID.
  std::string AddNetwork(const std::string& name, const std::string& type) {
    auto created = sim->GetHns().CreateNetwork(NetworkOf(name, type));
    EXPECT_TRUE(created) << created.error();
    return created ? created->id : "";
  }

  /// A pod endpoint holding ip on networkId (default: the pods' network), attached to a
  /// container unless attach is false, with the CNI's default deny; its ID.
  std::string AddPod(const std::string& name, const std::string& ip, std::string network = "",
                     bool attach = true, bool remote = false) {
    platform::hns::HnsEndpoint request = EndpointOf(name, network.empty() ? networkId : network, ip);
    request.isRemoteEndpoint = remote;
    auto ep = sim->GetHns().CreateEndpoint(request);
    EXPECT_TRUE(ep) << ep.error();
    if (!ep) {
      return "";
    }
    if (attach) {
      EXPECT_TRUE(sim->GetHns().HotAttachEndpoint("container-" + name, ep->id));
    }
    EXPECT_TRUE(sim->GetHns().ApplyAclPolicies(ep->id, {CniDefaultDeny()}));
    return ep->id;
  }

  /// Forgets the calls made so far (counters and log).
  void ForgetCalls() {
    EXPECT_TRUE(sim->Mutate([](platform::hns::SimState& s) {
      s.counters.clear();
      s.calls.clear();
    }));
  }
  int64_t Applies() { return sim->Count(platform::hns::kOpApplyAclPolicies); }
  int64_t Listings() { return sim->Count(platform::hns::kOpListEndpoints); }
  /// The IDs of the ACL rules on an endpoint, in order.
  std::vector<std::string> RuleIds(const std::string& endpointId);

  /// A driver over this node (VXLAN as config says), not started.
  std::unique_ptr<WindowsDataplane> NewDriver(Config config) {
    return NewWinDataplaneDriver(std::move(config), Platform{.hns = sim->GetHns(),
                                                             .hcn = sim->GetHcn(),
                                                             .host = sim->Host(),
                                                             .clock = clock_,
                                                             .env = env,
                                                             .staticRules = &rules});
  }

  stdx::clock::Clock& clock_;
  std::unique_ptr<platform::hns::SimulatedHns> sim;
  std::string networkId;
  platform::os::FakeEnv env;
  NoStaticRules rules;
};

inline std::vector<std::string> SimNode::RuleIds(const std::string& endpointId) {
  std::vector<std::string> ids;
  auto acls = sim->AclsOf(endpointId);
  EXPECT_TRUE(acls) << acls.error();
  if (!acls) {
    return ids;
  }
  for (const std::string& doc : *acls) {
    auto rule = platform::hns::acl::DecodeAclPolicy(doc);
    ids.push_back(rule ? rule->id : "<bad>");
  }
  return ids;
}

// Messages.

inline pb::PolicyID PolicyId(std::string name, std::string ns = "", std::string kind = "GlobalNetworkPolicy") {
  pb::PolicyID id;
  id.set_name(std::move(name));
  id.set_namespace_(std::move(ns));
  id.set_kind(std::move(kind));
  return id;
}

struct TierSpec {
  std::string name = "default";
  std::vector<pb::PolicyID> ingress{};
  std::vector<pb::PolicyID> egress{};
  std::string defaultAction = "Deny";
};

inline pb::WorkloadEndpointUpdate WepUpdate(const std::string& workload, std::vector<std::string> nets,
                                            std::vector<TierSpec> tiers = {},
                                            std::vector<std::string> profiles = {}) {
  pb::WorkloadEndpointUpdate u;
  u.mutable_id()->set_orchestrator_id("k8s");
  u.mutable_id()->set_workload_id(workload);
  u.mutable_id()->set_endpoint_id("eth0");
  u.mutable_endpoint()->set_name("cali-" + workload);
  for (auto& n : nets) u.mutable_endpoint()->add_ipv4_nets(std::move(n));
  for (auto& p : profiles) u.mutable_endpoint()->add_profile_ids(std::move(p));
  for (const TierSpec& t : tiers) {
    pb::TierInfo* info = u.mutable_endpoint()->add_tiers();
    info->set_name(t.name);
    info->set_default_action(t.defaultAction);
    for (const auto& id : t.ingress) *info->add_ingress_policies() = id;
    for (const auto& id : t.egress) *info->add_egress_policies() = id;
  }
  return u;
}

inline pb::WorkloadEndpointRemove WepRemove(const std::string& workload) {
  pb::WorkloadEndpointRemove r;
  r.mutable_id()->set_orchestrator_id("k8s");
  r.mutable_id()->set_workload_id(workload);
  r.mutable_id()->set_endpoint_id("eth0");
  return r;
}

/// A rule allowing TCP to port (0: any port) from srcNet (empty: anywhere), or with action.
inline pb::Rule AllowRule(std::string srcNet = "", int port = 0, std::string action = "allow") {
  pb::Rule r;
  r.set_action(std::move(action));
  r.mutable_protocol()->set_name("tcp");
  if (!srcNet.empty()) r.add_src_net(std::move(srcNet));
  if (port != 0) {
    pb::PortRange* range = r.add_dst_ports();
    range->set_first(port);
    range->set_last(port);
  }
  return r;
}

inline pb::ActivePolicyUpdate PolicyUpdate(pb::PolicyID id, std::vector<pb::Rule> inbound,
                                           std::vector<pb::Rule> outbound = {}) {
  pb::ActivePolicyUpdate u;
  *u.mutable_id() = std::move(id);
  for (auto& r : inbound) *u.mutable_policy()->add_inbound_rules() = std::move(r);
  for (auto& r : outbound) *u.mutable_policy()->add_outbound_rules() = std::move(r);
  return u;
}

inline pb::ActiveProfileUpdate ProfileUpdate(std::string name, std::vector<pb::Rule> inbound,
                                             std::vector<pb::Rule> outbound = {}) {
  pb::ActiveProfileUpdate u;
  u.mutable_id()->set_name(std::move(name));
  for (auto& r : inbound) *u.mutable_profile()->add_inbound_rules() = std::move(r);
  for (auto& r : outbound) *u.mutable_profile()->add_outbound_rules() = std::move(r);
  return u;
}

inline pb::IPSetUpdate IPSet(std::string id, std::vector<std::string> members) {
  pb::IPSetUpdate u;
  u.set_id(std::move(id));
  u.set_type(pb::IPSetUpdate::NET);
  for (auto& m : members) u.add_members(std::move(m));
  return u;
}

inline pb::IPSetDeltaUpdate IPSetDelta(std::string id, std::vector<std::string> added,
                                       std::vector<std::string> removed = {}) {
  pb::IPSetDeltaUpdate u;
  u.set_id(std::move(id));
  for (auto& m : added) u.add_added_members(std::move(m));
  for (auto& m : removed) u.add_removed_members(std::move(m));
  return u;
}

template <class M>
calc::Event Event(M message) {
  return calc::MakeEvent(std::move(message));
}
inline calc::Event InSync() { return Event(pb::InSync()); }

}  // namespace nerova::tovak::dataplane::windows::testing
