// The struct rules of resource validation, one table per family of record types: the exact
// field name, value and reason of each finding, in the order reported.

#include "api/network_policy.h"
#include "api/network_set.h"
#include "api/rule.h"
#include "api/tier.h"
#include "lib/errors/errors.h"
#include "lib/std/json/json.h"
#include "lib/validator/v3/struct_rules_testing.h"
#include "lib/validator/v3/validator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::validator::v3 {
namespace {

namespace json = stdx::json;
using api::numorstring::Port;
using api::numorstring::Protocol;
using testing::Findings;
using testing::FindingsOf;

// The two messages tell apart which rule spoke: the metadata rule, which allows dots, or the
// stricter rule for policy and tier names, which uses the text below.
const std::string kDottedMessage =
    "name must consist of lower case alphanumeric characters, '-' or '.' (regex: "
    "[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*)";
const std::string kPolicyMessage =
    "name must consist of lower case alphanumeric characters or '-' (regex: [a-z0-9]([-a-z0-9]*[a-z0-9])?)";

// Gives a namespaced policy with a valid namespace and nothing else set, so the findings come from
// the name or from what a test adds.
api::NetworkPolicy Policy(std::string name) {
  api::NetworkPolicy policy;
  policy.metadata.name = std::move(name);
  policy.metadata.namespaceName = "ns";
  return policy;
}

TEST(StructRules, NamesAndMetadata) {
  struct Case {
    const char* name;
    std::string policyName;
    Findings findings;
  };
  // A name passes through two rules, metadata first. 'Bad' fails both because of its capital.
  // 'a.b.c' is a good dotted name for the metadata rule but has too many labels for the policy
  // rule, which accepts 'a.b'. Behind the prefix knp.default. the rest may be dotted, so the same
  // three labels pass there.
  const Case cases[] = {
      {"upper case: metadata rule and policy rule", "Bad",
       {"Metadata.Name = 'Bad' (" + kDottedMessage + ")", "Metadata.Name = 'Bad' (" + kPolicyMessage + ")"}},
      {"three dotted labels pass metadata only", "a.b.c", {"Metadata.Name = 'a.b.c' (" + kPolicyMessage + ")"}},
      {"two labels", "a.b", {}},
      {"knp.default. and a dotted name", "knp.default.a.b.c", {}},
      {"empty name", "",
       {"Metadata.Name = '' (" + kDottedMessage + ")", "Metadata.Name = '' (" + kPolicyMessage + ")"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api::NetworkPolicy policy = Policy(c.policyName);
    EXPECT_EQ(FindingsOf(policy), c.findings);
  }

  // A name over 253 bytes: both rules count it, each once.
  api::NetworkPolicy longName = Policy(std::string(254, 'a'));
  // 254 bytes against a limit of 253 gives the 1 in the message. The name holds nothing but 'a',
  // so no character finding joins the two.
  EXPECT_EQ(FindingsOf(longName, false, true),
            (Findings{"Metadata.Name (name is too long by 1 bytes)", "Metadata.Name (name is too long by 1 bytes)"}));

  // A bad label key: found by the metadata rule and again by the policy rule.
  api::NetworkPolicy badLabel = Policy("p");
  badLabel.metadata.labels = {{"-bad", "v"}};
  const Findings labelFindings = FindingsOf(badLabel, false, true);
  // Stops the test if the count is wrong, because the following lines index into the list.
  ASSERT_EQ(labelFindings.size(), 2u);
  EXPECT_EQ(labelFindings[0], labelFindings[1]);
  EXPECT_TRUE(labelFindings[0].starts_with("Metadata.Labels (label) (name part must consist of")) << labelFindings[0];
  // Now the key is good and the value bad. The field changes from (label) to (value), and both
  // rules still report it.
  badLabel.metadata.labels = {{"ok", "-bad"}};
  EXPECT_EQ(FindingsOf(badLabel).size(), 2u);
  EXPECT_TRUE(FindingsOf(badLabel)[0].starts_with("Metadata.Labels (value) = '-bad' (")) << FindingsOf(badLabel)[0];
}

TEST(StructRules, TierNames) {
  api::Tier tier;
  // 63 bytes is the longest tier name accepted; one more, below, gives 'too long by 1 bytes'. The
  // metadata limit is far higher.
  tier.metadata.name = std::string(63, 'a');
  EXPECT_EQ(FindingsOf(tier), Findings{});
  tier.metadata.name = std::string(64, 'a');
  EXPECT_EQ(FindingsOf(tier), Findings{"Metadata.Name = '" + tier.metadata.name + "' (name is too long by 1 bytes)"})
      << "the metadata rule says nothing of 64 bytes";
  // Dots are fine for the metadata rule, so the single finding comes from the tier rule, which has
  // no exception for two labels.
  tier.metadata.name = "a.b";
  EXPECT_EQ(FindingsOf(tier), Findings{"Metadata.Name = 'a.b' (" + kPolicyMessage + ")"});
}

TEST(StructRules, Annotations) {
  api::GlobalNetworkSet set;
  set.metadata.name = "s";
  // The upper-case key would fail if checked as written, and the empty value shows that an
  // annotation needs no text.
  set.metadata.annotations = {{"Example.COM/Upper", "v"}, {"plain", ""}};
  EXPECT_EQ(FindingsOf(set), Findings{}) << "keys are lower-cased before the check";

  // Lower-casing does not help against a blank, so this key is refused.
  set.metadata.annotations = {{"bad key", "v"}};
  const Findings bad = FindingsOf(set);
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_TRUE(bad[0].starts_with("Metadata.Annotations (key) = 'bad key' (name part must consist of")) << bad[0];

  // 262145 bytes of keys and values: one byte too many, counted in bytes (é is two).
  set.metadata.annotations = {{"a", std::string(262144 - 1 - 2, 'x') + "é" + "y"}};
  // The key takes 1 byte and the value 262141 + 2 + 1 = 262144, together 262145 against a limit of
  // 262144. Counted in characters the total would be exactly 262144 and pass, so the accented
  // letter is what proves that bytes are counted.
  EXPECT_EQ(FindingsOf(set, false, true),
            Findings{"Metadata.Annotations (key) (total size of annotations is too large by 1 bytes)"});
  // 1 byte of key and 262143 of value make exactly 262144, the largest total that passes.
  set.metadata.annotations = {{"a", std::string(262143, 'x')}};
  EXPECT_EQ(FindingsOf(set), Findings{});

  // Rule metadata and host-endpoint templates take the same check.
  api::GlobalNetworkPolicy policy;
  policy.metadata.name = "p";
  // The policy's own metadata is good, so the one finding expected below must come from the
  // annotations inside the rule.
  policy.spec.ingress = std::vector<api::Rule>{{.action = "Allow", .metadata = api::RuleMetadata{.annotations = {{{"bad key", "v"}}}}}};
  EXPECT_EQ(FindingsOf(policy).size(), 1u);
}

TEST(StructRules, NetworkSetNamespaceLabel) {
  api::NetworkSet set;
  set.metadata.name = "s";
  set.metadata.namespaceName = "ns";
  // The second label is an ordinary one and raises nothing; the first is well formed but reserved,
  // and is refused by its exact name.
  set.metadata.labels = {{"nerova.dev/namespace", "x"}, {"app", "web"}};
  EXPECT_EQ(FindingsOf(set),
            Findings{"Metadata.Labels (label) = 'nerova.dev/namespace' (nerova.dev/namespace is not a valid label name)"});
}

// Wraps one rule in a global policy with a valid name, under ingress unless `egress` is true, so
// the tests can reach rule checks through a complete resource.
api::GlobalNetworkPolicy GlobalWith(api::Rule rule, bool egress = false) {
  api::GlobalNetworkPolicy policy;
  policy.metadata.name = "p";
  (egress ? policy.spec.egress : policy.spec.ingress) = std::vector<api::Rule>{std::move(rule)};
  return policy;
}

// Returns its argument unchanged. Passing a braced list through it gives the list the vector type
// inside the nested initialisers of the table.
std::vector<Port> PortsOf(std::vector<Port> ports) { return ports; }

TEST(StructRules, RulePortsAndNets) {
  // A proper named port: both numbers are 0, as the port rule demands when a name is given.
  const Port named{0, 0, "http"};
  const Protocol tcp = Protocol::FromName("TCP");
  struct Case {
    const char* name;
    api::Rule rule;
    Findings findings;
  };
  // The two reasons separate the cases: the first is for a missing protocol with a numeric port,
  // the second for a protocol that carries no ports, where even a named port is refused.
  const std::string numeric = "rules with numeric port or port range must set protocol to TCP or UDP or SCTP";
  const std::string noPorts = "rules that specify ports must set protocol to TCP or UDP or SCTP";
  // Rows about ports 5:0 and 80 with a name set TCP, so the port list itself is accepted and just
  // the rule for the single port speaks. In the family row the source list is checked first, so
  // the destination list gets the blame. The catch-all row puts the same CIDR in both source lists
  // and expects one finding, on the negated one. The last row uses notProtocol, which shows that
  // the protocol rule reaches that field too.
  const Case cases[] = {
      {"named ports without protocol", {.action = "Allow", .destination = {.ports = PortsOf({named})}}, {}},
      {"numeric ports without protocol, once per list",
       {.action = "Allow",
        .source = {.ports = PortsOf({Port::Single(80), Port::Single(81)})},
        .destination = {.ports = PortsOf({named, Port::Single(90)})}},
       {"Source.Ports = '[80 81]' (" + numeric + ")", "Destination.Ports = '[http 90]' (" + numeric + ")"}},
      {"ICMP with a named port",
       {.action = "Allow", .protocol = Protocol::FromName("ICMP"), .source = {.notPorts = PortsOf({named})}},
       {"Source.NotPorts = '[http]' (" + noPorts + ")"}},
      {"number 6 carries ports",
       {.action = "Allow", .protocol = Protocol::FromNumber(6), .destination = {.ports = PortsOf({Port::Single(80)})}},
       {}},
      {"families across lists",
       {.action = "Allow",
        .source = {.nets = std::vector<std::string>{"10.0.0.0/8"}},
        .destination = {.nets = std::vector<std::string>{"2001:db8::/32"}}},
       {"Destination.Nets = '[2001:db8::/32]' (rule contains both IPv4 and IPv6 CIDRs)"}},
      {"both families in one list",
       {.action = "Allow", .source = {.notNets = std::vector<std::string>{"10.0.0.0/8", "2001:db8::/32"}}},
       {"Source.NotNets = '[10.0.0.0/8 2001:db8::/32]' (rule contains both IPv4 and IPv6 CIDRs)"}},
      {"IP version against a net",
       {.action = "Allow", .ipVersion = 6, .destination = {.nets = std::vector<std::string>{"10.0.0.0/8"}}},
       {"Destination.Nets = '[10.0.0.0/8]' (rule IP version doesn't match CIDR version)"}},
      {"a bare address is no CIDR here",
       {.action = "Allow", .source = {.nets = std::vector<std::string>{"10.0.0.1"}}},
       {"Source.Nets = '10.0.0.1' (invalid CIDR)"}},
      {"catch-all only in negations",
       {.action = "Allow",
        .source = {.nets = std::vector<std::string>{"0.0.0.0/0"}, .notNets = std::vector<std::string>{"0.0.0.0/0"}}},
       {"Source.NotNets = '0.0.0.0/0' (catch-all CIDR in negation creates logical contradiction (matches no traffic))"}},
      {"IPv6 catch-all in a negation",
       {.action = "Allow", .destination = {.notNets = std::vector<std::string>{"::/0"}}},
       {"Destination.NotNets = '::/0' (catch-all CIDR in negation creates logical contradiction (matches no traffic))"}},
      {"port 5:0 gives both port findings",
       {.action = "Allow", .protocol = tcp, .destination = {.ports = PortsOf({Port{5, 0, ""}})}},
       {"Port = '0' (port range invalid)", "Port = '0' (port range invalid, port number must be between 1 and 65535)"}},
      {"a named port with numbers",
       {.action = "Allow", .protocol = tcp, .destination = {.ports = PortsOf({Port{80, 80, "http"}})}},
       {"Port = 'http' (named port invalid, if name is specified, min and max should be 0)"}},
      {"protocol 0", {.action = "Allow", .protocol = Protocol::FromNumber(0)},
       {"Protocol = '0' (protocol number invalid)"}},
      {"protocol text \"0\"", {.action = "Allow", .protocol = Protocol::FromName("0")},
       {"Protocol = '0' (protocol number invalid)"}},
      {"protocol text \"6\"", {.action = "Allow", .protocol = Protocol::FromName("6")}, {}},
      {"names are case-sensitive", {.action = "Allow", .notProtocol = Protocol::FromName("tcp")},
       {"Protocol = 'tcp' (protocol name invalid)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rule lands under ingress, as the second argument is left at its default. The action is
    // valid in each row, so it adds no finding.
    api::GlobalNetworkPolicy policy = GlobalWith(c.rule);
    EXPECT_EQ(FindingsOf(policy), c.findings);
  }
}

TEST(StructRules, GlobalSelectorAndHTTP) {
  const std::string reason = "global() cannot be combined with other selectors";
  struct SelectorCase {
    std::string selector;
    bool passes;
  };
  // ' global() ' differs from the plain form by its blanks, so it passes only after tokenising. "a
  // == 'b'" never gets that far, as it does not contain global(.
  for (const SelectorCase& c : std::vector<SelectorCase>{
           {" global() ", true}, {"global()", true}, {"a == 'b'", true},
           // Any other text naming global( is tokenised, a literal included.
           {"a == 'global('", false}, {"global() && a == 'b'", false}}) {
    SCOPED_TRACE(c.selector);
    api::GlobalNetworkPolicy policy = GlobalWith({.action = "Allow", .source = {.namespaceSelector = c.selector}});
    // The value in the message is the selector as written, with its blanks and quotes.
    EXPECT_EQ(FindingsOf(policy),
              c.passes ? Findings{} : Findings{"NamespaceSelector field = '" + c.selector + "' (" + reason + ")"});
  }

  struct HTTPCase {
    const char* name;
    api::HTTPMatch match;
    Findings findings;
  };
  using Paths = std::vector<api::HTTPPath>;
  // A path prints as {exact prefix}, so {/ok } has no prefix and { /a?b} no exact part. In the row
  // with three paths the second is empty and the third lacks its slash, but checking stops at the
  // second, so one reason appears beside the full list.
  const HTTPCase cases[] = {
      {"good", {.methods = std::vector<std::string>{"GET", "PUT"}, .paths = Paths{{.exact = "/a"}, {.prefix = "/b"}}}, {}},
      {"repeated method", {.methods = std::vector<std::string>{"GET", "PUT", "GET"}},
       {"Methods = '[GET PUT GET]' (Invalid methods (duplicates): [GET PUT GET])"}},
      {"both set", {.paths = Paths{{.exact = "/a", .prefix = "/b"}}},
       {"Paths = '[{/a /b}]' (Invalid path match. Both 'exact' and 'prefix' are set)"}},
      {"neither set, and only the first bad path counts", {.paths = Paths{{.exact = "/ok"}, {}, {.exact = "x"}}},
       {"Paths = '[{/ok } { } {x }]' (Invalid path match. Either 'exact' or 'prefix' must be set)"}},
      {"query", {.paths = Paths{{.prefix = "/a?b"}}},
       {"Paths = '[{ /a?b}]' (Invalid path /a?b. (must start with `/` and not contain `?` or `#`)"}},
      {"blank", {.paths = Paths{{.exact = "/a b"}}},
       {"Paths = '[{/a b }]' (Invalid path /a b. (must start with `/` and not contain `?` or `#`)"}},
  };
  for (const HTTPCase& c : cases) {
    SCOPED_TRACE(c.name);
    api::GlobalNetworkPolicy policy = GlobalWith({.action = "Allow", .http = c.match});
    EXPECT_EQ(FindingsOf(policy), c.findings);
  }
}

TEST(StructRules, PolicySpecChecks) {
  // Has no namespace, which the namespaced policy accepts and the global one below does not.
  api::ServiceMatch service{.name = "svc"};
  // Namespaced: services and HTTP where they do not belong, repeated types.
  api::NetworkPolicy policy = Policy("p");
  // Ingress appears twice, and the message names the repeated type once.
  policy.spec.types = std::vector<api::PolicyType>{"Ingress", "Egress", "Ingress"};
  policy.spec.egress = std::vector<api::Rule>{{.action = "Allow", .source = {.services = service}, .http = api::HTTPMatch{}}};
  policy.spec.ingress = std::vector<api::Rule>{{.action = "Allow", .destination = {.services = service}}};
  // The order is types, egress rules, ingress rules, although `ingress` is the name a reader may
  // expect first. Within the egress rule, services come before HTTP.
  EXPECT_EQ(FindingsOf(policy, false, true),
            (Findings{"NetworkPolicySpec.Types ('Ingress' type specified more than once)",
                      "Services (not allowed in egress rule source)", "HTTP (not allowed in egress rule)",
                      "Services (not allowed in ingress rule destination)"}));

  // Global: the plural HTTP reason, and service matches on the other side need a namespace.
  api::GlobalNetworkPolicy global;
  global.metadata.name = "g";
  // Services are allowed on the destination of an egress rule, but in a global policy they must
  // say which namespace they mean. This one does not.
  global.spec.egress = std::vector<api::Rule>{{.action = "Allow", .destination = {.services = service}, .http = api::HTTPMatch{}}};
  // The ingress source names its namespace, so it adds nothing to the expected list.
  global.spec.ingress = std::vector<api::Rule>{
      {.action = "Allow", .source = {.services = api::ServiceMatch{.name = "svc", .namespaceName = "ns"}}}};
  EXPECT_EQ(FindingsOf(global, false, true),
            (Findings{"HTTP (not allowed in egress rules)", "Namespace (must specify a namespace)"}));
}

// Deletion asks for a spec with nothing in it but the action and the tier; any other action sends
// the spec through the usual policy checks.
TEST(StructRules, StagedPolicies) {
  const std::string deleteReason = "Spec fields, except Tier, should all be zero-value if stagedAction is Delete";
  api::StagedNetworkPolicy staged;
  staged.metadata = {.name = "p", .namespaceName = "ns"};
  staged.spec.stagedAction = "Delete";
  staged.spec.tier = "t";
  EXPECT_EQ(FindingsOf(staged), Findings{}) << "only the tier";
  // The optional list now exists, though it holds no rules. That is enough to make the spec
  // non-zero.
  staged.spec.ingress = std::vector<api::Rule>{};
  EXPECT_EQ(FindingsOf(staged, false, true), Findings{"StagedNetworkPolicySpec (" + deleteReason + ")"})
      << "a present empty list counts as set";
  // Deletion ends the rule: no checks of `spec`, whatever it holds.
  staged.spec.types = std::vector<api::PolicyType>{"Ingress", "Ingress"};
  EXPECT_EQ(FindingsOf(staged, false, true), Findings{"StagedNetworkPolicySpec (" + deleteReason + ")"});
  // In lower case this is not the delete action, so the repeated types left from above are
  // examined after all.
  staged.spec.stagedAction = "delete";
  // Without the empty list, the repeated type is the one thing left to report.
  staged.spec.ingress.reset();
  EXPECT_EQ(FindingsOf(staged, false, true), Findings{"NetworkPolicySpec.Types ('Ingress' type specified more than once)"})
      << "the action compares case and all";

  api::StagedGlobalNetworkPolicy global;
  global.metadata.name = "g";
  global.spec.stagedAction = "Delete";
  // A single flag set to true is enough to break the rule for deletion.
  global.spec.doNotTrack = true;
  EXPECT_EQ(FindingsOf(global, false, true), Findings{"StagedGlobalNetworkPolicySpec (" + deleteReason + ")"});
  // Assigns a new spec, which also clears doNotTrack. With the action Set the normal checks run
  // and find the HTTP match under egress.
  global.spec = {.stagedAction = "Set", .egress = std::vector<api::Rule>{{.action = "Allow", .http = api::HTTPMatch{}}}};
  EXPECT_EQ(FindingsOf(global, false, true), Findings{"HTTP (not allowed in egress rules)"});
}

TEST(StructRules, StagedKubernetesPolicies) {
  // A failed decode fails the test but hands back an empty policy, so the lines after it can still
  // run without reading a missing result.
  auto decode = [](std::string_view text) {
    Result<api::StagedKubernetesNetworkPolicy> policy = json::Decode<api::StagedKubernetesNetworkPolicy>(text);
    EXPECT_TRUE(policy) << text;
    return policy ? *policy : api::StagedKubernetesNetworkPolicy{};
  };
  // The capital in 'Upper' breaks the metadata rule, and the action asks for an otherwise empty
  // spec, which this one has.
  api::StagedKubernetesNetworkPolicy deleted =
      decode(R"({"metadata":{"name":"Upper","namespace":"ns"},"spec":{"stagedAction":"Delete"}})");
  EXPECT_EQ(FindingsOf(deleted, false, true), Findings{"Metadata.Name (" + kDottedMessage + ")"})
      << "no name pattern of its own";
  // As with the other staged kinds, an empty list that is present counts as set. The name finding
  // stays first.
  deleted.spec.policyTypes = std::vector<platform::k8s::networking::PolicyType>{};
  EXPECT_EQ(FindingsOf(deleted, false, true),
            (Findings{"Metadata.Name (" + kDottedMessage + ")",
                      "StagedKubernetesNetworkPolicySpec (Spec fields should all be zero-value if stagedAction is Delete)"}));

  // A refused pod selector fails the whole conversion.
  api::StagedKubernetesNetworkPolicy refused =
      decode(R"({"metadata":{"name":"p","namespace":"ns"},"spec":{"podSelector":{"matchLabels":{"a":"it's"}}}})");
  const Findings refusedFindings = FindingsOf(refused, false, true);
  // The text is read through index 0 next, so the count has to be right before going on.
  ASSERT_EQ(refusedFindings.size(), 1u);
  EXPECT_TRUE(refusedFindings[0].starts_with("PolicySpec (conversion to stagednetworkpolicy failed ")) << refusedFindings[0];

  // A rule that cannot be converted is reported; the policy made of the others is converted
  // and checked too (a converted Kubernetes policy has unique types and no service or HTTP
  // matches, so it passes those checks).
  api::StagedKubernetesNetworkPolicy partial = decode(
      R"({"metadata":{"name":"p","namespace":"ns"},"spec":{"policyTypes":["Ingress","Ingress"],
          "ingress":[{"ports":[{"port":"http","endPort":90}]},{"ports":[{"port":80}]}]}})");
  const Findings partialFindings = FindingsOf(partial, false, true);
  // One finding covers the first rule, whose port is a name combined with an end port. The second
  // rule, with port 80, converts and adds none, and the repeated Ingress type is not reported
  // either.
  ASSERT_EQ(partialFindings.size(), 1u) << ::testing::PrintToString(partialFindings);
  // Just the start of the text is compared, up to the point where the error about the rule begins.
  EXPECT_TRUE(partialFindings[0].starts_with("PolicySpec (conversion to stagednetworkpolicy failed policy: p: error with rule"))
      << partialFindings[0];
}

}  // namespace
}  // namespace nerova::validator::v3
