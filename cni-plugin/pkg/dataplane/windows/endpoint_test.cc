/*
 * Checks the pod endpoint code against a simulated HNS: how a configuration and a namespace text
 * are read, how an endpoint is removed in both API generations, and how an application container
 * joins its sandbox's endpoint. The fixture's requests carry the same configuration and container
 * ID, so the calls under test work out the name "sandbox1_nerova", and the tests must plant their
 * endpoints under exactly that name. Failures are queued in the simulator just ahead of the call
 * meant to meet them, and the simulator's state and call counts afterwards show which path was
 * taken.
 */
#include "cni-plugin/pkg/dataplane/windows/endpoint.h"

#include "cni-plugin/pkg/dataplane/windows/dataplane_testing.h"
#include "platform/hns/endpoint_helpers.h"
#include "platform/hns/errors.h"
#include "platform/hns/simulator.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace nerova::cni_plugin::dataplane::windows {
namespace {

namespace hns = platform::hns;
using ::testing::HasSubstr;

// Three policies, of which two count: "EndpointPolicy" and "endpointpolicy" match in any letter
// case, while "other" has to be left out.
constexpr std::string_view kConf = R"({"cniVersion":"0.3.1","name":"nerova","type":"nerova",
  "dns":{"nameservers":["10.96.0.10"],"search":["svc.cluster.local"]},
  "policies":[{"name":"EndpointPolicy","value":{"Type":"OutBoundNAT","ExceptionList":["10.0.0.0/8"]}},
              {"name":"other","value":{"Type":"X"}},
              {"name":"endpointpolicy","value":{"Type":"ROUTE"}}]})";

class Endpoints : public SimulatedHostTest {
 protected:
  // Uses EXPECT, since ASSERT returns without a value and so cannot stand in a function that
  // returns one; a failed creation is recorded and the test goes on with an empty network.
  hns::HnsNetwork Network() {
    hns::HnsNetwork n;
    n.name = "nerova-10-244-1-0";
    n.type = "L2Bridge";
    n.subnets = std::vector<hns::HnsSubnet>{{"10.244.1.0/26", "10.244.1.1", std::nullopt}};
    auto created = sim_->GetHns().CreateNetwork(n);
    EXPECT_TRUE(created) << created.error();
    return created ? *created : hns::HnsNetwork{};
  }
  // Only the namespace text varies: it selects the API generation and, in the form
  // "container:<id>", also the sandbox whose endpoint is meant.
  platform::cni::CmdArgs Request(std::string netns) {
    return {.containerID = "sandbox1", .netns = std::move(netns), .ifName = "eth0", .stdinData = std::string(kConf)};
  }

};

TEST(HnsView, ConfigurationNamesAndGeneration) {
  auto conf = LoadNetConf(kConf);
  ASSERT_TRUE(conf) << conf.error();
  EXPECT_EQ(conf->name, "nerova");
  EXPECT_EQ(conf->dns.nameservers, std::vector<std::string>{"10.96.0.10"});
  auto policies = conf->GetHNSEndpointPolicies();
  ASSERT_EQ(policies.size(), 2u);
  // The policy value stays raw JSON, so it is compared as the exact text of the configuration, key
  // order included.
  EXPECT_EQ(policies[0].text, R"({"Type":"OutBoundNAT","ExceptionList":["10.0.0.0/8"]})");
  EXPECT_EQ(policies[1].text, R"({"Type":"ROUTE"})");
  auto bad = LoadNetConf("{");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), ::testing::StartsWith("failed to load netconf: "));

  EXPECT_EQ(EndpointName("c1", "none", "net"), "c1_net");
  // The ID comes from the namespace text here: container c2 shares the sandbox of c1 and so gets
  // the endpoint name of c1.
  EXPECT_EQ(EndpointName("c2", "container:c1", "net"), "c1_net");
  EXPECT_EQ(EndpointName("c1", "ns-guid", "net"), "c1_net");
  EXPECT_TRUE(UsesHnsV1("none"));
  EXPECT_TRUE(UsesHnsV1("container:c1"));
  // An empty namespace text is not "none": it falls to HCN like a namespace GUID.
  EXPECT_FALSE(UsesHnsV1(""));
  EXPECT_FALSE(UsesHnsV1("b5e3a5d1-0000-4000-8000-000000000001"));
}

TEST_F(Endpoints, DeleteInBothGenerationsAndOfGoneEndpoints) {
  hns::HnsNetwork net = Network();
  // Version 1: created for the sandbox, removed, and a second delete still succeeds.
  auto v1 = hns::AddHnsEndpoint(sim_->GetHns(), "sandbox1_nerova", net.id, "sandbox1", "none", [&] {
    hns::HnsEndpoint e;
    e.name = "sandbox1_nerova";
    e.virtualNetwork = net.id;
    e.ipAddress = "10.244.1.5";
    return Result<hns::HnsEndpoint>(e);
  });
  ASSERT_TRUE(v1) << v1.error();
  ASSERT_TRUE(CleanUpNamespace(host_, Request("none"), log_));
  EXPECT_TRUE(hns::IsNotFound(sim_->GetHns().GetEndpointByName("sandbox1_nerova").error()));
  // The endpoint is already gone, so this passes only because a "not found" error counts as done.
  EXPECT_TRUE(CleanUpNamespace(host_, Request("none"), log_));
  // Version 2, nothing there.
  EXPECT_TRUE(CleanUpNamespace(host_, Request("ns-1"), log_));
}

TEST_F(Endpoints, FailedVersion2DeleteIsCheckedByName) {
  hns::HnsNetwork net = Network();
  // A lambda because the endpoint is needed twice: the first half of the test ends with it
  // deleted.
  auto make = [&] {
    return hns::AddHcnEndpoint(sim_->GetHcn(), "sandbox1_nerova", net.id, "ns-1", [&] {
      hns::HcnEndpoint e;
      e.name = "sandbox1_nerova";
      e.hostComputeNetwork = net.id;
      e.ipConfigurations.push_back({"10.244.1.5"});
      return Result<hns::HcnEndpoint>(e);
    });
  };
  // The removal fails once, the endpoint is still there: deleted directly.
  ASSERT_TRUE(make());
  // One failure is queued, so the removal meets it, the look-up by name still finds the endpoint,
  // and the direct delete that follows goes through.
  ASSERT_TRUE(sim_->FailNext({.operation = hns::kOpHcnDeleteEndpoint, .message = "busy"}));
  ASSERT_TRUE(CleanUpNamespace(host_, Request("ns-1"), log_));
  EXPECT_TRUE(hns::IsNotFound(sim_->GetHcn().GetEndpointByName("sandbox1_nerova").error()));

  // Both deletes fail: the error goes back so that the runtime retries.
  ASSERT_TRUE(make());
  // The count of 2 covers the removal and the direct delete after it; with 1 the second delete
  // would succeed, as above.
  ASSERT_TRUE(sim_->FailNext({.operation = hns::kOpHcnDeleteEndpoint, .message = "busy"}, 2));
  auto failed = CleanUpNamespace(host_, Request("ns-1"), log_);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), HasSubstr("busy"));
  EXPECT_TRUE(sim_->GetHcn().GetEndpointByName("sandbox1_nerova"));
}

TEST_F(Endpoints, ApplicationContainerAttach) {
  hns::HnsNetwork net = Network();
  platform::cni::CmdArgs missing = Request("container:sandbox1");
  // The application container has its own ID, yet the endpoint looked for is "sandbox1_nerova",
  // taken from "container:sandbox1".
  missing.containerID = "app1";
  EXPECT_FALSE(NetworkApplicationContainer(host_, missing, log_));

  hns::HnsEndpoint e;
  e.name = "sandbox1_nerova";
  e.virtualNetwork = net.id;
  e.ipAddress = "10.244.1.5";
  ASSERT_TRUE(sim_->GetHns().CreateEndpoint(e));
  ASSERT_TRUE(NetworkApplicationContainer(host_, missing, log_));
  // Attached already: HNS answers 0xC037010E, which is success.
  ASSERT_TRUE(NetworkApplicationContainer(host_, missing, log_));
  // Both attach calls reached HNS, so the repeat is recognised by the answer's code and not by a
  // check beforehand; the first request, made with no endpoint there, never got as far as an
  // attach.
  EXPECT_EQ(sim_->Count(hns::kOpHotAttach), 2);

  // Any code other than the "already attached" one has to stay an error.
  ASSERT_TRUE(sim_->FailNext({.operation = hns::kOpHotAttach, .message = "refused", .code = 0x80070005}));
  EXPECT_FALSE(NetworkApplicationContainer(host_, missing, log_));
}

}  // namespace
}  // namespace nerova::cni_plugin::dataplane::windows
