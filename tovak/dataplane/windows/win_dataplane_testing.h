#pragma once
// tovak/dataplane/windows/win_dataplane_testing.h: a simulated Windows node for the driver's
// tests, and the dataplane messages they send.
//
//   SimNode       the simulated service in memory: the pods' L2Bridge network "nerova-10-244-1-0"
//                 (the host's vEthernet address 10.0.0.4), pods attached with the CNI's
//                 default-deny rule, other networks and stale or remote endpoints on demand
//   NoStaticRules no "static-rules.json"
//   WepUpdate, PolicyUpdate, ProfileUpdate, IPSet, Vtep, Route, InSync ...   messages as events
//   Deliver       an event's message handed to a manager
//
//   SimNode node(clock);
//   std::string ep = node.AddPod("web", "10.244.1.5");
//   auto driver = node.NewDriver({.Hostname = "node-a"});
//   driver->Start();
//   driver->SendMessage(testing::WepUpdate("web", {"10.244.1.5/32"}, {...}));
//
// The builders live in the .cc, so a test needs none of the message types.

#include "lib/std/clock/clock.h"
#include "platform/hns/acl/acl_policy.h"
#include "platform/hns/simulator.h"
#include "platform/os/env.h"
#include "tovak/calc/pipeline/event_fwd.h"
#include "tovak/dataplane/windows/manager.h"
#include "tovak/dataplane/windows/policysets/static_rules.h"
#include "tovak/dataplane/windows/win_dataplane.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nerova::tovak::dataplane::windows::testing {

inline const std::string kNetwork = "nerova-10-244-1-0";
inline const std::string kHostAddress = "10.0.0.4";

class NoStaticRules final : public policysets::StaticRulesReader {
 public:
  Result<std::string> ReadData() override;
};

/// The CNI's default-deny rule on a new pod endpoint.
platform::hns::acl::HnsAclPolicy CniDefaultDeny();
/// A network request of that name and type with the pods' subnet.
platform::hns::HnsNetwork NetworkOf(const std::string& name, const std::string& type);
/// An endpoint request of that name on the network of that ID, holding ip.
platform::hns::HnsEndpoint EndpointOf(const std::string& name, const std::string& networkId, const std::string& ip);
/// Adds the host interface "Ethernet" holding address (a.b.c.d/n).
void AddHostInterface(platform::hns::SimState& s, const std::string& address);

class SimNode {
 public:
  explicit SimNode(stdx::clock::Clock& clock);

  /// A network of that name and type; its ID.
  std::string AddNetwork(const std::string& name, const std::string& type);
  /// A pod endpoint holding ip on network (default: the pods' network), attached to a
  /// container unless attach is false, with the CNI's default deny; its ID.
  std::string AddPod(const std::string& name, const std::string& ip, std::string network = "", bool attach = true,
                     bool remote = false);
  /// Forgets the calls made so far (counters and log).
  void ForgetCalls();
  int64_t Applies();
  int64_t Listings();
  /// The IDs of the ACL rules on an endpoint, in order.
  std::vector<std::string> RuleIds(const std::string& endpointId);
  /// A driver over this node (VXLAN as config says), not started.
  std::unique_ptr<WindowsDataplane> NewDriver(Config config);

  stdx::clock::Clock& clock_;
  std::unique_ptr<platform::hns::SimulatedHns> sim;
  std::string networkId;
  platform::os::FakeEnv env;
  NoStaticRules rules;
};

// Messages.

/// A policy's identity.
struct PolicyRef {
  std::string name;
  std::string ns{};
  std::string kind = "GlobalNetworkPolicy";
};
inline PolicyRef PolicyId(std::string name, std::string ns = "", std::string kind = "GlobalNetworkPolicy") {
  return {std::move(name), std::move(ns), std::move(kind)};
}

/// One rule: the action, TCP to port (0: any port) from srcNet (empty: anywhere) and from the
/// members of srcIpSet (empty: none asked).
struct RuleSpec {
  std::string srcNet{};
  int port = 0;
  std::string action = "allow";
  std::string srcIpSet{};
};
inline RuleSpec AllowRule(std::string srcNet = "", int port = 0, std::string action = "allow") {
  return {std::move(srcNet), port, std::move(action)};
}

struct TierSpec {
  std::string name = "default";
  std::vector<PolicyRef> ingress{};
  std::vector<PolicyRef> egress{};
  std::string defaultAction = "Deny";
};

calc::Event WepUpdate(const std::string& workload, std::vector<std::string> nets, std::vector<TierSpec> tiers = {},
                      std::vector<std::string> profiles = {});
calc::Event WepRemove(const std::string& workload);
calc::Event PolicyUpdate(const PolicyRef& id, const std::vector<RuleSpec>& inbound,
                         const std::vector<RuleSpec>& outbound = {});
calc::Event ProfileUpdate(const std::string& name, const std::vector<RuleSpec>& inbound,
                          const std::vector<RuleSpec>& outbound = {});
/// A NET set.
calc::Event IPSet(const std::string& id, const std::vector<std::string>& members);
calc::Event IPSetDelta(const std::string& id, const std::vector<std::string>& added,
                       const std::vector<std::string>& removed = {});
calc::Event Vtep(const std::string& node, const std::string& mac, const std::string& parentIp);
/// A remote-workload route of a VXLAN pool.
calc::Event VxlanRoute(const std::string& dst, const std::string& node);
calc::Event InSync();

/// Hands the event's message to the manager.
void Deliver(Manager& manager, const calc::Event& event);

}  // namespace nerova::tovak::dataplane::windows::testing
