/*
 * Checks what a successful pod add sends to HNS and what the resulting endpoint does, for both HNS
 * generations and for the L2Bridge and VXLAN modes. An add made through the PodAdd fixture leaves
 * its calls and endpoints in the simulator, and the tests read them back as request bodies, stored
 * policies or the verdict on a test packet. Bodies are compared as exact text, so a change in
 * field order or spacing counts as a change in behaviour. The fixture also keeps the CNI result
 * and arguments of the last add, which later checks and the cleanup call rely on.
 */
#include "cni-plugin/pkg/dataplane/windows/windows_dataplane.h"

#include "cni-plugin/pkg/dataplane/windows/pod_add_testing.h"

#include <absl/strings/str_replace.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::cni_plugin::dataplane::windows {
namespace {

namespace hns = platform::hns;
namespace acl = platform::hns::acl;
using ::testing::HasSubstr;

// Runs one add per row and compares the create and ACL requests with the expected JSON. In the
// expected text {net} and {mgmt} stand for the network's id and the host's management address,
// which Bodies substitutes in the recorded calls.
TEST_F(PodAdd, RequestBodiesByGenerationAndMode) {
  const std::string v2 = std::string(kHcnNamespace);
  // The version 1 body carries the search list, joined by commas, as DNSSuffix; the configured
  // domain conf.local does not appear in it.
  const std::string kL2V1 =
      R"({"Name":"c1_nerova","VirtualNetwork":"{net}","Policies":[{"DestinationPrefix":"{mgmt}/32","NeedEncap":true,)"
      R"("Type":"ROUTE"}],"IPAddress":"10.244.1.5","DNSSuffix":"svc.cluster.local,cluster.local",)"
      R"("DNSServerList":"10.96.0.10","GatewayAddress":"10.244.1.2"})";
  const std::string kV2Tail =
      R"("IpConfigurations":[{"IpAddress":"10.244.1.5"}],"Dns":{"Domain":"conf.local","Search":["svc.cluster.local",)"
      R"("cluster.local"],"ServerList":["10.96.0.10"]},"Routes":[{"NextHop":"10.244.1.2","DestinationPrefix":"0.0.0.0/0"}],)"
      R"("SchemaVersion":{"Major":2,"Minor":0}})";
  // The two generations ask for the same block rule in different shapes: version 1 sends a bare
  // array with an Id and a numeric protocol, version 2 an "Update" request with nested settings, a
  // protocol string and no Id.
  const std::string kV1Acl =
      R"([{"Type":"ACL","Id":"CNIDefaultDenyAllPolicy","Protocol":256,"Action":"Block","Direction":"In",)"
      R"("RuleType":"Switch","Priority":65500}])";
  const std::string kV2Acl =
      R"(Update {"Policies":[{"Type":"ACL","Settings":{"Protocols":"256","Action":"Block","Direction":"In",)"
      R"("RuleType":"Switch","Priority":65500}}]})";
  // One row of the table. An empty body means that no endpoint may be created at all.
  struct Case {
    std::string name;
    PodRequest request;
    std::string body;  // the container endpoint's create request
    std::string acl;   // the ACL request; empty: none
    std::string mac;   // empty: HNS chose it
  };
  const Case cases[] = {
      {"L2Bridge, version 1", {}, kL2V1, kV1Acl, ""},
      {"L2Bridge, version 2",
       {.netns = v2},
       R"({"Name":"c1_nerova","HostComputeNetwork":"{net}","Policies":[{"Type":"SDNRoute","Settings":)"
       R"({"DestinationPrefix":"{mgmt}/32","NeedEncap":true}}],)" + kV2Tail,
       kV2Acl, ""},
      {"VXLAN, version 1, default MAC prefix",
       {.mode = "vxlan", .extraConf = R"("vxlan_vni":4096,)"},
       R"({"Name":"c1_nerova","VirtualNetwork":"{net}","Policies":[{"Type":"PA","PA":"{mgmt}"}],)"
       R"("MacAddress":"0E-2A-0a-f4-01-05","IPAddress":"10.244.1.5","DNSSuffix":"svc.cluster.local,cluster.local",)"
       R"("DNSServerList":"10.96.0.10","GatewayAddress":"10.244.1.1"})",
       kV1Acl, "0E-2A-0a-f4-01-05"},
      {"VXLAN, version 2, own MAC prefix, loopback DSR",
       {.mode = "vxlan", .extraConf = R"("vxlan_mac_prefix":"0E-2B","windows_loopback_DSR":true,)", .netns = v2},
       R"({"Name":"c1_nerova","HostComputeNetwork":"{net}","Policies":[{"Type":"ProviderAddress","Settings":)"
       R"({"ProviderAddress":"{mgmt}"}},{"Type":"OutBoundNAT","Settings":{"Destinations":["10.244.1.5"]}}],)" +
           absl::StrReplaceAll(kV2Tail, {{"\"NextHop\":\"10.244.1.2\"", "\"NextHop\":\"10.244.1.1\""},
                                         {"\"SchemaVersion\"", "\"MacAddress\":\"0E-2B-0a-f4-01-05\",\"SchemaVersion\""}}),
       kV2Acl, "0E-2B-0a-f4-01-05"},
      {"L2Bridge, version 1, loopback DSR, no default deny",
       {.extraConf = R"("windows_loopback_DSR":true,"windows_disable_default_deny_all_policy":true,)"},
       absl::StrReplaceAll(kL2V1, {{R"("Type":"ROUTE"})", R"("Type":"ROUTE"},{"Type":"OutBoundNAT","Destinations":["10.244.1.5"]})"}}),
       "", ""},
      {"an application container, joining its sandbox's endpoint", {.netns = "container:c0", .containerId = "c2"}, "",
       kV1Acl, ""},
      {"runtime DNS with servers replaces the whole DNS part",
       {.extraConf = R"("runtimeConfig":{"dns":{"servers":["10.0.0.10"],"domain":"rt.local","searches":["a.local"],)"
                     R"("options":["ndots:5"]}},)",
        .netns = v2},
       R"({"Name":"c1_nerova","HostComputeNetwork":"{net}","Policies":[{"Type":"SDNRoute","Settings":)"
       R"({"DestinationPrefix":"{mgmt}/32","NeedEncap":true}}],"IpConfigurations":[{"IpAddress":"10.244.1.5"}],)"
       R"("Dns":{"Domain":"rt.local","Search":["a.local"],"ServerList":["10.0.0.10"],"Options":["ndots:5"]},)"
       R"("Routes":[{"NextHop":"10.244.1.2","DestinationPrefix":"0.0.0.0/0"}],"SchemaVersion":{"Major":2,"Minor":0}})",
       kV2Acl, ""},
      {"runtime DNS without servers leaves the configuration's",
       {.extraConf = R"("runtimeConfig":{"dns":{"domain":"rt.local","searches":["a.local"]}},)"}, kL2V1, kV1Acl, ""},
  };
  for (const Case& c : cases) {
    NEROVA_RESET_HOST();
    if (c.request.netns.starts_with("container:")) {
      // The sandbox's own add made the endpoint the application container joins.
      ASSERT_OK(Add({.containerId = "c0"})) << c.name;
      // Forgets the calls of the sandbox's add, so that the checks below see just those of the
      // application container.
      ASSERT_OK(sim_->Mutate([](hns::SimState& s) { s.calls.clear(); }));
    }
    Result<Networked> out = Add(c.request);
    ASSERT_TRUE(out) << c.name << ": " << out.error();
    EXPECT_EQ(out->hostIfName, "eth0") << c.name;
    // Picks the operations to look for. A "container:" namespace counts as version 1 here, since
    // its row expects the version 1 ACL request.
    const bool v1 = UsesHnsV1(c.request.netns);
    // An application container has no endpoint of its own name; it is found under its sandbox's,
    // c0_nerova.
    const std::string name = c.request.netns.starts_with("container:") ? "c0_nerova" : "c1_nerova";
    const hns::SimEndpoint endpoint = Endpoint(name);
    // The MAC address reported to the caller must be the one the endpoint really has, including
    // when HNS chose it.
    EXPECT_EQ(out->containerMac, endpoint.endpoint.macAddress) << c.name;
    if (!c.mac.empty()) {
      EXPECT_EQ(out->containerMac, c.mac) << c.name;
    }

    std::vector<std::string> created = Bodies(v1 ? hns::kOpCreateEndpoint : hns::kOpHcnCreateEndpoint);
    if (c.body.empty()) {
      EXPECT_TRUE(created.empty()) << c.name << ": the sandbox's endpoint is joined, not created";
      EXPECT_THAT(endpoint.endpoint.sharedContainers.value_or(std::vector<std::string>{}), ::testing::Contains("c2"))
          << c.name;
    } else {
      ASSERT_FALSE(created.empty()) << c.name;
      // An add may create another endpoint before the pod's, so the last create request is the one
      // compared.
      EXPECT_EQ(created.back(), c.body) << c.name;
    }
    std::vector<std::string> acls = Bodies(v1 ? hns::kOpAddEndpointPolicies : hns::kOpHcnApplyEndpointPolicy);
    if (c.acl.empty()) {
      EXPECT_TRUE(acls.empty()) << c.name;
    } else {
      // ElementsAre also demands that the ACL request is sent exactly once.
      EXPECT_THAT(acls, ::testing::ElementsAre(c.acl)) << c.name;
    }
    // The DNS the endpoint got is the one the CNI result reports.
    if (!v1) {
      EXPECT_EQ(endpoint.dns.serverList.value_or(std::vector<std::string>{}), result_.dns.nameservers) << c.name;
      EXPECT_EQ(endpoint.dns.domain, result_.dns.domain) << c.name;
    } else {
      // Holds for the row with runtime DNS but no servers too: its rt.local is ignored and the
      // configuration's values stay.
      EXPECT_EQ(result_.dns.nameservers, std::vector<std::string>{"10.96.0.10"}) << c.name;
      EXPECT_EQ(result_.dns.domain, "conf.local") << c.name;
    }
  }
}

// Compares the raw settings text, which has a blank after each colon and comma. The create body in
// the table above has the same settings in compact form, so that test alone would not notice the
// blanks.
TEST_F(PodAdd, SdnRouteSettingsKeepTheirBlanks) {
  ASSERT_OK(Add({.netns = std::string(kHcnNamespace)}));
  const hns::SimEndpoint endpoint = Endpoint("c1_nerova");
  // A fatal check, because the next lines index the first policy.
  ASSERT_FALSE(endpoint.hcnPolicies.empty());
  EXPECT_EQ(endpoint.hcnPolicies[0].type, "SDNRoute");
  EXPECT_EQ(endpoint.hcnPolicies[0].settings, R"({"DestinationPrefix": "10.0.0.4/32", "NeedEncap": true})");
}

// Whether a pod gets an OutBoundNAT policy depends on the NAT setting of the pool that holds its
// address, while the exceptions list the ranges of both pools. The other pool always has the
// opposite setting, so a decision based on the wrong pool would show.
TEST_F(PodAdd, NatExceptionsFollowThePodsPool) {
  struct Case {
    std::string name;
    bool podPoolNats;
    std::string policies;  // the configured endpoint policies
    std::string v1;        // the OutBoundNAT policy sent; empty: none
  };
  const Case cases[] = {
      {"NAT outgoing on, two pools", true, "",
       R"({"ExceptionList":["10.10.0.0/16","10.244.0.0/16"],"Type":"OutBoundNAT"})"},
      {"a configured exception list is kept first", true,
       R"("policies":[{"name":"EndpointPolicy","value":{"Type":"OutBoundNAT","ExceptionList":["192.168.0.0/16"]}}],)",
       R"({"ExceptionList":["192.168.0.0/16","10.10.0.0/16","10.244.0.0/16"],"Type":"OutBoundNAT"})"},
      {"NAT outgoing off drops a configured one", false,
       R"("policies":[{"name":"EndpointPolicy","value":{"Type":"OutBoundNAT","ExceptionList":["192.168.0.0/16"]}}],)",
       ""},
  };
  for (const Case& c : cases) {
    // Running SetUp again gives the case a new, empty datastore. Otherwise the pools of the
    // previous case would still be there when the same names are created.
    ASSERT_OK(client_->Close());
    SetUp();
    NEROVA_RESET_HOST();
    AddPool("a-other", "10.10.0.0/16", !c.podPoolNats);
    // The pool that contains the pod's 10.244.1.5.
    AddPool("b-pods", "10.244.0.0/16", c.podPoolNats);
    for (const std::string& netns : {std::string("none"), std::string(kHcnNamespace)}) {
      ASSERT_OK(Add({.extraConf = c.policies, .netns = netns})) << c.name;
      const hns::SimEndpoint endpoint = Endpoint("c1_nerova");
      std::vector<std::string> sent;
      if (netns == "none") {
        for (const auto& p : endpoint.endpoint.policies.value_or(std::vector<stdx::json::RawJson>{})) {
          // Version 1 policies are kept as raw JSON, so the type is found by searching the text.
          if (p.text.find("OutBoundNAT") != std::string::npos) sent.push_back(p.text);
        }
        EXPECT_EQ(sent, c.v1.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.v1}) << c.name;
      } else {
        for (const auto& p : endpoint.hcnPolicies) {
          if (p.type == "OutBoundNAT") sent.push_back(p.settings);
        }
        std::string v2 = absl::StrReplaceAll(c.v1, {{"ExceptionList", "Exceptions"}, {R"(,"Type":"OutBoundNAT")", ""}});
        EXPECT_EQ(sent, c.v1.empty() ? std::vector<std::string>{} : std::vector<std::string>{v2}) << c.name;
      }
      // Removes the endpoint, so that the next namespace's add makes its own instead of meeting
      // this one.
      ASSERT_OK(NewDataplane()->CleanUpNamespace(args_));
    }
  }
}

TEST_F(PodAdd, NetworkNameAndSingleNetwork) {
  ASSERT_OK(Add({.extraConf = R"("windows_use_single_network":true,)"}));
  ASSERT_OK(Add({.containerId = "c2", .address = "10.244.7.9/26"}));
  auto state = sim_->Snapshot();
  ASSERT_TRUE(state) << state.error();
  std::vector<std::string> names;
  for (const hns::SimNetwork& n : state->networks) names.push_back(n.network.name);
  EXPECT_THAT(names, ::testing::ElementsAre("nerova", "nerova-10-244-7-0"));
  // Two adds but one message: the second, without the option, must not log it.
  EXPECT_EQ(logs_.Count(platform::log::Level::kInfo,
                        "Overriding network name, only a single IPAM block will be supported on this host",
                        "name=\"nerova\""),
            1u);
}

// Looks at the effect instead of the request: a test packet is judged against the endpoint's
// policies.
TEST_F(PodAdd, DefaultDenyBlocksInboundInBothGenerations) {
  for (const std::string& netns : {std::string("none"), std::string(kHcnNamespace)}) {
    for (const bool disabled : {false, true}) {
      NEROVA_RESET_HOST();
      PodRequest r{.netns = netns};
      if (disabled) r.extraConf = R"("windows_disable_default_deny_all_policy":true,)";
      ASSERT_OK(Add(r)) << netns;
      const acl::Verdict v = Inbound(Endpoint("c1_nerova").endpoint.id);
      if (disabled) {
        // Being allowed is not enough here; the reason must be that no ACL exists, not that some
        // rule let the packet through.
        EXPECT_EQ(v.reason, acl::Reason::kNoAcl) << netns << ": " << v.Describe();
        EXPECT_TRUE(v.Allowed()) << netns;
      } else {
        EXPECT_FALSE(v.Allowed()) << netns << ": " << v.Describe();
        EXPECT_EQ(v.reason, acl::Reason::kRule) << netns << ": " << v.Describe();
        // The version 2 request carries no Id, so the rule can be recognised by name in version 1
        // alone.
        if (netns == "none") {
          EXPECT_EQ(v.ruleId, "CNIDefaultDenyAllPolicy");
        }
      }
    }
  }
}

}  // namespace
}  // namespace nerova::cni_plugin::dataplane::windows
