/*
 * Tests three parts of the policy API: the conversions from staged policies to enforced ones, the
 * check tables on policy specs, and the filling of schema defaults. The conversion tests build a
 * staged object, convert it, and compare the returned action and policy with values written out
 * here. The check tests pass a table and a spec to Failures and compare the messages that come
 * back, in order. Conversion and defaulting are separate steps: converting leaves an absent tier
 * or action empty, and ApplySchemaDefaults fills them in place on a spec.
 */
#include "api/network_policy.h"

#include "api/crd_check_testing.h"
#include "lib/std/json/json.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::api {
namespace {

namespace meta = platform::k8s::meta;
namespace networking = platform::k8s::networking;

using crdchecktesting::Failures;

using Messages = std::vector<std::string_view>;

// The fields set here are all non-empty, so a conversion that drops one makes the comparison with
// the expected metadata fail.
meta::ObjectMeta StagedMetadata() {
  return meta::ObjectMeta{.name = "allow-web",
                          .generateName = "allow-",
                          .namespaceName = "prod",
                          .uid = "0c1d2e3f-4a5b-6c7d-8e9f-a0b1c2d3e4f5",
                          .resourceVersion = "991",
                          .generation = 4,
                          .creationTimestamp = meta::Time::FromUnix(1700000000),
                          .labels = {{"app", "web"}},
                          .annotations = {{"owner", "ops"}},
                          .finalizers = {"keep"}};
}

// Builds the expected metadata by clearing two fields on a copy, since m is taken by value.
// Generation, creation time, finalizers and generateName stay, so the tests require the conversion
// to carry those over too.
meta::ObjectMeta WithoutIdentity(meta::ObjectMeta m) {
  m.uid.clear();
  m.resourceVersion.clear();
  return m;
}

// One rule carries a protocol and the other leaves it at its default, so a comparison of rule
// lists covers both.
std::vector<Rule> SomeRules() {
  return {Rule{.action = "Allow", .protocol = numorstring::Protocol::FromName("TCP")}, Rule{.action = "Deny"}};
}

// A staged policy converts to the policy of the same name: metadata kept but uid and resource
// version, the resource spec field by field, the action returned as stored; the staged object is unchanged.
TEST(StagedConversion, NetworkPolicy) {
  // Ingress holds two rules and egress a present but empty list, so a conversion that turned an
  // empty list into an absent one would fail below.
  const StagedNetworkPolicy staged{
      .typeMeta = {.kind = "StagedNetworkPolicy", .apiVersion = "nerova.dev/v3"},
      .metadata = StagedMetadata(),
      .spec = {.stagedAction = "Learn",
               .tier = "security",
               .order = 10,
               .ingress = SomeRules(),
               .egress = std::vector<Rule>{},
               .selector = "app == 'web'",
               .types = std::vector<PolicyType>{"Ingress", "Egress"},
               .serviceAccountSelector = "sa == 'x'",
               .performanceHints = std::vector<PolicyPerformanceHint>{"AssumeNeededOnEveryNode"}}};
  const StagedNetworkPolicy before = staged;
  auto [action, policy] = ConvertStagedPolicyToEnforced(staged);
  EXPECT_EQ(action, "Learn");
  EXPECT_EQ(policy.typeMeta.kind, "NetworkPolicy");
  EXPECT_EQ(policy.typeMeta.apiVersion, "nerova.dev/v3");
  EXPECT_EQ(policy.metadata, WithoutIdentity(StagedMetadata()));
  const NetworkPolicySpec want{.tier = "security",
                               .order = 10,
                               .ingress = SomeRules(),
                               .egress = std::vector<Rule>{},
                               .selector = "app == 'web'",
                               .types = std::vector<PolicyType>{"Ingress", "Egress"},
                               .serviceAccountSelector = "sa == 'x'",
                               .performanceHints = std::vector<PolicyPerformanceHint>{"AssumeNeededOnEveryNode"}};
  EXPECT_EQ(policy.spec, want);
  EXPECT_TRUE(policy.spec.egress.has_value()) << "a present empty list stays present";
  EXPECT_EQ(staged, before);

  // ApplySchemaDefaults has not run on this object, so the action stays "" rather than "Set" and
  // the tier stays empty. A caller that needs the default action has to apply the defaults to the
  // staged spec before converting.
  auto unset = ConvertStagedPolicyToEnforced(StagedNetworkPolicy{.metadata = {.name = "x"}});
  EXPECT_EQ(unset.stagedAction, "") << "no schema default is filled in";
  EXPECT_EQ(unset.policy.metadata.name, "x");
  EXPECT_EQ(unset.policy.spec, NetworkPolicySpec{});
}

// The global conversion copies the three switches and the namespace selector as well.
TEST(StagedConversion, GlobalNetworkPolicy) {
  StagedGlobalNetworkPolicy staged{.metadata = StagedMetadata(),
                                   .spec = {.stagedAction = "Delete",
                                            .tier = "default",
                                            .order = 1.5,
                                            .ingress = SomeRules(),
                                            .selector = "all()",
                                            .types = std::vector<PolicyType>{"Ingress"},
                                            .doNotTrack = true,
                                            .preDNAT = false,
                                            .applyOnForward = true,
                                            .serviceAccountSelector = "a == 'b'",
                                            .namespaceSelector = "ns == 'x'"}};
  // A global policy is cluster-wide and has no namespace, so the "prod" of the shared metadata is
  // removed before the conversion.
  staged.metadata.namespaceName.clear();
  auto [action, policy] = ConvertStagedGlobalPolicyToEnforced(staged);
  EXPECT_EQ(action, "Delete");
  EXPECT_EQ(policy.typeMeta.kind, "GlobalNetworkPolicy");
  EXPECT_EQ(policy.typeMeta.apiVersion, "nerova.dev/v3");
  EXPECT_EQ(policy.metadata.uid, "");
  EXPECT_EQ(policy.metadata.resourceVersion, "");
  EXPECT_EQ(policy.metadata.labels, staged.metadata.labels);
  const GlobalNetworkPolicySpec want{.tier = "default",
                                     .order = 1.5,
                                     .ingress = SomeRules(),
                                     .selector = "all()",
                                     .types = std::vector<PolicyType>{"Ingress"},
                                     .doNotTrack = true,
                                     .preDNAT = false,
                                     .applyOnForward = true,
                                     .serviceAccountSelector = "a == 'b'",
                                     .namespaceSelector = "ns == 'x'"};
  EXPECT_EQ(policy.spec, want);
  // Egress was left out of the staged spec, so the optional must be empty here, the opposite case
  // to the empty list in the test above.
  EXPECT_FALSE(policy.spec.egress.has_value()) << "an absent list stays absent";
}

// The Kubernetes conversion gives a networking/v1 policy with the same selector, rules and types.
TEST(StagedConversion, KubernetesNetworkPolicy) {
  const std::vector<networking::NetworkPolicyIngressRule> ingress = {
      {.ports = {{.port = meta::IntOrString::FromString("http")}},
       .from = {{.podSelector = meta::LabelSelector{.matchLabels = {{"role", "client"}}}}}}};
  const std::vector<networking::NetworkPolicyEgressRule> egress = {
      {.to = {{.ipBlock = networking::IPBlock{.cidr = "::/0"}}}}};
  const StagedKubernetesNetworkPolicy staged{
      .metadata = StagedMetadata(),
      .spec = {.stagedAction = "Set",
               .podSelector = {.matchLabels = {{"app", "web"}}},
               .ingress = ingress,
               .egress = egress,
               .policyTypes = std::vector<networking::PolicyType>{"Ingress", "Egress"}}};
  auto [action, policy] = ConvertStagedKubernetesPolicyToK8SEnforced(staged);
  EXPECT_EQ(action, "Set");
  EXPECT_EQ(policy.typeMeta.kind, "NetworkPolicy");
  // The result is a Kubernetes object, so it carries that API group's version and not
  // nerova.dev/v3 as the other two conversions do.
  EXPECT_EQ(policy.typeMeta.apiVersion, "networking.k8s.io/v1");
  EXPECT_EQ(policy.metadata, WithoutIdentity(StagedMetadata()));
  EXPECT_EQ(policy.spec.podSelector, staged.spec.podSelector);
  EXPECT_EQ(policy.spec.ingress, ingress);
  EXPECT_EQ(policy.spec.egress, egress);
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ(policy.spec.policyTypes, (std::vector<std::string>{"Ingress", "Egress"}));

  auto empty = ConvertStagedKubernetesPolicyToK8SEnforced(StagedKubernetesNetworkPolicy{});
  EXPECT_EQ(empty.stagedAction, "");
  EXPECT_EQ(empty.policy.spec, networking::NetworkPolicySpec{});
}

// The namespaced policies refuse global() in their selectors; staged ones share the checks.
TEST(PolicyChecks, NamespacedPolicies) {
  constexpr std::string_view kGlobal = "global() can only be used in an EntityRule namespaceSelector";
  EXPECT_EQ(Failures<NetworkPolicySpec>(kNetworkPolicyChecks, {}), Messages{}) << "an empty selector is valid";
  EXPECT_EQ(Failures<NetworkPolicySpec>(kNetworkPolicyChecks, {.selector = "global()"}), Messages{kGlobal});
  EXPECT_EQ(Failures<NetworkPolicySpec>(kNetworkPolicyChecks, {.serviceAccountSelector = "global()"}),
            Messages{kGlobal});
  // global() is refused inside a longer expression too, not just when it is the whole selector.
  // The service account selector is valid, so exactly one message comes back.
  EXPECT_EQ(Failures<StagedNetworkPolicySpec>(
                kStagedNetworkPolicyChecks, {.selector = "global() && a == 'b'", .serviceAccountSelector = "x == 'y'"}),
            Messages{kGlobal});
  // This runs over the whole table, so a check added with another reason fails here, and its
  // condition text tells which one.
  for (const auto& check : kNetworkPolicyChecks) {
    EXPECT_EQ(check.reason, FieldErrorReason::kInvalid) << check.condition;
  }
}

// The global policies' switch checks, on enforced and staged specs alike.
TEST(PolicyChecks, GlobalPolicies) {
  constexpr std::string_view kGlobal = "global() can only be used in an EntityRule namespaceSelector";
  constexpr std::string_view kBoth = "preDNAT and doNotTrack cannot both be true";
  constexpr std::string_view kEgressRules = "preDNAT policy cannot have any egress rules";
  constexpr std::string_view kEgressType = "preDNAT policy cannot have 'Egress' type";
  constexpr std::string_view kForward = "applyOnForward must be true if either preDNAT or doNotTrack is true";
  struct Case {
    std::string_view name;
    GlobalNetworkPolicySpec spec;
    Messages want;
  };
  // Each failing row breaks one rule alone. The rows about egress and about both switches set
  // applyOnForward, because preDNAT or doNotTrack without it would add kForward to the messages.
  // For example, {.preDNAT = true} gives just kForward, and adding applyOnForward and one egress
  // rule gives just kEgressRules. The row with an empty egress list passes, so the check must look
  // for rules in the list and not for the list's presence.
  const std::vector<Case> cases = {
      {"all switches off", {}, {}},
      {"preDNAT without applyOnForward", {.preDNAT = true}, {kForward}},
      {"doNotTrack without applyOnForward", {.doNotTrack = true}, {kForward}},
      {"applyOnForward alone", {.applyOnForward = true}, {}},
      {"preDNAT and doNotTrack", {.doNotTrack = true, .preDNAT = true, .applyOnForward = true}, {kBoth}},
      {"preDNAT with Egress type",
       {.types = std::vector<PolicyType>{"Ingress", "Egress"}, .preDNAT = true, .applyOnForward = true},
       {kEgressType}},
      {"preDNAT with egress rules",
       {.egress = std::vector<Rule>{Rule{.action = "Allow"}}, .preDNAT = true, .applyOnForward = true},
       {kEgressRules}},
      {"preDNAT with empty egress", {.egress = std::vector<Rule>{}, .preDNAT = true, .applyOnForward = true}, {}},
      {"global() in namespaceSelector", {.namespaceSelector = "global()"}, {kGlobal}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Failures<GlobalNetworkPolicySpec>(kGlobalNetworkPolicyChecks, c.spec), c.want);
  }
  // Two broken rules give two messages, so checking goes on after the first failure. preDNAT is
  // set and applyOnForward is not, hence kForward, and it must come after kGlobal because vectors
  // compare by position.
  EXPECT_EQ(Failures<StagedGlobalNetworkPolicySpec>(kStagedGlobalNetworkPolicyChecks,
                                                    {.preDNAT = true, .namespaceSelector = "global()"}),
            (Messages{kGlobal, kForward}));

  using enum FieldErrorReason;
  std::vector<FieldErrorReason> reasons;
  for (const auto& check : kGlobalNetworkPolicyChecks) {
    reasons.push_back(check.reason);
  }
  // The comparison covers length and position: three kInvalid, three kForbidden, then one more
  // kInvalid. Adding or removing a check, or moving one past a check with another reason, means
  // changing this list too.
  EXPECT_EQ(reasons, (std::vector{kInvalid, kInvalid, kInvalid, kForbidden, kForbidden, kForbidden, kInvalid}))
      << "the reasons the definitions give";
}

// Stored without tier or stagedAction, a policy reads back with the schema's "default" and "Set";
// values that are present stay as they are.
TEST(PolicySchemaDefaults, FillOnlyAbsentFields) {
  // The raw string needs its delimiter x because the selector's text contains )" and that would
  // end a plain raw literal early.
  auto stored = stdx::json::Decode<StagedGlobalNetworkPolicy>(R"x({"spec":{"selector":"all()"}})x");
  // Stops the test when decoding fails, since the lines below dereference stored.
  ASSERT_TRUE(stored) << stored.error();
  ApplySchemaDefaults(stored->spec);
  EXPECT_EQ(stored->spec.tier, "default");
  EXPECT_EQ(stored->spec.stagedAction, "Set");
  EXPECT_EQ(stored->spec.selector, "all()");

  NetworkPolicySpec enforced;
  ApplySchemaDefaults(enforced);
  EXPECT_EQ(enforced.tier, "default");
  GlobalNetworkPolicySpec global;
  ApplySchemaDefaults(global);
  EXPECT_EQ(global.tier, "default");
  StagedKubernetesNetworkPolicySpec kubernetes;
  ApplySchemaDefaults(kubernetes);
  EXPECT_EQ(kubernetes.stagedAction, "Set");

  StagedNetworkPolicySpec set{.stagedAction = "Learn", .tier = "security"};
  ApplySchemaDefaults(set);
  EXPECT_EQ(set.stagedAction, "Learn");
  EXPECT_EQ(set.tier, "security");
  StagedNetworkPolicySpec bare;
  ApplySchemaDefaults(bare);
  // Comparing the whole spec shows that just the two empty fields changed, the action from "" to
  // "Set" and the tier from "" to "default", while the others keep their initial values.
  EXPECT_EQ(bare, (StagedNetworkPolicySpec{.stagedAction = "Set", .tier = "default"}));
}

}  // namespace
}  // namespace nerova::api
