/*
 * Drives the simulated service through its HNS, HCN and host interfaces and checks what it
 * answers, stores and logs. Most tests use a fixture with an in-memory service on a fake clock, so
 * delays pass only when the test advances the clock. Tests set knobs and seed odd objects by
 * changing the state with Mutate, then make ordinary calls and read the effect back through the
 * interfaces or a Snapshot. The last test uses state folders instead, to show two service objects
 * sharing one state.
 */
#include "platform/hns/simulator.h"

#include "lib/std/ascii/ascii.h"
#include "lib/std/clock/fake_clock.h"
#include "platform/hns/errors.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace nerova::platform::hns {

namespace json = stdx::json;

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Fills the fields these tests vary and fixes the type and rule type, so that two rules differ
// only in what the caller passes.
acl::HnsAclPolicy Acl(std::string action, std::string direction, uint16_t protocol, std::string localPorts,
                      uint16_t priority) {
  acl::HnsAclPolicy p;
  p.type = "ACL";
  p.protocol = protocol;
  p.action = std::move(action);
  p.direction = std::move(direction);
  p.localPorts = std::move(localPorts);
  p.ruleType = "Switch";
  p.priority = priority;
  return p;
}
// Protocol 6 is TCP, so this rule lets in the web packet of the verdict test, which goes to port
// 80.
const acl::HnsAclPolicy kAllowAcl = Acl("Allow", "In", 6, "80", 1000);
const acl::HnsAclPolicy kBlockAcl = Acl("Block", "Out", 256, "", 1001);
// A policy that is not an ACL, used to show that replacing the ACL set leaves other policies in
// place.
constexpr std::string_view kOutboundNat = R"({"Type":"OutBoundNAT","ExceptionList":["10.244.0.0/16"]})";

// The /26 default matters: the attachment test expects an interface address with prefix length 26,
// which is taken from this subnet.
HnsNetwork L2BridgeRequest(std::string name, std::string prefix = "10.244.1.0/26", std::string gateway = "10.244.1.1") {
  HnsNetwork n;
  n.name = std::move(name);
  n.type = "L2Bridge";
  n.subnets = std::vector<HnsSubnet>{HnsSubnet{std::move(prefix), std::move(gateway), std::nullopt}};
  return n;
}

// Leaves the MAC empty, so the service makes one up unless the test sets it.
HnsEndpoint EndpointRequest(const std::string& networkId, std::string name, std::string ip) {
  HnsEndpoint e;
  e.name = std::move(name);
  e.virtualNetwork = networkId;
  e.ipAddress = std::move(ip);
  return e;
}

// Gives each test a fresh service with an empty state, and helpers that create objects through the
// HNS interface just as a caller would.
class Simulator : public ::testing::Test {
 protected:
  HnsNetwork MakeNetwork(const std::string& name = "nerova-10-244-1-0") {
    auto n = sim_->GetHns().CreateNetwork(L2BridgeRequest(name));
    // EXPECT and not ASSERT, because ASSERT returns without a value and can't be used in a
    // function that returns one. On failure the caller gets an empty record.
    EXPECT_TRUE(n) << n.error();
    return n ? *n : HnsNetwork{};
  }
  HnsEndpoint MakeEndpoint(const HnsNetwork& net, std::string name, std::string ip) {
    auto e = sim_->GetHns().CreateEndpoint(EndpointRequest(net.id, std::move(name), std::move(ip)));
    EXPECT_TRUE(e) << e.error();
    return e ? *e : HnsEndpoint{};
  }

  // Declared before sim_, because members are initialized in this order and sim_ is built from the
  // clock; it is also destroyed after sim_.
  stdx::clock::FakeClock clock_;
  std::unique_ptr<SimulatedHns> sim_ = SimulatedHns::InMemory(clock_);
};

// A network is created from its JSON request, read back by ID and found by name; absent ones
// answer a typed error whose text says "not found".
TEST_F(Simulator, NetworkCreateReadBackFindDelete) {
  // Sent as raw text instead of through an encoder, so that the stored request can be compared
  // with it character by character further down.
  const std::string body =
      R"({"Name":"net1","Type":"L2Bridge","Subnets":[{"AddressPrefix":"10.244.1.0/26","GatewayAddress":"10.244.1.1"}]})";
  auto created = sim_->GetHns().NetworkRequest("POST", "", body);
  ASSERT_TRUE(created) << created.error();
  // Only the first group is in upper case, as NewGuid builds it; the service chooses the ID, so
  // just its form can be checked.
  EXPECT_THAT(created->id, ::testing::MatchesRegex("[0-9A-F]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"))
      << "a GUID in mixed case";
  EXPECT_EQ(created->managementIp, "10.0.0.4");

  auto back = sim_->GetHns().NetworkRequest("GET", created->id, "");
  ASSERT_TRUE(back) << back.error();
  // Compares the whole record, so a field lost between creating and reading would show here.
  EXPECT_EQ(*back, *created);
  auto byName = sim_->GetHns().GetNetworkByName("net1");
  ASSERT_TRUE(byName) << byName.error();
  EXPECT_EQ(byName->id, created->id);

  auto state = sim_->Snapshot();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->networks.at(0).request, body) << "the request is kept as sent";
  // A create has no ID to log yet, so the object of the record is the name taken from the body.
  EXPECT_EQ(state->calls.at(0).object, "net1") << "a create is about the network it names";

  // An endpoint on the network goes with it.
  MakeEndpoint(*created, "ep1", "10.244.1.5");
  ASSERT_TRUE(sim_->GetHns().DeleteNetwork(created->id));
  // Collects the four errors before checking them alike: the network by name and by ID, its
  // endpoint, and a second delete of the same ID.
  for (const Error& err :
       {sim_->GetHns().GetNetworkByName("net1").error(), sim_->GetHns().GetNetworkById(created->id).error(),
        sim_->GetHns().GetEndpointByName("ep1").error(), sim_->GetHns().DeleteNetwork(created->id).error()}) {
    EXPECT_TRUE(IsNotFound(err)) << err;
    EXPECT_THAT(err.Message(), HasSubstr("not found"));
  }
  // A body that does not parse and a method other than those used above both fail; the kind of
  // error is left open.
  EXPECT_FALSE(sim_->GetHns().NetworkRequest("POST", "", "{not json").ok());
  EXPECT_FALSE(sim_->GetHns().NetworkRequest("PUT", created->id, "").ok());
}

// Created endpoints get an ID and, when the request has none, a Hyper-V MAC; listing keeps
// creation order and gives each field back.
TEST_F(Simulator, EndpointCreateMacAndListingOrder) {
  const HnsNetwork net = MakeNetwork();
  // The names sort the other way round from the order of creation, so a listing sorted by name
  // would fail the check below.
  const HnsEndpoint a = MakeEndpoint(net, "b-second-name", "10.244.1.5");
  HnsEndpoint withMac = EndpointRequest(net.id, "a-first-name", "10.244.1.6");
  // Mixed letter case on purpose: a MAC given by the request must come back exactly as sent, not
  // normalized.
  withMac.macAddress = "0E-2A-0a-f4-01-06";
  auto b = sim_->GetHns().CreateEndpoint(withMac);
  ASSERT_TRUE(b) << b.error();

  EXPECT_THAT(a.macAddress, ::testing::MatchesRegex("00-15-5D-[0-9A-F]{2}-[0-9A-F]{2}-[0-9A-F]{2}"));
  EXPECT_EQ(b->macAddress, "0E-2A-0a-f4-01-06");
  EXPECT_NE(a.id, b->id);
  // The request names the network by ID alone; the service fills in the name from the network it
  // finds.
  EXPECT_EQ(a.virtualNetworkName, net.name);
  EXPECT_EQ(a.state, kStateCreated);

  const HnsEndpoint c = MakeEndpoint(net, "c", "10.244.1.7");
  // Two generated MACs must differ, since NextMac moves the sequence of the state on with each
  // call.
  EXPECT_NE(c.macAddress, a.macAddress);
  auto list = sim_->GetHns().ListEndpoints();
  ASSERT_TRUE(list) << list.error();
  std::vector<std::string> names;
  for (const HnsEndpoint& e : *list) {
    names.push_back(e.name);
  }
  EXPECT_THAT(names, ElementsAre("b-second-name", "a-first-name", "c")) << "insertion order, not name order";

  // An endpoint needs an existing network, and the error for a missing one is the same typed
  // not-found error as for a look-up.
  EXPECT_TRUE(IsNotFound(sim_->GetHns().CreateEndpoint(EndpointRequest("no-such-net", "x", "1.2.3.4")).error()));
  ASSERT_TRUE(sim_->GetHns().DeleteEndpoint(a.id));
  // Deleting is not idempotent: the second delete of the same ID reports not found.
  EXPECT_TRUE(IsNotFound(sim_->GetHns().DeleteEndpoint(a.id).error()));
}

// Applying ACL policies replaces the endpoint's whole ACL set, keeping the documents as sent and
// the endpoint's other policies; an empty list clears the set; unknown IDs and rules HNS could not
// program are refused and change nothing.
TEST_F(Simulator, ApplyAclPoliciesReplacesTheSet) {
  const HnsNetwork net = MakeNetwork();
  HnsEndpoint request = EndpointRequest(net.id, "ep", "10.244.1.5");
  // Placed on the endpoint at creation, so it is older than any ACL policy added later and should
  // stay first.
  request.policies = std::vector<json::RawJson>{json::RawJson{std::string(kOutboundNat)}};
  auto ep = sim_->GetHns().CreateEndpoint(request);
  ASSERT_TRUE(ep) << ep.error();
  const std::string deny =
      R"({"Type":"ACL","Id":"CNIDefaultDenyAllPolicy","Protocol":256,"Action":"Block","Direction":"In","RuleType":"Switch","Priority":65500})";
  // Adding leaves the existing policies in place, while ApplyAclPolicies further down replaces the
  // ACL ones.
  ASSERT_TRUE(sim_->GetHns().AddEndpointPolicies(ep->id, {deny}));
  EXPECT_THAT(sim_->AclsOf(ep->id).value(), ElementsAre(deny));

  // The expected texts come from the encoder, so the checks compare the documents that are really
  // sent.
  const std::string allowDoc = acl::EncodeAclPolicy(kAllowAcl);
  const std::string blockDoc = acl::EncodeAclPolicy(kBlockAcl);
  ASSERT_TRUE(sim_->GetHns().ApplyAclPolicies(ep->id, {kAllowAcl, kBlockAcl}));
  // Exactly these two: the default-deny rule added before is gone, because an apply replaces ACL
  // policies whoever added them.
  EXPECT_THAT(sim_->AclsOf(ep->id).value(), ElementsAre(allowDoc, blockDoc));
  auto read = sim_->GetHns().GetEndpointById(ep->id);
  ASSERT_TRUE(read);
  // Three are the outbound NAT policy and the two ACL rules just applied.
  ASSERT_EQ(read->policies->size(), 3u);
  EXPECT_EQ(read->policies->front().text, kOutboundNat) << "non-ACL policies stay, first";

  ASSERT_TRUE(sim_->GetHns().ApplyAclPolicies(ep->id, {kBlockAcl}));
  EXPECT_THAT(sim_->AclsOf(ep->id).value(), ElementsAre(blockDoc));
  ASSERT_TRUE(sim_->GetHns().ApplyAclPolicies(ep->id, {}));
  EXPECT_TRUE(sim_->AclsOf(ep->id).value().empty());

  // Differs from a valid rule only in the case of "Allow". It is sent second, after a valid rule,
  // to show that the valid one is not applied on its own.
  acl::HnsAclPolicy lowerCase = kAllowAcl;
  lowerCase.action = "allow";
  EXPECT_TRUE(IsNotFound(sim_->GetHns().ApplyAclPolicies("no-such-id", {kAllowAcl}).error()));
  auto refused = sim_->GetHns().ApplyAclPolicies(ep->id, {kAllowAcl, lowerCase});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("ACL policies refused"));
  EXPECT_FALSE(sim_->GetHns().AddEndpointPolicies(ep->id, {"{broken"}).ok());
  EXPECT_THAT(sim_->AclsOf(ep->id).value(), ::testing::IsEmpty()) << "refused calls change nothing";

  // Every call is counted and logged with its body, failed ones included.
  EXPECT_EQ(sim_->Count(kOpApplyAclPolicies), 5);
  // The count above is made up of three applies that succeed, one for an unknown ID and one
  // refused for its lower-case action.
  auto state = sim_->Snapshot();
  ASSERT_TRUE(state);
  // Index 3 follows the network create, the endpoint create and the policy add. AclsOf was called
  // in between but leaves no record, as it is not a call of the service.
  const CallRecord& first = state->calls.at(3);
  EXPECT_EQ(first.operation, kOpApplyAclPolicies);
  EXPECT_EQ(first.object, ep->id);
  // The log holds the request as one JSON array, in the order the rules were passed.
  EXPECT_EQ(first.body, "[" + allowDoc + "," + blockDoc + "]");
  EXPECT_EQ(first.pid, ::getpid());
  EXPECT_EQ(first.error, "");
  // The last logged call is the add of the broken document, whose error comes from CheckPolicies.
  EXPECT_THAT(state->calls.back().error, HasSubstr("not a JSON document"));
}

// The verdict for a packet follows the endpoint's ACL policies, of either generation: none
// allows, the CNI default-deny blocks, applied rules decide by their order.
TEST_F(Simulator, VerdictFollowsTheAclPolicies) {
  const HnsNetwork net = MakeNetwork();
  const HnsEndpoint ep = MakeEndpoint(net, "ep", "10.244.1.5");
  // An inbound TCP packet to port 80 of the endpoint, seen from the endpoint: local is the pod's
  // side, remote the sender's.
  const acl::Packet web{.direction = acl::Direction::kIn,
                        .protocol = 6,
                        .localAddress = acl::Ipv4Address::Parse("10.244.1.5").value(),
                        .remoteAddress = acl::Ipv4Address::Parse("10.244.2.9").value(),
                        .localPort = 80,
                        .remotePort = 40000};
  EXPECT_TRUE(sim_->Verdict(ep.id, web)->Allowed()) << "no ACL policy";
  ASSERT_TRUE(sim_->GetHns().AddEndpointPolicies(
      ep.id,
      {R"({"Type":"ACL","Id":"CNIDefaultDenyAllPolicy","Protocol":256,"Action":"Block","Direction":"In","RuleType":"Switch","Priority":65500})"}));
  auto denied = sim_->Verdict(ep.id, web);
  ASSERT_TRUE(denied) << denied.error();
  EXPECT_FALSE(denied->Allowed());
  // The verdict names the rule that decided, which tells a block by this rule from one for another
  // reason.
  EXPECT_EQ(denied->ruleId, "CNIDefaultDenyAllPolicy");
  // Replaces the default-deny rule with an inbound allow for port 80 and an outbound block.
  ASSERT_TRUE(sim_->GetHns().ApplyAclPolicies(ep.id, {kAllowAcl, kBlockAcl}));
  EXPECT_TRUE(sim_->Verdict(ep.id, web)->Allowed()) << sim_->Verdict(ep.id, web)->Describe();
  acl::Packet ssh = web;
  // Port 22 matches no inbound rule, and the block rule is for outbound traffic. It is denied all
  // the same: once an endpoint has ACL policies, unmatched inbound traffic does not pass.
  ssh.localPort = 22;
  EXPECT_FALSE(sim_->Verdict(ep.id, ssh)->Allowed());
  EXPECT_TRUE(IsNotFound(sim_->Verdict("nope", web).error()));

  // HCN's ACL settings name the protocol in "Protocols".
  HcnEndpoint v2;
  v2.name = "v2";
  v2.hostComputeNetwork = net.id;
  auto created = sim_->GetHcn().CreateEndpoint(v2);
  ASSERT_TRUE(created) << created.error();
  // In HCN the type stands beside the settings and not inside them, so the verdict has to read
  // this form as well as the HNS documents.
  const PolicyRequest denyAll{{HcnPolicy{
      "ACL",
      json::RawJson{R"({"Protocols":"256","Action":"Block","Direction":"In","RuleType":"Switch","Priority":65500})"}}}};
  ASSERT_TRUE(sim_->GetHcn().ApplyEndpointPolicy(created->id, "Update", denyAll));
  auto v2Verdict = sim_->Verdict(created->id, web);
  ASSERT_TRUE(v2Verdict) << v2Verdict.error();
  EXPECT_FALSE(v2Verdict->Allowed());
}

// Attaching an endpoint to a container twice answers HNS code 0xC037010E, while attaching it to
// the host compartment again succeeds; attachments drive the endpoint's state, and the host
// compartment gives the host one vEthernet interface holding the endpoint's address.
TEST_F(Simulator, AttachmentsAndTheAlreadyAttachedCode) {
  const HnsNetwork net = MakeNetwork("net1");
  const HnsEndpoint ep = MakeEndpoint(net, "net1_ep", "10.244.1.2");
  // One container gives the attached state and a second one the sharing state, as
  // UpdateAttachState derives them from the container count.
  ASSERT_TRUE(sim_->GetHns().HotAttachEndpoint("c1", ep.id));
  EXPECT_EQ(sim_->GetHns().GetEndpointById(ep.id)->state, kStateAttached);
  ASSERT_TRUE(sim_->GetHns().HotAttachEndpoint("c2", ep.id));
  EXPECT_EQ(sim_->GetHns().GetEndpointById(ep.id)->state, kStateAttachedSharing);
  EXPECT_THAT(sim_->GetHns().GetEndpointById(ep.id)->sharedContainers.value(), ElementsAre("c1", "c2"));

  // The first container is repeated while the second is attached too, so the check must look
  // through the whole list and not only at the last entry.
  auto again = sim_->GetHns().HotAttachEndpoint("c1", ep.id);
  ASSERT_FALSE(again);
  // Callers tell this case by its code, so the typed error must still be reachable from the
  // returned one.
  const auto* code = errors::As<HnsError>(again.error());
  ASSERT_NE(code, nullptr) << again.error();
  EXPECT_EQ(code->Code(), kErrorEndpointAlreadyAttached);
  // The message writes the code in lower-case hexadecimal, so a caller searching the text must
  // look for this spelling.
  EXPECT_THAT(again.error().Message(), HasSubstr("0xc037010e"));

  ASSERT_TRUE(sim_->GetHns().HotDetachEndpoint("c1", ep.id));
  ASSERT_TRUE(sim_->GetHns().HotDetachEndpoint("c2", ep.id));
  // With both containers gone the state is detached; it does not go back to created.
  EXPECT_EQ(sim_->GetHns().GetEndpointById(ep.id)->state, kStateDetached);
  // Detaching a container that is no longer attached is an error, unlike attaching to the host
  // compartment twice.
  EXPECT_TRUE(IsNotFound(sim_->GetHns().HotDetachEndpoint("c2", ep.id).error()));

  ASSERT_TRUE(sim_->GetHns().AttachToHostCompartment(ep.id));
  EXPECT_TRUE(sim_->GetHns().AttachToHostCompartment(ep.id).ok()) << "a host endpoint kept is attached again";
  auto ifaces = sim_->Host().ListInterfaces();
  ASSERT_TRUE(ifaces) << ifaces.error();
  // One interface belongs to the network and holds its management address, the other to the
  // endpoint; they are sorted by index.
  ASSERT_EQ(ifaces->size(), 2u);
  EXPECT_EQ(ifaces->at(1).name, "vEthernet (net1_ep)");
  // The length 26 is not in the endpoint request. It comes from the network's subnet through
  // SubnetPrefixLength.
  EXPECT_THAT(sim_->Host().InterfaceAddrs(ifaces->at(1).index).value(), ElementsAre(IfAddr{"10.244.1.2", 26}));
}

// The management address and the vEthernet interface holding it each appear after their own
// delay, or never.
TEST_F(Simulator, ManagementAddressAndInterfaceAppearLate) {
  // Set before the networks are created, because a network takes its delays from the knobs when it
  // is made.
  ASSERT_TRUE(sim_->Mutate([](SimState& s) {
    s.faults.managementIpDelayMs = 2000;
    s.faults.interfaceDelayMs = 5000;
  }));
  const HnsNetwork late = MakeNetwork("late");
  // Changes the knob for the next network only; "late" keeps its 2000 ms, as the checks below
  // show.
  ASSERT_TRUE(sim_->Mutate([](SimState& s) { s.faults.managementIpDelayMs = -1; }));
  const HnsNetwork never = MakeNetwork("never");
  EXPECT_EQ(late.managementIp, "");

  // One millisecond short of the delay; the next step lands exactly on 2000 ms, where Visible
  // first answers true.
  clock_.Advance(1999ms);
  EXPECT_EQ(sim_->GetHns().GetNetworkById(late.id)->managementIp, "");
  clock_.Advance(1ms);
  EXPECT_EQ(sim_->GetHns().GetNetworkById(late.id)->managementIp, "10.0.0.4");
  EXPECT_TRUE(sim_->Host().ListInterfaces()->empty()) << "the interface waits for its own delay";
  // 1999 ms, 1 ms and 3 s add up to the 5000 ms of the interface delay, which both networks share.
  clock_.Advance(3s);
  auto ifaces = sim_->Host().ListInterfaces();
  ASSERT_TRUE(ifaces) << ifaces.error();
  ASSERT_EQ(ifaces->size(), 2u) << "the never network still gets its interface";
  EXPECT_EQ(ifaces->at(0).name, "vEthernet (late)");
  // Masked, because the interface carries other flags besides kFlagUp.
  EXPECT_EQ(ifaces->at(0).flags & kFlagUp, kFlagUp);
  // Both interfaces hold the management address, even that of the network whose HNS record never
  // shows one, because VisibleInterfaces does not look at the management address delay.
  EXPECT_THAT(sim_->Host().ListInterfaceAddrs().value(), ElementsAre(IfAddr{"10.0.0.4", 24}, IfAddr{"10.0.0.4", 24}));
  // A day later the address is still missing: a negative delay means never, not a very long wait.
  clock_.Advance(24h);
  EXPECT_EQ(sim_->GetHns().GetNetworkByName("never")->managementIp, "");

  // Forwarding is a recorded flag on a visible interface.
  ASSERT_TRUE(sim_->Host().EnableForwarding(ifaces->at(0).index));
  // The second call on the same interface must succeed without adding a second entry, which the
  // next line checks.
  ASSERT_TRUE(sim_->Host().EnableForwarding(ifaces->at(0).index));
  EXPECT_THAT(sim_->Snapshot()->forwarding, ElementsAre(ifaces->at(0).index));
  EXPECT_TRUE(IsNotFound(sim_->Host().EnableForwarding(999).error()));
}

// Overlay networks carry provider-address and DR MAC policies in the HCN view (unless the DR
// MAC is switched off), and HCN answers IDs in lower case where HNS uses upper case.
TEST_F(Simulator, OverlayNetworkInTheHcnView) {
  HnsNetwork request = L2BridgeRequest("vxlan0");
  request.type = "Overlay";
  auto overlay = sim_->GetHns().CreateNetwork(request);
  ASSERT_TRUE(overlay) << overlay.error();
  // Switched on after the first network exists, so "vxlan0" keeps its DR MAC policy and only
  // "vxlan1" goes without.
  ASSERT_TRUE(sim_->Mutate([](SimState& s) { s.faults.noDrMac = true; }));
  request.name = "vxlan1";
  ASSERT_TRUE(sim_->GetHns().CreateNetwork(request));

  auto v2 = sim_->GetHcn().GetNetworkById(overlay->id);
  ASSERT_TRUE(v2) << v2.error();
  EXPECT_EQ(v2->id, stdx::ascii::ToLower(overlay->id)) << "HCN answers the GUID in lower case";
  // The order is checked too: provider address first, then DR MAC.
  ASSERT_EQ(v2->policies.size(), 2u);
  EXPECT_EQ(v2->policies[0].type, kProviderAddress);
  EXPECT_EQ(v2->policies[0].settings.text, R"({"ProviderAddress":"10.0.0.4"})");
  EXPECT_EQ(v2->policies[1].type, kDrMacAddress);
  // The MAC is generated, so only its Hyper-V prefix and its shape can be compared.
  EXPECT_THAT(v2->policies[1].settings.text, ::testing::MatchesRegex(R"(\{"Address":"00-15-5D-..-..-.."\})"));
  // Only one policy is left on this network, as the DR MAC policy was switched off before it was
  // created.
  EXPECT_EQ(sim_->GetHcn().GetNetworkByName("vxlan1")->policies.size(), 1u);
  EXPECT_EQ(sim_->GetHcn().ListNetworks()->size(), 2u);
  EXPECT_TRUE(IsNotFound(sim_->GetHcn().GetNetworkByName("nope").error()));
}

// Fixes the isolation ID and provider address, so that tests can vary the prefix or the MAC one at
// a time.
RemoteSubnetRoute Route(std::string prefix, std::string mac = "66-0a-1b-2c-3d-4e") {
  return RemoteSubnetRoute{std::move(prefix), 4096, "172.16.0.5", std::move(mac)};
}

// Remote-subnet routes are removed when the four decoded settings fields match, whatever the
// settings text looks like; routes that differ in one field, foreign policies and malformed
// settings are left alone.
TEST_F(Simulator, RemoteSubnetRouteAddAndRemoveMatchOnFields) {
  HnsNetwork request = L2BridgeRequest("vxlan0");
  request.type = "Overlay";
  const std::string id = sim_->GetHns().CreateNetwork(request)->id;
  // Written straight into the state, because AddNetworkPolicy refuses settings that do not decode,
  // as the end of this test shows. It stands before the good routes, so each removal has to step
  // over it.
  ASSERT_TRUE(sim_->Mutate([&](SimState& s) {
    s.networks[0].hcnPolicies.push_back(StoredPolicy{std::string(kRemoteSubnetRoute), "{broken"});
  }));
  ASSERT_TRUE(sim_->GetHcn().AddNetworkPolicy(id, RemoteSubnetRouteRequest(Route("10.244.2.0/26")).value()));
  ASSERT_TRUE(sim_->GetHcn().AddNetworkPolicy(id, RemoteSubnetRouteRequest(Route("10.244.3.0/26")).value()));
  auto listed = sim_->GetHcn().GetNetworkById(id);
  ASSERT_TRUE(listed);
  // Compares the exact text, which pins down both the member names and their order as the request
  // encoder writes them.
  EXPECT_EQ(
      listed->policies.back().settings.text,
      R"({"DestinationPrefix":"10.244.3.0/26","IsolationId":4096,"ProviderAddress":"172.16.0.5","DistributedRouterMacAddress":"66-0a-1b-2c-3d-4e"})");

  // The same route written in another member order and spacing still matches.
  PolicyRequest reordered{{HcnPolicy{std::string(kRemoteSubnetRoute),
                                     json::RawJson{R"({ "ProviderAddress": "172.16.0.5", "IsolationId": 4096,
      "DistributedRouterMacAddress": "66-0a-1b-2c-3d-4e", "DestinationPrefix": "10.244.2.0/26" })"}}}};
  // Succeeds because RemoveMatching decodes both sides for this type; comparing the texts would
  // find nothing.
  ASSERT_TRUE(sim_->GetHcn().RemoveNetworkPolicy(id, reordered));
  // One field off: nothing matches.
  auto otherMac =
      sim_->GetHcn().RemoveNetworkPolicy(id, RemoteSubnetRouteRequest(Route("10.244.3.0/26", "66-0A-1B-2C-3D-4E")).value());
  // The decoded fields are compared as they are, so "0A" and "0a" differ even though they name the
  // same octet.
  EXPECT_TRUE(IsNotFound(otherMac.error())) << "letter case of the MAC counts";
  RemoteSubnetRoute otherVni = Route("10.244.3.0/26");
  // 4097 instead of 4096, with prefix, address and MAC equal: a partial match must not remove the
  // route.
  otherVni.isolationId = 4097;
  EXPECT_FALSE(sim_->GetHcn().RemoveNetworkPolicy(id, RemoteSubnetRouteRequest(otherVni).value()).ok());

  std::vector<std::string> types;
  const HcnNetwork afterRemoval = sim_->GetHcn().GetNetworkById(id).value();
  for (const HcnPolicy& p : afterRemoval.policies) {
    types.push_back(p.type);
  }
  EXPECT_THAT(types, ElementsAre(kProviderAddress, kDrMacAddress, kRemoteSubnetRoute, kRemoteSubnetRoute))
      << "foreign policies, the malformed route and the other route stay";
  ASSERT_TRUE(sim_->GetHcn().RemoveNetworkPolicy(id, RemoteSubnetRouteRequest(Route("10.244.3.0/26")).value()));
  // The two overlay policies and the malformed route remain.
  EXPECT_EQ(sim_->GetHcn().GetNetworkById(id)->policies.size(), 3u);

  PolicyRequest hostRoute{{HcnPolicy{std::string(kHostRoute), json::RawJson{"{}"}}}};
  ASSERT_TRUE(sim_->GetHcn().AddNetworkPolicy(id, hostRoute));
  EXPECT_EQ(sim_->GetHcn().GetNetworkById(id)->policies.back().type, kHostRoute);
  // An isolation ID given as a string does not decode, so the add is refused before anything is
  // stored.
  PolicyRequest badRoute{{HcnPolicy{std::string(kRemoteSubnetRoute), json::RawJson{R"({"IsolationId":"x"})"}}}};
  EXPECT_FALSE(sim_->GetHcn().AddNetworkPolicy(id, badRoute).ok());
  EXPECT_TRUE(IsNotFound(sim_->GetHcn().AddNetworkPolicy("missing", hostRoute).error()));
}

// HCN endpoints: create, namespace membership, "Update" replacing the policies of a type, and
// the remote-subnet support question with its knob.
TEST_F(Simulator, HcnEndpointsNamespacesAndPolicies) {
  const HnsNetwork net = MakeNetwork();
  // Read through HCN to get the lower-case spelling, since the endpoint's network ID is compared
  // with it exactly below.
  const std::string netId = sim_->GetHcn().GetNetworkByName(net.name)->id;
  HcnEndpoint request;
  request.name = "sandbox_net";
  request.hostComputeNetwork = netId;
  request.ipConfigurations = {HcnIpConfig{"10.244.1.9", 0}};
  request.routes = {HcnRoute{"10.244.1.2", "0.0.0.0/0"}};
  request.dns.serverList = std::vector<std::string>{"10.96.0.10"};
  auto ep = sim_->GetHcn().CreateEndpoint(request);
  ASSERT_TRUE(ep) << ep.error();
  EXPECT_EQ(ep->hostComputeNetwork, netId);
  // Created through HCN and read through HNS: the address from ipConfigurations ends up in the
  // field that the HNS view answers.
  EXPECT_EQ(sim_->GetHns().GetEndpointByName("sandbox_net")->ipAddress, "10.244.1.9") << "one store behind both views";

  ASSERT_TRUE(sim_->GetHcn().AddNamespaceEndpoint("ns-1", ep->id));
  EXPECT_EQ(sim_->GetHcn().GetEndpointByName("sandbox_net")->hostComputeNamespace, "ns-1");
  // Removal must name the namespace the endpoint is in. The failed call changes nothing, so
  // removing it from "ns-1" still works.
  EXPECT_TRUE(IsNotFound(sim_->GetHcn().RemoveNamespaceEndpoint("ns-2", ep->id).error()));
  ASSERT_TRUE(sim_->GetHcn().RemoveNamespaceEndpoint("ns-1", ep->id));

  const PolicyRequest acl1{{HcnPolicy{"ACL", json::RawJson{R"({"Action":"Block","Priority":65500})"}}}};
  const PolicyRequest acl2{{HcnPolicy{"ACL", json::RawJson{R"({"Action":"Allow"})"}},
                            HcnPolicy{"ACL", json::RawJson{R"({"Action":"Block"})"}}}};
  // The first update puts one ACL policy in place and the second replaces it with two, so "Update"
  // does not add to what is there.
  ASSERT_TRUE(sim_->GetHcn().ApplyEndpointPolicy(ep->id, "Update", acl1));
  ASSERT_TRUE(sim_->GetHcn().ApplyEndpointPolicy(ep->id, "Update", acl2));
  EXPECT_THAT(sim_->AclsOf(ep->id).value(), ElementsAre(R"({"Action":"Allow"})", R"({"Action":"Block"})"));
  // For ACL the settings text has to be equal, so this takes away the "Allow" policy and leaves
  // the "Block" one.
  ASSERT_TRUE(sim_->GetHcn().ApplyEndpointPolicy(ep->id, "Remove", PolicyRequest{{acl2.policies[0]}}));
  EXPECT_EQ(sim_->AclsOf(ep->id)->size(), 1u);
  // A request type other than those used above is refused instead of being treated as an update.
  EXPECT_FALSE(sim_->GetHcn().ApplyEndpointPolicy(ep->id, "Replace", acl1).ok());

  ASSERT_TRUE(sim_->GetHcn().RemoteSubnetSupported());
  ASSERT_TRUE(sim_->Mutate([](SimState& s) { s.faults.remoteSubnetsUnsupported = true; }));
  // Support is answered as success or error, so the knob turns the answer into a failed call.
  EXPECT_FALSE(sim_->GetHcn().RemoteSubnetSupported().ok());

  ASSERT_TRUE(sim_->GetHcn().DeleteEndpoint(ep->id));
  // Deleted through HCN and gone from its listing, and the look-up by name then answers the
  // not-found error.
  EXPECT_TRUE(sim_->GetHcn().ListEndpoints()->empty());
  EXPECT_TRUE(IsNotFound(sim_->GetHcn().GetEndpointByName("sandbox_net").error()));
}

// Failures injected for the next N calls of an operation, with a text or an HNS code, and for
// every call about one endpoint; both are counted and logged like any call.
TEST_F(Simulator, FailNextAndFailAlwaysForOneEndpoint) {
  const HnsNetwork net = MakeNetwork();
  const HnsEndpoint a = MakeEndpoint(net, "a", "10.244.1.5");
  const HnsEndpoint b = MakeEndpoint(net, "b", "10.244.1.6");

  // The rule covers two calls of this one operation; the third call below succeeds without the
  // rule having to be cleared.
  ASSERT_TRUE(sim_->FailNext({.operation = kOpListEndpoints, .message = "hns list failed"}, 2));
  EXPECT_EQ(sim_->GetHns().ListEndpoints().error().Message(), "hns list failed");
  EXPECT_EQ(sim_->GetHns().ListEndpoints().error().Message(), "hns list failed");
  EXPECT_TRUE(sim_->GetHns().ListEndpoints().ok()) << "only the next two fail";

  // With a code, the failure comes back as an HnsError, so callers that branch on codes can be
  // tested too.
  ASSERT_TRUE(sim_->FailNext({.operation = kOpCreateEndpoint, .message = "no room", .code = 0x80070008}));
  auto failed = sim_->GetHns().CreateEndpoint(EndpointRequest(net.id, "c", "10.244.1.7"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(errors::As<HnsError>(failed.error())->Code(), 0x80070008u);
  // Two are "a" and "b": the injected failure comes before the endpoint is stored.
  EXPECT_EQ(sim_->GetHns().ListEndpoints()->size(), 2u) << "a failed create leaves nothing";

  // Only the second read from now fails.
  ASSERT_TRUE(sim_->FailNth({.operation = kOpGetEndpoint, .message = "second read fails"}, 2));
  EXPECT_TRUE(sim_->GetHns().GetEndpointById(b.id).ok());
  EXPECT_EQ(sim_->GetHns().GetEndpointById(b.id).error().Message(), "second read fails");
  EXPECT_TRUE(sim_->GetHns().GetEndpointById(b.id).ok());
  EXPECT_TRUE(sim_->Snapshot()->faults.failures.empty()) << "a spent rule goes";
  // Calls are counted from 1, so a rule for the 0th call could never fire and is refused when it
  // is set.
  EXPECT_FALSE(sim_->FailNth({.operation = kOpGetEndpoint, .message = "never"}, 0).ok());

  // Names no operation, so it applies to whatever is called about this endpoint: both the applies
  // and the read below fail.
  ASSERT_TRUE(sim_->FailAlways({.object = a.id, .message = "endpoint a is wedged"}));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sim_->GetHns().ApplyAclPolicies(a.id, {kAllowAcl}).error().Message(), "endpoint a is wedged");
  }
  EXPECT_TRUE(sim_->GetHns().ApplyAclPolicies(b.id, {kAllowAcl}).ok());
  EXPECT_FALSE(sim_->GetHns().GetEndpointById(a.id).ok());
  // Three failed applies for "a" and one good one for "b"; injected failures count like other
  // calls.
  EXPECT_EQ(sim_->Count(kOpApplyAclPolicies), 4);
  EXPECT_EQ(sim_->Snapshot()->calls.back().error, "endpoint a is wedged");
}

// The call log keeps the newest calls within its count and byte limits and counts the ones it
// dropped, while the per-operation counters keep counting every call.
TEST_F(Simulator, CallLogIsBoundedCountersAreNot) {
  // Set low enough that five calls run over it: four feature reads and one listing leave three
  // records and two dropped.
  ASSERT_TRUE(sim_->Mutate([](SimState& s) { s.maxCalls = 3; }));
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(sim_->GetHns().GetSupportedFeatures());
  }
  ASSERT_TRUE(sim_->GetHns().ListEndpoints());
  auto state = sim_->Snapshot();
  ASSERT_TRUE(state);
  ASSERT_EQ(state->calls.size(), 3u);
  EXPECT_EQ(state->calls.back().operation, kOpListEndpoints) << "the newest stay";
  EXPECT_EQ(state->droppedCalls, 2);
  // Four were made, though the log now holds only two of them.
  EXPECT_EQ(state->counters.at(std::string(kOpSupportedFeatures)), 4);

  // The byte limit counts bodies; a single call over it is still kept whole.
  const std::string big(100, 'x');
  // A maxCalls of 0 switches the count limit off, so from here on only the byte limit decides.
  ASSERT_TRUE(sim_->Mutate([](SimState& s) {
    s.maxCalls = 0;
    s.maxCallBytes = 250;
  }));
  for (int i = 0; i < 3; ++i) {
    // The body is not JSON, so the request fails, yet its 100 bytes still go into the log.
    EXPECT_FALSE(sim_->GetHns().NetworkRequest("POST", "", big).ok());
  }
  state = sim_->Snapshot();
  ASSERT_TRUE(state);
  ASSERT_EQ(state->calls.size(), 2u);
  EXPECT_EQ(state->calls.front().body, big) << "bodies are kept as sent";
  // Two were dropped before. The third 100-byte body brings the sum to 300, over 250, so the log
  // is cut from six records to the newest two: 2 + 4 = 6.
  EXPECT_EQ(state->droppedCalls, 6) << "older records go once the bytes run over";
  // Even the newest body is now over the limit. TrimCallLog keeps that one record and drops the
  // others.
  ASSERT_TRUE(sim_->Mutate([](SimState& s) { s.maxCallBytes = 10; }));
  EXPECT_FALSE(sim_->GetHns().NetworkRequest("POST", "", big).ok());
  EXPECT_EQ(sim_->Snapshot()->calls.size(), 1u);
  // Three requests under the first byte limit and one under the second, all of them failed and all
  // counted.
  EXPECT_EQ(sim_->Count(kOpCreateNetwork), 4);
}

// HCN adds can be made to fail for one destination prefix only.
TEST_F(Simulator, FailOneDestinationPrefix) {
  HnsNetwork request = L2BridgeRequest("vxlan0");
  request.type = "Overlay";
  const std::string id = sim_->GetHns().CreateNetwork(request)->id;
  // Matches on text inside the request body, so one route can fail while another on the same
  // network goes through.
  ASSERT_TRUE(sim_->FailAlways(
      {.operation = kOpHcnAddNetworkPolicy, .bodyContains = "10.244.9.0/26", .message = "route refused"}));
  EXPECT_FALSE(sim_->GetHcn().AddNetworkPolicy(id, RemoteSubnetRouteRequest(Route("10.244.9.0/26")).value()).ok());
  EXPECT_TRUE(sim_->GetHcn().AddNetworkPolicy(id, RemoteSubnetRouteRequest(Route("10.244.8.0/26")).value()).ok());
}

// Endpoints can stay out of the first k listings or for a while (the pod-start race); seeded stale objects
// (duplicate addresses, other networks, stale states) are listed as they are.
TEST_F(Simulator, LateEndpointsAndSeededStaleObjects) {
  const HnsNetwork net = MakeNetwork();
  // Has to be set before the endpoint is created, since HideNew copies the knob into the new
  // endpoint.
  ASSERT_TRUE(sim_->Mutate([](SimState& s) { s.faults.hideNewEndpointsForListings = 2; }));
  MakeEndpoint(net, "late", "10.244.1.5");
  // The count belongs to the endpoint and not to an interface: one HNS and one HCN listing
  // together use up the 2, and the third shows it.
  EXPECT_TRUE(sim_->GetHns().ListEndpoints()->empty());
  EXPECT_TRUE(sim_->GetHcn().ListEndpoints()->empty());
  EXPECT_EQ(sim_->GetHns().ListEndpoints()->size(), 1u);

  // Or out of every listing until some time after their creation.
  ASSERT_TRUE(sim_->Mutate([](SimState& s) {
    s.faults.hideNewEndpointsForListings = 0;
    s.faults.hideNewEndpointsForMs = 1000;
  }));
  const HnsEndpoint timed = MakeEndpoint(net, "timed", "10.244.1.6");
  // Just "late" is listed; "timed" is left out however often the listing is asked for.
  EXPECT_EQ(sim_->GetHns().ListEndpoints()->size(), 1u);
  // Exactly the 1000 ms of the knob, and the endpoint is listed from that moment on, not one step
  // later.
  clock_.Advance(1s);
  EXPECT_EQ(sim_->GetHns().ListEndpoints()->size(), 2u);
  // Removed so that the last listing of this test holds only "late" and the seeded duplicate.
  ASSERT_TRUE(sim_->GetHns().DeleteEndpoint(timed.id));

  // Written into the state directly, which skips the checks and defaults of a create. The record
  // shares the address of "late" and names a network that does not fit its network ID.
  ASSERT_TRUE(sim_->Mutate([&](SimState& s) {
    SimEndpoint dup;
    dup.endpoint =
        HnsEndpoint{"STALE-1", "dup", net.id, "other-network", std::nullopt, "00-15-5D-00-00-99", "10.244.1.5",
                    "",        "",    "",     false,           std::nullopt, "Detached"};
    s.endpoints.push_back(dup);
  }));
  // A stale network of a wanted name: another prefix, gateway and type.
  ASSERT_TRUE(sim_->Mutate([](SimState& s) {
    // Delays and management address keep their defaults, so this network answers an empty
    // management address.
    SimNetwork stale;
    stale.network.id = "STALE-NET";
    stale.network.name = "nerova-10-244-9-0";
    stale.network.type = "ICS";
    stale.network.subnets = std::vector<HnsSubnet>{HnsSubnet{"10.244.9.0/24", "10.244.9.254", std::nullopt}};
    s.networks.push_back(stale);
  }));
  auto stale = sim_->GetHns().GetNetworkByName("nerova-10-244-9-0");
  ASSERT_TRUE(stale) << stale.error();
  EXPECT_EQ(stale->type, "ICS");
  EXPECT_EQ(stale->subnets->at(0).gatewayAddress, "10.244.9.254");
  EXPECT_EQ(stale->managementIp, "") << "a seeded network without a management address has none";

  auto list = sim_->GetHns().ListEndpoints();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // The duplicate address is listed twice and not merged, so code that looks up endpoints by
  // address has to cope with both.
  EXPECT_EQ(list->at(1).ipAddress, list->at(0).ipAddress);
  EXPECT_EQ(list->at(1).virtualNetworkName, "other-network");
  EXPECT_EQ(list->at(1).state, "Detached");
}

// A slow call waits its delay on the service's clock, outside the lock, before it runs.
TEST_F(Simulator, SlowCallsWaitOnTheClock) {
  ASSERT_TRUE(sim_->SetDelay(kOpListEndpoints, 300));
  // Runs on another thread, because the call does not return until this test advances the clock.
  auto pending = std::async(std::launch::async, [&] { return sim_->GetHns().ListEndpoints(); });
  // Waits until the call has set its timer. Advancing earlier could move the clock before the
  // delay starts, and the call would then never finish.
  clock_.WaitForTimers(1);
  // This wait is in real time: 10 ms pass while the fake clock stands still, so the call must
  // still be pending.
  EXPECT_EQ(pending.wait_for(10ms), std::future_status::timeout);
  // Would block here if the delayed call held the lock while it waits.
  EXPECT_TRUE(sim_->GetHns().GetSupportedFeatures().ok()) << "other calls go on meanwhile";
  clock_.Advance(300ms);
  EXPECT_TRUE(pending.get().ok());
  EXPECT_EQ(sim_->Count(kOpListEndpoints), 1);
}

// A call hook runs before each call and can hold it (an apply that hangs).
TEST_F(Simulator, CallHookCanHoldACall) {
  std::promise<void> release;
  // A shared future can be copied, so the hook can capture it by value and wait on it in more than
  // one call.
  std::shared_future<void> released = release.get_future().share();
  sim_->SetCallHookForTest([released](std::string_view op) {
    // Holds this operation only; the feature request below also runs through the hook and must not
    // stop.
    if (op == kOpApplyAclPolicies) {
      released.wait();
    }
  });
  // Nothing between here and set_value may leave the test early: the destructor of a future from
  // std::async waits for its thread, which would stay held for good. Hence EXPECT and not ASSERT.
  auto pending = std::async(std::launch::async, [&] { return sim_->GetHns().ApplyAclPolicies("x", {}); });
  EXPECT_EQ(pending.wait_for(20ms), std::future_status::timeout);
  EXPECT_TRUE(sim_->GetHns().GetSupportedFeatures().ok());
  release.set_value();
  // Once released the call runs as usual, and "x" names no endpoint.
  EXPECT_TRUE(IsNotFound(pending.get().error()));
}

// Supported features come from the state; interfaces given by the test are listed with their
// addresses, and one whose address listing fails makes that listing fail.
TEST_F(Simulator, FeaturesAndGivenInterfaces) {
  // The state starts without interfaces, so the two added here are the whole listing. The last
  // member is the text that reading the addresses of that interface fails with.
  ASSERT_TRUE(sim_->Mutate([](SimState& s) {
    s.features.acl = AclFeatures{true, false, true, false};
    s.interfaces.push_back(
        SimInterface{HostInterface{1, 65536, "Loopback Pseudo-Interface 1", "", kFlagUp | kFlagLoopback},
                     {IfAddr{"127.0.0.1", 8}, IfAddr{"::1", 128}},
                     ""});
    s.interfaces.push_back(SimInterface{HostInterface{4, 1500, "Ethernet 2", "00:15:5d:01:02:03", kFlagUp},
                                        {IfAddr{"192.168.5.5", 24}},
                                        "The parameter is incorrect."});
  }));
  EXPECT_EQ(sim_->GetHns().GetSupportedFeatures()->acl, (AclFeatures{true, false, true, false}));
  auto ifaces = sim_->Host().ListInterfaces();
  ASSERT_TRUE(ifaces);
  // The interface with the failing addresses is listed too, as the failure concerns its addresses
  // only.
  ASSERT_EQ(ifaces->size(), 2u);
  EXPECT_EQ(ifaces->at(1).hardwareAddr, "00:15:5d:01:02:03");
  EXPECT_THAT(sim_->Host().InterfaceAddrs(1).value(), ElementsAre(IfAddr{"127.0.0.1", 8}, IfAddr{"::1", 128}));
  EXPECT_EQ(sim_->Host().InterfaceAddrs(4).error().Message(), "The parameter is incorrect.");
  // One interface is enough to fail the combined listing, although the loopback addresses could be
  // read.
  EXPECT_FALSE(sim_->Host().ListInterfaceAddrs().ok());
  // An index that no interface has is a not-found error and not an empty list.
  EXPECT_TRUE(IsNotFound(sim_->Host().InterfaceAddrs(7).error()));
}

// With a state folder, two service objects (as two processes would) see one state, and the
// environment names the folder through NEROVA_SIM_ROOT.
TEST(SimulatorFolder, SharedStateAndEnvironment) {
  tests::TempDir dir;
  // A fake environment, so the test neither reads nor changes that of the process.
  os::FakeEnv env({{"NEROVA_SIM_ROOT", dir.Path().string()}});
  auto first = SimulatedHns::OpenFromEnv(env);
  ASSERT_TRUE(first) << first.error();
  // The state folder is "hns" below the named root, not the root itself, which is why the second
  // service opens that path.
  EXPECT_EQ((*first)->StateDir(), (dir / "hns").string());
  auto second = SimulatedHns::Open((dir / "hns").string());
  ASSERT_TRUE(second) << second.error();

  auto net = (*first)->GetHns().CreateNetwork(L2BridgeRequest("shared"));
  ASSERT_TRUE(net) << net.error();
  auto seen = (*second)->GetHns().GetNetworkByName("shared");
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_EQ(seen->id, net->id);
  // The counters are part of the shared state: the second service counts the create made through
  // the first.
  EXPECT_EQ((*second)->Count(kOpCreateNetwork), 1);

  // Without the variable there is no default folder to fall back on, so opening fails.
  EXPECT_FALSE(SimulatedHns::OpenFromEnv(os::FakeEnv()).ok());
  // A state file that breaks off in the middle. Opening must fail and name the file instead of
  // starting with an empty state.
  dir.Write("broken/state.json", "{\"networks\":[");
  auto broken = SimulatedHns::Open((dir / "broken").string());
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().Message(), HasSubstr("broken/state.json"));
}

}  // namespace
}  // namespace nerova::platform::hns
