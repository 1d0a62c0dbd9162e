/*
 * Compares the encoded network policy records with literal JSON text. A helper builds one
 * well-filled policy, which is encoded, matched against the text, decoded and compared with the
 * source. Further tests cover default records and a port of the wrong JSON kind.
 */
#include "platform/k8s/networking/network_policy.h"

#include "lib/std/json/json.h"

#include <gtest/gtest.h>

#include <string>

namespace nerova::platform::k8s::networking {
namespace {

namespace json = stdx::json;

// Mixes the forms a rule can take: a numeric port range beside a named port, a selector peer
// beside an IP block, and a last egress rule with neither ports nor peers, which must come out as
// {} and not vanish from the list.
NetworkPolicy FullPolicy() {
  return NetworkPolicy{
      .typeMeta = {.kind = std::string(kNetworkPolicyKind), .apiVersion = std::string(kGroupVersion)},
      .metadata = {.name = "web", .namespaceName = "prod"},
      .spec = {.podSelector = {.matchLabels = {{"app", "web"}}},
               .ingress = {{.ports = {{.protocol = std::string(kProtocolTCP),
                                       .port = meta::IntOrString::FromInt(8080),
                                       .endPort = 8090},
                                      {.port = meta::IntOrString::FromString("metrics")}},
                            .from = {{.podSelector = meta::LabelSelector{},
                                      .namespaceSelector =
                                          meta::LabelSelector{
                                              .matchExpressions = {{.key = "team", .operatorName = "Exists"}}}},
                                     {.ipBlock = IPBlock{.cidr = "10.0.0.0/8", .except = {"10.1.0.0/16"}}}}}},
               .egress = {{.to = {{.ipBlock = IPBlock{.cidr = "0.0.0.0/0"}}}}, {}},
               .policyTypes = {std::string(kPolicyTypeIngress), std::string(kPolicyTypeEgress)}},
  };
}

// An empty policy writes its metadata and a spec holding only the pod selector.
TEST(NetworkPolicy, EmptyForm) {
  EXPECT_EQ(*json::Encode(NetworkPolicy{}), R"({"metadata":{"creationTimestamp":null},"spec":{"podSelector":{}}})");
  EXPECT_EQ(*json::Encode(NetworkPolicyList{}), R"({"metadata":{},"items":null})");
  // Presence decides, not content: an optional that holds an empty IPBlock is still written.
  EXPECT_EQ(*json::Encode(NetworkPolicyPeer{.ipBlock = IPBlock{}}), R"({"ipBlock":{"cidr":""}})");
}

// Every member in the API server's order and form; the text reads back to the same policy.
TEST(NetworkPolicy, FullFormRoundTrips) {
  const NetworkPolicy policy = FullPolicy();
  auto text = json::Encode(policy);
  ASSERT_TRUE(text) << text.error();
  // The members follow the order of the JsonFields calls, so reordering those changes this text.
  EXPECT_EQ(
      *text,
      R"({"kind":"NetworkPolicy","apiVersion":"networking.k8s.io/v1",)"
      R"("metadata":{"name":"web","namespace":"prod","creationTimestamp":null},)"
      R"("spec":{"podSelector":{"matchLabels":{"app":"web"}},)"
      R"("ingress":[{"ports":[{"protocol":"TCP","port":8080,"endPort":8090},{"port":"metrics"}],)"
      R"("from":[{"podSelector":{},"namespaceSelector":{"matchExpressions":[{"key":"team","operator":"Exists"}]}},)"
      R"({"ipBlock":{"cidr":"10.0.0.0/8","except":["10.1.0.0/16"]}}]}],)"
      R"("egress":[{"to":[{"ipBlock":{"cidr":"0.0.0.0/0"}}]},{}],"policyTypes":["Ingress","Egress"]}})");
  auto back = json::Decode<NetworkPolicy>(*text);
  ASSERT_TRUE(back) << back.error();
  // Equality also covers presence: a peer read back without its empty podSelector would differ
  // from the source.
  EXPECT_EQ(*back, policy);
}

// A port of the wrong JSON kind fails the decode naming the field.
TEST(NetworkPolicy, BadPortFails) {
  // The path in the error holds member names without list indexes, and only that part of the
  // message is pinned.
  auto bad = json::Decode<NetworkPolicy>(R"({"spec":{"ingress":[{"ports":[{"port":true}]}]}})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("spec.ingress.ports.port"), std::string::npos) << bad.error().Message();
}

}  // namespace
}  // namespace nerova::platform::k8s::networking
