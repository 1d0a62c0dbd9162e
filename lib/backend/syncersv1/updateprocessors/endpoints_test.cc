/*
 * Hands v3 resource pairs to the endpoint, network set and IP pool processors and compares the
 * pairs they give back, mostly as one text of key, value and revision. Converters are called
 * directly where the case is about an error text or a single field. The host endpoint and pool
 * processors remember earlier pairs, so in those tests the order of the Process calls and their
 * revisions is part of the case. Some tolerated bad input is also checked by the warning it logs.
 */
#include "lib/backend/syncersv1/updateprocessors/endpoints.h"

#include "api/host_endpoint.h"
#include "api/ippool.h"
#include "api/network_set.h"
#include "lib/apis/internalapi/workload_endpoint.h"
#include "lib/backend/syncersv1/updateprocessors/updateprocessors_testing.h"
#include "tests/support/log_capture.h"
#include "tests/support/results.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::backend::syncersv1::updateprocessors {
namespace {

using nerova::api::numorstring::Protocol;
using testing::OnlyValue;
using testing::Show;
using testing::V3Deletion;
using testing::V3Pair;
using Names = std::vector<std::string>;
namespace internalapi = apis::internalapi;
namespace v3 = nerova::api;

// Single dashes separate the four parts: node, orchestrator, workload and endpoint. A doubled dash
// stands for one dash inside a part, so "pod--1" comes out as "pod-1" in the expected key.
const std::string kWepName = "node1-k8s-pod--1-eth0";

// Gives every spec the same name and namespace, so that specs passed to one processor are updates
// of one endpoint, not new endpoints.
internalapi::WorkloadEndpoint Wep(internalapi::WorkloadEndpointSpec spec) {
  return {.metadata = {.name = kWepName, .namespaceName = "ns1"}, .spec = std::move(spec)};
}

// A failed encoding returns its error text, which then shows up in the comparison.
std::string Json(const model::Value& value) {
  Result<std::string> json = value.EncodeJson();
  return json ? *json : json.error().Message();
}

// A workload endpoint is published once it has an address, with its networks masked and
// sorted by family, its NAT pairs, gateways, MAC, named ports and labels.
TEST(WorkloadEndpointConverter, PublishesEndpointsWithAddresses) {
  auto processor = NewWorkloadEndpointUpdateProcessor();
  EXPECT_EQ(Show(processor->Process(V3Pair("WorkloadEndpoint", Wep({.interfaceName = "cali1"}), "3"))),
            Names{"WorkloadEndpoint(node=node1, orchestrator=k8s, workload=ns1/pod-1, name=eth0)@"})
      << "no address yet: the key is deleted";

  internalapi::WorkloadEndpoint wep = Wep({.serviceAccountName = "sa1",
                                           .ipNetworks = Names{"10.0.0.5/24", "10.0.0.6", "fd00::5/128"},
                                           .ipNATs = std::vector<internalapi::IPNAT>{{"10.0.0.5", "172.16.0.1"},
                                                                                    {"10.0.0.6", "bogus"}},
                                           .ipv4Gateway = "10.0.0.1",
                                           .profiles = Names{"kns.ns1"},
                                           .interfaceName = "cali1",
                                           .mac = "00-1A-2B-3C-4D-5E",
                                           .ports = std::vector<internalapi::WorkloadEndpointPort>{
                                               {.name = "http", .protocol = Protocol::FromName("TCP"), .port = 80},
                                               {.name = "dns", .protocol = Protocol::FromNumber(17), .port = 53},
                                               {.name = "", .protocol = Protocol::FromName("TCP"), .port = 81}},
                                           .allowSpoofedSourcePrefixes = Names{"192.168.1.7/24"}});
  // The labels starting with "pnns." and "pnsa." must be absent from the result. The service
  // account label stays, but its "old" gives way to "sa1" from the spec.
  wep.metadata.labels = {{"app", "web"}, {"pnns.team", "a"}, {"pnsa.role", "x"}, {"nerova.dev/serviceaccount", "old"}};
  auto result = processor->Process(V3Pair("WorkloadEndpoint", wep, "4"));
  const auto* v1 = OnlyValue<model::WorkloadEndpoint>(result);
  ASSERT_NE(v1, nullptr);
  EXPECT_EQ(result.pairs[0].revision, "4");
  // Comparing the whole text also fixes the field order and which unset fields are left out: no
  // IPv6 gateway appears, while the empty active_instance_id does.
  EXPECT_EQ(Json(result.pairs[0].value),
            "{\"state\":\"active\",\"name\":\"cali1\",\"active_instance_id\":\"\",\"mac\":\"00:1a:2b:3c:4d:5e\",\"profile_ids\":[\"kns.ns1\"],"
            "\"ipv4_nets\":[\"10.0.0.0/24\",\"10.0.0.6/32\"],\"ipv6_nets\":[\"fd00::5/128\"],"
            "\"ipv4_nat\":[{\"int_ip\":\"10.0.0.5\",\"ext_ip\":\"172.16.0.1\"}],"
            "\"labels\":{\"app\":\"web\",\"nerova.dev/serviceaccount\":\"sa1\"},\"ipv4_gateway\":\"10.0.0.1\","
            "\"ports\":[{\"name\":\"http\",\"protocol\":\"tcp\",\"port\":80},{\"name\":\"dns\",\"protocol\":\"udp\","
            "\"port\":53}],\"allow_spoofed_source_ips\":[\"192.168.1.0/24\"]}");

  struct Bad {
    const char* name;
    internalapi::WorkloadEndpointSpec spec;
  };
  // Every case but the first has a valid network, since an endpoint without one converts to no
  // value before its other fields could matter. An empty gateway or MAC means unset, but an empty
  // entry in the prefix list is an error.
  const std::vector<Bad> bad = {
      {"network", {.ipNetworks = Names{"10.0.0.x"}}},
      {"gateway", {.ipNetworks = Names{"10.0.0.5"}, .ipv4Gateway = "gw"}},
      {"MAC", {.ipNetworks = Names{"10.0.0.5"}, .mac = "zz"}},
      {"spoofed prefix", {.ipNetworks = Names{"10.0.0.5"}, .allowSpoofedSourcePrefixes = Names{"x/8"}}},
      {"empty spoofed prefix", {.ipNetworks = Names{"10.0.0.5"}, .allowSpoofedSourcePrefixes = Names{""}}},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ConvertWorkloadEndpointV2ToV1Value(model::Value::Make(Wep(c.spec))));
  }
  // Three parts only: the endpoint's own name is missing.
  EXPECT_EQ(ConvertWorkloadEndpointV3ToV1Key("node1-k8s-pod", "ns1", "WorkloadEndpoint").error().Message(),
            "not enough information provided to create v1 Workload Endpoint Key");
}

// Port protocols reach the legacy validator as it reads them: numbers of port protocols as
// their names, other names lower-cased, other numbers unchanged.
TEST(EndpointPortProtocol, NamesPortProtocols) {
  // The text "17" is mapped like the number 17, while number 1 stays a number because it is not
  // one of the three port protocols.
  const std::pair<Protocol, Protocol> cases[] = {
      {Protocol::FromNumber(6), Protocol::FromName("tcp")},    {Protocol::FromName("17"), Protocol::FromName("udp")},
      {Protocol::FromNumber(132), Protocol::FromName("sctp")}, {Protocol::FromName("TCP"), Protocol::FromName("tcp")},
      {Protocol::FromName("UDPLite"), Protocol::FromName("udplite")}, {Protocol::FromNumber(1), Protocol::FromNumber(1)},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in.String());
    EXPECT_EQ(EndpointPortProtocol(in), out);
  }
}

v3::HostEndpoint Hep(std::string name, v3::HostEndpointSpec spec) {
  return {.metadata = {.name = std::move(name)}, .spec = std::move(spec)};
}

// A host endpoint keeps every port, drops expected addresses that do not parse, and takes its
// DSCP marking from its annotation; it moves with its node.
TEST(HostEndpointConverter, ConvertsPortsAddressesAndDSCP) {
  auto processor = NewHostEndpointUpdateProcessor();
  v3::HostEndpoint hep = Hep("eth0", {.node = "node1",
                                      .interfaceName = "eth0",
                                      .expectedIPs = Names{"10.0.0.1", "bogus", "::ffff:10.0.0.2", "fd00::1"},
                                      .ports = std::vector<v3::EndpointPort>{
                                          {.name = "", .protocol = Protocol::FromNumber(6), .port = 22}}});
  hep.metadata.labels = {{"role", "gw"}};
  auto result = processor->Process(V3Pair("HostEndpoint", hep, "2"));
  ASSERT_EQ(result.pairs.size(), 1u);
  EXPECT_EQ(Show(result.pairs[0]),
            "HostEndpoint(node=node1, name=eth0)={\"name\":\"eth0\",\"expected_ipv4_addrs\":[\"10.0.0.1\",\"10.0.0.2\"],"
            "\"expected_ipv6_addrs\":[\"fd00::1\"],\"labels\":{\"role\":\"gw\"},"
            "\"ports\":[{\"name\":\"\",\"protocol\":\"tcp\",\"port\":22}]}@2");

  // The node is part of the v1 key, so the same resource now maps to another key. The processor
  // knows the old one only from the call above.
  hep.spec.node = "node2";
  EXPECT_EQ(Show(processor->Process(V3Pair("HostEndpoint", hep, "3"))).size(), 2u)
      << "moving to another node deletes the old key first";

  struct DSCPCase {
    std::string annotation;
    std::optional<v3::numorstring::DSCP> dscp;
  };
  // A class name matches in any case, and "46" stays a numeric text. A DSCP has six bits, so 63 is
  // the largest and "64" is refused.
  const DSCPCase cases[] = {{"ef", v3::numorstring::DSCP::FromName("EF")},
                            {"46", v3::numorstring::DSCP::FromName("46")},
                            {"64", std::nullopt},
                            {"bogus", std::nullopt}};
  for (const DSCPCase& c : cases) {
    SCOPED_TRACE(c.annotation);
    // Declared inside the loop, ahead of the conversion, so that each case looks for its own
    // warning.
    tests::LogCapture logs;
    hep.metadata.annotations = {{"qos.nerova.dev/dscp", c.annotation}};
    // The conversion has to succeed for the bad annotations too: they cost the endpoint its QoS
    // controls, not its publication.
    NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair converted, ConvertHostEndpointV3ToV1(V3Pair("HostEndpoint", hep)));
    const auto& qos = converted.value.Get<model::HostEndpoint>()->qosControls;
    EXPECT_EQ(qos.has_value(), c.dscp.has_value());
    if (c.dscp) {
      EXPECT_EQ(qos->dscp, c.dscp);
      // Comparing the whole struct shows that no control besides the DSCP was set.
      EXPECT_EQ(*qos, (internalapi::QoSControls{.dscp = c.dscp}));
    } else {
      EXPECT_TRUE(logs.Logged(platform::log::Level::kWarning, "Error parsing QoSControl annotations"));
    }
  }
  // Success holding nothing, as opposed to the error that a bad annotation gives.
  EXPECT_FALSE(HandleQoSControlsAnnotations({{"other", "x"}})->has_value());
  EXPECT_EQ(ConvertHostEndpointV3ToV1(V3Deletion("NetworkSet", "x")).error().Message(),
            "Key is not a valid HostEndpoint resource key");
}

// Network sets: a namespaced set takes its namespace's label and profile whatever it says;
// nets that do not parse are dropped with a warning.
TEST(NetworkSetConverters, ConvertNetsLabelsAndProfiles) {
  tests::LogCapture logs;
  v3::NetworkSet set{.metadata = {.name = "s", .namespaceName = "ns1", .labels = {{"nerova.dev/namespace", "other"}}},
                     .spec = {.nets = Names{"10.1.2.3/16", "bad", "fd00::1"}}};
  EXPECT_EQ(Show(NewNetworkSetUpdateProcessor()->Process(V3Pair("NetworkSet", set, "6"))),
            Names{"NetworkSet(name=ns1/s)={\"nets\":[\"10.1.0.0/16\",\"fd00::1/128\"],"
                  "\"labels\":{\"nerova.dev/namespace\":\"ns1\"},\"profile_ids\":[\"kns.ns1\"]}@6"});
  EXPECT_TRUE(logs.Logged(platform::log::Level::kWarning, "Invalid CIDR"));

  // A global set has no namespace, so its key is the bare name and neither a namespace label nor a
  // profile is added.
  v3::GlobalNetworkSet global{.metadata = {.name = "g", .labels = {{"a", "b"}}}, .spec = {.nets = Names{"10.0.0.1"}}};
  EXPECT_EQ(Show(NewGlobalNetworkSetUpdateProcessor()->Process(V3Pair("GlobalNetworkSet", global, "7"))),
            Names{"NetworkSet(name=g)={\"nets\":[\"10.0.0.1/32\"],\"labels\":{\"a\":\"b\"}}@7"});
  EXPECT_EQ(ConvertNetworkSetV2ToV1Key("s", "", "NetworkSet").error().Message(),
            "Missing Name or Namespace field to create a v1 NetworkSet Key");
}

// Two pools with one CIDR publish the pool whose name sorts first; deleting it publishes the
// other.
TEST(IPPoolConverter, TwoPoolsWithOneCIDR) {
  auto processor = NewIPPoolUpdateProcessor();
  // The pools differ in name only, so they compete for one v1 key, which is made from the CIDR.
  auto pool = [](std::string name) {
    return v3::IPPool{.metadata = {.name = std::move(name)}, .spec = {.cidr = "10.0.0.0/16", .ipipMode = "Always"}};
  };
  auto second = processor->Process(V3Pair("IPPool", pool("pool-b"), "1"));
  ASSERT_EQ(second.pairs.size(), 1u);
  EXPECT_EQ(second.pairs[0].key.String(), "IPPool(cidr=10.0.0.0/16)");
  EXPECT_EQ(second.pairs[0].value.Get<model::IPPool>()->ipipMode, "always");
  // "pool-a" sorts before "pool-b" and takes the key over. One pair is enough, as it replaces the
  // value under the same key.
  auto first = processor->Process(V3Pair("IPPool", pool("pool-a"), "2"));
  ASSERT_EQ(first.pairs.size(), 1u);
  EXPECT_EQ(first.pairs[0].revision, "2");
  // Nothing is sent, but the processor must store this pair: the promotion below expects revision
  // 3, not the 1 sent first.
  EXPECT_TRUE(processor->Process(V3Pair("IPPool", pool("pool-b"), "3")).pairs.empty()) << "not the primary";
  auto promoted = processor->Process(V3Deletion("IPPool", "pool-a", "", "4"));
  ASSERT_EQ(promoted.pairs.size(), 1u);
  EXPECT_EQ(promoted.pairs[0].revision, "3") << "the other pool's own pair";
  // With no pool left for the CIDR, the key itself is deleted.
  EXPECT_EQ(Show(processor->Process(V3Deletion("IPPool", "pool-b", "", "5"))), Names{"IPPool(cidr=10.0.0.0/16)@"});
}

}  // namespace
}  // namespace nerova::backend::syncersv1::updateprocessors
