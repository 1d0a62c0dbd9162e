/*
 * Checks the JSON form of cluster network policies in three ways: against Go's output for the same
 * structures, against a literal for the empty policy, and by decoding text that was just encoded.
 * One fully populated policy feeds both the Go comparison and the read-back. The last test covers
 * the failure side, where decoding must return an error that carries the path of the bad field.
 */
#include "platform/k8s/clusternetworkpolicy/cluster_network_policy.h"

#include "lib/std/json/json.h"
#include "tests/support/go_compare.h"
#include "tests/support/go_reference.h"
#include "tests/support/json_golden.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace nerova::platform::k8s::clusternetworkpolicy {
namespace {

namespace json = stdx::json;

// Sets each kind of protocol match once: a single TCP port, a UDP range, SCTP with no port, and a
// named port. The second ingress rule carries only an action, so its other members are tested in
// their unset state. Values are constants, the creation time included, because the read-back test
// calls this twice and expects equal results.
ClusterNetworkPolicy FullPolicy() {
  const meta::LabelSelector team{.matchLabels = {{"team", "a"}}};
  const NamespacedPod webPods{.namespaceSelector = team, .podSelector = {.matchLabels = {{"app", "web"}}}};
  return {
      .typeMeta = {.kind = std::string(kClusterNetworkPolicyKind), .apiVersion = std::string(kGroupVersion)},
      .metadata = {.name = "deny-db",
                   .uid = "u-1",
                   .resourceVersion = "3",
                   .creationTimestamp = meta::Time::FromUnix(1700000000)},
      .spec =
          {.tier = std::string(kTierAdmin),
           .priority = -5,
           .subject = {.pods = webPods},
           .ingress = {{.name = "from-team",
                        .action = std::string(kActionAccept),
                        .from = std::vector<ClusterNetworkPolicyIngressPeer>{{.namespaces = team}, {.pods = webPods}},
                        .protocols = {{.tcp = ProtocolPort{.destinationPort = Port{.number = 443}}},
                                      {.udp = ProtocolPort{.destinationPort =
                                                               Port{.range = PortRange{.start = 1000, .end = 2000}}}},
                                      {.sctp = ProtocolPort{}},
                                      {.destinationNamedPort = "metrics"}}},
                       {.action = std::string(kActionDeny)}},
           .egress = {{.name = "out",
                       .action = std::string(kActionPass),
                       .to = std::vector<ClusterNetworkPolicyEgressPeer>{{.networks = {"10.0.0.0/8", "fd00::/8"}},
                                                                         {.nodes = meta::LabelSelector{},
                                                                          .domainNames = {"*.example.com"}}}}}},
      .status = {.conditions = std::vector<meta::Condition>{{.type = "Accepted", .status = "True", .reason = "Ok"}}},
  };
}

using tests::EncodeJsonOrFail;

// Policies and lists, full and empty, encode as Go encodes the same structures.
TEST(ClusterNetworkPolicy, MatchesGoEncoding) {
  NEROVA_REQUIRE_GO();
  // Each kind appears empty and filled, so members dropped when empty and members written
  // regardless are both compared.
  const std::vector<tests::GoJsonCase> cases = {
      {"ClusterNetworkPolicy", EncodeJsonOrFail(ClusterNetworkPolicy{})},
      {"ClusterNetworkPolicy", EncodeJsonOrFail(FullPolicy())},
      {"ClusterNetworkPolicyList", EncodeJsonOrFail(ClusterNetworkPolicyList{})},
      {"ClusterNetworkPolicyList",
       EncodeJsonOrFail(ClusterNetworkPolicyList{.items = std::vector<ClusterNetworkPolicy>{FullPolicy()}})},
  };
  tests::ExpectGoWritesSameJson(
      {"platform/k8s/clusternetworkpolicy/testdata/cnp_reference.go", "platform/k8s/meta/testdata/meta_types.go"},
      cases);
}

// The empty form, and a full policy read back equal.
TEST(ClusterNetworkPolicy, EmptyFormAndReadBack) {
  // Kind, API version and the rule lists vanish when unset, while tier, priority and subject stay
  // even at their zero values, and unset conditions become null.
  EXPECT_EQ(EncodeJsonOrFail(ClusterNetworkPolicy{}),
            R"({"metadata":{"creationTimestamp":null},"spec":{"tier":"","priority":0,"subject":{}},)"
            R"("status":{"conditions":null}})");
  auto back = json::Decode<ClusterNetworkPolicy>(EncodeJsonOrFail(FullPolicy()));
  // Stops the test here on failure, since the next line dereferences the result.
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, FullPolicy());
}

// A priority that is not a 32-bit integer fails naming the field.
TEST(ClusterNetworkPolicy, BadPriorityFails) {
  // 4294967296 is 2^32, one more than 32 unsigned bits can hold; cut down to its low 32 bits it
  // would pass as priority 0.
  auto bad = json::Decode<ClusterNetworkPolicy>(R"({"spec":{"priority":4294967296}})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("spec.priority"), std::string::npos) << bad.error().Message();
}

}  // namespace
}  // namespace nerova::platform::k8s::clusternetworkpolicy
