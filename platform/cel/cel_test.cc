/*
 * Takes rules from text to verdict: they are compiled against small YAML schemas, run on JSON
 * objects, and their results, error wording, cost or findings are compared with expectations. The
 * tests of single rules call Compile and Evaluate directly, mostly from tables whose rows are
 * traced by rule text. The RuleSet tests instead take their rules from x-kubernetes-validations in
 * a schema and look at the findings by path. Schemas and objects have to stay alive through the
 * calls that read them, because the checker's types and the runtime values point into them.
 */
#include "platform/cel/cel.h"

#include "platform/cel/rules.h"

#include <gtest/gtest.h>

namespace nerova::platform::cel {
namespace {

using k8s::field::ErrorType;

// Callers hold the shared pointer in a local while they compile, since Compile receives only
// schema.get() and the checker stores raw pointers into the schema in the types of the tree.
std::shared_ptr<const crd::Schema> SchemaOf(std::string_view yaml) {
  auto published = crd::ParseYaml(yaml);
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so cannot
  // stand in a function that has a result.
  EXPECT_TRUE(published) << published.error().Message();
  auto schema = crd::ConvertSchema(*published);
  EXPECT_TRUE(schema) << schema.error().Message();
  return *schema;
}

// The evaluator reads lists and maps in place, so the returned value has to outlive the
// evaluation. Passing the call directly as an argument is enough, as the temporary lives to the
// end of the full expression.
crd::Value ObjectOf(std::string_view json) {
  auto v = crd::ParseJson(json);
  EXPECT_TRUE(v) << v.error().Message();
  return *v;
}

// Covers the static kinds a schema can give. protocol is int-or-string and therefore dyn, labels
// accepts any key and gives a string, and extra keeps unknown fields, so selecting from it
// compiles and can fail only at run time. The other objects are closed: a field they do not
// declare is a compile error.
constexpr std::string_view kSpec = R"(
type: object
properties:
  name: {type: string}
  count: {type: integer}
  ratio: {type: number}
  on: {type: boolean}
  protocol: {x-kubernetes-int-or-string: true}
  cidr: {type: string}
  peer: {type: string}
  tags: {type: array, items: {type: string}}
  rules:
    type: array
    items:
      type: object
      properties:
        action: {type: string}
  labels: {type: object, additionalProperties: {type: string}}
  extra: {type: object, x-kubernetes-preserve-unknown-fields: true}
)";

// The values are chosen for the edge cases below. The name has 11 code points but 13 bytes in
// UTF-8, so counting bytes would fail the size, index and substring rows. The last tag is empty,
// and extra.deep.x is an integer behind a dyn type.
constexpr std::string_view kObject = R"({
  "name": "héllo-wörld", "count": 7, "ratio": 0.5, "on": true, "protocol": 58,
  "cidr": "10.1.0.0/16", "peer": "[fd00::1]:179",
  "tags": ["a", "bb", ""], "rules": [{"action": "Allow"}, {"action": "Deny"}],
  "labels": {"app": "web"}, "extra": {"deep": {"x": 1}}
})";

// Compilation refuses every form outside the language and every mistyped use of the schema.
TEST(CelCompile, RefusesWhatTheLanguageDoesNotHave) {
  // Each row pairs a rule with a fragment of the message it must give. The checker's messages
  // quote the whole rule, so a fragment should be wording that the rule itself does not contain;
  // otherwise it would match whatever the reason for the refusal.
  const auto schema = SchemaOf(kSpec);
  const struct {
    std::string_view rule;
    std::string_view error;
  } kCases[] = {
      {"self.count * 2 == 14", "unexpected character '*'"},
      {"self.count / 2 == 3", "unexpected character '/'"},
      {"{'a': 1} == {}", "unexpected character '{'"},
      {"self.tags[0] == 'a'", "indexing is not supported"},
      {"self.ratio == 0.5", "floating-point literals"},
      {"self.name == null", "null is not supported"},
      {"nobody == 1", "undeclared reference to 'nobody'"},
      {"self.colour == 'red'", "undefined field 'colour'"},
      {"has(self.rules.action)", "selecting 'action' cannot take list"},
      {"has(self)", "has() takes one field selection"},
      {"size(self.count) == 1", "no matching overload for 'size' applied to (int)"},
      {"self.name.startsWith(1)", "no matching overload for '.startsWith' applied to (string, int)"},
      {"self.name.lowerAscii() == 'a'", "undeclared function '.lowerAscii'"},
      {"self.name.replace('a', 'b') == 'b'", "undeclared function '.replace'"},
      {"self.name == 1", "no matching overload for comparing string with int"},
      {"self.count < 'a'", "no matching overload for ordering int against string"},
      {"self.count + 1", "a rule must give a boolean, this gives int"},
      {"!self.name", "a logical operator cannot take string"},
      {"self.name.matches('(')", "bad pattern"},
      {"self.name == 'abc", "unterminated text literal"},
      {"self.name == '\\q'", "unsupported escape"},
      {"self.tags.all(x)", "all() takes a variable name and a predicate"},
      {"self.tags.map(x, x)", "undeclared reference to 'x'"},
      {"self.tags.map(true)", "undeclared function '.map'"},
      {"self.tags.all(self, true)", "'self' cannot name a macro variable"},
      {"self.count == 99999999999999999999", "out of range"},
      {"self.count == 9223372036854775808", "out of range"},
      {"(((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((true)))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))",
       "nested too deeply"},
      {"self.count ==", "unexpected end of expression"},
      {"true true", "unexpected 'true'"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.rule);
    Result<Program> program = Compile(c.rule, schema.get());
    // Fatal, because the next line reads error(), which exists only on a refusal. One rule that
    // compiles therefore ends the whole test, and the trace names it.
    ASSERT_FALSE(program) << "compiled";
    EXPECT_NE(program.error().Message().find(c.error), std::string::npos) << program.error().Message();
  }
  // Builds 4 + 600 * 8 = 4804 characters of correctly typed rule without any nesting in
  // parentheses, so its size is the only ground for refusing it.
  std::string longRule = "true";
  for (int i = 0; i < 600; ++i) {
    longRule += " && true";
  }
  EXPECT_FALSE(Compile(longRule, schema.get())) << "a rule longer than any we write is refused";
}

// Evaluation of each construct on one object: results, and errors where the value cannot be had.
TEST(CelEvaluate, GivesTheLanguagesResults) {
  const auto schema = SchemaOf(kSpec);
  const crd::Value object = ObjectOf(kObject);
  // A rule that gives false and one that errs both leave passed false, so the table needs three
  // outcomes and the switch below has to look at error as well.
  enum Want { kTrue, kFalse, kError };
  const struct {
    std::string_view rule;
    Want want;
    std::string_view error = "";
  } kCases[] = {
      // Presence, selection, literals and logic.
      {"has(self.name) && has(self.tags) && !has(self.extra.missing)", kTrue},
      {"has(self.extra.deep) && has(self.extra.deep.x) && !has(self.extra.other)", kTrue},
      {"has(self.labels.app) && self.labels.app == 'web' && !has(self.labels.tier)", kTrue},
      {"self.extra.missing == 1", kError, "no such key: missing"},
      {"self.count == 7 && self.on && self.ratio < 1 && self.ratio > 0", kTrue},
      {"self.count != 7 || !self.on", kFalse},
      {"self.count == 7 ? self.name.size() == 11 : false", kTrue},
      {"self.count >= 7 && self.count <= 7 && self.count > 6 && self.count < 8", kTrue},
      {"'abc' < 'abd' && 'b' > 'abc' && \"x\" == 'x'", kTrue},
      {"-self.count == -7 && self.count - 10 == -3 && self.count + 1 == 8", kTrue},
      {"self.name + '!' == 'héllo-wörld!'", kTrue},
      {"self.count + 9223372036854775807 > 0", kError, "integer overflow"},
      {"-9223372036854775808 - 1 < 0", kError, "integer overflow"},
      // Errors are absorbed by the deciding side of a logical operator, wherever it stands.
      {"self.extra.missing == 1 || true", kTrue},
      {"false && self.extra.missing == 1", kFalse},
      {"self.extra.missing == 1 && false", kFalse},
      {"self.extra.missing == 1 && true", kError, "no such key"},
      // int-or-string fields and their type tests.
      {"type(self.protocol) == int && self.protocol == 58", kTrue},
      {"type(self.protocol) == string", kFalse},
      {"self.protocol == 'ICMPv6'", kFalse},
      {"self.protocol in ['ICMPv6', 58]", kTrue},
      {"self.protocol in [1, 'ICMP']", kFalse},
      {"type(self.name) == string && type(self.tags) == list && type(self.labels) == map", kTrue},
      {"int(self.protocol) == 58 && int('-12') == -12 && int('+5') == 5", kTrue},
      {"int('12a') == 12", kError, "cannot convert '12a' to int"},
      {"int('99999999999999999999') > 0", kError, "cannot convert"},
      // Lists and maps.
      {"size(self.tags) == 3 && self.tags.size() == 3 && size(self.labels) == 1", kTrue},
      {"'bb' in self.tags && !('c' in self.tags) && 'app' in self.labels", kTrue},
      {"self.tags.exists(t, t == '') && !self.tags.all(t, t != '')", kTrue},
      {"self.rules.all(r, r.action in ['Allow', 'Deny'])", kTrue},
      {"self.rules.exists(r, r.action == 'Log')", kFalse},
      {"self.labels.all(k, k == 'app')", kTrue},
      {"[].all(x, false) && ![].exists(x, true)", kTrue},
      {"self.tags.all(t, t.size() > 1)", kFalse},
      // A false element decides all() even where another element errs.
      {"self.rules.all(r, r.action == 'Allow' ? self.extra.missing == 1 : false)", kFalse},
      {"self.rules.exists(r, r.action == 'Allow' ? self.extra.missing == 1 : false)", kError, "no such key"},
      {"self.rules.exists(r, r.action == 'Deny' || self.extra.missing == 1)", kTrue},
      {"[1, 'a'] == [1, 'a'] && [1] != [2]", kTrue},
      // Texts, counted by code point.
      {"self.name.size() == 11 && size('ö') == 1", kTrue},
      {"self.name.contains('lo-w') && self.name.startsWith('hé') && self.name.endsWith('ld')", kTrue},
      {"self.name.indexOf('-') == 5 && self.name.lastIndexOf('l') == 9 && self.name.indexOf('z') == -1", kTrue},
      {"self.name.indexOf('') == 0 && self.name.lastIndexOf('') == 11", kTrue},
      {"self.name.substring(6) == 'wörld' && self.name.substring(0, 5) == 'héllo'", kTrue},
      {"self.name.substring(11) == '' && self.name.substring(3, 3) == ''", kTrue},
      {"self.name.substring(12) == ''", kError, "out of range"},
      {"self.name.substring(4, 3) == ''", kError, "out of range"},
      {"self.name.substring(-1) == ''", kError, "out of range"},
      {"self.name.matches('^h.llo') && !self.name.matches('^wörld') && matches(self.name, 'w.rld$')", kTrue},
      // Addresses and networks.
      {"isIP('10.0.0.1') && isIP('fd00::1') && !isIP('10.0.0.01') && !isIP('::ffff:10.0.0.1')", kTrue},
      {"!isIP('') && !isIP('10.0.0.0/8') && !isIP('fe80::1%eth0') && !isIP(' 10.0.0.1')", kTrue},
      {"ip('10.0.0.1').family() == 4 && ip('fd00::1').family() == 6", kTrue},
      {"ip('10.0.0.1') == ip('10.0.0.1') && ip('fd00::1') == ip('fd00:0::1') && ip('10.0.0.1') != ip('10.0.0.2')",
       kTrue},
      {"ip('300.0.0.1').family() == 4", kError, "IP address '300.0.0.1' parse error"},
      {"isCIDR(self.cidr) && isCIDR('fd00::/64') && !isCIDR('10.0.0.1') && !isCIDR('10.0.0.0/33')", kTrue},
      {"!isCIDR('10.0.0.0/08') && !isCIDR('::ffff:10.0.0.0/104') && !isCIDR('10.0.0.0/')", kTrue},
      {"cidr(self.cidr).prefixLength() == 16 && cidr('10.1.2.3/16').ip() == ip('10.1.2.3')", kTrue},
      {"cidr('10.1.2.3/16').masked() == cidr('10.1.0.0/16') && cidr('10.1.2.3/16') != cidr('10.1.0.0/16')", kTrue},
      {"cidr('10.1.0.0/16') == cidr('10.1.0.0/16').masked() && cidr('10.1.0.0/16') != cidr('10.1.0.0/17')", kTrue},
      {"cidr('fd00::1:2/112').masked() == cidr('fd00::1:0/112') && cidr('::/0').masked() == cidr('::/0')", kTrue},
      {"cidr('0.0.0.0/0').containsIP('255.255.255.255') && !cidr('0.0.0.0/0').containsIP('::1')", kTrue},
      {"cidr('169.254.0.0/16').containsIP(ip('169.254.1.1')) && !cidr('169.254.0.0/16').containsIP('169.255.0.1')",
       kTrue},
      {"cidr('169.254.0.0/8').containsIP('169.254.0.0') && cidr('fe80::/10').containsIP('febf::1')", kTrue},
      {"cidr('10.0.0.0/8').containsCIDR('10.1.0.0/16') && !cidr('10.1.0.0/16').containsCIDR('10.0.0.0/8')", kTrue},
      {"cidr('10.0.0.0/8').containsCIDR(cidr('10.0.0.0/8')) && !cidr('10.0.0.0/8').containsCIDR('fd00::/8')", kTrue},
      {"cidr('10.0.0.0/8').containsIP('x')", kError, "IP address 'x' parse error"},
      {"cidr('nonsense').prefixLength() == 0", kError, "network address 'nonsense' parse error"},
      // Dynamic values of the wrong kind fail at run time.
      {"self.extra.deep.x.startsWith('a')", kError, "no such overload"},
      {"self.extra.deep ? true : false", kError, "no such overload"},
      {"self.extra.deep.x", kError, "not a boolean"},
      {"oldSelf.count == 7", kError, "oldSelf has no value"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.rule);
    Result<Program> program = Compile(c.rule, schema.get());
    ASSERT_TRUE(program) << program.error().Message();
    // No stored value is passed. That is why the oldSelf row compiles, being well typed, and then
    // errs when it runs.
    const Outcome out = program->Evaluate(object, nullptr, kPerExpressionLimit);
    switch (c.want) {
      case kTrue:
        // On a failure this prints the runtime error if there was one, and otherwise the word
        // false, which tells the two causes apart.
        EXPECT_TRUE(out.passed) << out.error.value_or("false");
        break;
      case kFalse:
        EXPECT_FALSE(out.passed);
        // The streamed part is evaluated only when the expectation fails, which is just when error
        // holds a value, so the dereference never meets an empty optional.
        EXPECT_FALSE(out.error) << *out.error;
        break;
      case kError:
        // Has to be fatal, since the next line dereferences the optional.
        ASSERT_TRUE(out.error) << "no error";
        EXPECT_NE(out.error->find(c.error), std::string::npos) << *out.error;
        EXPECT_FALSE(out.passed);
        break;
    }
    // Holds for the error rows too: their errors must come from the rule itself and not from
    // running out of units.
    EXPECT_FALSE(out.costExceeded);
  }
}

// Patterns that are not literals compile when the rule runs; a bad one is a runtime error.
TEST(CelEvaluate, PatternsFromTheObjectCompileAtRunTime) {
  const auto schema = SchemaOf(kSpec);
  // The pattern is a sum and not a literal, so the checker leaves it uncompiled. With the tags of
  // kObject it becomes 'ax(', 'bbx(' and 'x(', and the open parenthesis spoils all three. No
  // element can then give true, which would decide exists() and hide the error.
  auto program = Compile("self.tags.exists(t, self.name.matches(t + 'x('))", schema.get());
  ASSERT_TRUE(program) << program.error().Message();
  // The object is a temporary that is gone after this statement. The outcome can still be read,
  // because it holds its error as a string of its own.
  const Outcome out = program->Evaluate(ObjectOf(kObject), nullptr, kPerExpressionLimit);
  ASSERT_TRUE(out.error);
  EXPECT_NE(out.error->find("invalid pattern"), std::string::npos) << *out.error;
}

// A rule over an object's root reads its name even though metadata has no schema of its own.
TEST(CelCompile, ResourceRootOffersTheMetadataName) {
  // metadata is a bare object here: no properties, no additionalProperties and no unknown fields
  // kept. Selecting name from it is thus refused unless the root flag supplies the fields.
  const auto schema = SchemaOf(R"(
type: object
properties:
  metadata: {type: object}
  spec: {type: object, properties: {nodeSelector: {type: string}}}
)");
  const std::string_view rule = "!has(self.metadata.name) || self.metadata.name != 'default' || !has(self.spec.nodeSelector)";
  EXPECT_FALSE(Compile(rule, schema.get())) << "without the root flag metadata has no fields";
  auto program = Compile(rule, schema.get(), {.resourceRoot = true});
  ASSERT_TRUE(program) << program.error().Message();
  // The name is 'default' and nodeSelector is set, so all three alternatives are false. The raw
  // string needs a delimiter of its own because the JSON contains a parenthesis followed by a
  // quote, which would end a plain one.
  EXPECT_FALSE(program->Evaluate(ObjectOf(R"j({"metadata":{"name":"default"},"spec":{"nodeSelector":"all()"}})j"),
                                 nullptr, kPerExpressionLimit)
                   .passed);
  // Only the name differs from the object before, which makes the second alternative true and
  // shows that the name is really read.
  EXPECT_TRUE(program->Evaluate(ObjectOf(R"j({"metadata":{"name":"node.a"},"spec":{"nodeSelector":"all()"}})j"),
                                nullptr, kPerExpressionLimit)
                  .passed);
  // The flag opens only name and generateName, so labels stays an undefined field.
  EXPECT_FALSE(Compile("self.metadata.labels == 'x'", schema.get(), {.resourceRoot = true}));
}

// Cost is one unit per node plus a unit per ten characters read and one per list element
// visited; the evaluation stops past its limit.
TEST(CelCost, CountsNodesTextsAndListsAndStopsAtTheLimit) {
  const auto schema = SchemaOf(kSpec);
  // The name contains no 'b', so contains() has to go through all of it. Its text charge is
  // rounded up: (105 + 9) / 10 gives 11 units. 'c' is the third of ten tags, and the membership
  // row expects 4 + 3 * 2 = 10 units, so the search must stop at its match.
  const crd::Value object = ObjectOf(R"({"name": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                                           "tags": ["a", "b", "c", "d", "e", "f", "g", "h", "i", "j"]})");
  const struct {
    std::string_view rule;
    int64_t cost;
  } kCases[] = {
      {"true", 1},
      {"self.name.contains('b')", 4 + 11 + 1},  // call, select, self, literal; 105 and 1 characters
      {"self.tags.all(t, t != '')", 3 + 10 * (1 + 3)},  // macro, select, self; per element a visit and three nodes
      {"'c' in self.tags", 4 + 3 * 2},  // four nodes; three elements compared, each a unit and a character
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.rule);
    auto program = Compile(c.rule, schema.get());
    ASSERT_TRUE(program) << program.error().Message();
    // The first run has ample room and gives the true cost. The two runs after it place the limit
    // exactly on that cost and one unit below it.
    const Outcome full = program->Evaluate(object, nullptr, kPerExpressionLimit);
    EXPECT_EQ(full.cost, c.cost);
    EXPECT_FALSE(full.error);
    const Outcome exact = program->Evaluate(object, nullptr, c.cost);
    EXPECT_FALSE(exact.costExceeded) << "a limit equal to the cost is enough";
    // For the rule 'true' this is a limit of 0, so even a single node is stopped. The other rows
    // are cut at or before their last charge.
    const Outcome cut = program->Evaluate(object, nullptr, c.cost - 1);
    EXPECT_TRUE(cut.costExceeded);
    EXPECT_FALSE(cut.passed);
    EXPECT_EQ(cut.error, std::string(kCostLimitMessage));
  }
}

// The schema places a rule at the root, on an object, on a scalar and on list items, to show how
// paths are built. The rule on the items has no message, which brings out the default text. The
// delimiter y is needed because the rules contain a parenthesis followed by a quote.
constexpr std::string_view kRuleSchema = R"y(
type: object
x-kubernetes-validations:
  - {rule: "!has(self.metadata.name) || self.metadata.name != 'bad'", message: "bad name", reason: FieldValueForbidden}
properties:
  metadata: {type: object}
  spec:
    type: object
    x-kubernetes-validations:
      - {rule: "!has(self.a) || !has(self.b)", message: "a and b cannot both be set", reason: FieldValueForbidden}
      - {rule: "!has(self.a) || self.a != 'boom' || self.missing_on_purpose == 1", message: "never"}
    properties:
      a: {type: string}
      b: {type: string}
      cidr:
        type: string
        x-kubernetes-validations:
          - {rule: "self == oldSelf", message: "cidr cannot change"}
      items:
        type: array
        items:
          type: object
          x-kubernetes-validations:
            - {rule: "has(self.name)", reason: FieldValueRequired}
          properties:
            name: {type: string}
)y";

// Findings carry the node's path, the rule's message and reason; oldSelf rules run only on an
// update; a runtime error is an invalid finding.
TEST(CelRuleSet, ReportsEachFailingRuleOnItsNode) {
  auto published = crd::ParseYaml(kRuleSchema);
  ASSERT_TRUE(published);
  // The second rule on `spec` names a field `spec` does not declare, so it cannot compile.
  auto schema = crd::ConvertSchema(*published);
  ASSERT_TRUE(schema) << schema.error().Message();
  // The root rule selects self.metadata.name while metadata declares no fields. Without the flag
  // it would not compile either, and the count of compile errors below would be wrong.
  auto rules = RuleSet::Build(*schema, {.resourceRoot = true});
  ASSERT_NE(rules, nullptr);
  // A rule that cannot compile does not make Build fail. It is listed here, and the remaining
  // rules still run.
  ASSERT_EQ(rules->CompileErrors().size(), 1u);
  EXPECT_NE(rules->CompileErrors()[0].find("undefined field 'missing_on_purpose'"), std::string::npos);

  // Breaks the root rule with the name 'bad', the first rule of spec by setting both a and b, and
  // the item rule with an empty second item. cidr is set, but without a stored object its oldSelf
  // rule adds nothing.
  const crd::Value object = ObjectOf(
      R"({"metadata":{"name":"bad"},"spec":{"a":"x","b":"y","cidr":"10.0.0.0/8","items":[{"name":"n"},{}]}})");
  const k8s::field::ErrorList found = rules->Validate(object, nullptr, kPerObjectBudget);
  // Fatal because the entries are indexed below. The order is part of the expectation: a node's
  // findings come before those of the nodes beneath it, and two rules on one node keep their order
  // in the schema.
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0].path, "");
  EXPECT_EQ(found[0].type, ErrorType::kForbidden);
  EXPECT_EQ(found[0].detail, "bad name");
  EXPECT_EQ(found[1].path, "spec");
  EXPECT_EQ(found[1].type, ErrorType::kForbidden);
  EXPECT_EQ(found[1].detail, "a and b cannot both be set");
  EXPECT_EQ(found[2].path, "spec");
  EXPECT_EQ(found[2].type, ErrorType::kInternal) << "a rule that did not compile is reported where it would run";
  EXPECT_EQ(found[3].path, "spec.items[1]");
  EXPECT_EQ(found[3].type, ErrorType::kRequired);
  // Without a message in the schema the finding shows the rule's own text after a fixed prefix.
  EXPECT_EQ(found[3].detail, "failed rule: has(self.name)");

  // The two objects differ only in cidr, and neither sets a, b or items. Only the transition rule
  // can then tell them apart.
  const crd::Value stored = ObjectOf(R"({"metadata":{"name":"ok"},"spec":{"cidr":"10.0.0.0/16"}})");
  const crd::Value changed = ObjectOf(R"({"metadata":{"name":"ok"},"spec":{"cidr":"10.0.0.0/8"}})");
  // Apart from the rule that did not compile:
  const auto failed = [&](const crd::Value& o, const crd::Value* before) {
    k8s::field::ErrorList out = rules->Validate(o, before, kPerObjectBudget);
    // The rule that did not compile is reported on each run that reaches spec. Dropping internal
    // findings leaves just the verdicts of rules that ran, so empty() below means that they all
    // held.
    std::erase_if(out, [](const k8s::field::FieldError& e) { return e.type == ErrorType::kInternal; });
    return out;
  };
  EXPECT_TRUE(failed(changed, nullptr).empty()) << "no stored object, no oldSelf rule";
  const k8s::field::ErrorList update = failed(changed, &stored);
  ASSERT_EQ(update.size(), 1u);
  EXPECT_EQ(update[0].path, "spec.cidr");
  EXPECT_EQ(update[0].detail, "cidr cannot change");
  // The same object on both sides is an update without a change, so the oldSelf rule runs and
  // holds.
  EXPECT_TRUE(failed(stored, &stored).empty());
}

// A rule over its own limit is a finding on its node; the object's budget running out ends
// the findings with the budget error.
TEST(CelRuleSet, LimitsEachRuleAndTheObject) {
  auto schema = crd::ConvertSchema(*crd::ParseYaml(R"y(
type: object
properties:
  nets:
    type: array
    items:
      type: string
      x-kubernetes-validations:
        - {rule: "isCIDR(self) || isIP(self)", message: "not a network"}
  tags:
    type: array
    items: {type: string}
    x-kubernetes-validations:
      - {rule: "self.all(t, self.all(u, t != u || t == u))", message: "never"}
)y"));
  ASSERT_TRUE(schema) << schema.error().Message();
  // The limit is set low so that a small object can pass it. The predicate over the tags is true
  // for every pair, so all() never stops early: 40 * 40 = 1600 inner visits at one unit each
  // already exceed 1000.
  auto rules = RuleSet::Build(*schema, {.perExpressionLimit = 1000});
  ASSERT_NE(rules, nullptr);
  std::string tags;
  for (int i = 0; i < 40; ++i) {
    tags += (i > 0 ? ",\"t" : "\"t") + std::to_string(i) + "\"";
  }
  const crd::Value costly = ObjectOf(R"({"nets":["10.0.0.0/8","x"],"tags":[)" + tags + "]}");
  // The object's budget is large enough here, so a rule that passes its own limit costs only its
  // own verdict. nets[0] is a network and gives no finding, while 'x' is neither a network nor an
  // address.
  const k8s::field::ErrorList found = rules->Validate(costly, nullptr, kPerObjectBudget);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].path, "nets[1]");
  EXPECT_EQ(found[0].detail, "not a network");
  EXPECT_EQ(found[1].path, "tags");
  EXPECT_EQ(found[1].detail, kCostLimitMessage);

  // All rules on the object draw on these 20 units, and the rule over the tags alone needs far
  // more. Only the last finding is checked, since what comes before it depends on where the units
  // run out.
  const k8s::field::ErrorList broke = rules->Validate(costly, nullptr, 20);
  ASSERT_FALSE(broke.empty());
  EXPECT_EQ(broke.back().detail, kBudgetExceededMessage);
  EXPECT_EQ(broke.back().type, ErrorType::kInvalid);
}

}  // namespace
}  // namespace nerova::platform::cel
