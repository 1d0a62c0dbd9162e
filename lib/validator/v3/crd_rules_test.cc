// The rule expressions of the embedded resource definitions: every rule compiles, and each
// kind's rules give their findings (path, message, reason) on objects that pass or fail them.

#include "lib/validator/v3/crd_registry_internal.h"
#include "lib/validator/v3/crd_rules_testing.h"
#include "platform/cel/rules.h"
#include "platform/crd/schema.h"
#include "tests/support/process.h"
#include "tests/support/require.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace nerova::validator::v3 {
namespace {

namespace cel = platform::cel;
namespace crd = platform::crd;
namespace field = platform::k8s::field;
using internal::CRDSchemaRegistry;
using testing::Finding;

// The compiled rules of every embedded definition, by kind.
const std::map<std::string, std::shared_ptr<const cel::RuleSet>>& EmbeddedRules() {
  // Each definition gets an entry, with null for a kind without rules and for a schema that did
  // not convert, so a lookup by at succeeds for both and callers have to test the pointer.
  static const auto* const kRules = [] {
    auto* rules = new std::map<std::string, std::shared_ptr<const cel::RuleSet>>();
    auto crds = internal::AllCRDs(internal::EmbeddedCRDSource());
    EXPECT_TRUE(crds) << crds.error().Message();
    for (const crd::CustomResourceDefinition& d : crds ? *crds : std::vector<crd::CustomResourceDefinition>{}) {
      auto schema = crd::ConvertSchema(*d.versions[0].openAPIV3Schema);
      EXPECT_TRUE(schema) << d.names.kind;
      (*rules)[d.names.kind] = schema ? cel::RuleSet::Build(*schema, {.resourceRoot = true}) : nullptr;
    }
    return rules;
  }();
  return *kRules;
}

// The definitions read as the registry reads them, shared by the tables below.
const CRDSchemaRegistry& Registry() {
  static const CRDSchemaRegistry kRegistry(internal::EmbeddedCRDSource());
  return kRegistry;
}

TEST(EmbeddedRules, EveryRuleCompilesWithAMessageAndAKnownReason) {
  const std::set<std::string> withRules = {
      "BGPConfiguration", "BGPFilter", "BGPPeer", "GlobalNetworkPolicy", "GlobalNetworkSet", "HostEndpoint",
      "IPPool", "NetworkPolicy", "NetworkSet", "StagedGlobalNetworkPolicy", "StagedNetworkPolicy", "Tier",
      "TovakConfiguration"};
  ASSERT_EQ(EmbeddedRules().size(), 22u);
  for (const auto& [kind, rules] : EmbeddedRules()) {
    SCOPED_TRACE(kind);
    // The comparison works both ways: a listed kind that lost its rules fails, and so does an
    // unlisted kind that gained some. A change of that sort has to update the list above.
    EXPECT_EQ(rules != nullptr, withRules.contains(kind));
    if (rules == nullptr) {
      continue;
    }
    // The streamed front is evaluated only when the expectation fails, which is when the list has
    // an element.
    EXPECT_TRUE(rules->CompileErrors().empty()) << rules->CompileErrors().front();
    for (const cel::RuleSet::Rule* rule : rules->All()) {
      EXPECT_FALSE(rule->message.starts_with("failed rule")) << rule->text << ": every rule has its own message";
      // A rule that reads a field of self first asks whether it is there.
      if (re2::RE2::PartialMatch(rule->text, R"re(self\.[A-Za-z_]+([^A-Za-z_(]|$))re")) {
        // The pattern wants a character other than an opening parenthesis after the name, so
        // self.spec counts as a field read while a call such as self.all( does not. The test is on
        // the text alone: one has( anywhere in the rule satisfies it.
        EXPECT_NE(rule->text.find("has("), std::string::npos) << rule->text;
      }
    }
  }
}

// The findings of kind's rules on object (JSON) through the registry: defaulting, then schema
// validation, then the rules; only the rules' findings are kept.
std::vector<Finding> RuleFindings(std::string_view kind, std::string_view json, std::string_view previous = "") {
  auto object = crd::ParseJson(json);
  EXPECT_TRUE(object) << object.error().Message();
  std::optional<crd::Value> before;
  // An empty previous stands for a creation, and the registry then gets a null stored object.
  if (!previous.empty()) {
    before = *crd::ParseJson(previous);
  }
  // The two cost messages are kept along with the rules' own, so a rule that stops at a limit
  // appears as an unexpected finding instead of vanishing with the filtered ones.
  std::set<std::string> messages{std::string(cel::kBudgetExceededMessage), std::string(cel::kCostLimitMessage)};
  if (const auto& rules = EmbeddedRules().at(std::string(kind))) {
    for (const cel::RuleSet::Rule* rule : rules->All()) {
      messages.insert(rule->message);
    }
  }
  std::vector<Finding> out;
  // Defaults are written into the parsed object in place before the rules read it.
  for (const field::FieldError& e : Registry().DefaultAndValidate(kind, *object, before ? &*before : nullptr)) {
    // A rule that ends in an evaluation error reports text of its own in place of its message, so
    // it is recognised by its prefix.
    if (messages.contains(e.detail) || e.detail.starts_with("evaluating rule")) {
      out.push_back({e.path, e.detail, e.type});
    }
  }
  return out;
}

void RunCases(const std::vector<testing::RuleCase>& cases) {
  for (const testing::RuleCase& c : cases) {
    SCOPED_TRACE(fmt::format("{} ({})", c.name, c.kind));
    // The lists are compared element by element, so the expected findings of a case must stand in
    // the order in which the registry reports them.
    EXPECT_EQ(RuleFindings(c.kind, c.json, c.previous), c.want);
  }
}

// JSON for the reference evaluator, which reads plain numbers as floating point: integers are
// written {"$int": "digits"}.
std::string TaggedJson(const crd::Value& v) {
  // For example, {"port":80,"names":["a"]} becomes {"port":{"$int":"80"},"names":["a"]}. The
  // digits travel as a string, so integers above 2^53 do not lose precision when JavaScript parses
  // them.
  if (v.IsInt()) {
    return fmt::format(R"j({{"$int":"{}"}})j", v.AsInt());
  }
  if (v.IsArray()) {
    std::string out = "[";
    for (const crd::Value& item : v.AsArray()) {
      // The text starts as the bracket alone, so a length above one means that an item has been
      // written and a comma is due.
      out += (out.size() > 1 ? "," : "") + TaggedJson(item);
    }
    return out + "]";
  }
  if (v.IsObject()) {
    std::string out = "{";
    for (const auto& [key, member] : v.AsObject()) {
      // The key goes through ToJson as a value, which quotes and escapes it.
      out += (out.size() > 1 ? "," : "") + crd::ToJson(crd::Value(key)) + ":" + TaggedJson(member);
    }
    return out + "}";
  }
  return crd::ToJson(v);
}

TEST(EmbeddedRules, IPPool) { RunCases(testing::PoolCases()); }
TEST(EmbeddedRules, PolicyKinds) { RunCases(testing::PolicyCases()); }
TEST(EmbeddedRules, BGPPeer) { RunCases(testing::PeerCases()); }
TEST(EmbeddedRules, OtherKinds) { RunCases(testing::OtherCases()); }

// The rule texts that use no address or network function, as the reference evaluator of the
// expression language (run on Node) reads them, give on every shared object what ours gives.
TEST(EmbeddedRules, ReferenceEvaluatorAgrees) {
  const std::string folder = NEROVA_CEL_REFERENCE_DIR;
  NEROVA_REQUIRE(std::filesystem::exists(folder + "/node_modules/@bufbuild/cel/package.json") &&
                     std::system("node --version >/dev/null 2>&1") == 0,
                 "node with the reference evaluator " + folder, "nodejs and @bufbuild/cel (npm)");
  // One evaluation sent to the reference: what describes it for a failure message, and want is our
  // outcome as JSON text. The answers come back as a bare array, so the order of asked is what
  // ties each answer to its question.
  struct Asked {
    std::string what;
    std::string want;
  };
  std::vector<Asked> asked;
  std::string input = "[";
  for (const testing::RuleCase& c : testing::AllRuleCases()) {
    auto object = crd::ParseJson(c.json);
    ASSERT_TRUE(object);
    std::optional<crd::Value> previous;
    if (!c.previous.empty()) {
      previous = *crd::ParseJson(c.previous);
    }
    (void)Registry().DefaultAndValidate(c.kind, *object, previous ? &*previous : nullptr);
    const auto& rules = EmbeddedRules().at(std::string(c.kind));
    ASSERT_NE(rules, nullptr);
    // Evaluations lists each rule with the value it applies to. It is given the object after
    // defaulting, so both evaluators see what the rules see in validation.
    for (const cel::RuleSet::Evaluation& e : rules->Evaluations(*object, previous ? &*previous : nullptr)) {
      if (re2::RE2::PartialMatch(e.rule->text, R"re(\b(isIP|ip|isCIDR|cidr)\()re")) {
        continue;
      }
      // Each evaluation gets the full limit of a single expression and no shared budget, so
      // earlier ones cannot affect its outcome.
      const cel::Outcome ours = e.rule->program->Evaluate(*e.self, e.previous, cel::kPerExpressionLimit);
      // An error is expected as the JSON string "error", quotes included, because the answers are
      // compared in their ToJson form.
      asked.push_back({fmt::format("{} on {} of {}: {}", e.rule->text, e.path, c.name, crd::ToJson(*e.self)),
                       ours.error ? "\"error\"" : (ours.passed ? "true" : "false")});
      // The entry was added to asked just before, so the first one sees a size of 1 and writes no
      // comma. The oldSelf member is sent only when there is a previous value, which keeps its
      // absence distinct from null.
      input += fmt::format(R"j({}{{"rule":{},"self":{}{}}})j", asked.size() > 1 ? "," : "",
                           crd::ToJson(crd::Value(e.rule->text)), TaggedJson(*e.self),
                           e.previous != nullptr ? ",\"oldSelf\":" + TaggedJson(*e.previous) : "");
    }
  }
  input += "]";
  // With no evaluations the loop at the end would compare nothing and the test would pass without
  // meaning.
  ASSERT_FALSE(asked.empty());
  // All evaluations go to one Node process through its standard input, which avoids starting a
  // process for each of them.
  auto run = tests::RunProcess({"node", std::string(NEROVA_SOURCE_DIR) + "/lib/validator/v3/testdata/cel_reference.mjs", folder},
                               {.stdinText = input});
  ASSERT_TRUE(run) << run.error().Message();
  ASSERT_EQ(run->exitCode, 0) << run->err;
  auto results = crd::ParseJson(run->out);
  ASSERT_TRUE(results && results->IsArray()) << run->out;
  // This has to be fatal, since the loop below indexes the answers by the positions in asked.
  ASSERT_EQ(results->AsArray().size(), asked.size());
  for (size_t i = 0; i < asked.size(); ++i) {
    EXPECT_EQ(crd::ToJson(results->AsArray()[i]), asked[i].want) << asked[i].what;
  }
  std::cout << asked.size() << " evaluations compared\n";
}

// The policy at the schema's limits (1,024 ingress and 1,024 egress rules, each side with 256
// nets and 256 notNets and selectors of 1,024 characters) runs every rule within both budgets.
TEST(EmbeddedRules, APolicyAtTheLimitsStaysWithinTheBudgets) {
  const std::string selector = "has(x) && " + std::string(1014, 'a') + " == 'b'";
  std::string nets = "[";
  for (int i = 0; i < 256; ++i) {
    nets += fmt::format("{}\"10.{}.{}.0/24\"", i > 0 ? "," : "", i / 250, i % 250);
  }
  nets += "]";
  // The numbered arguments reuse one list for nets and notNets and one selector for both selector
  // fields; the doubled braces are literal ones for fmt.
  const std::string entity = fmt::format(R"j({{"nets":{0},"notNets":{0},"selector":"{1}","notSelector":"{1}"}})j",
                                         nets, selector);
  const std::string rule = fmt::format(
      R"j({{"action":"Allow","protocol":"TCP","ipVersion":4,"source":{0},"destination":{0},"http":{{"methods":["GET"]}}}})j",
      entity);
  std::string rules = "[";
  for (int i = 0; i < 1024; ++i) {
    rules += (i > 0 ? "," : "") + rule;
  }
  rules += "]";
  auto object = crd::ParseJson(fmt::format(
      R"j({{"metadata":{{"name":"limits"}},"spec":{{"selector":"{0}","namespaceSelector":"{0}","serviceAccountSelector":"{0}","ingress":{1},"egress":{1}}}}})j",
      selector, rules));
  ASSERT_TRUE(object) << object.error().Message();
  const auto& policyRules = EmbeddedRules().at("GlobalNetworkPolicy");
  int64_t spent = 0;
  // This call goes to the rule set directly to learn what was spent, which the registry does not
  // report.
  const field::ErrorList found = policyRules->Validate(*object, nullptr, cel::kPerObjectBudget, &spent);
  EXPECT_TRUE(found.empty()) << found.front().Error();
  EXPECT_LT(spent, cel::kPerObjectBudget);
  const size_t evaluations = policyRules->Evaluations(*object, nullptr).size();
  // Seven evaluations are on the spec. Each of the 2,048 rules adds 10 of its own and 6 for each
  // of its two sides, so 22 in all: 7 + 2,048 * 22 = 45,063. Adding or removing a rule expression
  // on these levels changes the sum.
  EXPECT_EQ(evaluations, 7 + 2 * 1024 * (10 + 2 * 6)) << "every rule ran: those on `spec`, and each rule's and its sides'";
  std::cout << "cost of the policy at the limits: " << spent << " units in " << evaluations << " evaluations\n";
  // The same object goes once more through defaulting and the registry, where running out of
  // budget would show as a finding because RuleFindings keeps the cost messages.
  const std::vector<Finding> through = RuleFindings("GlobalNetworkPolicy", crd::ToJson(*object));
  EXPECT_TRUE(through.empty()) << through.front();
}

// A network set at its limit of 100,000 nets, each an address that is not a network, so that
// both functions read it, stays within the budget.
TEST(EmbeddedRules, ANetworkSetAtTheLimitsStaysWithinTheBudget) {
  std::string nets = "[";
  for (int i = 0; i < 100000; ++i) {
    // The counter fills the last two groups, its high 16 bits first, so no two addresses are
    // equal: 99,999 is 0x1869f and ends in 0001:869f. With every group written out, each address
    // has the full 39 characters to read.
    nets += fmt::format("{}\"fd00:0000:0000:0000:0000:0000:{:04x}:{:04x}\"", i > 0 ? "," : "", i >> 16, i & 0xffff);
  }
  nets += "]";
  auto object = crd::ParseJson(fmt::format(R"j({{"metadata":{{"name":"s"}},"spec":{{"nets":{}}}}})j", nets));
  ASSERT_TRUE(object);
  int64_t spent = 0;
  const field::ErrorList found =
      EmbeddedRules().at("GlobalNetworkSet")->Validate(*object, nullptr, cel::kPerObjectBudget, &spent);
  EXPECT_TRUE(found.empty()) << found.front().Error();
  EXPECT_LT(spent, cel::kPerObjectBudget);
  std::cout << "cost of the network set at the limits: " << spent << " units\n";
}

// Both rules hold for any list: each element equals itself, and two strings are either equal or
// not. The message "never" therefore cannot appear, and a finding on these objects comes from the
// cost limits. Both nest one walk of the list in another, so their work grows with the square of
// its length.
constexpr std::string_view kCostlyDefinition = R"y(
apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata: {name: costlies.nerova.dev}
spec:
  group: nerova.dev
  names: {kind: Costly, listKind: CostlyList, plural: costlies, singular: costly}
  scope: Cluster
  versions:
    - name: v3
      served: true
      storage: true
      schema:
        openAPIV3Schema:
          type: object
          properties:
            metadata: {type: object}
            spec:
              type: object
              properties:
                entries:
                  type: array
                  items:
                    type: object
                    x-kubernetes-validations:
                      - {rule: "!has(self.l) || self.l.all(a, self.l.exists(b, a == b))", message: "never"}
                    properties:
                      l: {type: array, items: {type: string}}
                pairs:
                  type: array
                  items: {type: string}
                  x-kubernetes-validations:
                    - {rule: "self.all(a, self.all(b, a == b || a != b))", message: "never"}
)y";

// A rule whose work grows with its object ends at its own limit, and rules that together pass
// the object's budget end the findings with the budget error.
TEST(EmbeddedRules, ACostlyRuleEndsAtTheLimits) {
  // The registry reads its definitions from the function it is given, so one file held in memory
  // stands in for the embedded ones.
  const CRDSchemaRegistry registry([]() -> Result<std::vector<internal::CRDFile>> {
    return std::vector<internal::CRDFile>{{"costly.yaml", std::string(kCostlyDefinition)}};
  });
  std::string list = "[";
  // One rule over 2,000 strings asks for 2,000 * 2,000 = 4,000,000 pairs, which takes a single
  // evaluation past its own limit. This object has no entries, so the other rule does not run.
  for (int i = 0; i < 2000; ++i) {
    list += fmt::format("{}\"{}\"", i > 0 ? "," : "", i);
  }
  list += "]";
  crd::Value pairs = *crd::ParseJson(fmt::format(R"j({{"metadata":{{"name":"c"}},"spec":{{"pairs":{}}}}})j", list));
  const field::ErrorList limit = registry.DefaultAndValidate("Costly", pairs, nullptr);
  ASSERT_EQ(limit.size(), 1u);
  EXPECT_EQ(limit[0].path, "spec.pairs");
  EXPECT_EQ(limit[0].detail, cel::kCostLimitMessage);

  std::string hundred = "[";
  // A list of 100 asks for at most 100 * 100 = 10,000 comparisons, which one evaluation can
  // afford. Over the 1,000 entries below that adds up to as many as 10 million, and only the
  // budget of the whole object runs out.
  for (int i = 0; i < 100; ++i) {
    hundred += fmt::format("{}\"{}\"", i > 0 ? "," : "", i);
  }
  hundred += "]";
  std::string entries = "[";
  for (int i = 0; i < 1000; ++i) {
    entries += fmt::format(R"j({}{{"l":{}}})j", i > 0 ? "," : "", hundred);
  }
  entries += "]";
  crd::Value many = *crd::ParseJson(fmt::format(R"j({{"metadata":{{"name":"c"}},"spec":{{"entries":{}}}}})j", entries));
  const field::ErrorList budget = registry.DefaultAndValidate("Costly", many, nullptr);
  ASSERT_EQ(budget.size(), 1u) << "every entry passes until the budget runs out";
  EXPECT_EQ(budget[0].detail, cel::kBudgetExceededMessage);
  // The entry at which the budget runs out depends on how costs are counted, so only the start of
  // the path is fixed, together with the fact that it is not the last entry.
  EXPECT_TRUE(budget[0].path.starts_with("spec.entries[")) << budget[0].path;
  EXPECT_NE(budget[0].path, "spec.entries[999]") << "the budget ends the walk before the last entry";
}

}  // namespace
}  // namespace nerova::validator::v3
