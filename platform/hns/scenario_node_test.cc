// platform/hns/scenario_node_test.cc: the node's start-up, the agent's endpoint cache and ACL
// application, and route reconciliation, walked through the simulated service as in
// scenario_test.cc.

#include "platform/hns/simulator.h"

#include "lib/std/ascii/ascii.h"
#include "lib/std/clock/fake_clock.h"
#include "lib/std/json/document.h"
#include "platform/hns/endpoint_helpers.h"
#include "platform/hns/errors.h"
#include "platform/hns/forwarding_runner.h"
#include "platform/hns/scenario_testing.h"
#include "platform/windows/named_mutex.h"
#include "tests/support/temp_dir.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace nerova::platform::hns {

namespace json = stdx::json;

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::HasPolicy;
using testing::Inbound;
using testing::InterfaceHolding;
using testing::kGateway;
using testing::kHostEp;
using testing::kHostEpIp;
using testing::kManagementIp;
using testing::kNet;
using testing::kPrefix;
using testing::MacOf;
using testing::Member;
using testing::NetworkRequest;
using testing::Rule;
using testing::HnsScenario;
using testing::SubnetMatches;

// Node start-up on "Nerova": the 5 s address wait runs out, the restart reuses the network, the DR MAC look-up.
TEST_F(HnsScenario, NodeStartUpVxlan) {
  const std::string name = "Nerova";
  const std::string prefix = "10.244.3.0/26";
  const std::string gateway = "10.244.3.1";
  // The delay outlasts the polling below: ten checks of 500 ms reach 5 s, while the address needs
  // 6 s. The later 2 s advance brings the clock to 7 s, so the second start finds it.
  ASSERT_TRUE(sim_->Mutate([](SimState& s) { s.faults.managementIpDelayMs = 6000; }));

  // First start-up: created, then ten checks 500 ms apart see no address.
  const std::vector<json::RawJson> vsid{json::RawJson{R"({"Type":"VSID","VSID":4097})"}};
  auto created = GetHns().CreateNetwork(NetworkRequest(name, "Overlay", prefix, gateway, vsid));
  ASSERT_TRUE(created) << created.error();
  bool seen = false;
  for (int check = 0; check < 10 && !seen; ++check) {
    // The clock moves before each read, so the checks fall at 0.5 s, 1 s and so on up to 5 s.
    // Nothing sleeps; without this step the loop would read the same instant ten times.
    clock_.Advance(500ms);
    auto read = GetHns().GetNetworkById(created->id);
    ASSERT_TRUE(read) << read.error();
    seen = !read->managementIp.empty();
  }
  EXPECT_FALSE(seen);
  // Ten reads show that the loop ran out and did not stop early on an address.
  EXPECT_EQ(sim_->Count(kOpGetNetwork), 10);

  // The supervisor starts the node again a little later: the network is found and reused as
  // it is, with its address by now.
  clock_.Advance(2s);
  auto found = GetHns().GetNetworkByName(name);
  ASSERT_TRUE(found);
  // Both the type and the subnet have to match before the network may be reused; the steps below
  // build on its ID and address.
  ASSERT_TRUE(found->type == "Overlay" && SubnetMatches(*found, prefix, gateway));
  EXPECT_EQ(found->id, created->id);
  EXPECT_EQ(found->managementIp, kManagementIp);
  auto hcnNet = GetHcn().GetNetworkById(found->id);
  ASSERT_TRUE(hcnNet);
  // HostRoute is added only when absent, so a start on a network that already has it leaves the
  // policies alone. Its settings are an empty JSON object.
  if (!HasPolicy(*hcnNet, kHostRoute)) {
    ASSERT_TRUE(GetHcn().AddNetworkPolicy(hcnNet->id, PolicyRequest{{HcnPolicy{std::string(kHostRoute), {"{}"}}}}));
  }
  HnsEndpoint hostEp;
  hostEp.name = name + "_ep";
  hostEp.virtualNetwork = found->id;
  hostEp.ipAddress = "10.244.3.2";
  // This needs the management address, because the MAC is looked up on the interface holding it.
  // That is why the endpoint comes after the wait and not during the first start.
  hostEp.macAddress = MacOf(Host(), found->managementIp);
  hostEp.isRemoteEndpoint = true;
  hostEp.policies = std::vector<json::RawJson>{json::RawJson{R"({"Type":"PA","PA":"10.0.0.4"})"}};
  ASSERT_TRUE(GetHns().CreateEndpoint(hostEp));
  // The count covers both starts, so the second one created no network of its own.
  EXPECT_EQ(sim_->Count(kOpCreateNetwork), 1);

  // The tunnel MAC: HNS and HCN by name, remote subnets supported, then the DR MAC of the
  // network whose provider address is the management address.
  ASSERT_TRUE(GetHns().GetNetworkByName(name));
  auto byName = GetHcn().GetNetworkByName(name);
  ASSERT_TRUE(byName) << byName.error();
  ASSERT_TRUE(GetHcn().RemoteSubnetSupported());
  // Both strings stay empty if their policy is missing, and then the two checks after the loop
  // fail.
  std::string drMac;
  std::string providerAddress;
  for (const HcnPolicy& p : byName->policies) {
    if (p.type == kDrMacAddress) {
      drMac = Member(p.settings.text, "Address");
    } else if (p.type == kProviderAddress) {
      providerAddress = Member(p.settings.text, "ProviderAddress");
    }
  }
  EXPECT_EQ(providerAddress, found->managementIp);
  ASSERT_THAT(drMac, MatchesRegex("([0-9A-F]{2}-){5}[0-9A-F]{2}"));

  // This fault is a standing switch in the state, so every one of the three attempts is refused; a
  // failure queued with FailNext, as in the route test, is used up by one call.
  ASSERT_TRUE(sim_->Mutate([](SimState& s) { s.faults.remoteSubnetsUnsupported = true; }));
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_FALSE(GetHcn().RemoteSubnetSupported());
  }
}

// The agent's endpoint cache from the listing, and its ordered ACL list replacing the default deny.
TEST_F(HnsScenario, AgentEndpointCacheAndAclApply) {
  // The flags are given by position, and the expectations below tie the true ones to their names.
  ASSERT_TRUE(sim_->Mutate([](SimState& s) { s.features.acl = AclFeatures{false, true, false, true}; }));
  auto features = GetHns().GetSupportedFeatures();
  ASSERT_TRUE(features);
  EXPECT_TRUE(features->acl.aclNoHostRulePriority && features->acl.aclRuleId);
  EXPECT_FALSE(features->acl.aclAddressLists || features->acl.aclPortRanges);

  auto ours = GetHns().CreateNetwork(NetworkRequest(kNet, "L2Bridge", kPrefix, kGateway));
  auto other = GetHns().CreateNetwork(NetworkRequest("ext", "L2Bridge", "10.250.0.0/24", "10.250.0.1"));
  ASSERT_TRUE(ours && other);
  const auto make = [&](const HnsNetwork& net, const std::string& name, const std::string& ip,
                        std::vector<std::string> containers, bool remote = false) {
    // The lambda returns a string, so it cannot use the ASSERT macros, which return void. A failed
    // creation is recorded with ADD_FAILURE and answered with an empty ID.
    HnsEndpoint e;
    e.name = name;
    e.virtualNetwork = net.id;
    e.ipAddress = ip;
    e.isRemoteEndpoint = remote;
    auto created = GetHns().CreateEndpoint(e);
    if (!created) {
      ADD_FAILURE() << created.error();
      return std::string();
    }
    // The number of containers decides the endpoint's state: none leaves it created, as with
    // "stale", one makes it attached, and two make it attached-sharing, as with "shared".
    for (const std::string& c : containers) {
      EXPECT_TRUE(GetHns().HotAttachEndpoint(c, created->id));
    }
    return created->id;
  };
  // This endpoint has the same address as "later" below, so the two compete for one cache key. Its
  // ID is not kept because it must not appear in the cache.
  make(*ours, "first", "10.244.1.5", {"c1"});
  const std::string shared = make(*ours, "shared", "10.244.1.7", {"c2", "c3"});
  make(*ours, "remote", "10.0.1.9", {}, true);
  make(*ours, "stale", "10.244.1.8", {});
  // It is local and attached, so only the name of its network, "ext", keeps it out of the cache.
  make(*other, "foreign", "10.244.1.9", {"c5"});
  const std::string later = make(*ours, "later", "10.244.1.5", {"c4"});
  ASSERT_TRUE(
      GetHns().AddEndpointPolicies(later, {R"({"Type":"ACL","Id":"CNIDefaultDenyAllPolicy","Protocol":256,)"
                                       R"("Action":"Block","Direction":"In","RuleType":"Switch","Priority":65500})"}));
  // Set after the other endpoints exist and just before "late" is created, so that only "late" is
  // missing from the next listing.
  ASSERT_TRUE(sim_->Mutate([](SimState& s) { s.faults.hideNewEndpointsForListings = 1; }));
  const std::string late = make(*ours, "late", "10.244.1.10", {"c6"});

  const std::regex ourNetwork("nerova.*", std::regex::icase);
  const auto refresh = [&]() {
    // Each refresh starts from an empty map and makes exactly one listing, so nothing from an
    // earlier pass survives and the second call is the one that sees "late".
    std::map<std::string, std::string> cache;
    auto listed = GetHns().ListEndpoints();
    EXPECT_TRUE(listed) << listed.error();
    for (const HnsEndpoint& e : listed.value_or(std::vector<HnsEndpoint>{})) {
      if (e.isRemoteEndpoint || !std::regex_search(e.virtualNetworkName, ourNetwork) ||
          (e.state != kStateAttached && e.state != kStateAttachedSharing)) {
        continue;
      }
      cache[e.ipAddress + "/32"] = e.id;
    }
    return cache;
  };
  // The late endpoint misses the first refresh and shows on the forced one after the miss.
  auto cache = refresh();
  // Comparing the whole map also proves what was left out: "first", "remote", "stale", "foreign"
  // and, for now, "late".
  EXPECT_EQ(cache, (std::map<std::string, std::string>{{"10.244.1.5/32", later}, {"10.244.1.7/32", shared}}));
  cache = refresh();
  EXPECT_EQ(cache.at("10.244.1.10/32"), late);
  EXPECT_EQ(GetHns().GetEndpointByName("stale")->state, kStateCreated);
  EXPECT_EQ(GetHns().GetEndpointByName("shared")->state, kStateAttachedSharing);

  // The host rule goes without a priority under the no-host-rule-priority flag.
  acl::HnsAclPolicy hostRule = Rule("", "Allow", "In", acl::kProtocolAny, 0);
  hostRule.ruleType = "Host";
  acl::HnsAclPolicy host = Rule("allow-host-to-endpoint", "Allow", "In", acl::kProtocolAny, 900);
  host.remoteAddresses = "10.0.0.4/32";
  acl::HnsAclPolicy web = Rule("policy-default/web-0-1", "Allow", "In", 6, 1000);
  web.remoteAddresses = "10.244.2.0/24,10.244.4.0/24";
  web.localPorts = "80,8000-8080";
  const acl::HnsAclPolicy endOfTier = Rule("policy-default/web-0-2", "Block", "In", acl::kProtocolAny, 1001);
  const std::vector<acl::HnsAclPolicy> rules{hostRule, host, web, endOfTier};
  ASSERT_TRUE(GetHns().ApplyAclPolicies(later, rules));
  auto documents = sim_->AclsOf(later);
  ASSERT_TRUE(documents);
  // Exactly four documents means the default deny added earlier is gone: the applied list replaces
  // the ACLs and is not merged with them.
  ASSERT_EQ(documents->size(), 4u);
  for (size_t i = 0; i < rules.size(); ++i) {
    // The stored text must equal the encoder's output at the same index, so the order of the list
    // is checked too.
    EXPECT_EQ((*documents)[i], acl::EncodeAclPolicy(rules[i]));
  }
  EXPECT_THAT((*documents)[0], ::testing::Not(HasSubstr("Priority")));
  struct Case {
    std::string from;
    uint16_t port;
    bool allowed;
  };
  for (const Case& c : std::vector<Case>{{"10.0.0.4", 22, true},
                                         {"10.244.4.3", 8001, true},
                                         {"10.244.2.3", 80, true},
                                         {"10.244.2.3", 81, false},
                                         {"10.244.3.3", 80, false}}) {
    auto verdict = sim_->Verdict(later, Inbound(c.from, "10.244.1.5", c.port));
    ASSERT_TRUE(verdict) << verdict.error();
    EXPECT_EQ(verdict->Allowed(), c.allowed) << c.from << ":" << c.port;
  }

  // An empty list is a real request that clears the ACLs, not a no-op.
  ASSERT_TRUE(GetHns().ApplyAclPolicies(later, {}));
  EXPECT_TRUE(sim_->AclsOf(later)->empty());
  auto unknown = GetHns().ApplyAclPolicies("00000000-0000-0000-0000-000000000000", rules);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(IsNotFound(unknown.error()));
  // The refused call for the unknown ID counts as well: full list, empty list, unknown endpoint.
  EXPECT_EQ(sim_->Count(kOpApplyAclPolicies), 3);
}

// Remote-subnet route reconciliation on the first matching network: removals, adds, a failed add, no-op pass.
TEST_F(HnsScenario, VxlanRouteReconciliation) {
  // "ext" comes first to show that a network that does not match is passed over. Both others
  // match, so the listing order decides between them.
  for (const auto& [name, type] : std::vector<std::pair<std::string, std::string>>{
           {"ext", "L2Bridge"}, {"Nerova", "Overlay"}, {"nerova-10-244-1-0", "Overlay"}}) {
    ASSERT_TRUE(GetHns().CreateNetwork(NetworkRequest(name, type, kPrefix, kGateway)));
  }
  const auto route = [](std::string dst, std::string pa, std::string mac) {
    return RemoteSubnetRoute{std::move(dst), 4096, std::move(pa), std::move(mac)};
  };
  const RemoteSubnetRoute keep = route("10.244.2.0/26", "192.168.1.2", "66-0a-1b-2c-3d-4e");
  const RemoteSubnetRoute add = route("10.244.3.0/26", "192.168.1.3", "66-0a-1b-2c-3d-4f");
  ASSERT_TRUE(sim_->Mutate([&](SimState& s) {
    // Index 1 is "Nerova", by the order of creation above; reordering that list would put the
    // routes on another network.
    auto& policies = s.networks[1].hcnPolicies;
    policies.push_back(StoredPolicy{std::string(kRemoteSubnetRoute), *json::Encode(keep)});
    // A route for a block no longer routed, stored in another member order.
    policies.push_back(
        StoredPolicy{std::string(kRemoteSubnetRoute),
                     R"({"ProviderAddress":"192.168.1.9","DistributedRouterMacAddress":"66-0a-1b-2c-3d-50",)"
                     R"("IsolationId":4096,"DestinationPrefix":"10.244.9.0/26"})"});
  }));
  ASSERT_TRUE(sim_->FailNext({.operation = kOpHcnAddNetworkPolicy, .message = "HCN add failed"}));
  // This resets the call counts but leaves the queued failure in place, which the first
  // reconciliation then meets.
  ForgetCalls();

  const std::regex pattern("nerova.*", std::regex::icase);
  const std::vector<RemoteSubnetRoute> wanted{keep, add};
  // One reconciliation as the manager runs it; answers the failed adds and removes.
  const auto reconcile = [&]() -> int {
    auto networks = GetHcn().ListNetworks();
    if (!networks) {
      ADD_FAILURE() << networks.error();
      // Minus one cannot be mistaken for a count of failed calls, so an aborted pass also fails
      // the caller's comparison.
      return -1;
    }
    auto net = std::find_if(networks->begin(), networks->end(),
                            [&](const HcnNetwork& n) { return std::regex_search(n.name, pattern); });
    if (net == networks->end()) {
      ADD_FAILURE() << "no network matches";
      return -1;
    }
    EXPECT_EQ(net->name, "Nerova");
    EXPECT_EQ(net->type, "Overlay");
    std::vector<RemoteSubnetRoute> toAdd = wanted;
    std::vector<RemoteSubnetRoute> toRemove;
    for (const HcnPolicy& p : net->policies) {
      if (p.type != kRemoteSubnetRoute) {
        continue;
      }
      // Routes are compared as decoded values, so the member order of the stored text does not
      // matter.
      auto existing = json::Decode<RemoteSubnetRoute>(p.settings.text);
      if (!existing) {
        ADD_FAILURE() << existing.error();
        return -1;
      }
      if (auto it = std::find(toAdd.begin(), toAdd.end(), *existing); it != toAdd.end()) {
        toAdd.erase(it);
      } else {
        toRemove.push_back(*existing);
      }
    }
    int failed = 0;
    for (const RemoteSubnetRoute& r : toRemove) {
      // The request is rebuilt from the decoded route, so its text differs in member order from
      // what was stored, and the service must still find the route. A failure is counted and the
      // loop goes on.
      failed += GetHcn().RemoveNetworkPolicy(net->id, *RemoteSubnetRouteRequest(r)) ? 0 : 1;
    }
    for (const RemoteSubnetRoute& r : toAdd) {
      failed += GetHcn().AddNetworkPolicy(net->id, *RemoteSubnetRouteRequest(r)) ? 0 : 1;
    }
    return failed;
  };

  EXPECT_EQ(reconcile(), 1);  // the stale route went, the add failed
  EXPECT_EQ(sim_->Count(kOpHcnRemoveNetworkPolicy), 1);
  // The failed add needs no record of its own: this pass reads the policies afresh, finds only
  // "keep", and tries "add" again.
  EXPECT_EQ(reconcile(), 0);
  // Two adds, the refused one and the one that succeeded.
  EXPECT_EQ(sim_->Count(kOpHcnAddNetworkPolicy), 2);
  auto nerova = GetHcn().GetNetworkByName("Nerova");
  ASSERT_TRUE(nerova);
  std::vector<std::string> types;
  std::vector<RemoteSubnetRoute> routes;
  for (const HcnPolicy& p : nerova->policies) {
    types.push_back(p.type);
    if (p.type == kRemoteSubnetRoute) {
      routes.push_back(*json::Decode<RemoteSubnetRoute>(p.settings.text));
    }
  }
  // The new route is appended after the existing policies, and the removal left the others in
  // their order.
  EXPECT_THAT(types, ElementsAre(kProviderAddress, kDrMacAddress, kRemoteSubnetRoute, kRemoteSubnetRoute));
  EXPECT_THAT(routes, ElementsAre(keep, add));
  EXPECT_EQ(nerova->policies.back().settings.text,
            R"({"DestinationPrefix":"10.244.3.0/26","IsolationId":4096,"ProviderAddress":"192.168.1.3",)"
            R"("DistributedRouterMacAddress":"66-0a-1b-2c-3d-4f"})");
  // The second matching network received no route, since only the first match is reconciled.
  EXPECT_TRUE(GetHcn().GetNetworkByName("nerova-10-244-1-0")->policies.size() == 2);

  // The total here is three, two adds and one removal; a pass over a network that already matches
  // must leave it unchanged.
  const int64_t calls = sim_->Count(kOpHcnAddNetworkPolicy) + sim_->Count(kOpHcnRemoveNetworkPolicy);
  EXPECT_EQ(reconcile(), 0);
  EXPECT_EQ(sim_->Count(kOpHcnAddNetworkPolicy) + sim_->Count(kOpHcnRemoveNetworkPolicy), calls);
}


}  // namespace
}  // namespace nerova::platform::hns
