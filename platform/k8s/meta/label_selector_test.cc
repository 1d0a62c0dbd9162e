/*
 * Converts label selector records to checked selectors and compares the text, the matching, the
 * errors and the JSON form with expected results. Three tests walk a local table: each row holds
 * an unchecked record, AsSelector converts it inside the loop, and the outcome is compared with
 * the row. The remaining tests build single records, one through FromLabelSet and one through the
 * JSON codec. The tests share only the Expr helper and no mutable state, so their order does not
 * matter.
 */
#include "platform/k8s/meta/label_selector.h"

#include "lib/std/json/json.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace nerova::platform::k8s::meta {
namespace {

namespace json = stdx::json;

// Builds one expression for a table row. Values default to none, which suits Exists and
// DoesNotExist and also lets the error table state In without values. The operator is free text,
// so misspelled ones such as "in" reach AsSelector unchanged.
LabelSelectorRequirement Expr(std::string key, std::string_view op, std::vector<std::string> values = {}) {
  return {.key = std::move(key), .operatorName = std::string(op), .values = std::move(values)};
}

// The text form sorts requirements by key (labels before expressions on a tie) and values within each.
TEST(LabelSelector, Text) {
  // Rows hold the record rather than a Selector, because the sorting under test happens in
  // AsSelector.
  struct Case {
    std::string_view name;
    LabelSelector selector;
    std::string_view text;
  };
  // In the "in" row the values prod, dev, prod become (dev,prod): sorted, with the duplicate
  // dropped. In the "mixed" row the requirements arrive as m=1, z, a, m notin and leave as a, m=1,
  // m notin, z. The two for m keep their order because labels are taken before expressions.
  const Case cases[] = {
      {"empty", {}, ""},
      {"labels", {.matchLabels = {{"tier", "front"}, {"app", "web"}}}, "app=web,tier=front"},
      {"empty value", {.matchLabels = {{"app", ""}}}, "app="},
      {"in", {.matchExpressions = {Expr("env", kLabelSelectorOpIn, {"prod", "dev", "prod"})}}, "env in (dev,prod)"},
      {"notin", {.matchExpressions = {Expr("env", kLabelSelectorOpNotIn, {"b", "a"})}}, "env notin (a,b)"},
      {"exists", {.matchExpressions = {Expr("example.com/zone", kLabelSelectorOpExists)}}, "example.com/zone"},
      {"not exists", {.matchExpressions = {Expr("gone", kLabelSelectorOpDoesNotExist)}}, "!gone"},
      {"mixed",
       {.matchLabels = {{"m", "1"}},
        .matchExpressions = {Expr("z", kLabelSelectorOpExists), Expr("a", kLabelSelectorOpIn, {"x"}),
                             Expr("m", kLabelSelectorOpNotIn, {"2"})}},
       "a in (x),m=1,m notin (2),z"},
  };
  for (const Case& c : cases) {
    // Adds the row's name to any failure below, since all rows fail on the same source lines.
    SCOPED_TRACE(c.name);
    auto selector = c.selector.AsSelector();
    // Leaves the test on a failed conversion, because the lines below dereference the result.
    // Later rows are then not run.
    ASSERT_TRUE(selector) << selector.error();
    EXPECT_EQ(selector->String(), c.text);
    // Only a selector without requirements has empty text. The "empty value" row prints "app=", so
    // it must not count as empty.
    EXPECT_EQ(selector->Empty(), c.text.empty());
  }
}

// Matching against label maps: each operator, absent labels, and all requirements together.
TEST(LabelSelector, Matches) {
  // The label "empty" is present with an empty value, while "zone" is not there at all. The rows
  // use the two to tell an empty value from an absent label.
  const Labels labels{{"app", "web"}, {"tier", "front"}, {"empty", ""}};
  struct Case {
    std::string_view name;
    LabelSelector selector;
    bool matches;
  };
  // An absent label separates the operators: for zone, In and Exists fail, while NotIn and
  // DoesNotExist hold. The last two rows pair a label that matches with an expression that holds
  // and then with one that fails, so a selector that accepted any single match would be caught.
  const Case cases[] = {
      {"empty selector", {}, true},
      {"equal", {.matchLabels = {{"app", "web"}}}, true},
      {"equal other value", {.matchLabels = {{"app", "db"}}}, false},
      {"equal missing", {.matchLabels = {{"zone", "a"}}}, false},
      {"equal empty value", {.matchLabels = {{"empty", ""}}}, true},
      {"in", {.matchExpressions = {Expr("tier", kLabelSelectorOpIn, {"back", "front"})}}, true},
      {"in missing", {.matchExpressions = {Expr("zone", kLabelSelectorOpIn, {"a"})}}, false},
      {"notin", {.matchExpressions = {Expr("tier", kLabelSelectorOpNotIn, {"front"})}}, false},
      {"notin other", {.matchExpressions = {Expr("tier", kLabelSelectorOpNotIn, {"back"})}}, true},
      {"notin missing", {.matchExpressions = {Expr("zone", kLabelSelectorOpNotIn, {"a"})}}, true},
      {"exists", {.matchExpressions = {Expr("empty", kLabelSelectorOpExists)}}, true},
      {"exists missing", {.matchExpressions = {Expr("zone", kLabelSelectorOpExists)}}, false},
      {"not exists", {.matchExpressions = {Expr("zone", kLabelSelectorOpDoesNotExist)}}, true},
      {"not exists present", {.matchExpressions = {Expr("app", kLabelSelectorOpDoesNotExist)}}, false},
      {"all hold",
       {.matchLabels = {{"app", "web"}}, .matchExpressions = {Expr("tier", kLabelSelectorOpExists)}},
       true},
      {"one fails",
       {.matchLabels = {{"app", "web"}}, .matchExpressions = {Expr("tier", kLabelSelectorOpDoesNotExist)}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto selector = c.selector.AsSelector();
    ASSERT_TRUE(selector) << selector.error();
    EXPECT_EQ(selector->Matches(labels), c.matches);
  }
  // Covers what the loop does not: a selector made without AsSelector, matched against a map with
  // no labels.
  EXPECT_TRUE(Selector().Matches({})) << "the default selector matches everything";
}

// Bad operators, value counts, keys and values are refused with an error that names them, so no
// selector text can carry a requirement its record did not state.
TEST(LabelSelector, ConversionErrors) {
  // want is a fragment of the message, so the words around it may change without breaking the row.
  struct Case {
    std::string_view name;
    LabelSelector selector;
    std::string_view want;
  };
  // Operator names are case-sensitive, so "in" is refused. The value "web,tier=x" would print as
  // app=web,tier=x and read as two requirements. The names and values of 64 characters are one
  // over the limit of 63. The "value with paren" row needs the raw string delimiter x, because its
  // text contains a parenthesis followed by a quote, which would end a plain raw string.
  const Case cases[] = {
      {"unknown operator", {.matchExpressions = {Expr("a", "Equals", {"x"})}},
       R"("Equals" is not a valid label selector operator)"},
      {"operator case", {.matchExpressions = {Expr("a", "in", {"x"})}}, R"("in" is not a valid)"},
      {"in without values", {.matchExpressions = {Expr("a", kLabelSelectorOpIn)}}, "need at least one value"},
      {"notin without values", {.matchExpressions = {Expr("a", kLabelSelectorOpNotIn)}}, R"(on "a")"},
      {"exists with values", {.matchExpressions = {Expr("a", kLabelSelectorOpExists, {"x"})}}, "take no values"},
      {"not exists with values", {.matchExpressions = {Expr("b", kLabelSelectorOpDoesNotExist, {"x"})}},
       R"(on "b")"},
      {"empty key", {.matchExpressions = {Expr("", kLabelSelectorOpExists)}}, R"(invalid label key "")"},
      {"key with comma", {.matchLabels = {{"a,b", "x"}}}, R"(invalid label key "a,b")"},
      {"key with blank", {.matchExpressions = {Expr("a b", kLabelSelectorOpExists)}}, R"(invalid label key "a b")"},
      {"bad prefix", {.matchExpressions = {Expr("Example.com/a", kLabelSelectorOpExists)}}, "prefix part"},
      {"two slashes", {.matchExpressions = {Expr("a/b/c", kLabelSelectorOpExists)}}, R"("a/b/c")"},
      {"empty name", {.matchExpressions = {Expr("example.com/", kLabelSelectorOpExists)}}, "name part"},
      {"long name", {.matchLabels = {{std::string(64, 'k'), "x"}}}, "invalid label key"},
      {"value with comma", {.matchLabels = {{"app", "web,tier=x"}}}, R"(invalid label value "web,tier=x")"},
      {"value with paren", {.matchExpressions = {Expr("app", kLabelSelectorOpIn, {"a)"})}}, R"x("a)" for key "app")x"},
      {"long value", {.matchLabels = {{"app", std::string(64, 'v')}}}, "invalid label value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto selector = c.selector.AsSelector();
    // If a bad record is accepted, the failure shows the selector text it produced. The check must
    // come first, since error() is read next.
    ASSERT_FALSE(selector) << selector->String();
    EXPECT_NE(selector.error().Message().find(c.want), std::string::npos) << selector.error();
  }
  // Names at the limits pass.
  const LabelSelector edges{.matchLabels = {{std::string(253, 'a') + "/" + std::string(63, 'b'), std::string(63, 'c')},
                                            {"a.b-c_d", "X.y-z_0"}}};
  // The limits apply to each part, not to the whole key: 253 characters of prefix, a slash and 63
  // of name make a key of 317. The second label covers dots, dashes and underscores inside a name
  // and a value, and capitals in a value.
  auto edgesChecked = edges.AsSelector();
  EXPECT_TRUE(edgesChecked) << edgesChecked.error();
}

// FromLabelSet requires each label's value; its text lists them as equalities in key order.
TEST(LabelSelector, FromLabelSet) {
  const LabelSelector selector = FromLabelSet({{"type", "host"}, {"host", "node-a"}});
  // FromLabelSet returns the unchecked record, so it can be encoded directly. The labels were
  // given with type first but are written with host first, as the map is in key order.
  EXPECT_EQ(*json::Encode(selector), R"({"matchLabels":{"host":"node-a","type":"host"}})");
  auto checked = selector.AsSelector();
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(checked->String(), "host=node-a,type=host");
  // Labels the selector does not mention, such as other, do not prevent a match.
  EXPECT_TRUE(checked->Matches({{"host", "node-a"}, {"type", "host"}, {"other", "x"}}));
  // One differing value is enough to fail, although type still matches.
  EXPECT_FALSE(checked->Matches({{"host", "node-b"}, {"type", "host"}}));
  EXPECT_EQ(FromLabelSet({}), LabelSelector{});
}

// Both members are left out when empty; values of an expression too; key and operator never.
TEST(LabelSelector, JsonForm) {
  EXPECT_EQ(*json::Encode(LabelSelector{}), "{}");
  const LabelSelector selector{.matchLabels = {{"app", "web"}},
                               .matchExpressions = {Expr("zone", kLabelSelectorOpExists),
                                                    Expr("env", kLabelSelectorOpIn, {"prod", "dev"})}};
  const std::string text =
      R"({"matchLabels":{"app":"web"},"matchExpressions":[{"key":"zone","operator":"Exists"},)"
      R"({"key":"env","operator":"In","values":["prod","dev"]}]})";
  // The comparison is of exact text, so member order counts. The values stay as prod, dev here:
  // sorting belongs to AsSelector, and the record keeps the order it was given.
  EXPECT_EQ(*json::Encode(selector), text);
  auto back = json::Decode<LabelSelector>(text);
  ASSERT_TRUE(back) << back.error();
  // Equality also shows that the expression without "values" reads back with an empty list.
  EXPECT_EQ(*back, selector);
  EXPECT_EQ(*json::Encode(LabelSelectorRequirement{}), R"({"key":"","operator":""})");
}

}  // namespace
}  // namespace nerova::platform::k8s::meta
