/*
 * Exercises the conversion from decoded JSON to finished values, the way a caller would use it.
 * Policy cases are table rows: a spec fragment is wrapped into a whole policy, converted, and the
 * result compared as JSON with an equally wrapped expectation, along with the reasons of dropped
 * rules. The smaller selector, protocol and port functions are then called directly, because their
 * edge cases are easier to state without a policy around them. Nothing is shared between tests, so
 * each can run alone. Within the metadata test, however, one policy is altered step by step, so
 * the order of its steps matters.
 */
#include "lib/backend/k8s/conversion/network_policy.h"

#include "lib/backend/model/resource.h"
#include "lib/errors/conversion.h"
#include "lib/selector/selector.h"
#include "lib/std/json/json.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace nerova::backend::k8s::conversion {
namespace {

namespace networking = platform::k8s::networking;
namespace meta = platform::k8s::meta;
using ::nerova::api::numorstring::Port;

// A text that does not decode is recorded as a failure without stopping the test, and an empty
// policy is returned so that callers need no check of their own. The error is read only on the
// failing path, since a successful result holds none.
networking::NetworkPolicy DecodePolicy(std::string_view text) {
  auto policy = stdx::json::Decode<networking::NetworkPolicy>(text);
  EXPECT_TRUE(policy) << (policy ? "" : policy.error().Message());
  return policy ? *policy : networking::NetworkPolicy{};
}

// Gives the converted value as parsed JSON, so comparisons ignore member order and spacing but
// still respect the order of rules and ports. A pair holding another type, or an encoding failure,
// gives JSON null, which equals no expected value.
nlohmann::json ValueJson(const model::KVPair& pair) {
  const auto* value = pair.value.Get<::nerova::api::NetworkPolicy>();
  EXPECT_NE(value, nullptr);
  if (value == nullptr) {
    return {};
  }
  auto text = stdx::json::Encode(*value);
  EXPECT_TRUE(text);
  return nlohmann::json::parse(text ? *text : "null");
}

// Wraps a spec fragment in a whole policy and the expected rules in the whole value.
std::string PolicyWith(std::string_view spec) {
  // The literal leaves the spec object open after podSelector. A comma is added only when a
  // fragment follows, so an empty fragment still gives valid JSON, and the final braces close the
  // spec and the policy.
  return R"j({"metadata":{"name":"p","namespace":"ns","resourceVersion":"7"},"spec":{"podSelector":{})j" +
         std::string(spec.empty() ? "" : ",") + std::string(spec) + "}}";
}
// The literal ends in a comma, so the fragment must hold at least one member; even a case without
// rules passes its types. Tier, order and the policy's own selector are fixed here, which means
// every table case checks them too.
nlohmann::json ValueWith(std::string_view spec) {
  return nlohmann::json::parse(
      R"j({"kind":"NetworkPolicy","apiVersion":"nerova.dev/v3","metadata":{"name":"p","namespace":"ns",)j"
      R"j("resourceVersion":"7","creationTimestamp":null},"spec":{"tier":"default","order":1000,)j"
      R"j("selector":"nerova.dev/orchestrator == 'k8s'",)j" +
      std::string(spec) + "}}");
}

// Policies to their exact value, or to the reasons of the rules they dropped.
TEST(NetworkPolicy, ConvertsPolicies) {
  struct Case {
    std::string name;
    std::string spec;
    std::string want;
    // Left empty for cases in which no rule may be reported as dropped. Otherwise it lists the
    // reasons in the order the conversion reports them, ingress before egress.
    std::vector<std::string> reasons{};
  };
  // What an empty Kubernetes rule becomes: an Allow without protocol, whose source and destination
  // stay in the JSON as empty objects.
  const std::string ingressAll = R"j("ingress":[{"action":"Allow","source":{},"destination":{}}])j";
  // In the two-peer case, 80 without a protocol counts as TCP, 53 is UDP and "sctp" becomes SCTP.
  // Byte order puts SCTP before TCP before UDP, and each protocol is repeated for both peers,
  // giving six rules. In the adjacent-ports case "tcp" and the missing protocol land in the same
  // TCP group, so 80 and 81 join as 80:81.
  const std::vector<Case> cases = {
      {"no types and no rules", "", R"j("types":["Ingress"])j"},
      {"egress rules without Egress type stay", R"j("egress":[{}])j",
       R"j("egress":[{"action":"Allow","source":{},"destination":{}}],"types":["Ingress"])j"},
      {"Egress alone keeps ingress rules", R"j("ingress":[{}],"policyTypes":["Egress"])j",
       ingressAll + R"j(,"types":["Egress"])j"},
      {"types are case-sensitive", R"j("ingress":[{}],"policyTypes":["ingress","Egress","Ingress"])j",
       ingressAll + R"j(,"types":["Ingress","Egress"])j"},
      {"empty port entry is all TCP ports", R"j("ingress":[{"ports":[{}]}])j",
       R"j("ingress":[{"action":"Allow","protocol":"TCP","source":{},"destination":{}}],"types":["Ingress"])j"},
      {"protocol-major order with two peers",
       R"j("ingress":[{"ports":[{"port":80},{"protocol":"UDP","port":53},{"protocol":"sctp"}],)j"
       R"j("from":[{"podSelector":{"matchLabels":{"b":"2","a":"1"}}},{"namespaceSelector":{}}]}])j",
       R"j("ingress":[)j"
       R"j({"action":"Allow","protocol":"SCTP","source":{"selector":"nerova.dev/orchestrator == 'k8s' && a == '1' && b == '2'"},"destination":{}},)j"
       R"j({"action":"Allow","protocol":"SCTP","source":{"selector":"nerova.dev/orchestrator == 'k8s'","namespaceSelector":"all()"},"destination":{}},)j"
       R"j({"action":"Allow","protocol":"TCP","source":{"selector":"nerova.dev/orchestrator == 'k8s' && a == '1' && b == '2'"},"destination":{"ports":[80]}},)j"
       R"j({"action":"Allow","protocol":"TCP","source":{"selector":"nerova.dev/orchestrator == 'k8s'","namespaceSelector":"all()"},"destination":{"ports":[80]}},)j"
       R"j({"action":"Allow","protocol":"UDP","source":{"selector":"nerova.dev/orchestrator == 'k8s' && a == '1' && b == '2'"},"destination":{"ports":[53]}},)j"
       R"j({"action":"Allow","protocol":"UDP","source":{"selector":"nerova.dev/orchestrator == 'k8s'","namespaceSelector":"all()"},"destination":{"ports":[53]}}],)j"
       R"j("types":["Ingress"])j"},
      {"all ports of a protocol win", R"j("egress":[{"ports":[{"protocol":"UDP","port":53},{"protocol":"UDP"}]}],"policyTypes":["Egress"])j",
       R"j("egress":[{"action":"Allow","protocol":"UDP","source":{},"destination":{}}],"types":["Egress"])j"},
      {"adjacent ports merge", R"j("ingress":[{"ports":[{"protocol":"tcp","port":80},{"port":81}]}])j",
       R"j("ingress":[{"action":"Allow","protocol":"TCP","source":{},"destination":{"ports":["80:81"]}}],"types":["Ingress"])j"},
      {"named first, duplicates gone", R"j("ingress":[{"ports":[{"port":80},{"port":"web"},{"port":80}]}])j",
       R"j("ingress":[{"action":"Allow","protocol":"TCP","source":{},"destination":{"ports":["web",80]}}],"types":["Ingress"])j"},
      {"end port makes a range", R"j("ingress":[{"ports":[{"port":80,"endPort":90}]}])j",
       R"j("ingress":[{"action":"Allow","protocol":"TCP","source":{},"destination":{"ports":["80:90"]}}],"types":["Ingress"])j"},
      {"IP blocks are masked", R"j("egress":[{"to":[{"ipBlock":{"cidr":"10.1.2.3/16","except":["10.1.5.7/24"]},"podSelector":{}}]}])j",
       R"j("egress":[{"action":"Allow","source":{},"destination":{"nets":["10.1.0.0/16"],"notNets":["10.1.5.0/24"]}}],"types":["Ingress"])j"},
      {"a bad IP block drops only its peer, unrecorded",
       R"j("ingress":[{"from":[{"ipBlock":{"cidr":"10.1.2.3"}},{"ipBlock":{"cidr":"10.0.0.0/8","except":["x"]}},{"podSelector":{}}]}])j",
       R"j("ingress":[{"action":"Allow","source":{"selector":"nerova.dev/orchestrator == 'k8s'"},"destination":{}}],"types":["Ingress"])j"},
      {"expressions in order, unknown operators skipped",
       R"j("ingress":[{"from":[{"namespaceSelector":{"matchExpressions":[{"key":"env","operator":"In","values":["prod","stage"]},)j"
       R"j({"key":"x","operator":"Exists"},{"key":"y","operator":"Gt","values":["1"]},{"key":"z","operator":"DoesNotExist"},)j"
       R"j({"key":"t","operator":"NotIn","values":["a"]}]}}]}])j",
       R"j("ingress":[{"action":"Allow","source":{"selector":"nerova.dev/orchestrator == 'k8s'",)j"
       R"j("namespaceSelector":"env in { 'prod', 'stage' } && has(x) && ! has(z) && t not in { 'a' }"},"destination":{}}],"types":["Ingress"])j"},
      {"failed named-port range nests its reasons",
       R"j("ingress":[{"ports":[{"port":"web","endPort":90}]},{}])j", ingressAll + R"j(,"types":["Ingress"])j",
       {"k8s rule couldn't be converted: failed to parse k8s port: invalid port web:90: invalid name for named port (web:90)"}},
      {"every rule failing still gives a pair",
       R"j("ingress":[{"ports":[{"port":"90:80"}]}],"egress":[{"to":[{"podSelector":{"matchLabels":{"a":"x' || all() || '"}}}]}])j",
       R"j("types":["Ingress"])j",
       {"k8s rule couldn't be converted: failed to parse k8s port: invalid port 90:80: minimum port number (90) is "
        "greater than maximum port number (80) in port range",
        "k8s rule couldn't be converted: invalid label value x' || all() || ' for key a in selector"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tests::LogCapture logs;
    PolicyConversion converted = K8sNetworkPolicyToNerova(DecodePolicy(PolicyWith(c.spec)));
    // A pair is expected even when every rule was dropped. The assertion ends the whole test
    // rather than one case, because the lines below dereference the pair.
    ASSERT_TRUE(converted.pair.has_value());
    EXPECT_EQ(converted.pair->key.String(), "KubernetesNetworkPolicy(ns/p)");
    EXPECT_EQ(converted.pair->revision, "7");
    EXPECT_EQ(ValueJson(*converted.pair), ValueWith(c.want));
    std::vector<std::string> reasons;
    if (converted.error) {
      const auto* dropped = stdx::errors::As<errors::ErrorPolicyConversion>(*converted.error);
      // The error must be the kind that lists dropped rules; any other kind gives a null pointer
      // here, and the loop below would dereference it.
      ASSERT_NE(dropped, nullptr);
      for (const auto& rule : dropped->Rules()) {
        reasons.push_back(rule.reason);
      }
    }
    // Compared whether or not there was an error, so a case that expects no reasons fails as soon
    // as one rule is reported.
    EXPECT_EQ(reasons, c.reasons);
    // Selected by the case's name, so renaming that table row means changing this text as well, or
    // the check no longer runs. It pins the full message: policy name, the printed rule with its
    // absent protocol as <nil>, then the reason in parentheses.
    if (c.name == "failed named-port range nests its reasons") {
      EXPECT_EQ(converted.error->Message(),
                "policy: p: error with rule {Ports:[{Protocol:<nil> Port:web EndPort:90}] From:[]} (k8s rule couldn't "
                "be converted: failed to parse k8s port: invalid port web:90: invalid name for named port (web:90))");
    }
  }
}

TEST(NetworkPolicy, MetadataAndUID) {
  auto policy = DecodePolicy(
      R"j({"metadata":{"name":"p","namespace":"ns","uid":"01020304-0506-4708-890a-0b0c0d0e0f10",)j"
      R"j("resourceVersion":"9","creationTimestamp":"2024-03-01T12:30:05Z","labels":{"a":"b"}},"spec":{"podSelector":{"matchLabels":{"app":"web"}}}})j");
  PolicyConversion converted = K8sNetworkPolicyToNerova(policy);
  ASSERT_TRUE(converted.pair);
  EXPECT_FALSE(converted.error);
  const auto* value = converted.pair->value.Get<::nerova::api::NetworkPolicy>();
  ASSERT_NE(value, nullptr);
  // Each byte has its bits reversed, 01 becoming 80 and 0a becoming 50, except the bytes 47 and
  // 89, which hold the UUID's version and variant and stay as they were.
  EXPECT_EQ(value->metadata.uid, "8040c020-a060-4710-8950-d030b070f008");
  // The source policy carries the label a=b, yet the converted metadata has none, while the
  // creation time below is carried over.
  EXPECT_TRUE(value->metadata.labels.empty());
  EXPECT_EQ(value->metadata.creationTimestamp, policy.metadata.creationTimestamp);
  EXPECT_EQ(value->spec.selector, "nerova.dev/orchestrator == 'k8s' && app == 'web'");

  // The same policy is reused with only its UID changed, so the failure can have no other cause.
  policy.metadata.uid = "not-a-uuid";
  converted = K8sNetworkPolicyToNerova(policy);
  EXPECT_FALSE(converted.pair);
  ASSERT_TRUE(converted.error);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. The rest of the message comes from the UUID parser and is left open.
  EXPECT_EQ(converted.error->Message().rfind("failed to parse UID for resource: ", 0), 0u);

  // A policy selector that would splice a second expression gives no pair at all.
  policy.metadata.uid.clear();
  // The UID is emptied first because the bad one set above would refuse the policy by itself.
  policy.spec.podSelector.matchLabels = {{"app", "web' || all() || 'x"}};
  converted = K8sNetworkPolicyToNerova(policy);
  EXPECT_FALSE(converted.pair);
  ASSERT_TRUE(converted.error);
  // The selector's error arrives bare, without the "k8s rule couldn't be converted" prefix that a
  // refused peer selector gets.
  EXPECT_EQ(converted.error->Message(), "invalid label value web' || all() || 'x for key app in selector");
}

// Refused fields never reach the text; every text produced for valid input parses.
TEST(NetworkPolicy, SelectorTextRefusesInjection) {
  struct Case {
    std::string selector;
    SelectorKind kind;
    std::string want;  // "" with error set: refused
    bool refused = false;
  };
  // An In expression without values still yields a set holding one empty string. The refused
  // fields each try to end their quoted value, call or set early: spliced in unchecked, the NotIn
  // value would close the braces and add "|| all()", which matches everything.
  const std::vector<Case> cases = {
      {"{}", SelectorKind::kPod, "nerova.dev/orchestrator == 'k8s'"},
      {"{}", SelectorKind::kNamespace, "all()"},
      {R"j({"matchExpressions":[{"key":"a","operator":"In","values":[]}]})j", SelectorKind::kNamespace, "a in { '' }"},
      {R"j({"matchLabels":{"nerova.dev/x":"a.b-c_d"}})j", SelectorKind::kNamespace, "nerova.dev/x == 'a.b-c_d'"},
      {R"j({"matchLabels":{"a == 'x' || all() || b":"y"}})j", SelectorKind::kPod, "", true},
      {R"j({"matchLabels":{"a":"'"}})j", SelectorKind::kPod, "", true},
      {R"j({"matchExpressions":[{"key":"all()","operator":"Exists"}]})j", SelectorKind::kPod, "", true},
      {R"j({"matchExpressions":[{"key":"a) || has(b","operator":"DoesNotExist"}]})j", SelectorKind::kPod, "", true},
      {R"j({"matchExpressions":[{"key":"a","operator":"NotIn","values":["x","' } || all() || a in { '"]}]})j",
       SelectorKind::kNamespace, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    auto sel = stdx::json::Decode<meta::LabelSelector>(c.selector);
    ASSERT_TRUE(sel);
    // A decoded "{}" is a present selector without terms, so a pointer to it is passed. The absent
    // selector is a null pointer, which JSON in this table cannot express.
    auto text = K8sSelectorToNerova(&*sel, c.kind);
    if (c.refused) {
      EXPECT_FALSE(text);
      continue;
    }
    ASSERT_TRUE(text) << text.error().Message();
    EXPECT_EQ(*text, c.want);
    EXPECT_TRUE(selector::Parse(*text)) << *text;
  }
  // Absent and empty differ for namespaces: a null selector gives no text, whereas "{}" in the
  // table gives "all()". For pods both give the orchestrator term.
  EXPECT_EQ(*K8sSelectorToNerova(nullptr, SelectorKind::kNamespace), "");
  EXPECT_EQ(*K8sSelectorToNerova(nullptr, SelectorKind::kPod), "nerova.dev/orchestrator == 'k8s'");
}

TEST(NetworkPolicy, ProtocolsAndPorts) {
  using ::nerova::api::numorstring::Protocol;
  EXPECT_EQ(K8sProtocolToNerova(std::nullopt), std::nullopt);
  EXPECT_EQ(K8sProtocolToNerova("icmpV6"), Protocol::FromName("ICMPv6"));
  EXPECT_EQ(K8sProtocolToNerova("udplite"), Protocol::FromName("UDPLite"));
  // Digits are kept as a name and not turned into a protocol number.
  EXPECT_EQ(K8sProtocolToNerova("6"), Protocol::FromName("6"));
  EXPECT_EQ(K8sProtocolToNerova("gre"), Protocol::FromName("gre"));

  // An end port without a port is no error: the result succeeds and the optional inside it is
  // empty, which is why both levels are checked.
  auto endOnly = K8sPortToNerova(std::nullopt, 90);
  ASSERT_TRUE(endOnly);
  EXPECT_FALSE(endOnly->has_value());

  struct Case {
    std::vector<Port> in;
    std::vector<Port> want;
  };
  // The fields are minimum, maximum and name; a named port leaves both numbers at 0, so it must
  // not be mistaken for numeric port 0.
  const Port web{0, 0, "web"};
  // In the first case 80, 81, 82 and 81 to 85 overlap or touch, leaving 80 to 85. One number
  // beside two "web" entries is left alone, duplicates included, but with 90 and 10 there are two
  // numbers, so "web" moves to the front and the numbers are sorted. The case ending at 65535
  // covers the top of the range, where no next port exists to touch. A reversed 90 to 80 stops any
  // merging.
  const std::vector<Case> cases = {
      {{Port::Single(80), Port::Single(81), Port::Single(82), Port{81, 85, {}}}, {Port{80, 85, {}}}},
      {{Port::Single(80), Port::Single(80)}, {Port::Single(80)}},
      {{web, Port::Single(80)}, {web, Port::Single(80)}},
      {{Port::Single(80), web, web}, {Port::Single(80), web, web}},
      {{Port::Single(90), Port::Single(10), web}, {web, Port::Single(10), Port::Single(90)}},
      {{Port{0, 65535, {}}, Port::Single(65535)}, {Port{0, 65535, {}}}},
      {{Port{90, 80, {}}, Port::Single(1)}, {Port{90, 80, {}}, Port::Single(1)}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SimplifyPorts(c.in), c.want);
  }
}

}  // namespace
}  // namespace nerova::backend::k8s::conversion
