// The struct rules of resource validation on endpoints, pools, nodes, IPAM, BGP and the agent
// configuration: the exact field name, value and reason of each finding, in the order reported.

#include "api/bgp_configuration.h"
#include "api/bgp_peer.h"
#include "api/host_endpoint.h"
#include "api/ipam.h"
#include "api/ippool.h"
#include "api/tovak_configuration.h"
#include "lib/apis/internalapi/node.h"
#include "lib/apis/internalapi/workload_endpoint.h"
#include "lib/validator/v3/struct_rules_testing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace nerova::validator::v3 {
namespace {

namespace internalapi = apis::internalapi;
using api::numorstring::Port;
using api::numorstring::Protocol;
using testing::Findings;
using testing::FindingsOf;

// The table covers networks, gateways and NATs; the endpoint's ports are checked separately below
// it. An expected string reads field, quoted value, reason, and one finding can quote a single
// entry or the entire list. 'x' alone is quoted when it cannot be parsed, whereas a /24 among good
// entries brings the full list into the message.
TEST(StructRules, WorkloadEndpoints) {
  using Nets = std::vector<std::string>;
  using NATs = std::vector<internalapi::IPNAT>;
  // Rows hold the complete expected list, so an extra finding, a missing one or a changed order
  // fails the row.
  struct Case {
    const char* name;
    internalapi::WorkloadEndpointSpec spec;
    Findings findings;
  };
  const Case cases[] = {
      {"single addresses", {.ipNetworks = Nets{"10.0.0.5/32", "10.0.0.6", "fd00::1/128"}}, {}},
      {"a /24", {.ipNetworks = Nets{"10.0.0.0/24", "10.0.0.7"}},
       {"IPNetworks = '[10.0.0.0/24 10.0.0.7]' (IP network contains multiple addresses)"}},
      {"an IPv4-mapped /120", {.ipNetworks = Nets{"::ffff:10.0.0.0/120"}},
       {"IPNetworks = '[::ffff:10.0.0.0/120]' (IP network contains multiple addresses)"}},
      {"unparsable network", {.ipNetworks = Nets{"x"}}, {"IPNetworks = 'x' (invalid CIDR)"}},
      {"text after a NUL", {.ipNetworks = Nets{std::string("10.0.0.1\0x", 10)}},
       {"IPNetworks = '" + std::string("10.0.0.1\0x", 10) + "' (invalid CIDR)"}},
      {"gateways of their families", {.ipv4Gateway = "10.0.0.1", .ipv6Gateway = "fd00::1"}, {}},
      {"IPv4-mapped IPv4 gateway", {.ipv4Gateway = "::ffff:10.0.0.1"}, {}},
      {"gateways of the wrong families", {.ipv4Gateway = "fd00::1", .ipv6Gateway = "10.0.0.1"},
       {"IPv4Gateway = 'fd00::1' (invalid IPv4 gateway address specified)",
        "IPv6Gateway = '10.0.0.1' (invalid IPv6 gateway address specified)"}},
      {"unparsable gateway: nothing more", {.ipv6Gateway = "gw"}, {"IPv6Gateway = 'gw' (invalid CIDR)"}},
      {"NAT inside", {.ipNetworks = Nets{"fd00::5/128", "10.0.0.5/32"}, .ipNATs = NATs{{"10.0.0.5", "172.16.0.1"}}}, {}},
      {"NAT in an IPv4-mapped network",
       {.ipNetworks = Nets{"::ffff:10.0.0.5/128"}, .ipNATs = NATs{{"10.0.0.5", "172.16.0.1"}}}, {}},
      {"NAT outside: one finding for the list",
       {.ipNetworks = Nets{"10.0.0.5/32"}, .ipNATs = NATs{{"10.0.0.6", "172.16.0.1"}, {"10.0.0.7", "172.16.0.2"}}},
       {"IPNATs = '[{10.0.0.6 172.16.0.1} {10.0.0.7 172.16.0.2}]' (NAT is not in the endpoint networks)"}},
      {"NAT without networks", {.ipNATs = NATs{{"10.0.0.5", "172.16.0.1"}}},
       {"IPNATs = '[{10.0.0.5 172.16.0.1}]' (NAT is not in the endpoint networks)"}},
      {"unparsable NAT address: reported and not searched for",
       {.ipNetworks = Nets{"10.0.0.5/32"}, .ipNATs = NATs{{"bad", "172.16.0.1"}, {"10.0.0.5", "172.16.0.2"}}},
       {"InternalIP = 'bad' (invalid IP address)", "IPNATs = 'bad' (invalid InternalIP CIDR)"}},
      {"the search reports unparsable networks again",
       {.ipNetworks = Nets{"x", "10.0.0.5"}, .ipNATs = NATs{{"10.0.0.5", "172.16.0.1"}}},
       {"IPNetworks = 'x' (invalid CIDR)", "IPNetworks = 'x' (invalid CIDR)"}},
      {"NAT families", {.ipNetworks = Nets{"10.0.0.5"}, .ipNATs = NATs{{"10.0.0.5", "fd00::1"}}},
       {"ExternalIP = 'fd00::1' (mismatched IP versions)"}},
      {"an empty external address is no address", {.ipNetworks = Nets{"10.0.0.5"}, .ipNATs = NATs{{"10.0.0.5", ""}}},
       {"ExternalIP = '' (mismatched IP versions)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is const, so the interface name goes into a copy.
    internalapi::WorkloadEndpointSpec spec = c.spec;
    // No row sets an interface name itself. The same valid one for each keeps the expected lists
    // down to what the row is about.
    spec.interfaceName = "eth0";
    EXPECT_EQ(FindingsOf(spec), c.findings);
  }

  using Ports = std::vector<internalapi::WorkloadEndpointPort>;
  // Four ports, two of them good. The first has a name and TCP; the second has no name, but its
  // host port 80 makes up for that. The third has neither name nor host port, and the fourth pairs
  // a good name with ICMP.
  internalapi::WorkloadEndpointSpec ports{.interfaceName = "eth0",
                                          .ports = Ports{{.name = "a", .protocol = Protocol::FromName("TCP"), .port = 1},
                                                         {.protocol = Protocol::FromNumber(6), .port = 1, .hostPort = 80},
                                                         {.protocol = Protocol::FromNumber(17), .port = 1},
                                                         {.name = "b", .protocol = Protocol::FromName("ICMP"), .port = 1}}};
  // Findings follow the order of the ports: the name finding of the third comes before the
  // protocol finding of the fourth, although the rule for a single port tests the protocol first.
  EXPECT_EQ(FindingsOf(ports),
            (Findings{"WorkloadEndpointPort.Name = '' (WorkloadEndpointPort name must not be empty if no HostPort is specified)",
                      "WorkloadEndpointPort.Protocol = 'ICMP' (WorkloadEndpointPort protocol does not support ports.)"}));
}

// Host endpoint ports name a protocol that carries ports, and the protocol rule applies too.
TEST(StructRules, HostEndpointPorts) {
  // Two separate rules meet here. ICMP is a valid protocol name but carries no ports, so just the
  // endpoint port rule reports it. Lower-case 'udp' counts as carrying ports, yet fails the
  // case-sensitive name check, so just the protocol rule reports it.
  api::HostEndpointSpec spec{.interfaceName = "eth0",
                             .ports = std::vector<api::EndpointPort>{{.name = "a", .protocol = Protocol::FromNumber(17), .port = 1},
                                                                     {.name = "b", .protocol = Protocol::FromName("ICMP"), .port = 2},
                                                                     {.name = "c", .protocol = Protocol::FromName("udp"), .port = 3}}};
  EXPECT_EQ(FindingsOf(spec),
            (Findings{"EndpointPort.Protocol = 'ICMP' (EndpointPort protocol does not support ports.)",
                      "Protocol = 'udp' (protocol name invalid)"}));
}

// The pool table comes first, followed by single checks on nodes, IPAM settings, block affinities
// and BGP peers. Where a call passes false and true, the expected text has field and reason but no
// quoted value.
TEST(StructRules, PoolsNodesAndIPAM) {
  struct Case {
    const char* name;
    api::IPPoolSpec spec;
    Findings findings;
  };
  const Case cases[] = {
      {"masked", {.cidr = "10.0.0.0/24"}, {}},
      {"host bits", {.cidr = "10.0.0.1/24"}, {"IPpool.CIDR = '10.0.0.1/24' (IP pool CIDR is not strictly masked)"}},
      {"empty", {}, {"IPpool.CIDR = '' (IPPool CIDR must be specified)"}},
      {"unparsable", {.cidr = "10.0.0.0/33", .allowedUses = std::vector<std::string>{"Tunel"}},
       {"IPpool.CIDR = '10.0.0.0/33' (IPPool CIDR must be a valid subnet)"}},
      {"unknown use", {.cidr = "fd00::/64", .allowedUses = std::vector<std::string>{"Workload", "Tunel"}},
       {"IPpool.AllowedUses = '[Workload Tunel]' (unknown use: Tunel)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api::IPPoolSpec spec = c.spec;
    EXPECT_EQ(FindingsOf(spec), c.findings);
  }

  // A BGP section that is present but has nothing set is refused, which is different from having
  // no section at all.
  internalapi::NodeSpec node{.bgp = internalapi::NodeBGPSpec{}};
  EXPECT_EQ(FindingsOf(node, false, true), Findings{"BGP (Spec.BGP should not be empty)"});
  // Presence counts, not the value: a stored 0 is enough to make the section non-empty.
  node.bgp->asNumber = api::numorstring::ASNumber(0);
  EXPECT_EQ(FindingsOf(node), Findings{}) << "an AS number of 0 is set";
  // Without the section there is nothing to be empty, so the node passes.
  node.bgp.reset();
  EXPECT_EQ(FindingsOf(node), Findings{});

  // -1 is the nearest value below the allowed minimum of 0.
  api::IPAMConfigurationSpec ipam{.maxBlocksPerHost = -1};
  EXPECT_EQ(FindingsOf(ipam), Findings{"MaxBlocksPerHost = '-1' (must be greater than or equal to 0)"});
  api::BlockAffinitySpec affinity{.deleted = true};
  EXPECT_EQ(FindingsOf(affinity, false, true), Findings{"Spec.Deleted (spec.Deleted cannot be set to \"true\")"});

  api::BGPPeerSpec peer{.peerIP = "[fd00::1]:179", .reachableBy = "10.0.0.1"};
  EXPECT_EQ(FindingsOf(peer),
            Findings{"ReachableBy = '10.0.0.1' (ReachableBy and PeerIP address family mismatched)"});
  // The same peer with an IPv4 address and port now agrees with the IPv4 reachableBy, so the
  // finding goes away.
  peer.peerIP = "10.0.0.2:179";
  EXPECT_EQ(FindingsOf(peer), Findings{});
}

// Community values come as two numbers of 16 bits or three of 32 bits. They are checked where a
// community is defined and again where a prefix advertisement uses one directly, with a different
// field name in each place.
TEST(StructRules, Communities) {
  using Communities = std::vector<api::Community>;
  using Advertisements = std::vector<api::PrefixAdvertisement>;
  struct Case {
    const char* name;
    api::BGPConfigurationSpec spec;
    Findings findings;
  };
  // Used by the rows about defined communities; the advertisement rows spell out their own field.
  const std::string field = "Spec.Communities[].Value";
  // The numbers sit just past a limit: 65536 is 2^16 and 4294967296 is 2^32. 18446744073709551617
  // is 2^64 + 1, which would wrap to a valid 1 in 64 bits, so the row fails if overflow goes
  // unnoticed. The 32-bit row has two parts out of range, the first and the third, and gets the
  // same finding twice. In the advertisement row 'defined' is found by name, '2:2' stands for
  // itself, and 'undefined' is neither.
  const Case cases[] = {
      {"standard and large", {.communities = Communities{{"a", "65000:100"}, {"b", "1:2:3"}}}, {}},
      {"16 bits", {.communities = Communities{{"a", "65536:1"}}},
       {field + " = '65536:1' (invalid community value, expected 16 bit value)"}},
      {"an over-long number does not wrap", {.communities = Communities{{"a", "18446744073709551617:1"}}},
       {field + " = '18446744073709551617:1' (invalid community value, expected 16 bit value)"}},
      {"32 bits", {.communities = Communities{{"a", "4294967296:1:4294967296"}}},
       {field + " = '4294967296:1:4294967296' (invalid community value, expected 32 bit value)",
        field + " = '4294967296:1:4294967296' (invalid community value, expected 32 bit value)"}},
      {"neither form", {.communities = Communities{{"a", "x:1"}}},
       {field + " = 'x:1' (invalid community value or format used.)"}},
      {"advertisements: by name, literal, undefined",
       {.communities = Communities{{"defined", "1:1"}},
        .prefixAdvertisements = Advertisements{
            {.cidr = "10.0.0.0/8", .communities = std::vector<std::string>{"defined", "2:2", "undefined"}}}},
       {"Spec.PrefixAdvertisement[].Communities[] = 'undefined' (community used is invalid or not defined.)"}},
      {"advertised literal of 16 bits",
       {.prefixAdvertisements = Advertisements{{.cidr = "10.0.0.0/8", .communities = std::vector<std::string>{"1:65536"}}}},
       {"Spec.PrefixAdvertisement[].Communities[] = '1:65536' (invalid community value, expected 16 bit value)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api::BGPConfigurationSpec spec = c.spec;
    EXPECT_EQ(FindingsOf(spec), c.findings);
  }
}

// Most rows change one setting of an otherwise default spec, so a finding can be traced to that
// setting.
TEST(StructRules, AgentConfiguration) {
  struct Case {
    const char* name;
    api::TovakConfigurationSpec spec;
    Findings findings;
  };
  // Fills the list form of the route table setting; the single-range form below is a separate
  // field with its own, narrower limit.
  auto ranges = [](std::vector<api::RouteTableIDRange> r) {
    api::TovakConfigurationSpec spec;
    spec.routeTableRanges = api::RouteTableRanges(std::move(r));
    return spec;
  };
  // Takes signed 64-bit bounds, as the setting does, and leaves the list form unset.
  auto single = [](int64_t min, int64_t max) {
    api::TovakConfigurationSpec spec;
    spec.routeTableRange = api::RouteTableRange{min, max};
    return spec;
  };
  // Applies a setter to a fresh spec and returns it, so that a row can fill several fields within
  // one expression.
  auto with = [](auto set) {
    api::TovakConfigurationSpec spec;
    set(spec);
    return spec;
  };
  // Range sizes include both ends: 1 to 65535 is 65535 tables and passes, 0 to 65535 is 65536 and
  // is too many. The range 1 to 4294967296 holds 2^32 tables, a count that becomes 0 in 32 bits,
  // and 0 to 9223372036854775807 holds 2^63, one more than a signed 64-bit number can take. Both
  // must still be reported as too many. For external nodes the value is the offending entry, and a
  // well-formed IPv6 network gets a different reason from text that is no CIDR.
  const Case cases[] = {
      {"1 to 65535", ranges({{1, 65535}}), {}},
      {"0 to 65535", ranges({{0, 65535}}),
       {"RouteTableRange = '{0 65535}' (cannot target indices < 1)",
        "RouteTableRanges = '[{0 65535}]' (targets too many tables)"}},
      {"reversed from 0", ranges({{0, -1}}),
       {"RouteTableRange = '{0 -1}' (min value cannot be greater than max value)",
        "RouteTableRange = '{0 -1}' (cannot target indices < 1)"}},
      {"too high, and the sum does not overflow", ranges({{1, 4294967296}, {1, 4294967295}}),
       {"RouteTableRange = '{1 4294967296}' (max index too high)",
        "RouteTableRanges = '[{1 4294967296} {1 4294967295}]' (targets too many tables)"}},
      {"a span as wide as the bound type", ranges({{0, 9223372036854775807}}),
       {"RouteTableRange = '{0 9223372036854775807}' (cannot target indices < 1)",
        "RouteTableRange = '{0 9223372036854775807}' (max index too high)",
        "RouteTableRanges = '[{0 9223372036854775807}]' (targets too many tables)"}},
      {"single range 1..250", single(1, 250), {}},
      {"single range above 250", single(1, 251),
       {"RouteTableRange = '{1 251}' (must be a range of route table indices within 1..250)"}},
      {"region", with([](auto& s) { s.openstackRegion = "Region"; }),
       {"OpenstackRegion = 'Region' (must be a valid DNS label)"}},
      {"long region", with([](auto& s) { s.openstackRegion = std::string(47, 'a'); }),
       {"OpenstackRegion = '" + std::string(47, 'a') + "' (is too long)"}},
      {"addresses",
       with([](auto& s) {
         // Three address fields are set at once and just the middle one is bad, so the expected
         // list also shows that the two good ones raise nothing.
         s.natOutgoingAddress = "10.0.0.1";
         s.deviceRouteSourceAddress = "x";
         s.deviceRouteSourceAddressIPv6 = "fd00::1";
       }),
       {"DeviceRouteSourceAddress = 'x' (is not a valid IP address)"}},
      {"external nodes", with([](auto& s) { s.externalNodesCIDRList = std::vector<std::string>{"10.0.0.0/8", "fd00::/8", "x"}; }),
       {"ExternalNodesCIDRList = 'fd00::/8' (has invalid IPv6 CIDR)", "ExternalNodesCIDRList = 'x' (has invalid CIDR(s))"}},
      {"named node ports", with([](auto& s) { s.kubeNodePortRanges = std::vector<Port>{{30000, 32767, ""}, {0, 0, "http"}}; }),
       {"KubeNodePortRanges = '[30000:32767 http]' (node port ranges should not contain named ports)"}},
  };
  // The row's name goes into the failure output, since the same assertion serves the full table.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api::TovakConfigurationSpec spec = c.spec;
    EXPECT_EQ(FindingsOf(spec), c.findings);
  }

  // Both fields are wrong: the slash is outside the allowed characters and the timeout is below
  // zero. A bad name does not stop the check of the timeout, so two findings are expected, name
  // first.
  api::HealthTimeoutOverride bad{.name = "a/b", .timeout = {std::chrono::seconds(-1)}};
  EXPECT_EQ(FindingsOf(bad, false, true),
            (Findings{"HealthTimeoutOverride.Name (name should match regex ^[a-zA-Z0-9_ -]+$)",
                      "HealthTimeoutOverride.Timeout (Timeout should not be negative)"}));
  // Port 22 is fine; the finding is about case, because the protocol is compared with the
  // upper-case names exactly.
  api::ProtoPort failsafe{.protocol = "tcp", .port = 22};
  EXPECT_EQ(FindingsOf(failsafe), Findings{"ProtoPort.Protocol = 'tcp' (protocol must be 'TCP' or 'UDP' or 'SCTP'.)"});
}

}  // namespace
}  // namespace nerova::validator::v3
