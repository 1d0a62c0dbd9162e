// platform/hns/scenario_test.cc: the call sequences of this service's callers, walked step by
// step through the simulated service, with the answers each caller acts on.
//
// What the callers rely on is documented on the methods of platform/hns/api.h; the tests here
// check it in the order the callers meet it. The simulation adds its own knobs for the races
// they must survive:
//   - the management address and the "vEthernet (<network>)" interface appear after
//     Faults::managementIpDelayMs and Faults::interfaceDelayMs on the service's clock, so a
//     FakeClock drives the set-up's polling without sleeping;
//   - SimulatedForwardingRunner turns the set-up's "Set-NetIPInterface -ifIndex N ..." into the
//     host's forwarding mark;
//   - FailNext on CreateEndpoint drives the create-retry path, and
//     Faults::hideNewEndpointsForListings the pod-start race of the agent's listings;
//   - the features come from SimState::features.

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

// L2Bridge set-up under the CNI mutex: stale network replaced, host endpoint attached, address wait, forwarding, reuse.
TEST_F(HnsScenario, L2BridgeNetworkAndHostEndpoint) {
  // A network of our name with another prefix, holding a host endpoint, left by an older node.
  auto stale = GetHns().CreateNetwork(NetworkRequest(kNet, "L2Bridge", "10.244.1.64/26", "10.244.1.65"));
  ASSERT_TRUE(stale) << stale.error();
  HnsEndpoint staleEp;
  staleEp.name = kHostEp;
  staleEp.virtualNetwork = stale->id;
  staleEp.ipAddress = "10.244.1.66";
  ASSERT_TRUE(GetHns().CreateEndpoint(staleEp));
  ASSERT_TRUE(sim_->Mutate([](SimState& s) { s.faults.managementIpDelayMs = 2000; }));
  ForgetCalls();

  tests::TempDir locks;
  auto mutexes = windows::SimulatedNamedMutexes::Open(locks.Path().string());
  ASSERT_TRUE(mutexes) << mutexes.error();
  auto held = (*mutexes)->Acquire({.name = "HarnelNerovaCNINetworkMutex"});
  ASSERT_TRUE(held) << held.error();

  // The network: found with another subnet, so deleted by ID and created again.
  auto found = GetHns().GetNetworkByName(kNet);
  ASSERT_TRUE(found) << found.error();
  ASSERT_FALSE(SubnetMatches(*found, kPrefix, kGateway));
  ASSERT_TRUE(GetHns().DeleteNetwork(found->id));
  auto gone = GetHns().GetNetworkByName(kNet);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNotFound(gone.error()));
  EXPECT_THAT(gone.error().Message(), HasSubstr("not found"));

  auto body = json::Encode(NetworkRequest(kNet, "L2Bridge", kPrefix, kGateway));
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, R"({"Name":"nerova-10-244-1-0","Type":"L2Bridge","Subnets":[{"AddressPrefix":"10.244.1.0/26",)"
                   R"("GatewayAddress":"10.244.1.1"}]})");
  auto net = GetHns().NetworkRequest("POST", "", *body);
  ASSERT_TRUE(net) << net.error();
  EXPECT_EQ(LastBody(kOpCreateNetwork), *body);
  EXPECT_EQ(net->managementIp, "");
  EXPECT_EQ(GetHcn().GetNetworkById(net->id)->id, stdx::ascii::ToLower(net->id));

  // The host endpoint went with the stale network: created on the new one and attached.
  auto noEp = GetHns().GetEndpointByName(kHostEp);
  ASSERT_FALSE(noEp);
  EXPECT_TRUE(IsNotFound(noEp.error()));
  HnsEndpoint request;
  request.name = kHostEp;
  request.virtualNetwork = net->id;
  request.ipAddress = kHostEpIp;
  auto ep = GetHns().CreateEndpoint(request);
  ASSERT_TRUE(ep) << ep.error();
  EXPECT_EQ(LastBody(kOpCreateEndpoint),
            fmt::format(R"({{"Name":"{}","VirtualNetwork":"{}","IPAddress":"{}"}})", kHostEp, net->id, kHostEpIp));
  ASSERT_TRUE(GetHns().AttachToHostCompartment(ep->id));

  // The management-address wait: a look-up each second until the address and its interface
  // show (2 s here), then forwarding on that interface and on the one holding ".2".
  std::optional<HostInterface> management;
  int lookups = 0;
  for (; lookups <= 30 && !management; ++lookups) {
    auto current = GetHns().GetNetworkByName(kNet);
    ASSERT_TRUE(current) << current.error();
    if (!current->managementIp.empty()) {
      EXPECT_EQ(current->managementIp, kManagementIp);
      if (auto iface = InterfaceHolding(Host(), current->managementIp)) {
        management = *iface;
        break;
      }
    }
    clock_.Advance(1s);
  }
  ASSERT_TRUE(management);
  EXPECT_EQ(lookups, 2);
  EXPECT_EQ(management->name, "vEthernet (nerova-10-244-1-0)");
  EnableForwarding(management->index);
  auto hostIface = InterfaceHolding(Host(), kHostEpIp);
  ASSERT_TRUE(hostIface) << hostIface.error();
  EXPECT_EQ(hostIface->name, "vEthernet (nerova-10-244-1-0_ep)");
  EnableForwarding(hostIface->index);
  EXPECT_THAT(sim_->Snapshot()->forwarding, ElementsAre(management->index, hostIface->index));

  (*held)->Release();
  auto log = windows::SimulatedNamedMutexes::ReadAccessLog(locks.Path().string());
  ASSERT_TRUE(log) << log.error();
  ASSERT_EQ(log->size(), 2u);
  EXPECT_EQ((*log)[0].operation, "acquire");
  EXPECT_EQ((*log)[1].operation, "release");

  // The next pod: the network matches, and the host endpoint matches with its network ID
  // compared upper-cased (here stored in another letter case), so nothing is created or
  // attached. A GUID whose upper-cased first group holds only digits is already lower case.
  const std::string lower = stdx::ascii::ToLower(net->id);
  const std::string otherCase = lower != net->id ? lower : stdx::ascii::ToUpper(net->id);
  ASSERT_TRUE(sim_->Mutate([&](SimState& s) { s.endpoints.front().endpoint.virtualNetwork = otherCase; }));
  auto again = GetHns().GetNetworkByName(kNet);
  ASSERT_TRUE(again);
  EXPECT_TRUE(SubnetMatches(*again, kPrefix, kGateway));
  EXPECT_EQ(again->id, net->id);
  auto keptEp = GetHns().GetEndpointByName(kHostEp);
  ASSERT_TRUE(keptEp);
  EXPECT_EQ(keptEp->ipAddress, kHostEpIp);
  EXPECT_NE(keptEp->virtualNetwork, net->id);
  EXPECT_EQ(stdx::ascii::ToUpper(keptEp->virtualNetwork), stdx::ascii::ToUpper(net->id));
  // A host endpoint kept although its network differed is attached again; that succeeds and
  // gives the host no second interface.
  const size_t interfaces = Host().ListInterfaces()->size();
  ASSERT_TRUE(GetHns().AttachToHostCompartment(keptEp->id));
  EXPECT_EQ(Host().ListInterfaces()->size(), interfaces);

  EXPECT_EQ(sim_->Count(kOpDeleteNetwork), 1);
  EXPECT_EQ(sim_->Count(kOpCreateNetwork), 1);
  EXPECT_EQ(sim_->Count(kOpCreateEndpoint), 1);
  EXPECT_EQ(sim_->Count(kOpAttachHost), 2);
  EXPECT_EQ(sim_->Count(kOpEnableForwarding), 2);
}

// Overlay set-up: wrong-type network replaced, both 500 ms polls, HostRoute once, PA host endpoint kept or replaced.
TEST_F(HnsScenario, OverlayNetworkAndVxlanHostEndpoint) {
  ASSERT_TRUE(GetHns().CreateNetwork(NetworkRequest(kNet, "L2Bridge", kPrefix, kGateway)));
  ASSERT_TRUE(sim_->Mutate([](SimState& s) {
    s.faults.managementIpDelayMs = 1200;
    s.faults.interfaceDelayMs = 2200;
  }));
  ForgetCalls();

  auto found = GetHns().GetNetworkByName(kNet);
  ASSERT_TRUE(found);
  ASSERT_NE(found->type, "Overlay");
  ASSERT_TRUE(GetHns().DeleteNetwork(found->id));

  const std::vector<json::RawJson> vsid{json::RawJson{R"({"Type":"VSID","VSID":4096})"}};
  auto body = json::Encode(NetworkRequest(kNet, "Overlay", kPrefix, kGateway, vsid));
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, R"({"Name":"nerova-10-244-1-0","Type":"Overlay","Subnets":[{"AddressPrefix":"10.244.1.0/26",)"
                   R"("GatewayAddress":"10.244.1.1","Policies":[{"Type":"VSID","VSID":4096}]}]})");
  auto created = GetHns().NetworkRequest("POST", "", *body);
  ASSERT_TRUE(created) << created.error();

  // First poll: read back by ID every 500 ms; the address shows at 1.2 s, seen at 1.5 s.
  HnsNetwork current = *created;
  int checks = 0;
  while (current.managementIp.empty() && checks < 10) {
    clock_.Advance(500ms);
    ++checks;
    auto read = GetHns().NetworkRequest("GET", created->id, "");
    ASSERT_TRUE(read) << read.error();
    current = *read;
  }
  EXPECT_EQ(checks, 3);
  EXPECT_EQ(current.managementIp, kManagementIp);
  EXPECT_EQ(current.subnets, created->subnets);
  // Second poll: the interface holding it shows at 2.2 s, seen at 2.5 s.
  checks = 0;
  std::optional<HostInterface> iface;
  while (!iface && checks < 10) {
    clock_.Advance(500ms);
    ++checks;
    if (auto i = InterfaceHolding(Host(), current.managementIp)) {
      iface = *i;
    }
  }
  EXPECT_EQ(checks, 2);
  ASSERT_TRUE(iface);

  // HCN by the version 1 ID: no HostRoute yet, so one is added with "{}".
  auto hcnNet = GetHcn().GetNetworkById(created->id);
  ASSERT_TRUE(hcnNet) << hcnNet.error();
  ASSERT_FALSE(HasPolicy(*hcnNet, kHostRoute));
  ASSERT_TRUE(GetHcn().AddNetworkPolicy(hcnNet->id, PolicyRequest{{HcnPolicy{std::string(kHostRoute), {"{}"}}}}));

  // The remote host endpoint, with the MAC of the interface holding the management address.
  const std::string mac = MacOf(Host(), current.managementIp);
  EXPECT_THAT(mac, MatchesRegex("([0-9a-f]{2}:){5}[0-9a-f]{2}"));
  const auto makeHostEp = [&] {
    HnsEndpoint e;
    e.name = kHostEp;
    e.virtualNetwork = current.id;
    e.ipAddress = kHostEpIp;
    e.macAddress = mac;
    e.isRemoteEndpoint = true;
    e.policies = std::vector<json::RawJson>{json::RawJson{R"({"Type":"PA","PA":")" + current.managementIp + R"("})"}};
    return e;
  };
  ASSERT_FALSE(GetHns().GetEndpointByName(kHostEp));
  auto hostEp = GetHns().CreateEndpoint(makeHostEp());
  ASSERT_TRUE(hostEp) << hostEp.error();
  EXPECT_EQ(LastBody(kOpCreateEndpoint),
            fmt::format(R"({{"Name":"{}","VirtualNetwork":"{}","Policies":[{{"Type":"PA","PA":"10.0.0.4"}}],)"
                        R"("MacAddress":"{}","IPAddress":"{}","IsRemoteEndpoint":true}})",
                        kHostEp, current.id, mac, kHostEpIp));
  EXPECT_FALSE(InterfaceHolding(Host(), kHostEpIp));

  // The next pod: the network is an Overlay with our subnet and HostRoute is there; the host
  // endpoint is on this network (ID compared exactly) with a PA naming the management address.
  const auto hostEpMatches = [&](const HnsEndpoint& e) {
    const auto& policies = e.policies.value_or(std::vector<json::RawJson>{});
    return e.virtualNetwork == current.id && std::any_of(policies.begin(), policies.end(), [&](const json::RawJson& p) {
             return Member(p.text, "Type") == "PA" && Member(p.text, "PA") == current.managementIp;
           });
  };
  auto again = GetHns().GetNetworkByName(kNet);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->type == "Overlay" && SubnetMatches(*again, kPrefix, kGateway));
  EXPECT_TRUE(HasPolicy(*GetHcn().GetNetworkById(again->id), kHostRoute));
  auto kept = GetHns().GetEndpointByName(kHostEp);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(hostEpMatches(*kept));

  // A host endpoint whose PA names an old management address is deleted and created again.
  ASSERT_TRUE(sim_->Mutate([](SimState& s) {
    s.endpoints.front().endpoint.policies =
        std::vector<json::RawJson>{json::RawJson{R"({"Type":"PA","PA":"10.0.0.99"})"}};
  }));
  auto old = GetHns().GetEndpointByName(kHostEp);
  ASSERT_TRUE(old);
  ASSERT_FALSE(hostEpMatches(*old));
  ASSERT_TRUE(GetHns().DeleteEndpoint(old->id));
  auto replaced = GetHns().CreateEndpoint(makeHostEp());
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(hostEpMatches(*GetHns().GetEndpointByName(kHostEp)));

  EXPECT_EQ(sim_->Count(kOpCreateNetwork), 1);
  EXPECT_EQ(sim_->Count(kOpGetNetwork), 3);
  EXPECT_EQ(sim_->Count(kOpHcnAddNetworkPolicy), 1);
  EXPECT_EQ(sim_->Count(kOpCreateEndpoint), 2);
  EXPECT_EQ(sim_->Count(kOpAttachHost), 0);
}

// Container endpoints in both generations: create retry with clean-up, default deny, shared attach, removals.
TEST_F(HnsScenario, ContainerEndpoints) {
  auto net = GetHns().CreateNetwork(NetworkRequest(kNet, "L2Bridge", kPrefix, kGateway));
  ASSERT_TRUE(net) << net.error();
  HnsEndpoint leftover;
  leftover.name = "old_nerova";
  leftover.virtualNetwork = net->id;
  leftover.ipAddress = "10.244.1.5";
  ASSERT_TRUE(GetHns().CreateEndpoint(leftover));
  ForgetCalls();
  const std::string denyV1 =
      R"({"Type":"ACL","Id":"CNIDefaultDenyAllPolicy","Protocol":256,"Action":"Block","Direction":"In",)"
      R"("RuleType":"Switch","Priority":65500})";
  const std::string denyV2 =
      R"({"Protocols":"256","Action":"Block","Direction":"In","RuleType":"Switch","Priority":65500})";
  const std::string route = R"({"DestinationPrefix":"10.0.0.4/32","NeedEncap":true,"Type":"ROUTE"})";
  const acl::HnsAclPolicy allowAll = Rule("allow-all", "Allow", "In", acl::kProtocolAny, 1000);

  {
    SCOPED_TRACE("version 1, netns none");
    ASSERT_EQ(SandboxContainerId("sb1", "none"), "sb1");
    const std::string name = "sb1_nerova";
    const std::string podIp = "10.244.1.5";
    const HnsEndpointBuilder build = [&]() -> Result<HnsEndpoint> {
      HnsEndpoint e;
      e.name = name;
      e.virtualNetwork = net->id;
      e.dnsServerList = "10.96.0.10";
      e.dnsSuffix = "svc.cluster.local";
      e.gatewayAddress = kHostEpIp;
      e.ipAddress = podIp;
      e.policies = std::vector<json::RawJson>{json::RawJson{route}};
      return e;
    };
    ASSERT_TRUE(
        sim_->FailNext({.operation = kOpCreateEndpoint, .message = "HNS failed with error : Unspecified error"}));
    std::optional<HnsEndpoint> ep;
    int attempts = 0;
    while (!ep && attempts < 4) {
      ++attempts;
      if (auto added = AddHnsEndpoint(GetHns(), name, net->id, "sb1", "none", build)) {
        auto readBack = GetHns().GetEndpointByName(name);
        ASSERT_TRUE(readBack) << readBack.error();
        ep = *readBack;
        break;
      }
      auto all = GetHns().ListEndpoints();
      ASSERT_TRUE(all);
      auto conflicting =
          std::find_if(all->begin(), all->end(), [&](const HnsEndpoint& e) { return e.ipAddress == podIp; });
      if (conflicting != all->end()) {
        EXPECT_EQ(conflicting->name, "old_nerova");
        ASSERT_TRUE(GetHns().DeleteEndpoint(conflicting->id));
      }
      auto byName = GetHns().GetEndpointByName(name);
      ASSERT_FALSE(byName);
      EXPECT_TRUE(IsNotFound(byName.error()));
      clock_.Advance(1s);
    }
    ASSERT_TRUE(ep);
    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(ep->state, kStateAttached);
    EXPECT_EQ(ep->sharedContainers, std::vector<std::string>{"sb1"});
    EXPECT_EQ(ep->virtualNetworkName, kNet);
    EXPECT_THAT(ep->macAddress, MatchesRegex("00-15-5D-[0-9A-F]{2}-[0-9A-F]{2}-[0-9A-F]{2}"));
    EXPECT_EQ(
        LastBody(kOpCreateEndpoint),
        fmt::format(R"({{"Name":"sb1_nerova","VirtualNetwork":"{}","Policies":[{}],"IPAddress":"10.244.1.5",)"
                    R"("DNSSuffix":"svc.cluster.local","DNSServerList":"10.96.0.10","GatewayAddress":"10.244.1.2"}})",
                    net->id, route));

    ASSERT_TRUE(GetHns().AddEndpointPolicies(ep->id, {denyV1}));
    auto blocked = sim_->Verdict(ep->id, Inbound("10.244.2.9", podIp, 80));
    ASSERT_TRUE(blocked) << blocked.error();
    EXPECT_FALSE(blocked->Allowed());

    // An application container joins the sandbox's endpoint; a second attach of the pair
    // answers the code the caller counts as success.
    ASSERT_EQ(SandboxContainerId("app1", "container:sb1"), "sb1");
    auto sandboxEp = GetHns().GetEndpointByName("sb1_nerova");
    ASSERT_TRUE(sandboxEp);
    ASSERT_TRUE(GetHns().HotAttachEndpoint("app1", sandboxEp->id));
    EXPECT_EQ(GetHns().GetEndpointByName(name)->state, kStateAttachedSharing);
    auto twice = GetHns().HotAttachEndpoint("app1", sandboxEp->id);
    ASSERT_FALSE(twice);
    const auto* code = errors::As<HnsError>(twice.error());
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->Code(), kErrorEndpointAlreadyAttached);
    // A spurious add for the application container finds the sandbox's endpoint; one whose
    // sandbox has no endpoint fails with "not found".
    EXPECT_TRUE(AddHnsEndpoint(GetHns(), name, net->id, "app1", "container:sb1", build));
    auto noSandbox = AddHnsEndpoint(GetHns(), "sb9_nerova", net->id, "app9", "container:sb9", build);
    ASSERT_FALSE(noSandbox);
    EXPECT_THAT(noSandbox.error().Message(), HasSubstr("not found"));

    // Removal: the application container only detaches (twice: "not found", which the caller
    // forgives); the sandbox's removal deletes; a second one finds nothing and succeeds.
    ASSERT_TRUE(RemoveHnsEndpoint(GetHns(), name, "container:sb1", "app1"));
    EXPECT_EQ(GetHns().GetEndpointByName(name)->state, kStateAttached);
    auto detachedTwice = RemoveHnsEndpoint(GetHns(), name, "container:sb1", "app1");
    ASSERT_FALSE(detachedTwice);
    EXPECT_THAT(detachedTwice.error().Message(), HasSubstr("not found"));
    ASSERT_TRUE(RemoveHnsEndpoint(GetHns(), name, "none", "sb1"));
    EXPECT_TRUE(IsNotFound(GetHns().GetEndpointByName(name).error()));
    EXPECT_TRUE(RemoveHnsEndpoint(GetHns(), name, "none", "sb1"));
  }

  {
    SCOPED_TRACE("version 2, HCN namespace");
    const std::string ns = "7c2d6c53-6a57-4a53-a2cb-0a1b2c3d4e5f";
    ASSERT_EQ(SandboxContainerId("sb2", ns), "sb2");
    const std::string name = "sb2_nerova";
    const std::string sdnRoute = R"({"DestinationPrefix": "10.0.0.4/32", "NeedEncap": true})";
    const HcnEndpointBuilder build = [&]() -> Result<HcnEndpoint> {
      HcnEndpoint e;
      e.name = name;
      e.hostComputeNetwork = net->id;
      e.dns = HcnDns{"svc.cluster.local", std::vector<std::string>{"svc.cluster.local"},
                     std::vector<std::string>{"10.96.0.10"}, std::nullopt};
      e.routes = {HcnRoute{kHostEpIp, "0.0.0.0/0"}};
      e.ipConfigurations = {HcnIpConfig{"10.244.1.6", 0}};
      e.policies = {HcnPolicy{"SDNRoute", {sdnRoute}}};
      return e;
    };
    auto ep = AddHcnEndpoint(GetHcn(), name, net->id, ns, build);
    ASSERT_TRUE(ep) << ep.error();
    EXPECT_EQ(ep->hostComputeNamespace, ns);
    EXPECT_EQ(ep->id, stdx::ascii::ToLower(ep->id));
    auto stored = GetHcn().GetEndpointByName(name);
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->policies.size(), 1u);
    EXPECT_EQ(stored->policies[0].settings.text, sdnRoute);

    ASSERT_TRUE(GetHcn().ApplyEndpointPolicy(ep->id, "Update", PolicyRequest{{HcnPolicy{"ACL", {denyV2}}}}));
    EXPECT_THAT(LastBody(kOpHcnApplyEndpointPolicy), ::testing::StartsWith("Update "));
    auto blocked = sim_->Verdict(ep->id, Inbound("10.244.2.9", "10.244.1.6", 80));
    ASSERT_TRUE(blocked) << blocked.error();
    EXPECT_FALSE(blocked->Allowed());

    // The agent sees the endpoint in the version 1 listing and applies its own list there.
    auto listed = GetHns().ListEndpoints();
    ASSERT_TRUE(listed);
    auto mine = std::find_if(listed->begin(), listed->end(), [&](const HnsEndpoint& e) { return e.name == name; });
    ASSERT_NE(mine, listed->end());
    EXPECT_EQ(mine->state, kStateAttached);
    EXPECT_EQ(mine->virtualNetworkName, kNet);
    EXPECT_EQ(mine->ipAddress, "10.244.1.6");
    ASSERT_TRUE(GetHns().ApplyAclPolicies(mine->id, {allowAll}));
    EXPECT_EQ(sim_->AclsOf(ep->id)->size(), 1u);
    auto allowed = sim_->Verdict(ep->id, Inbound("10.244.2.9", "10.244.1.6", 80));
    ASSERT_TRUE(allowed) << allowed.error();
    EXPECT_TRUE(allowed->Allowed());

    // Clean-up by IP finds it by its address text; removal deletes it; a second one succeeds.
    auto all = GetHcn().ListEndpoints();
    ASSERT_TRUE(all);
    auto byIp = std::find_if(all->begin(), all->end(), [](const HcnEndpoint& e) {
      return std::any_of(e.ipConfigurations.begin(), e.ipConfigurations.end(),
                         [](const HcnIpConfig& c) { return c.ipAddress == "10.244.1.6"; });
    });
    ASSERT_NE(byIp, all->end());
    EXPECT_EQ(byIp->id, ep->id);
    ASSERT_TRUE(RemoveHcnEndpoint(GetHcn(), name));
    EXPECT_TRUE(IsNotFound(GetHcn().GetEndpointByName(name).error()));
    EXPECT_TRUE(RemoveHcnEndpoint(GetHcn(), name));
  }

  {
    SCOPED_TRACE("version 1 default deny, then the agent's list");
    HnsEndpoint e;
    e.name = "sb3_nerova";
    e.virtualNetwork = net->id;
    e.ipAddress = "10.244.1.7";
    auto ep = GetHns().CreateEndpoint(e);
    ASSERT_TRUE(ep);
    ASSERT_TRUE(GetHns().AddEndpointPolicies(ep->id, {route, denyV1}));
    ASSERT_TRUE(GetHns().ApplyAclPolicies(ep->id, {allowAll}));
    EXPECT_TRUE(sim_->Verdict(ep->id, Inbound("10.244.2.9", "10.244.1.7", 80))->Allowed());
    auto kept = GetHns().GetEndpointByName("sb3_nerova");
    ASSERT_TRUE(kept && kept->policies);
    EXPECT_EQ(kept->policies->front().text, route);
    // An HCN "Update" of the ACLs replaces the ones given through version 1 as well.
    ASSERT_TRUE(GetHcn().ApplyEndpointPolicy(ep->id, "Update", PolicyRequest{{HcnPolicy{"ACL", {denyV2}}}}));
    EXPECT_THAT(sim_->AclsOf(ep->id).value(), ElementsAre(denyV2));
    EXPECT_FALSE(sim_->Verdict(ep->id, Inbound("10.244.2.9", "10.244.1.7", 80))->Allowed());
    EXPECT_EQ(GetHns().GetEndpointByName("sb3_nerova")->policies->size(), 1u);
  }

  EXPECT_EQ(sim_->Count(kOpCreateEndpoint), 3);
  EXPECT_EQ(sim_->Count(kOpDeleteEndpoint), 2);
  EXPECT_EQ(sim_->Count(kOpHcnCreateEndpoint), 1);
  EXPECT_EQ(sim_->Count(kOpHcnDeleteEndpoint), 1);
}

}  // namespace
}  // namespace nerova::platform::hns
