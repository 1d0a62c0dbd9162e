#include "platform/hns/types.h"

#include "tests/support/go_reference.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::platform::hns {

namespace json = stdx::json;

namespace {

// The values testdata/records.go writes, in its order.
Result<std::string> EncodeReferenceValues() {
  std::vector<std::string> lines;
  auto add = [&](const auto& value) -> Result<void> {
    NEROVA_TRY(std::string text, json::Encode(value));
    lines.push_back(std::move(text));
    return Ok();
  };
  HnsNetwork l2;
  l2.name = "net1-10-244-1-0";
  l2.type = "L2Bridge";
  l2.subnets = std::vector<HnsSubnet>{HnsSubnet{"10.244.1.0/26", "10.244.1.1", std::nullopt}};
  NEROVA_CHECK(add(l2));
  HnsNetwork overlay;
  overlay.name = "Nerova";
  overlay.type = "Overlay";
  overlay.subnets = std::vector<HnsSubnet>{
      HnsSubnet{"10.244.1.0/26", "10.244.1.1", std::vector<json::RawJson>{{R"({"Type":"VSID","VSID":4096})"}}}};
  NEROVA_CHECK(add(overlay));
  HnsEndpoint host;
  host.name = "Nerova_ep";
  host.virtualNetwork = "AB12";
  host.ipAddress = "10.244.1.2";
  host.macAddress = "00-15-5D-01-02-03";
  host.isRemoteEndpoint = true;
  host.policies = std::vector<json::RawJson>{{R"({"Type":"PA","PA":"10.0.0.4"})"}};
  NEROVA_CHECK(add(host));
  HnsEndpoint shared;
  shared.id = "X";
  shared.sharedContainers = std::vector<std::string>{"c1", "c2"};
  shared.state = "AttachedSharing";
  NEROVA_CHECK(add(shared));
  NEROVA_CHECK(add(SupportedFeatures{AclFeatures{true, false, true, false}}));
  NEROVA_TRY(PolicyRequest route,
             RemoteSubnetRouteRequest(RemoteSubnetRoute{"10.244.2.0/26", 4096, "172.16.0.5", "66-0a-1b-2c-3d-4e"}));
  NEROVA_CHECK(add(route));
  HcnEndpoint pod;
  pod.name = "pod_net";
  pod.hostComputeNetwork = "ab12";
  pod.macAddress = "0E-2A-0a-f4-01-05";
  pod.dns.serverList = std::vector<std::string>{"10.96.0.10"};
  pod.dns.search = std::vector<std::string>{"svc.cluster.local"};
  pod.routes = {HcnRoute{"10.244.1.1", "0.0.0.0/0"}};
  pod.ipConfigurations = {HcnIpConfig{"10.244.1.5", 0}};
  NEROVA_CHECK(add(pod));
  std::string out;
  for (const std::string& line : lines) {
    out += line + "\n";
  }
  return out;
}

// The records' JSON is byte for byte what Go writes for the same members and omit rules: member
// names and order, omitted empty members, raw policies embedded, the route settings in order.
TEST(Types, JsonFormsMatchGo) {
  NEROVA_REQUIRE_GO();
  auto ours = EncodeReferenceValues();
  ASSERT_TRUE(ours) << ours.error();
  auto go = tests::RunGoReferenceFile("platform/hns/testdata/records.go", "");
  ASSERT_TRUE(go) << go.error();
  EXPECT_EQ(*ours, *go);
}

// An HNS endpoint document reads back into the same record, and unknown members are ignored.
TEST(Types, EndpointDecodes) {
  auto e = json::Decode<HnsEndpoint>(
      R"({"ID":"AB","Name":"n","IPAddress":"10.0.0.5","IsRemoteEndpoint":true,"Policies":[{"Type":"ACL"}],"Extra":1})");
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->id, "AB");
  EXPECT_TRUE(e->isRemoteEndpoint);
  ASSERT_TRUE(e->policies);
  EXPECT_EQ(e->policies->at(0).text, R"({"Type":"ACL"})");
}

// Interface addresses read from their text form, keeping texts that are not networks.
TEST(Types, IfAddrText) {
  struct Case {
    std::string_view text;
    IfAddr want;
  };
  const Case kCases[] = {{"10.0.0.4/24", {"10.0.0.4", 24}},
                         {"fe80::1/64", {"fe80::1", 64}},
                         {"10.0.0.4", {"10.0.0.4", std::nullopt}},
                         {"bogus/x", {"bogus/x", std::nullopt}}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    const IfAddr got = ParseIfAddr(c.text);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got.String(), c.text);
  }
}

}  // namespace
}  // namespace nerova::platform::hns
