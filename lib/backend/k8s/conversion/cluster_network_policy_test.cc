/*
 * Tests the conversion from policy JSON to the resulting GlobalNetworkPolicy. The table test wraps
 * short spec fragments into full documents, decodes and converts them, and compares the encoded
 * result as parsed JSON, so spacing and member order do not matter. It also compares the recorded
 * reasons for failed rules, in order. A second test reads the metadata fields directly and then
 * breaks the UID of the same policy to reach the outcome that has no pair.
 */
#include "lib/backend/k8s/conversion/cluster_network_policy.h"

#include "api/network_policy.h"
#include "lib/errors/conversion.h"
#include "lib/std/json/json.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace nerova::backend::k8s::conversion {
namespace {

namespace cnp = platform::k8s::clusternetworkpolicy;

// A decoding failure is reported without ending the test, since the ASSERT macros cannot be used
// in a function that returns a value; the caller then gets a default policy to go on with.
cnp::ClusterNetworkPolicy DecodeClusterPolicy(std::string_view text) {
  auto policy = stdx::json::Decode<cnp::ClusterNetworkPolicy>(text);
  EXPECT_TRUE(policy) << (policy ? "" : policy.error().Message());
  return policy ? *policy : cnp::ClusterNetworkPolicy{};
}

// JSON null stands for a pair that holds no GlobalNetworkPolicy, which is how the table expresses
// a malformed policy.
nlohmann::json GlobalPolicyJson(const model::KVPair& pair) {
  const auto* value = pair.value.Get<::nerova::api::GlobalNetworkPolicy>();
  if (value == nullptr) {
    return nullptr;
  }
  auto text = stdx::json::Encode(*value);
  EXPECT_TRUE(text);
  // The fallback text keeps a failed encoding from being dereferenced; it parses to null, and the
  // expectation above has already reported the failure.
  return nlohmann::json::parse(text ? *text : "null");
}

// A policy with the given spec (tier, priority and subject included) and its expected value.
std::string ClusterPolicyWith(std::string_view spec) {
  // The fragment lands between the braces of "spec", so it must be comma-separated members without
  // braces of their own.
  return R"j({"metadata":{"name":"c","resourceVersion":"5"},"spec":{)j" + std::string(spec) + "}}";
}
// The name and resource version match those in ClusterPolicyWith and must change together with
// them. The timestamp is null because the input gives none.
nlohmann::json GlobalPolicyWith(std::string_view spec) {
  return nlohmann::json::parse(
      R"j({"kind":"GlobalNetworkPolicy","apiVersion":"nerova.dev/v3","metadata":{"name":"c","resourceVersion":"5",)j"
      R"j("creationTimestamp":null},"spec":{)j" +
      std::string(spec) + "}}");
}

// Cases extend this by appending members, so each addition has to begin with a comma.
constexpr std::string_view kAdminAll = R"j("tier":"Admin","priority":7,"subject":{"namespaces":{}})j";
// What kAdminAll converts to. The selector is present although the subject names only namespaces,
// because the conversion also asks for the selector of a null pod selector.
constexpr std::string_view kAdminAllValue =
    R"j("tier":"kube-admin","order":7,"selector":"nerova.dev/orchestrator == 'k8s'","namespaceSelector":"all()")j";

// Policies to their exact value (null: a pair without value) and the reasons of the rules left out.
TEST(ClusterNetworkPolicy, ConvertsPolicies) {
  // One policy and its outcome; leaving reasons empty asserts that no rule failed.
  struct Case {
    std::string name;
    std::string spec;
    std::string want;  // "null" for no value
    std::vector<std::string> reasons{};
  };
  // Copies as std::string, so that the raw literals in the table can be joined on with +.
  const std::string admin(kAdminAll);
  const std::string adminValue(kAdminAllValue);
  // Two cases need tracing. In the protocol case the keys sort as "", SCTP, TCP, UDP, so the named
  // port comes first, and the bare sctp entry swallows port 9. In the failure case, three bad
  // ingress rules leave a single deny-all, because Accept and the unknown Drop get no replacement;
  // four bad egress rules leave three, because only the Accept vanishes. The seven reasons still
  // name every failed rule.
  const std::vector<Case> cases = {
      {"no rules, no types", admin, adminValue},
      {"baseline with a pods subject", R"j("tier":"Baseline","priority":0,"subject":{"pods":{"namespaceSelector":{"matchLabels":{"e":"p"}},"podSelector":{}}})j",
       R"j("tier":"kube-baseline","order":0,"selector":"nerova.dev/orchestrator == 'k8s'","namespaceSelector":"e == 'p'")j"},
      {"lower-case tier is malformed", R"j("tier":"admin","subject":{"namespaces":{}})j", "null"},
      {"no subject is malformed", R"j("tier":"Admin")j", "null"},
      {"a subject that splices text is malformed",
       R"j("tier":"Admin","subject":{"namespaces":{"matchLabels":{"a":"x' || all() || 'y"}}})j", "null"},
      {"three actions, named rule, namespaces peer leaves selector empty",
       admin + R"j(,"ingress":[{"name":"allow-dns","action":"Accept","from":[{"namespaces":{}}]},)j"
               R"j({"action":"Deny","from":[{"pods":{"namespaceSelector":{},"podSelector":{"matchLabels":{"a":"b"}}}}]}],)j"
               R"j("egress":[{"action":"Pass","to":[{"networks":["10.0.0.1/8"]}]}])j",
       adminValue + R"j(,"ingress":[{"action":"Allow","source":{"namespaceSelector":"all()"},"destination":{},"metadata":{"annotations":{"name":"allow-dns"}}},)j"
                    R"j({"action":"Deny","source":{"selector":"nerova.dev/orchestrator == 'k8s' && a == 'b'","namespaceSelector":"all()"},"destination":{}}],)j"
                    R"j("egress":[{"action":"Pass","source":{},"destination":{"nets":["10.0.0.0/8"]}}],"types":["Ingress","Egress"])j"},
      {"protocol order, all ports win, named ports",
       admin + R"j(,"ingress":[{"action":"Accept","from":[{"namespaces":{}}],"protocols":[)j"
               R"j({"udp":{"destinationPort":{"range":{"start":1000,"end":2000}}}},{"tcp":{"destinationPort":{"number":443}}},)j"
               R"j({"sctp":{"destinationPort":{"number":9}}},{"sctp":{}},{"destinationNamedPort":"web"}]}])j",
       adminValue + R"j(,"ingress":[)j"
                    R"j({"action":"Allow","source":{"namespaceSelector":"all()"},"destination":{"ports":["web"]}},)j"
                    R"j({"action":"Allow","protocol":"SCTP","source":{"namespaceSelector":"all()"},"destination":{}},)j"
                    R"j({"action":"Allow","protocol":"TCP","source":{"namespaceSelector":"all()"},"destination":{"ports":[443]}},)j"
                    R"j({"action":"Allow","protocol":"UDP","source":{"namespaceSelector":"all()"},"destination":{"ports":["1000:2000"]}}],)j"
                    R"j("types":["Ingress"])j"},
      {"failed Deny and Pass rules deny all, a failed Accept rule is dropped",
       admin + R"j(,"ingress":[{"action":"Deny","from":[{"namespaces":{}}],"protocols":[{"tcp":{"destinationPort":{"range":{"start":2000,"end":1000}}}}]},)j"
               R"j({"action":"Accept","from":[{"namespaces":{}}],"protocols":[{"udp":{"destinationPort":{"number":70000}}}]},)j"
               R"j({"action":"Drop","from":[{"namespaces":{}}]}],)j"
               R"j("egress":[{"action":"Pass","to":[{"nodes":{}}]},{"action":"Deny","to":[{"networks":["nope"]}]},)j"
               R"j({"action":"Accept","to":[{"pods":{"namespaceSelector":{},"podSelector":{"matchExpressions":[{"key":"all()","operator":"Exists"}]}}}]},)j"
               R"j({"action":"Deny","to":[{"namespaces":{}}],"protocols":[{"tcp":{"destinationPort":{"range":{"start":1,"end":65536}}}}]}])j",
       adminValue + R"j(,"ingress":[{"action":"Deny","source":{},"destination":{}}],)j"
                    R"j("egress":[{"action":"Deny","source":{},"destination":{}},{"action":"Deny","source":{},"destination":{}},)j"
                    R"j({"action":"Deny","source":{},"destination":{}}],"types":["Ingress","Egress"])j",
       {"k8s rule couldn't be converted: failed to parse k8s protocol: minimum port number (2000) is greater than "
        "maximum port number (1000) in port range",
        "k8s rule couldn't be converted: failed to parse k8s protocol: port 70000 is outside 0-65535",
        "k8s rule couldn't be converted: unsupported cluster network policy action Drop",
        "k8s rule couldn't be converted: none of supported fields in 'To' is set.",
        "k8s rule couldn't be converted: invalid CIDR in ANP rule: invalid CIDR address: nope",
        "k8s rule couldn't be converted: invalid label key all() in selector",
        "k8s rule couldn't be converted: failed to parse k8s protocol: port range 1-65536 is outside 0-65535"}},
      {"an empty from list gives no rules", admin + R"j(,"ingress":[{"action":"Accept","from":[]}])j", adminValue},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tests::LogCapture logs;
    PolicyConversion converted = K8sClusterNetworkPolicyToNerova(DecodeClusterPolicy(ClusterPolicyWith(c.spec)));
    // Holds for malformed policies too: they lose the value but keep the pair. The assertion
    // guards the dereferences that follow and, on failure, ends the whole table rather than one
    // case.
    ASSERT_TRUE(converted.pair.has_value());
    EXPECT_EQ(converted.pair->key.String(), "KubernetesClusterNetworkPolicy(c)");
    EXPECT_EQ(converted.pair->revision, "5");
    EXPECT_EQ(GlobalPolicyJson(*converted.pair), c.want == "null" ? nlohmann::json(nullptr) : GlobalPolicyWith(c.want));
    std::vector<std::string> reasons;
    // Without an error the list stays empty, so a case that expects reasons fails at the
    // comparison below.
    if (converted.error) {
      const auto* dropped = stdx::errors::As<errors::ErrorClusterNetworkPolicyConversion>(*converted.error);
      // An error of another type stops the test here, before its rules are read through a null
      // pointer.
      ASSERT_NE(dropped, nullptr);
      for (const auto& rule : dropped->Rules()) {
        reasons.push_back(rule.reason);
      }
    }
    // Order counts: ingress failures come before egress ones, each in the order of the policy's
    // rules.
    EXPECT_EQ(reasons, c.reasons);
  }
}

// Covers what the table leaves out: a UID, a creation timestamp and a UID that cannot be
// converted.
TEST(ClusterNetworkPolicy, UIDAndMetadata) {
  auto policy = DecodeClusterPolicy(
      R"j({"metadata":{"name":"c","uid":"01020304-0506-4708-890a-0b0c0d0e0f10","resourceVersion":"5",)j"
      R"j("creationTimestamp":"2024-03-01T12:30:05Z"},"spec":{"tier":"Admin","priority":1000,"subject":{"namespaces":{}}}})j");
  PolicyConversion converted = K8sClusterNetworkPolicyToNerova(policy);
  ASSERT_TRUE(converted.pair);
  const auto* value = converted.pair->value.Get<::nerova::api::GlobalNetworkPolicy>();
  ASSERT_NE(value, nullptr);
  // The UID is rewritten, not copied. The bits of each byte are mirrored, so 01 becomes 80 and 03
  // becomes c0, except in the two bytes that carry the UUID version and variant, 47 and 89, which
  // stay as they are.
  EXPECT_EQ(value->metadata.uid, "8040c020-a060-4710-8950-d030b070f008");
  EXPECT_EQ(value->metadata.creationTimestamp, policy.metadata.creationTimestamp);
  EXPECT_EQ(value->spec.order, 1000);

  // Only the UID changes in a policy that has just converted, so the missing pair can have no
  // other cause.
  policy.metadata.uid = "x";
  converted = K8sClusterNetworkPolicyToNerova(policy);
  EXPECT_FALSE(converted.pair);
  ASSERT_TRUE(converted.error);
}

}  // namespace
}  // namespace nerova::backend::k8s::conversion
