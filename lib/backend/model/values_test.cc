/*
 * Checks how the model's value records are written to JSON, read back and compared, and that the
 * Endpoint view refers to a record's own members. Small builder functions supply the filled-in
 * records. Lines takes each record through encode, decode and compare, and keeps the text twice:
 * for a golden file and for a Go program that must write the same JSON. The later tests pin exact
 * texts, accepted and refused input, label equality and member addresses, each apart from the
 * golden data.
 */
#include "lib/backend/model/values.h"

#include "lib/backend/model/key.h"
#include "lib/backend/model/key_testing.h"
#include "lib/std/json/json.h"
#include "lib/std/uniquelabels/map.h"
#include "tests/support/go_compare.h"
#include "tests/support/go_reference.h"
#include "tests/support/golden.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::backend::model {
namespace {

namespace json = stdx::json;
using api::numorstring::ASNumber;
using api::numorstring::DSCP;
using api::numorstring::Protocol;
using apis::internalapi::QoSControls;
using StringMap = std::map<std::string, std::string>;

net::IP IP(std::string_view text) { return net::MustParseIP(text); }
// One port gives its protocol by name and the other by number, so a record built from this list
// takes both ways of holding a Protocol through the encoder.
std::vector<EndpointPort> Ports() {
  return {{.name = "http", .protocol = Protocol::FromName("TCP"), .port = 80},
          {.name = "dns", .protocol = Protocol::FromNumber(17), .port = 53}};
}

// Shared by both endpoint fixtures, so that the nested record is also tested with content; the
// QoSControls{} case covers it without.
QoSControls Qos() { return {.ingressBandwidth = 1000000, .egressMaxConnections = 10, .dscp = DSCP::FromName("AF11")}; }

HostEndpoint FullHostEndpoint() {
  return {.name = "eth0",
          .expectedIPv4Addrs = std::vector{IP("10.0.0.1"), IP("10.0.0.2")},
          .expectedIPv6Addrs = std::vector{IP("fd00::1")},
          .labels = stdx::uniquelabels::Make(StringMap{{"app", "web"}, {"tier", "<front&back>"}}),
          .profileIDs = std::vector<std::string>{"prof-b", "prof-a"},
          .ports = Ports(),
          .qosControls = Qos()};
}

// The annotations are listed with b before a, but std::map iterates in key order, so a is met
// first. That agrees with Go's encoding/json, which sorts map keys, and keeps the golden bytes
// independent of the order of insertion.
WorkloadEndpoint FullWorkloadEndpoint() {
  return {.state = "active",
          .name = "cali1234",
          .activeInstanceID = "instance-1",
          .mac = net::ParseMAC("ee:ee:ee:ee:ee:ee").value(),
          .profileIDs = std::vector<std::string>{"kns.default"},
          .ipv4Nets = std::vector{Net("10.65.0.5/32")},
          .ipv6Nets = std::vector{Net("fd00:10::5/128")},
          .ipv4NAT = std::vector<IPNAT>{{.intIP = IP("10.65.0.5"), .extIP = IP("172.16.0.5")}},
          .ipv6NAT = std::vector<IPNAT>{{.intIP = IP("fd00:10::5"), .extIP = IP("2001:db8::5")}},
          .labels = stdx::uniquelabels::Make(StringMap{{"app", "db"}}),
          .ipv4Gateway = IP("169.254.1.1"),
          .ipv6Gateway = IP("fe80::1"),
          .ports = Ports(),
          .generateName = "db-7d9f-",
          .allowSpoofedSourcePrefixes = std::vector{Net("192.168.0.0/16")},
          .annotations = StringMap{{"b", "2"}, {"a", "1"}},
          .qosControls = Qos()};
}

// The protocol is spelt in lower case here and in upper case in Ports, so the golden text records
// how each spelling is written.
Rule AllowRule() { return {.action = "allow", .protocol = Protocol::FromName("tcp"), .srcTag = "web"}; }

// One rule has several members and the other only an action, so the output shows both a filled
// rule and a nearly empty one. The rules are also encoded alone, as the ProfileRules case.
Profile FullProfile() {
  return {.rules = {.inboundRules = std::vector{AllowRule()}, .outboundRules = std::vector{Rule{.action = "deny"}}},
          .tags = std::vector<std::string>{"web", "db"},
          .labels = StringMap{{"env", "prod"}}};
}

// Collects each value's JSON, checks that it reads back equal, and gives the lines for the
// golden file and the cases for the Go reference program.
struct Lines {
  // One JSON text per line, in the order of the Add calls. Moving or inserting a call therefore
  // changes the checked-in golden file too.
  std::string golden;
  // The same texts, each paired with the type name passed to Add.
  std::vector<tests::GoJsonCase> goCases;

  // T is deduced from the value, while type is written by hand and goes only into the trace and
  // the Go case, so the two have to be kept in step by the caller. A failed ASSERT returns from
  // Add alone: that value adds no golden line and no Go case, and the test goes on with the next
  // Add. An unequal round trip is reported, but its text is still collected.
  template <class T>
  void Add(std::string_view type, const T& value) {
    SCOPED_TRACE(type);
    auto text = json::Encode(value);
    ASSERT_TRUE(text) << text.error();
    auto back = json::Decode<T>(*text);
    ASSERT_TRUE(back) << back.error() << " reading " << *text;
    EXPECT_EQ(*back, value) << "reads back equal: " << *text;
    golden += *text + "\n";
    goCases.push_back({.type = std::string(type), .json = *text});
  }
};

// Every record with every member set and with none: checked-in bytes, Go's encoding/json bytes
// for the same records, and the round trip.
TEST(ValuesJson, GoldenAndGoReference) {
  Lines lines;
  lines.Add("HostEndpoint", FullHostEndpoint());
  lines.Add("HostEndpoint", HostEndpoint{});
  // A label map made from an empty map is not nil. It is written as {}, where the default record
  // in the line before writes null.
  lines.Add("HostEndpoint", HostEndpoint{.labels = stdx::uniquelabels::Make(StringMap{})});
  // A present optional is written even when it holds nothing.
  lines.Add("HostEndpoint", HostEndpoint{.qosControls = QoSControls{}});
  lines.Add("WorkloadEndpoint", FullWorkloadEndpoint());
  lines.Add("WorkloadEndpoint", WorkloadEndpoint{});
  // Lists that are present but empty have to stay apart from the absent lists of the default
  // record, which are written as null; if both were written alike, one of the two would not read
  // back equal.
  lines.Add("WorkloadEndpoint",
            WorkloadEndpoint{.profileIDs = std::vector<std::string>{}, .ipv4Nets = std::vector<net::IPNet>{}});
  lines.Add("EndpointPort", EndpointPort{});
  lines.Add("IPNAT", IPNAT{});
  lines.Add("HostMetadata", HostMetadata{});
  lines.Add("IPPool", IPPool{.cidr = Net("10.65.0.0/16"),
                             .ipipInterface = "tunl0",
                             .ipipMode = "cross-subnet",
                             .vxlanMode = "always",
                             .masquerade = true,
                             .ipam = true,
                             .disabled = true,
                             .disableBGPExport = true,
                             .assignmentMode = "Manual",
                             .allowedUses = std::vector<std::string>{"Workload", "Tunnel"},
                             .nodeSelector = "has(x) && y == 'z'",
                             .deleting = true});
  // The smallest pool used here still sets its network, because a pool without one does not read
  // back and Add would report it.
  lines.Add("IPPool", IPPool{.cidr = Net("fd00::/64")});
  lines.Add("Profile", FullProfile());
  lines.Add("Profile", Profile{});
  lines.Add("ProfileRules", FullProfile().rules);
  lines.Add("ProfileRules", ProfileRules{});
  // A label with an empty value is still an entry, so the key a must survive the round trip.
  lines.Add("ProfileLabels", ProfileLabels{StringMap{{"k", "v"}, {"a", ""}}});
  // With no map present the whole value is written as null, not as an empty object.
  lines.Add("ProfileLabels", ProfileLabels{});
  lines.Add("NetworkSet", NetworkSet{.nets = std::vector{Net("10.0.0.0/8"), Net("2001:db8::/32")},
                                     .labels = stdx::uniquelabels::Make(StringMap{{"role", "external"}}),
                                     .profileIDs = std::vector<std::string>{"p"}});
  lines.Add("NetworkSet", NetworkSet{});
  // The second key contains / and +, which Go's encoding/json leaves unescaped, so an encoder that
  // wrote \/ would differ from it.
  lines.Add("Wireguard", Wireguard{.interfaceIPv4Addr = IP("10.65.0.1"),
                                   .publicKey = "jlkVyQYooZYzI2wFfNhSZez5eWh44yfq1wKVjLvSXgY=",
                                   .interfaceIPv6Addr = IP("fd00:10::1"),
                                   .publicKeyV6 = "k/+v6=="});
  lines.Add("Wireguard", Wireguard{});
  lines.Add("Wireguard", Wireguard{.interfaceIPv6Addr = net::IP{}});
  lines.Add("BGPPeer", BGPPeer{.peerIP = IP("10.0.0.1"), .asNum = ASNumber(64512)});
  // The largest value of a 32-bit unsigned number; a signed 32-bit step on the way would turn it
  // into -1.
  lines.Add("BGPPeer", BGPPeer{.peerIP = IP("2001:db8::1"), .asNum = ASNumber(4294967295u)});
  lines.Add("BGPPeer", BGPPeer{});
  lines.Add("Tier", Tier{.order = 100, .defaultAction = "Pass"});
  lines.Add("Tier", Tier{.order = 0});
  lines.Add("Tier", Tier{});
  // The uptime has a fraction, so cutting it to a whole number would break the round trip.
  lines.Add("StatusReport",
            StatusReport{.timestamp = "2026-12-19T12:00:00Z", .uptimeSeconds = 1234.5, .firstUpdate = true});
  lines.Add("StatusReport", StatusReport{});
  lines.Add("HostEndpointStatus", HostEndpointStatus{.status = "up"});
  lines.Add("HostEndpointStatus", HostEndpointStatus{});
  lines.Add("WorkloadEndpointStatus", WorkloadEndpointStatus{.status = "down"});
  lines.Add("WorkloadEndpointStatus", WorkloadEndpointStatus{});
  EXPECT_GOLDEN("lib/backend/model/testdata/values.golden", lines.golden);

  // Placed after the golden comparison, so the checked-in bytes are compared whatever this macro
  // decides about the Go part.
  NEROVA_REQUIRE_GO();
  tests::ExpectGoWritesSameJson(
      {"lib/backend/model/testdata/values_reference.go", "api/numorstring/testdata/numorstring_types.go",
       "lib/net/testdata/net_types.go", "lib/apis/internalapi/testdata/qos_types.go",
       "platform/k8s/meta/testdata/meta_types.go"},
      lines.goCases);
}

// The written forms that readers elsewhere depend on: nulls, left-out members, capitalised
// profile keys, the AS number as a string.
TEST(ValuesJson, WrittenForms) {
  // text keeps the whole Result, so the records can be encoded while the table is built and a
  // failure is still reported in the loop, under the name of its case.
  struct Case {
    std::string_view name;
    Result<std::string> text;
    std::string_view want;
  };
  // Unset members take one of two forms. In the empty workload endpoint the mac, the profile IDs,
  // the two network lists and the labels appear as null, while the NAT lists, gateways, ports and
  // annotations are left out altogether. The pool's cidr is the text <nil> with its angle brackets
  // escaped.
  const Case cases[] = {
      {"empty workload endpoint", json::Encode(WorkloadEndpoint{}),
       R"({"state":"","name":"","active_instance_id":"","mac":null,"profile_ids":null,"ipv4_nets":null,)"
       R"("ipv6_nets":null,"labels":null})"},
      {"host endpoint, nil labels", json::Encode(HostEndpoint{}), R"({"labels":null})"},
      {"host endpoint, empty labels", json::Encode(HostEndpoint{.labels = stdx::uniquelabels::Make(StringMap{})}),
       R"({"labels":{}})"},
      {"empty profile", json::Encode(Profile{}), R"({"Rules":{},"Tags":null,"Labels":null})"},
      {"profile, empty lists", json::Encode(Profile{.tags = std::vector<std::string>{}, .labels = StringMap{}}),
       R"({"Rules":{},"Tags":[],"Labels":{}})"},
      {"BGP peer", json::Encode(BGPPeer{.peerIP = IP("10.0.0.1"), .asNum = ASNumber(64512)}),
       R"({"ip":"10.0.0.1","as_num":"64512"})"},
      {"empty tier", json::Encode(Tier{}), "{}"},
      {"tier with order", json::Encode(Tier{.order = 100}), R"({"order":100})"},
      {"host metadata", json::Encode(HostMetadata{}), "{}"},
      {"empty pool", json::Encode(IPPool{}),
       R"({"cidr":"\u003cnil\u003e","ipip":"","ipip_mode":"","vxlan_mode":"","masquerade":false,"ipam":false,)"
       R"("disabled":false,"disableBGPExport":false,"assignment_mode":""})"},
      {"absent profile labels", json::Encode(ProfileLabels{}), "null"},
  };
  // A failed encoding ends the test at that case, since there is no text to compare; a mere
  // difference in text lets the remaining cases run.
  for (const Case& c : cases) {
    ASSERT_TRUE(c.text) << c.name << ": " << c.text.error();
    EXPECT_EQ(*c.text, c.want) << c.name;
  }
  // A pool whose network was never set writes "<nil>", which does not read back.
  EXPECT_FALSE(json::Decode<IPPool>(*json::Encode(IPPool{})));
}

// Reading is lenient: keys in any case, unknown members ignored, null leaves the zero value,
// the later of two equal keys wins; a value of the wrong JSON type fails.
TEST(ValuesJson, LenientReading) {
  // The known keys differ in case from the written ones, also inside the nested rules. The unknown
  // member holds an array with an object in it, so the reader has to skip a whole nested value,
  // not just one token.
  auto profile = json::Decode<Profile>(
      R"({"rules":{"INBOUND_RULES":[{"action":"allow"}]},"tags":["a"],"lAbElS":{"k":"v"},"other":[1,{}]})");
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_EQ(*profile, (Profile{.rules = {.inboundRules = std::vector{Rule{.action = "allow"}}},
                               .tags = std::vector<std::string>{"a"},
                               .labels = StringMap{{"k", "v"}}}));

  // Name and name both match the same member, so eth0 is stored first and then replaced by eth1,
  // although another spelling came earlier. The null list leaves the optional unset.
  auto host = json::Decode<HostEndpoint>(
      R"({"Name":"eth0","unknown":{"x":1},"labels":{"a":"b"},"profile_ids":null,"name":"eth1"})");
  ASSERT_TRUE(host) << host.error();
  EXPECT_EQ(host->name, "eth1");
  EXPECT_TRUE(host->labels.EquivalentTo(StringMap{{"a", "b"}}));
  EXPECT_EQ(host->profileIDs, std::nullopt);

  // The AS number reads from a string (plain or dotted) or a number.
  struct AsCase {
    std::string_view text;
    uint32_t want;
  };
  // The dotted form is high part times 65536 plus low part: 1.10 gives 1 * 65536 + 10 = 65546. A
  // null leaves the number at 0.
  for (const AsCase& c : {AsCase{R"({"as_num":"64512"})", 64512}, AsCase{R"({"as_num":64512})", 64512},
                          AsCase{R"({"as_num":"1.10"})", 65546}, AsCase{R"({"as_num":null})", 0}}) {
    auto peer = json::Decode<BGPPeer>(c.text);
    ASSERT_TRUE(peer) << c.text << ": " << peer.error();
    EXPECT_EQ(peer->asNum.Value(), c.want) << c.text;
  }

  // The three members show three outcomes: null leaves the mac unset, [] gives a list that is
  // present but empty, and {} gives labels that are not nil.
  auto wep = json::Decode<WorkloadEndpoint>(R"({"mac":null,"ipv4_nets":[],"labels":{}})");
  ASSERT_TRUE(wep) << wep.error();
  EXPECT_EQ(wep->mac, std::nullopt);
  EXPECT_EQ(wep->ipv4Nets, std::vector<net::IPNet>{});
  EXPECT_FALSE(wep->labels.IsNil());

  EXPECT_TRUE(json::Decode<HostMetadata>(R"({"anything":[1,2,{"x":null}]})"));
  // Here null is the whole text, not a member. Decoding succeeds and yields no map, the reverse of
  // how ProfileLabels{} is written.
  auto labels = json::Decode<ProfileLabels>("null");
  ASSERT_TRUE(labels);
  EXPECT_EQ(*labels, std::nullopt);

  // Leniency stops at the type of a value: a number is refused for a string, an array for the
  // label object, and a number for a label's value.
  EXPECT_FALSE(json::Decode<HostEndpointStatus>(R"({"status":5})"));
  EXPECT_FALSE(json::Decode<HostEndpoint>(R"({"labels":["a"]})"));
  EXPECT_FALSE(json::Decode<NetworkSet>(R"({"labels":{"a":1}})"));
  EXPECT_FALSE(json::Decode<BGPPeer>(R"({"as_num":true})"));
  EXPECT_FALSE(json::Decode<BGPPeer>(R"({"as_num":"sixty"})"));
  EXPECT_FALSE(json::Decode<EndpointPort>(R"({"port":65536})"));
  EXPECT_FALSE(json::Decode<IPNAT>(R"({"int_ip":"10.0.0.300"})"));
  // A quoted number is accepted for as_num but not for uptime.
  EXPECT_FALSE(json::Decode<StatusReport>(R"({"uptime":"1"})"));
  // The closing brace is missing, so this fails as incomplete JSON, although its one member is
  // well formed.
  EXPECT_FALSE(json::Decode<Tier>(R"({"order":1)"));
}

// Label maps compare by content; nil and empty differ.
TEST(ValuesEquality, LabelMaps) {
  const HostEndpoint a{.labels = stdx::uniquelabels::Make(StringMap{{"app", "web"}})};
  HostEndpoint b = a;
  // Decoding builds a second map with the same content. The SameAs check proves that the two are
  // distinct, so the equality after it can come only from comparing content, not from a shared
  // map.
  b.labels = *json::Decode<stdx::uniquelabels::Map>(R"({"app":"web"})");
  EXPECT_FALSE(a.labels.SameAs(b.labels));
  EXPECT_EQ(a, b);
  b.labels = stdx::uniquelabels::Make(StringMap{{"app", "db"}});
  EXPECT_NE(a, b);
  EXPECT_NE(NetworkSet{}, NetworkSet{.labels = stdx::uniquelabels::Make(StringMap{})});
  EXPECT_NE(WorkloadEndpoint{}, WorkloadEndpoint{.generateName = "x"});
}

// The endpoint view gives the viewed record's members themselves, for both records.
TEST(EndpointView, ReturnsTheStoredMembers) {
  // The view hands out references into this record, so the record is a named object that lives as
  // long as the view. Comparing addresses, not contents, is what would reveal a copy.
  const HostEndpoint host = FullHostEndpoint();
  const Endpoint hostView = host;
  EXPECT_EQ(&hostView.GetLabels(), &host.labels);
  EXPECT_EQ(&hostView.GetPorts(), &host.ports);
  EXPECT_EQ(&hostView.GetProfileIDs(), &host.profileIDs);
  EXPECT_EQ(hostView.Host(), &host);
  EXPECT_EQ(hostView.Workload(), nullptr);

  // The record now sits inside a Value, and Get gives the address of the stored record. The view
  // has to point into that same storage, so value must stay alive while view and stored are used.
  const Value value = Value::Make(FullWorkloadEndpoint());
  const std::optional<Endpoint> view = Endpoint::Of(value);
  ASSERT_TRUE(view);
  const WorkloadEndpoint* stored = value.Get<WorkloadEndpoint>();
  EXPECT_EQ(&view->GetLabels(), &stored->labels);
  EXPECT_EQ(&view->GetPorts(), &stored->ports);
  EXPECT_EQ(&view->GetProfileIDs(), &stored->profileIDs);
  EXPECT_EQ(view->Workload(), stored);
  EXPECT_EQ(&stored->GetLabels(), &stored->labels);

  // A Value holding another type and one holding nothing both yield no view, so callers have to
  // test the optional before using it.
  const Value tier = Value::Make(Tier{});
  const Value none;
  EXPECT_FALSE(Endpoint::Of(tier));
  EXPECT_FALSE(Endpoint::Of(none));
}

}  // namespace
}  // namespace nerova::backend::model
