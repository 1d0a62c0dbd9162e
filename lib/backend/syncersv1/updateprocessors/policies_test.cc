/*
 * Feeds v3 policies, tiers and profiles to the converters and checks the v1 keys, values and
 * revisions that come out. Most cases go through a processor's Process, where a conversion that
 * fails shows up as a pair without a value; cases that need the error itself, or only the
 * converted value, call the converter directly. Expected selectors are compared as exact text, so
 * quoting and parentheses are part of what is pinned down. A log capture is set up ahead of the
 * conversions that are meant to complain, and two tests also check what was logged.
 */
#include "lib/backend/syncersv1/updateprocessors/policies.h"

#include "api/network_policy.h"
#include "api/profile.h"
#include "api/tier.h"
#include "lib/backend/model/policy.h"
#include "lib/backend/model/values.h"
#include "lib/backend/syncersv1/updateprocessors/updateprocessors_testing.h"
#include "lib/selector/selector.h"
#include "tests/support/log_capture.h"
#include "tests/support/results.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::backend::syncersv1::updateprocessors {
namespace {

using testing::OnlyValue;
using testing::Show;
using testing::V3Deletion;
using testing::V3Pair;
using Names = std::vector<std::string>;
namespace v3 = nerova::api;

using testing::N;
using testing::S;

// The object carries no kind of its own here; callers name it in V3Pair, which is why the same
// builder serves both NetworkPolicy and KubernetesNetworkPolicy pairs.
v3::NetworkPolicy NP(std::string name, std::string namespaceName, v3::NetworkPolicySpec spec) {
  return {.metadata = {.name = std::move(name), .namespaceName = std::move(namespaceName)}, .spec = std::move(spec)};
}

// No namespace is set, and the key of such a policy then prints with an empty Namespace field.
v3::GlobalNetworkPolicy GNP(std::string name, v3::GlobalNetworkPolicySpec spec) {
  return {.metadata = {.name = std::move(name)}, .spec = std::move(spec)};
}

// The policy selector of each kind: namespaced policies require their namespace, selectors of
// namespaces and service accounts are prefixed and appended.
TEST(PolicyConverters, BuildPolicySelectors) {
  struct NPCase {
    const char* name;
    v3::NetworkPolicySpec spec;
    std::string selector;
  };
  // The namespace term is joined first and the service-account term second, so the third case
  // wraps the whole first result in a further pair of parentheses. The policy's own selector keeps
  // its single quotes because it is pasted as written, while the service-account selector is
  // parsed and printed again, which gives double quotes. In the last case all() names no label, so
  // the prefix leaves it unchanged.
  const std::vector<NPCase> npCases = {
      {"selector", {.selector = "app == 'a'"}, "(app == 'a') && " + N + " == 'ns1'"},
      {"empty selector", {}, N + " == 'ns1'"},
      {"service account selector", {.selector = "app == 'a'", .serviceAccountSelector = "role == 'db'"},
       "((app == 'a') && " + N + " == 'ns1') && pnsa.role == \"db\""},
      {"service account all() is not replaced", {.serviceAccountSelector = "all()"},
       "(" + N + " == 'ns1') && all()"},
  };
  for (const NPCase& c : npCases) {
    SCOPED_TRACE(c.name);
    auto result = NewNetworkPolicyUpdateProcessor()->Process(V3Pair("NetworkPolicy", NP("p", "ns1", c.spec)));
    const auto* policy = OnlyValue<model::Policy>(result);
    // Stops the test before the dereference below if the processor gave no policy.
    ASSERT_NE(policy, nullptr);
    EXPECT_EQ(policy->selector, c.selector);
  }

  struct GNPCase {
    const char* name;
    v3::GlobalNetworkPolicySpec spec;
    std::string selector;
  };
  // Unlike the namespaced cases, all() becomes a has() test here: on the namespace label when a
  // namespace selector is present, on the service-account label when only a service-account
  // selector is. The third case shows that the replacement also reaches the policy's own all(),
  // giving has(...) inside the parentheses. In the last case "bad((" yields no term, so nothing is
  // joined and "x == 'y'" comes back without parentheses.
  const std::vector<GNPCase> gnpCases = {
      {"namespace selector all()", {.namespaceSelector = "all()"}, "has(" + N + ")"},
      {"service account selector", {.selector = "x == 'y'", .serviceAccountSelector = "role == 'db'"},
       "(x == 'y') && pnsa.role == \"db\""},
      {"own all() replaced too", {.selector = "all()", .namespaceSelector = "team == 'a'"},
       "(has(" + N + ")) && pnns.team == \"a\""},
      {"service account all()", {.serviceAccountSelector = "all()"}, "has(" + S + ")"},
      {"unparsable namespace selector adds no term", {.selector = "x == 'y'", .namespaceSelector = "bad(("},
       "x == 'y'"},
  };
  // The "bad((" case makes ParseSelectorAttachPrefix write an error line, so the capture has to
  // exist before the loop runs.
  tests::LogCapture logs;
  for (const GNPCase& c : gnpCases) {
    SCOPED_TRACE(c.name);
    // Called without a processor, so a failed conversion stops the test with its own error rather
    // than appearing as a deletion.
    NEROVA_ASSERT_OK_AND_ASSIGN(model::Value value,
                                ConvertGlobalNetworkPolicyV3ToV1Value(model::Value::Make(GNP("g", c.spec))));
    EXPECT_EQ(value.Get<model::Policy>()->selector, c.selector);
  }
}

// The other policy fields, and the kinds and keys of the processors.
TEST(PolicyConverters, ConvertFieldsAndKeys) {
  // Tier and egress are left out on purpose: the checks below rely on the first turning into
  // "default" and on the second staying absent.
  v3::GlobalNetworkPolicySpec spec{.order = 10,
                                   .ingress = std::vector<v3::Rule>{{.action = "Allow"}},
                                   .types = Names{"Ingress", "Egress"},
                                   .doNotTrack = true,
                                   .preDNAT = true,
                                   .applyOnForward = true,
                                   .performanceHints = Names{"AssumeNeededOnEveryNode"}};
  auto gnp = NewGlobalNetworkPolicyUpdateProcessor()->Process(V3Pair("GlobalNetworkPolicy", GNP("g", spec), "5"));
  ASSERT_EQ(gnp.pairs.size(), 1u);
  EXPECT_EQ(gnp.pairs[0].key.String(), "Policy(Name=g, Namespace=, Kind=GlobalNetworkPolicy)");
  EXPECT_EQ(gnp.pairs[0].revision, "5");
  const auto* policy = gnp.pairs[0].value.Get<model::Policy>();
  ASSERT_NE(policy, nullptr);
  EXPECT_EQ(policy->tier, "default");
  EXPECT_EQ(policy->order, 10);
  EXPECT_EQ(policy->types, (Names{"ingress", "egress"}));
  EXPECT_TRUE(policy->doNotTrack && policy->preDNAT && policy->applyOnForward);
  EXPECT_EQ(policy->inboundRules->size(), 1u);
  // An absent v3 list must stay absent and not become an empty list, which is what
  // RulesAPIV3ToBackend returns for it.
  EXPECT_FALSE(policy->outboundRules.has_value());
  EXPECT_EQ(policy->performanceHints, Names{"AssumeNeededOnEveryNode"});

  // The rule is entirely empty, so neither side names a selector, and the name holds dots and a
  // prefix that must reach the key unchanged.
  auto knp = NewKubernetesNetworkPolicyUpdateProcessor()->Process(
      V3Pair("KubernetesNetworkPolicy", NP("knp.default.k", "ns1", {.tier = "t1", .ingress = std::vector<v3::Rule>{{}}})));
  ASSERT_EQ(knp.pairs.size(), 1u);
  EXPECT_EQ(knp.pairs[0].key.String(), "Policy(Name=knp.default.k, Namespace=ns1, Kind=KubernetesNetworkPolicy)");
  EXPECT_EQ(knp.pairs[0].value.Get<model::Policy>()->tier, "t1");
  EXPECT_EQ(knp.pairs[0].value.Get<model::Policy>()->namespaceName, "ns1");
  // With a policy namespace of ns1, a side holding only a not-selector would read
  // nerova.dev/namespace == 'ns1'; this side has nothing to restrict and keeps the empty selector.
  EXPECT_EQ((*knp.pairs[0].value.Get<model::Policy>()->inboundRules)[0].srcSelector, "")
      << "a rule side without selectors gets no namespace term";

  // One text field serves both outcomes: the printed key when the conversion succeeds, the error
  // message when it fails.
  struct KeyCase {
    const char* name;
    Result<model::Key> key;
    std::string text;
  };
  // The namespaced kinds are tried with one of the two parts missing at a time, since either gap
  // alone must fail. The last row passes an empty kind and still gets
  // StagedKubernetesNetworkPolicy, so that converter supplies the kind itself.
  const KeyCase keys[] = {
      {"gnp", GnpKeyConverter("KubernetesClusterNetworkPolicy")("", "", ""),
       "Missing Name field to create a model.PolicyKey"},
      {"np", NpKeyConverter("NetworkPolicy")("p", "", ""),
       "Missing Name or Namespace field to create a v1 NetworkPolicy Key"},
      {"sgnp", ConvertStagedGlobalNetworkPolicyV3ToV1Key("", "", ""),
       "Missing Name field to create a v1 NetworkPolicy Key"},
      {"snp", ConvertStagedNetworkPolicyV3ToV1Key("", "ns", ""),
       "Missing Name or Namespace field to create a v1 StagedNetworkPolicy Key"},
      {"sknp", ConvertStagedKubernetesNetworkPolicyV3ToV1Key("p", "", ""),
       "Missing Name or Namespace field to create a v1 StagedKubernetesNetworkPolicy Key"},
      {"tier", ConvertTierV3ToV1Key("", "", ""), "Missing Name or Namespace field to create a v1 Tier Key"},
      {"sknp key", ConvertStagedKubernetesNetworkPolicyV3ToV1Key("p", "ns", ""),
       "Policy(Name=p, Namespace=ns, Kind=StagedKubernetesNetworkPolicy)"},
  };
  for (const KeyCase& c : keys) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.key ? c.key->String() : c.key.error().Message(), c.text);
  }
  // A value of another type, here a plain string, must come back as an error and not be read as a
  // policy.
  EXPECT_EQ(ConvertNetworkPolicyV3ToV1Value(model::Value::Make(std::string("x"))).error().Message(),
            "Value is not a valid NetworkPolicy resource value");
}

// A hostile policy selector or namespace fails the conversion: the simple processor publishes
// the deletion of the key instead of a policy that reaches other namespaces.
TEST(PolicyConverters, HostilePolicyTextsDeleteThePolicy) {
  tests::LogCapture logs;
  // Pasted unchecked, the first selector would read (a == 'b') || (all()) && nerova.dev/namespace
  // == 'ns1'. The parentheses balance, and since && binds tighter than ||, a == 'b' would match in
  // every namespace. The second case puts the same text on a rule's source side. The third closes
  // the quote of the namespace term from inside the namespace name, while its own selector is
  // harmless.
  const std::vector<v3::NetworkPolicy> hostile = {
      NP("p", "ns1", {.selector = "a == 'b') || (all()"}),
      NP("p", "ns1", {.ingress = std::vector<v3::Rule>{{.source = {.selector = "a == 'b') || (all()"}}}}),
      NP("p", "ns1' || all() || a == 'x", {.selector = "app == 'a'"}),
  };
  for (const v3::NetworkPolicy& policy : hostile) {
    SCOPED_TRACE(policy.spec.selector + " in " + policy.metadata.namespaceName);
    auto result = NewNetworkPolicyUpdateProcessor()->Process(V3Pair("NetworkPolicy", policy, "3"));
    // The key must still be published: a pair without a value withdraws a policy sent earlier,
    // whereas no pair at all would leave it in force.
    ASSERT_EQ(result.pairs.size(), 1u);
    EXPECT_FALSE(result.pairs[0].value) << Show(result.pairs[0]);
  }
  // This policy has no namespace, so the service-account selector is what causes the pasting;
  // PrefixAndAppendSelector hands the selector back unchecked when there is nothing to append.
  auto gnp = ConvertGlobalNetworkPolicyV3ToV1Value(
      model::Value::Make(GNP("g", {.selector = "a == 'b') || (all()", .serviceAccountSelector = "x == 'y'"})));
  EXPECT_FALSE(gnp) << "pasted beside the service-account term only when it parses";
  // One warning for each of the three processor runs; the direct conversion above returns its
  // error and adds none.
  EXPECT_EQ(logs.LinesAt(platform::log::Level::kWarning).size(), 3u);
}

// A staged "Delete" deletes its key; another staged action travels with the policy.
TEST(PolicyConverters, StagedPoliciesCarryTheirAction) {
  // The object is reused below with only its action changed, so the different outcome can come
  // from nothing else.
  v3::StagedNetworkPolicy snp{.metadata = {.name = "s", .namespaceName = "ns1"},
                              .spec = {.stagedAction = "Set", .selector = "app == 'a'"}};
  auto set = NewStagedNetworkPolicyUpdateProcessor()->Process(V3Pair("StagedNetworkPolicy", snp, "4"));
  const auto* policy = OnlyValue<model::Policy>(set);
  ASSERT_NE(policy, nullptr);
  EXPECT_EQ(set.pairs[0].key.String(), "Policy(Name=s, Namespace=ns1, Kind=StagedNetworkPolicy)");
  EXPECT_EQ(policy->stagedAction, "Set");
  EXPECT_EQ(policy->selector, "(app == 'a') && " + N + " == 'ns1'");

  snp.spec.stagedAction = "Delete";
  // The text ends at "@": the deletion has no value and does not carry the incoming revision "5"
  // either.
  EXPECT_EQ(Show(NewStagedNetworkPolicyUpdateProcessor()->Process(V3Pair("StagedNetworkPolicy", snp, "5"))),
            std::vector<std::string>{"Policy(Name=s, Namespace=ns1, Kind=StagedNetworkPolicy)@"});

  v3::StagedGlobalNetworkPolicy sgnp{.metadata = {.name = "g"}, .spec = {.stagedAction = "Learn"}};
  auto globalResult =
      NewStagedGlobalNetworkPolicyUpdateProcessor()->Process(V3Pair("StagedGlobalNetworkPolicy", sgnp));
  const auto* global = OnlyValue<model::Policy>(globalResult);
  ASSERT_NE(global, nullptr);
  EXPECT_EQ(global->stagedAction, "Learn");
  sgnp.spec.stagedAction = "";
  // An empty action must end as an absent one, so that a reader can tell "not given" from an
  // action that was named.
  NEROVA_ASSERT_OK_AND_ASSIGN(model::Value unset, ConvertStagedGlobalNetworkPolicyV3ToV1Value(model::Value::Make(sgnp)));
  EXPECT_FALSE(unset.Get<model::Policy>()->stagedAction.has_value());

  // The spec gives no order, so the 1000 expected below comes from the conversion to a
  // NetworkPolicy that runs first. Only "Ingress" is listed, so no egress type may appear.
  v3::StagedKubernetesNetworkPolicy sknp{.metadata = {.name = "k", .namespaceName = "ns1"},
                                         .spec = {.stagedAction = "Set",
                                                  .policyTypes = std::vector<std::string>{"Ingress"}}};
  auto kubeResult =
      NewStagedKubernetesNetworkPolicyUpdateProcessor()->Process(V3Pair("StagedKubernetesNetworkPolicy", sknp));
  const auto* kube = OnlyValue<model::Policy>(kubeResult);
  ASSERT_NE(kube, nullptr);
  EXPECT_EQ(kube->stagedAction, "Set");
  EXPECT_EQ(kube->order, 1000);
  EXPECT_EQ(kube->types, Names{"ingress"});

  // A rule the Kubernetes conversion cannot convert deletes the staged policy rather than
  // publishing it without that rule.
  platform::k8s::networking::NetworkPolicyPort namedRange{
      .port = platform::k8s::meta::IntOrString::FromString("http"), .endPort = 90};
  // A range needs a numeric start, and the port named "http" gives none for the end port 90.
  sknp.spec.ingress = std::vector<platform::k8s::networking::NetworkPolicyIngressRule>{{.ports = {namedRange}}};
  tests::LogCapture logs;
  auto dropped = NewStagedKubernetesNetworkPolicyUpdateProcessor()->Process(
      V3Pair("StagedKubernetesNetworkPolicy", sknp));
  // Again one pair without a value: the key goes away whole, including the parts of the policy
  // that did convert.
  ASSERT_EQ(dropped.pairs.size(), 1u);
  EXPECT_FALSE(dropped.pairs[0].value);
}

// Tiers: Pass only when exactly Pass.
TEST(PolicyConverters, TierDefaultAction) {
  struct Case {
    std::optional<std::string> action;
    std::string v1;
  };
  // Everything but the exact spelling falls to "Deny": an absent action, and "pass" in lower case,
  // which shows that the comparison respects case.
  const Case cases[] = {{"Pass", "Pass"}, {"Deny", "Deny"}, {std::nullopt, "Deny"}, {"pass", "Deny"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action.value_or("unset"));
    v3::Tier tier{.metadata = {.name = "t"}, .spec = {.order = 5, .defaultAction = c.action}};
    auto result = NewTierUpdateProcessor()->Process(V3Pair("Tier", tier, "2"));
    // Compares key, value and revision as one text, so an extra field in the tier or an extra pair
    // would fail too.
    EXPECT_EQ(Show(result), std::vector<std::string>{"Tier(name=t)={\"order\":5,\"defaultAction\":\"" + c.v1 + "\"}@2"});
  }
}

// A profile gives its labels, its rules and itself; without labels its labels key is deleted,
// and rules that fail to convert delete both keys and drop the v3 value.
TEST(ProfileUpdateProcessor, PublishesLabelsRulesAndThePair) {
  // The one processor handles all the pairs below, so anything it kept from an earlier pair, such
  // as the labels of revision 8, would show up in the later results.
  auto processor = NewProfileUpdateProcessor();
  v3::Profile profile{.metadata = {.name = "kns.ns1"},
                      .spec = {.ingress = std::vector<v3::Rule>{{.action = "Pass"}}}};
  auto plain = processor->Process(V3Pair("Profile", profile, "7"));
  ASSERT_FALSE(plain.error);
  // The three pairs are read by position below, so their number has to be settled first.
  ASSERT_EQ(plain.pairs.size(), 3u);
  EXPECT_EQ(Show(plain.pairs[0]), "ProfileLabels(name=kns.ns1)@");
  // Both sides of the rule are empty, so only the action is printed, with Pass already turned into
  // "next-tier".
  EXPECT_EQ(Show(plain.pairs[1]), "ProfileRules(name=kns.ns1)={\"inbound_rules\":[{\"action\":\"next-tier\"}]}@7");
  EXPECT_EQ(plain.pairs[2].key.String(), "Profile(kns.ns1)");
  EXPECT_TRUE(plain.pairs[2].value.Get<v3::Profile>() != nullptr) << "the v3 pair follows unchanged";

  profile.spec.labelsToApply = stdx::sortedmap::StringMap{{"team", "a"}};
  auto labelled = processor->Process(V3Pair("Profile", profile, "8"));
  EXPECT_EQ(Show(labelled.pairs[0]), "ProfileLabels(name=kns.ns1)={\"team\":\"a\"}@8");

  // The service account name is needed for the failure. A profile has no namespace, so a lone
  // selector would be returned as written; with the name there is a second term to paste beside
  // it, and the selector is then checked and rejected. The labels set above are still present,
  // which makes their withdrawal below meaningful.
  profile.spec.ingress = std::vector<v3::Rule>{
      {.source = {.selector = "a == 'b') || (all()", .serviceAccounts = v3::ServiceAccountMatch{.names = Names{"x"}}}}};
  tests::LogCapture logs;
  auto failed = processor->Process(V3Pair("Profile", profile, "9"));
  EXPECT_EQ(Show(failed.pairs[0]), "ProfileLabels(name=kns.ns1)@") << "a failed profile is withdrawn whole";
  EXPECT_EQ(Show(failed.pairs[1]), "ProfileRules(name=kns.ns1)@");
  EXPECT_FALSE(failed.pairs[2].value);
  EXPECT_TRUE(logs.Logged(platform::log::Level::kWarning, "Unable to process resource data - treating as deleted"));

  // The labels and rules deletions carry no revision, whereas the v3 pair passes through with the
  // revision "2" it came with.
  EXPECT_EQ(Show(processor->Process(V3Deletion("Profile", "kns.ns1"))),
            (std::vector<std::string>{"ProfileLabels(name=kns.ns1)@", "ProfileRules(name=kns.ns1)@",
                                      "Profile(kns.ns1)@2"}));
  // Key problems are reported in the result's error, unlike a bad value, which becomes a deletion:
  // without a usable key there is nothing to delete.
  EXPECT_EQ(processor->Process(V3Deletion("Profile", "")).error->Message(),
            "Missing Name field to create a v1 Profile Key");
  // The name is present here, so the kind alone causes the rejection.
  EXPECT_EQ(processor->Process(V3Deletion("Tier", "t")).error->Message(),
            "Incorrect key type - expecting resource of kind Profile");
}

}  // namespace
}  // namespace nerova::backend::syncersv1::updateprocessors
