/*
 * Checks the fixture on its own and then its v1 selectors against kubectl. The first test pins
 * object counts, sample labels and the selector text, and needs no kubectl. The second evaluates
 * each v1 selector on the pods' effective labels and compares the resulting set of names with the
 * oracle's answer for the Kubernetes object it came from. It also rebuilds the expected rule
 * selector text from the rule's original selectors.
 */
#include "tests/support/calc/k8s_fixture.h"

#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/values.h"
#include "lib/selector/node.h"
#include "lib/selector/selector.h"
#include "tests/support/results.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <string>

namespace nerova::tests::calc {
namespace {

namespace model = backend::model;

// A selector that does not parse is recorded as a failure and matches no pod, so the test goes on
// to its other checks. Without ns, pods of all namespaces are considered.
std::set<std::string> PodsMatching(const K8sFixture& f, std::string_view selectorText,
                                   std::optional<std::string> ns = std::nullopt) {
  auto sel = selector::Parse(selectorText);
  EXPECT_TRUE(sel) << selectorText << ": " << sel.error();
  std::set<std::string> out;
  for (const Json& pod : f.pods) {
    if (ns && pod.at("metadata").at("namespace") != *ns) {
      continue;
    }
    if (sel && (*sel)->Evaluate(f.EffectiveLabels(pod))) {
      out.insert(K8sFixture::NameOf(pod));
    }
  }
  return out;
}

// The namespace part a namespaced rule's selector gets from the peer's namespace selector.
std::string NamespacePart(const std::string& original) {
  // all() names no label that could take the prefix, so it becomes a test for the namespace label,
  // which Loads finds on every pod.
  if (original == "all()") {
    return "has(nerova.dev/namespace)";
  }
  auto sel = selector::Parse(original);
  EXPECT_TRUE(sel) << original;
  // The visitor rewrites label names in the parsed tree, so a selector on team becomes one on
  // pnns.team, and the tree is then printed as text.
  selector::PrefixVisitor prefix("pnns.");
  (*sel)->AcceptVisitor(prefix);
  return (*sel)->String();
}

// The fixture loads: every pod has its workload endpoint, every policy its v1 form.
TEST(K8sFixture, Loads) {
  const K8sFixture& f = K8sFixture::Get();
  EXPECT_EQ(f.localNode, "node-a");
  EXPECT_EQ(f.namespaces.size(), 3u);
  EXPECT_EQ(f.pods.size(), 9u);
  EXPECT_EQ(f.networkPolicies.size(), 8u);
  int local = 0;
  for (const Json& pod : f.pods) {
    local += f.IsLocal(pod) ? 1 : 0;
    EXPECT_EQ(f.EffectiveLabels(pod).at("nerova.dev/namespace"), pod.at("metadata").at("namespace"));
  }
  EXPECT_EQ(local, 6);
  for (const Json& policy : f.networkPolicies) {
    EXPECT_EQ(f.V1Policy(policy).namespaceName, policy.at("metadata").at("namespace"));
  }
  // These two labels carry the namespace and service-account prefixes, so they check that profile
  // labels are merged into the pod's own.
  EXPECT_EQ(f.EffectiveLabels(*f.Pod("prod/web-1")).at("pnns.team"), "a");
  EXPECT_EQ(f.EffectiveLabels(*f.Pod("prod/web-1")).at("pnsa.nerova.dev/name"), "web");
  // Covers match labels and all four operators in one selector, which also fixes the order of the
  // terms: labels first, then expressions as listed.
  EXPECT_EQ(KubectlOracle::LabelSelectorText(
                Json::parse(R"({"matchLabels":{"a":"1"},"matchExpressions":[{"key":"b","operator":"In","values":["x","y"]},
                               {"key":"c","operator":"NotIn","values":["z"]},{"key":"d","operator":"Exists"},
                               {"key":"e","operator":"DoesNotExist"}]})")),
            "a=1,b in (x,y),c notin (z),d,!e");
}

// The v1 forms select what Kubernetes selects: each policy's selector evaluated on every pod's
// effective labels picks the pods kubectl lists for its podSelector in its namespace, and each
// rule's selector the pods its peer admits; a namespace selector reaches the rule as its
// prefixed canonical text.
TEST(K8sFixture, V1SelectorsAgreeWithKubectl) {
  NEROVA_REQUIRE_KUBECTL();
  const K8sFixture& f = K8sFixture::Get();
  NEROVA_ASSERT_OK_AND_ASSIGN(auto oracle, KubectlOracle::Start(f));
  for (const Json& policy : f.networkPolicies) {
    SCOPED_TRACE(K8sFixture::NameOf(policy));
    const model::Policy& v1 = f.V1Policy(policy);
    NEROVA_ASSERT_OK_AND_ASSIGN(std::set<std::string> selected, oracle->SelectedPods(policy));
    // No namespace is passed, so the v1 selector itself must confine the match to the policy's
    // namespace to equal kubectl's answer.
    EXPECT_EQ(PodsMatching(f, v1.selector), selected);
    for (const char* direction : {"ingress", "egress"}) {
      const auto& rules = std::string_view(direction) == "ingress" ? v1.inboundRules : v1.outboundRules;
      // The rule list is optional; a direction without one runs no iterations, and so never asks
      // PeerOfV1Rule about it.
      for (size_t i = 0; rules && i < rules->size(); ++i) {
        SCOPED_TRACE(std::string(direction) + " rule " + std::to_string(i));
        const model::Rule& rule = (*rules)[i];
        const bool in = std::string_view(direction) == "ingress";
        // The peer is the source of an ingress rule and the destination of an egress rule.
        const std::string& sel = in ? rule.srcSelector : rule.dstSelector;
        const std::string& original = in ? rule.originalSrcSelector : rule.originalDstSelector;
        const std::string& originalNs = in ? rule.originalSrcNamespaceSelector : rule.originalDstNamespaceSelector;
        std::optional<Json> peer = K8sFixture::PeerOfV1Rule(policy, direction, i);
        NEROVA_ASSERT_OK_AND_ASSIGN(std::set<std::string> admitted, oracle->PeerPods(policy, peer));
        // An ipBlock reaches the rule as networks, not as a selector. It has to be handled before
        // the comparison below, which would read its empty selector as all pods.
        if (peer && peer->contains("ipBlock")) {
          EXPECT_TRUE(sel.empty());
          EXPECT_TRUE(admitted.empty());
          EXPECT_FALSE((in ? rule.AllSrcNets() : rule.AllDstNets()).empty());
          continue;
        }
        // Past the ipBlock case, an empty selector means the rule admits everyone, hence all().
        EXPECT_EQ(PodsMatching(f, sel.empty() ? "all()" : sel), admitted);
        if (!sel.empty()) {
          // Without a namespace selector the rule is pinned to the policy's own namespace: in
          // prod, the text is "(nerova.dev/namespace == 'prod') && (...)" with the original pod
          // selector in the second part.
          const std::string ns = originalNs.empty() ? "nerova.dev/namespace == '" +
                                                          policy.at("metadata").at("namespace").get<std::string>() + "'"
                                                    : NamespacePart(originalNs);
          EXPECT_EQ(sel, "(" + ns + ") && (" + original + ")");
        }
      }
    }
  }
}

}  // namespace
}  // namespace nerova::tests::calc
