// The JSON forms of the policy kinds, tiers, profiles and network sets: minimal and fully
// populated objects against checked-in golden files and against Go's encoding/json.
#include "api/network_policy.h"
#include "api/network_set.h"
#include "api/profile.h"
#include "api/rule.h"
#include "api/tier.h"
#include "lib/std/json/json.h"
#include "platform/k8s/networking/network_policy.h"
#include "tests/support/go_compare.h"
#include "tests/support/go_reference.h"
#include "tests/support/golden.h"
#include "tests/support/json_golden.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nerova::api {
namespace {

namespace json = stdx::json;
namespace meta = platform::k8s::meta;
namespace networking = platform::k8s::networking;
using numorstring::Port;
using numorstring::Protocol;

meta::ObjectMeta Metadata(std::string name, std::string namespaceName) {
  return meta::ObjectMeta{.name = std::move(name),
                          .namespaceName = std::move(namespaceName),
                          .uid = "5a8c2f0e-3b1d-4e6a-9c7f-0d2e4b6a8c10",
                          .resourceVersion = "77",
                          .generation = 2,
                          .creationTimestamp = meta::Time::FromUnix(1709296205),
                          .labels = {{"app", "web"}},
                          .annotations = {{"note", "a<b>&c"}}};
}

// A rule with every member set.
Rule FullRule() {
  // The values cover the different forms a member can take. "TCP" stays a name while 17 is a
  // number; a name such as "17" would not work here, because it decodes to the number form and the
  // object would no longer compare equal. The ports are a single port, a range and a named port,
  // and the two HTTP paths are one exact and one prefix match. The ICMP zeros are set values, not
  // absent ones. The annotations sit in a std::map, so "id" comes before "owner" whatever the
  // order written here.
  return Rule{
      .action = std::string(kActionAllow),
      .ipVersion = 4,
      .protocol = Protocol::FromName("TCP"),
      .icmp = ICMPFields{.type = 8, .code = 0},
      .notProtocol = Protocol::FromNumber(17),
      .notICMP = ICMPFields{.type = 0},
      .source = {.nets = std::vector<std::string>{"10.0.0.0/8", "fd00::/8"},
                 .selector = "role == 'client'",
                 .namespaceSelector = "team == \"a\"",
                 .ports = std::vector<Port>{Port::Single(1024), Port{2000, 3000, ""}, Port{0, 0, "metrics"}},
                 .notNets = std::vector<std::string>{"10.1.0.0/16"},
                 .notSelector = "has(blocked)",
                 .notPorts = std::vector<Port>{Port::Single(22)},
                 .serviceAccounts =
                     ServiceAccountMatch{.names = std::vector<std::string>{"sa1", "sa2"}, .selector = "env == 'prod'"}},
      .destination = {.services = ServiceMatch{.name = "db", .namespaceName = "data"}},
      .http = HTTPMatch{.methods = std::vector<std::string>{"GET", "POST"},
                        .paths = std::vector<HTTPPath>{{.exact = "/health"}, {.prefix = "/api/"}}},
      .metadata = RuleMetadata{.annotations = std::map<std::string, std::string>{{"owner", "ops"}, {"id", "7"}}},
  };
}

// Pairs the full rule with one that has just an action, so each list built from it shows both
// extremes side by side.
std::vector<Rule> Rules() { return {FullRule(), Rule{.action = std::string(kActionDeny)}}; }

// The order is a small fraction to test number formatting: Go's encoding/json changes to exponent
// form below 1e-6, so 1.5e-05 is written as 0.000015.
NetworkPolicySpec FullNetworkPolicySpec() {
  return {.tier = "security",
          .order = 1.5e-05,
          .ingress = Rules(),
          .egress = std::vector<Rule>{Rule{.action = std::string(kActionPass)}},
          .selector = "app == 'web'",
          .types = std::vector<PolicyType>{std::string(kPolicyTypeIngress), std::string(kPolicyTypeEgress)},
          .serviceAccountSelector = "role == 'x'",
          .performanceHints = std::vector<PolicyPerformanceHint>{std::string(kPerfHintAssumeNeededOnEveryNode)}};
}

// The order of 1000000 has to come out as plain digits, where a general float format might give
// 1e+06. preDNAT is set to false, which encodes the same as leaving it unset, so it is missing
// from the JSON and reads back as false. No egress is given, which leaves one absent list in an
// otherwise full spec.
GlobalNetworkPolicySpec FullGlobalNetworkPolicySpec() {
  return {.tier = "security",
          .order = 1000000,
          .ingress = Rules(),
          .selector = "all()",
          .types = std::vector<PolicyType>{std::string(kPolicyTypeIngress)},
          .doNotTrack = true,
          .preDNAT = false,
          .applyOnForward = true,
          .serviceAccountSelector = "role == 'x'",
          .namespaceSelector = "global()",
          .performanceHints = std::vector<PolicyPerformanceHint>{std::string(kPerfHintAssumeNeededOnEveryNode)}};
}

// Empty and absent mean different things in Kubernetes, and this spec holds both kinds of empty
// value. The empty namespaceSelector is present and matches every namespace, and the one empty
// egress rule allows all egress, whereas an empty egress list would allow none. The two peers are
// separate entries because an ipBlock cannot be combined with selectors in one peer. Port 53 with
// endPort 54 forms a range of two ports.
StagedKubernetesNetworkPolicySpec FullStagedKubernetesSpec() {
  return {.stagedAction = std::string(kStagedActionSet),
          .podSelector = {.matchLabels = {{"app", "web"}}},
          .ingress =
              std::vector<networking::NetworkPolicyIngressRule>{
                  {.ports = {{.protocol = "UDP", .port = meta::IntOrString::FromInt(53), .endPort = 54}},
                   .from = {{.namespaceSelector = meta::LabelSelector{}},
                            {.ipBlock = networking::IPBlock{.cidr = "10.0.0.0/8", .except = {"10.9.0.0/16"}}}}}},
          .egress = std::vector<networking::NetworkPolicyEgressRule>{{}},
          .policyTypes = std::vector<networking::PolicyType>{"Ingress", "Egress"}};
}

using tests::EncodeJsonOrFail;

// One kind's cases: the Go reference's type name and each object's JSON.
struct KindCases {
  // File name without its directory and extension; it also labels failures and the cases sent to
  // Go.
  std::string_view golden;
  // Can differ from the C++ name: the Kubernetes NetworkPolicy is called K8sNetworkPolicy there,
  // which keeps it apart from the NetworkPolicy of this API.
  std::string_view goType;
  // Keeps the order of the objects given to Cases, so index 0 is the default object and index 1
  // the populated one.
  std::vector<std::string> texts;
};

// Encodes each object, checks that it reads back equal, and gathers the texts.
template <class T>
KindCases Cases(std::string_view golden, std::string_view goType, const std::vector<T>& objects) {
  // The two names are stored as views, so callers must pass text that outlives the result, as the
  // string literals in AllCases do.
  KindCases cases{golden, goType, {}};
  for (const T& object : objects) {
    std::string text = EncodeJsonOrFail(object);
    auto back = json::Decode<T>(text);
    // A non-fatal check, because ASSERT_TRUE returns without a value and cannot be used in a
    // function that returns one. The test below then guards the dereference, and the remaining
    // objects are still checked after a failure.
    EXPECT_TRUE(back) << back.error();
    if (back) {
      // Comparing objects rather than texts catches a member that the encoder drops, since the
      // decoded copy would then lack it.
      EXPECT_EQ(*back, object) << text;
    }
    // The move comes last because the failure message above still prints the text.
    cases.texts.push_back(std::move(text));
  }
  return cases;
}

// Builds everything anew on each call, including the round-trip checks inside Cases, so both tests
// that call it repeat them. Those checks run before the callers' loops set their SCOPED_TRACE, so
// a failure there is not labelled with the kind. A new kind added here is picked up by both tests
// and needs a golden file as well as a type on the Go side.
std::vector<KindCases> AllCases() {
  // The message is deliberately set to an empty string, so the condition shows how a blank text
  // member is written next to filled ones.
  const meta::Condition ready{.type = "Ready",
                              .status = std::string(meta::kConditionTrue),
                              .observedGeneration = 3,
                              .lastTransitionTime = meta::Time::FromUnix(1709296205),
                              .reason = "Synced",
                              .message = ""};
  // Every entry lists the default object first and a populated one second. The populated
  // Kubernetes policy is not written by hand: it is the policy part of the conversion from a
  // staged one, so its golden text also changes when that conversion does. The profile's label has
  // an empty value, which must survive as a map entry.
  return {
      Cases<NetworkPolicy>(
          "network_policy", "NetworkPolicy",
          {NetworkPolicy{}, NetworkPolicy{.typeMeta = {.kind = "NetworkPolicy", .apiVersion = "nerova.dev/v3"},
                                          .metadata = Metadata("allow-web", "prod"),
                                          .spec = FullNetworkPolicySpec()}}),
      Cases<GlobalNetworkPolicy>(
          "global_network_policy", "GlobalNetworkPolicy",
          {GlobalNetworkPolicy{},
           GlobalNetworkPolicy{.typeMeta = {.kind = "GlobalNetworkPolicy", .apiVersion = "nerova.dev/v3"},
                               .metadata = Metadata("untracked", ""),
                               .spec = FullGlobalNetworkPolicySpec()}}),
      Cases<StagedNetworkPolicy>(
          "staged_network_policy", "StagedNetworkPolicy",
          {StagedNetworkPolicy{},
           StagedNetworkPolicy{
               .typeMeta = {.kind = "StagedNetworkPolicy", .apiVersion = "nerova.dev/v3"},
               .metadata = Metadata("allow-web", "prod"),
               .spec = {.stagedAction = std::string(kStagedActionLearn),
                        .tier = "security",
                        .order = 100,
                        .ingress = Rules(),
                        .egress = std::vector<Rule>{Rule{}},
                        .selector = "app == 'web'",
                        .types = std::vector<PolicyType>{std::string(kPolicyTypeEgress)},
                        .serviceAccountSelector = "role == 'x'",
                        .performanceHints = std::vector<PolicyPerformanceHint>{"AssumeNeededOnEveryNode"}}}}),
      Cases<StagedGlobalNetworkPolicy>(
          "staged_global_network_policy", "StagedGlobalNetworkPolicy",
          {StagedGlobalNetworkPolicy{},
           StagedGlobalNetworkPolicy{.typeMeta = {.kind = "StagedGlobalNetworkPolicy", .apiVersion = "nerova.dev/v3"},
                                     .metadata = Metadata("pre-dnat", ""),
                                     .spec = {.stagedAction = std::string(kStagedActionDelete),
                                              .tier = "default",
                                              .order = 0,
                                              .ingress = Rules(),
                                              .selector = "has(x)",
                                              .types = std::vector<PolicyType>{"Ingress"},
                                              .doNotTrack = false,
                                              .preDNAT = true,
                                              .applyOnForward = true,
                                              .serviceAccountSelector = "a == 'b'",
                                              .namespaceSelector = "c == 'd'"}}}),
      Cases<StagedKubernetesNetworkPolicy>(
          "staged_kubernetes_network_policy", "StagedKubernetesNetworkPolicy",
          {StagedKubernetesNetworkPolicy{},
           StagedKubernetesNetworkPolicy{
               .typeMeta = {.kind = "StagedKubernetesNetworkPolicy", .apiVersion = "nerova.dev/v3"},
               .metadata = Metadata("knp", "prod"),
               .spec = FullStagedKubernetesSpec()}}),
      Cases<networking::NetworkPolicy>(
          "kubernetes_network_policy", "K8sNetworkPolicy",
          {networking::NetworkPolicy{},
           ConvertStagedKubernetesPolicyToK8SEnforced(
               StagedKubernetesNetworkPolicy{.metadata = Metadata("knp", "prod"), .spec = FullStagedKubernetesSpec()})
               .policy}),
      Cases<Tier>("tier", "Tier",
                  {Tier{}, Tier{.typeMeta = {.kind = "Tier", .apiVersion = "nerova.dev/v3"},
                                .metadata = Metadata("security", ""),
                                .spec = {.order = 100, .defaultAction = std::string(kActionPass)},
                                .status = {.conditions = std::vector<meta::Condition>{ready}}}}),
      Cases<Profile>(
          "profile", "Profile",
          {Profile{}, Profile{.typeMeta = {.kind = "Profile", .apiVersion = "nerova.dev/v3"},
                              .metadata = Metadata("kns.prod", ""),
                              .spec = {.ingress = Rules(),
                                       .egress = std::vector<Rule>{Rule{.action = std::string(kActionAllow)}},
                                       .labelsToApply = std::map<std::string, std::string>{{"pcns.prod", ""}}}}}),
      Cases<NetworkSet>(
          "network_set", "NetworkSet",
          {NetworkSet{}, NetworkSet{.typeMeta = {.kind = "NetworkSet", .apiVersion = "nerova.dev/v3"},
                                    .metadata = Metadata("external", "prod"),
                                    .spec = {.nets = std::vector<std::string>{"192.0.2.0/24", "2001:db8::1"}}}}),
      Cases<GlobalNetworkSet>(
          "global_network_set", "GlobalNetworkSet",
          {GlobalNetworkSet{}, GlobalNetworkSet{.typeMeta = {.kind = "GlobalNetworkSet", .apiVersion = "nerova.dev/v3"},
                                                .metadata = Metadata("blocked", ""),
                                                .spec = {.nets = std::vector<std::string>{"198.51.100.7"}}}}),
  };
}

// Minimal and fully populated objects of each kind against their checked-in forms; each reads
// back equal to what was written.
TEST(PolicyKindsJson, MatchGoldenFiles) {
  for (const KindCases& kind : AllCases()) {
    SCOPED_TRACE(kind.golden);
    std::string text;
    for (const std::string& line : kind.texts) {
      // Each object takes one line, and the last line ends with a newline too, so a golden file
      // holds two lines, the default object and then the populated one.
      text += line + "\n";
    }
    // For the kind "tier" this gives api/testdata/policy/tier.golden.
    EXPECT_GOLDEN("api/testdata/policy/" + std::string(kind.golden) + ".golden", text);
  }
}

// Go's encoding/json, reading our texts into records of the same shape and tags and writing
// them back, gives our bytes.
TEST(PolicyKindsJson, MatchGoReference) {
  NEROVA_REQUIRE_GO();
  std::vector<tests::GoJsonCase> cases;
  for (const KindCases& kind : AllCases()) {
    for (size_t i = 0; i < kind.texts.size(); ++i) {
      // Counting from 1 makes the name match the line in the golden file: "tier #2" is the second
      // line of tier.golden.
      cases.push_back({.type = std::string(kind.goType),
                       .json = kind.texts[i],
                       .name = std::string(kind.golden) + " #" + std::to_string(i + 1)});
    }
  }
  // All kinds go over in one call, ten kinds with two objects each making 20 cases. The listed Go
  // sources supply the record types, with the metadata and number-or-string types kept in files of
  // their own.
  tests::ExpectGoWritesSameJson(
      {"api/testdata/policy_reference.go", "platform/k8s/meta/testdata/meta_types.go",
       "api/numorstring/testdata/numorstring_types.go"}, cases);
}

// Hand-picked forms: a bare rule, an ICMP type 0, an empty profile and tier status.
TEST(PolicyKindsJson, SmallForms) {
  // source and destination appear as {} even when nothing in them is set, while unset members such
  // as protocol and http are left out.
  EXPECT_EQ(EncodeJsonOrFail(Rule{.action = "Allow"}), R"({"action":"Allow","source":{},"destination":{}})");
  // An empty action is still written, unlike the other unset members of a rule.
  EXPECT_EQ(EncodeJsonOrFail(Rule{}), R"({"action":"","source":{},"destination":{}})");
  // Type 0 is a real ICMP type, so being zero must not drop it; the code was never set and is left
  // out.
  EXPECT_EQ(EncodeJsonOrFail(ICMPFields{.type = 0}), R"({"type":0})");
  // The unset creation time is written as null rather than omitted, and the empty spec stays as
  // {}. The kind and apiVersion are blank here and do not appear.
  EXPECT_EQ(EncodeJsonOrFail(Profile{}), R"({"metadata":{"creationTimestamp":null},"spec":{}})");
  // Unlike a profile, a tier has a status, and it is written as {} even when it holds no
  // conditions.
  EXPECT_EQ(EncodeJsonOrFail(Tier{.metadata = {.name = "t"}}),
            R"({"metadata":{"name":"t","creationTimestamp":null},"spec":{},"status":{}})");
  GlobalNetworkPolicy allFalse{.spec = {.selector = "all()"}};
  // The raw string needs the x delimiter because the expected text contains )" after all(, which
  // would end a plain R"(...)" literal early.
  EXPECT_EQ(EncodeJsonOrFail(allFalse), R"x({"metadata":{"creationTimestamp":null},"spec":{"selector":"all()"}})x")
      << "false switches are left out";
}

// A value of the wrong JSON type fails the decode of the object, naming the field.
TEST(PolicyKindsJson, WrongTypesFail) {
  // Each pair is an input and the field path its error must contain. Paths carry no list index, so
  // an error in the first ingress rule reads spec.ingress.ipVersion. The quoted "4" fails because
  // ipVersion takes a plain number, whereas protocol accepts digits in quotes; there the failure
  // comes from 300 not fitting in 8 bits.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {R"({"spec":{"ingress":[{"action":"Allow","ipVersion":"4"}]}})", "spec.ingress.ipVersion"},
      {R"({"spec":{"ingress":[{"source":{"ports":[true]}}]}})", "spec.ingress.source.ports"},
      {R"({"spec":{"order":"1"}})", "spec.order"},
      {R"({"spec":{"egress":[{"protocol":300}]}})", "spec.egress.protocol"},
  };
  for (const auto& [input, field] : cases) {
    SCOPED_TRACE(input);
    auto got = json::Decode<NetworkPolicy>(input);
    // Must be fatal, since the next line reads an error that exists only when decoding failed.
    ASSERT_FALSE(got);
    // Searching for the path alone leaves the rest of the message free to change without breaking
    // this test.
    EXPECT_NE(got.error().Message().find(field), std::string::npos) << got.error().Message();
  }
}

// Every record reports the v3 prefix followed by its own type name.
TEST(PolicyKindsJson, OpenAPIModelNames) {
  // These names are checked while compiling, so a wrong one stops the build instead of failing a
  // test run. It also proves that OpenAPIModelName can be used in constant expressions.
  static_assert(OpenAPIModelName<Rule>() == "dev.nerova.api.v3.Rule");
  static_assert(OpenAPIModelName<EntityRule>() == "dev.nerova.api.v3.EntityRule");
  static_assert(OpenAPIModelName<ICMPFields>() == "dev.nerova.api.v3.ICMPFields");
  static_assert(OpenAPIModelName<HTTPMatch>() == "dev.nerova.api.v3.HTTPMatch");
  static_assert(OpenAPIModelName<HTTPPath>() == "dev.nerova.api.v3.HTTPPath");
  static_assert(OpenAPIModelName<ServiceMatch>() == "dev.nerova.api.v3.ServiceMatch");
  static_assert(OpenAPIModelName<ServiceAccountMatch>() == "dev.nerova.api.v3.ServiceAccountMatch");
  static_assert(OpenAPIModelName<RuleMetadata>() == "dev.nerova.api.v3.RuleMetadata");
  static_assert(OpenAPIModelName<StagedKubernetesNetworkPolicySpec>() ==
                "dev.nerova.api.v3.StagedKubernetesNetworkPolicySpec");
  static_assert(OpenAPIModelName<GlobalNetworkSetSpec>() == "dev.nerova.api.v3.GlobalNetworkSetSpec");
  // The same comparison made while the test runs, which gives the test a check that can be
  // reported as a normal failure.
  EXPECT_EQ(OpenAPIModelName<TierSpec>(), "dev.nerova.api.v3.TierSpec");
}

}  // namespace
}  // namespace nerova::api
