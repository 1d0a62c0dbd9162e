/*
 * Pins how an API rule becomes a v1 rule: first the selector built for one side, then the
 * remaining fields, then bad and hostile input. GetEntityRuleSelector is mostly compared as exact
 * text, so spacing, quoting and parentheses count as behaviour. The hostile service account names
 * are judged by meaning instead: the result is parsed and evaluated against labels from another
 * namespace. Tests that look at error logs create their LogCapture before converting, because the
 * messages are written during the conversion.
 */
#include "lib/backend/syncersv1/updateprocessors/rules.h"

#include "lib/backend/syncersv1/updateprocessors/updateprocessors_testing.h"
#include "lib/selector/selector.h"
#include "tests/support/log_capture.h"
#include "tests/support/results.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::backend::syncersv1::updateprocessors {
namespace {

using nerova::api::EntityRule;
using nerova::api::Rule;
using nerova::api::ServiceAccountMatch;
using Names = std::vector<std::string>;

using testing::N;
using testing::S;

// The v1 selector of one rule side, by the namespace and service-account rewriting.
TEST(GetEntityRuleSelector, RestrictsRuleSidesToTheirNamespace) {
  // An empty namespaceName stands for a rule that belongs to no namespace, so no term for the
  // rule's own namespace may appear in the expected selector.
  struct Case {
    const char* name;
    EntityRule entity;
    std::string namespaceName;
    std::string selector;
  };
  // The quotes show which texts are rewritten and which are pasted. `team == 'x'` is parsed, gets
  // the pnns. prefix and is printed again with double quotes, while `app == 'a'` is copied with
  // its single quotes. A namespace selector takes the place of the rule's own namespace, so no `==
  // 'ns1'` term appears beside it. Service account names come out sorted: b, a gives {"a", "b"}.
  const std::vector<Case> cases = {
      {"nets only", {.nets = Names{"10.0.0.0/8"}}, "ns1", ""},
      {"not-selector only", {.notSelector = "app == 'x'"}, "ns1", N + " == 'ns1'"},
      {"selector in a namespace", {.selector = "app == 'a'"}, "ns1", "(" + N + " == 'ns1') && (app == 'a')"},
      {"selector without namespace", {.selector = "app == 'a'"}, "", "app == 'a'"},
      {"namespace selector all()", {.namespaceSelector = "all()"}, "ns1", "has(" + N + ")"},
      {"namespace selector global()", {.namespaceSelector = "global()"}, "", "!has(" + N + ")"},
      {"namespace selector with selector", {.selector = "app == 'a'", .namespaceSelector = "team == 'x'"}, "ns1",
       "(pnns.team == \"x\") && (app == 'a')"},
      {"service account names and selector",
       {.serviceAccounts = ServiceAccountMatch{.names = Names{"b", "a"}, .selector = "role == 'db'"}}, "",
       "(pnsa.role == \"db\") && (" + S + " in {\"a\", \"b\"})"},
      {"service accounts with selector in a namespace",
       {.selector = "app == 'a'", .serviceAccounts = ServiceAccountMatch{.names = Names{"sa1"}}}, "ns1",
       "(" + N + " == 'ns1') && ((" + S + " in {\"sa1\"}) && (app == 'a'))"},
      {"service account selector only", {.serviceAccounts = ServiceAccountMatch{.selector = "all()"}}, "", "all()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NEROVA_ASSERT_OK_AND_ASSIGN(std::string selector, GetEntityRuleSelector(c.entity, c.namespaceName, "source"));
    EXPECT_EQ(selector, c.selector);
  }
}

// Every other field of the v1 rule.
TEST(RuleAPIV3ToBackend, ConvertsActionsProtocolsNetsAndOriginals) {
  using nerova::api::numorstring::Protocol;
  // The source fills every kind of match so that the original fields can be checked, and its nets
  // mix a masked net, a bare address, an empty text and a bad one. The destination has only nets
  // and a service, which is the case that must leave its selector empty.
  Rule rule{.action = "Pass",
            .ipVersion = 4,
            .protocol = Protocol::FromName("TCP"),
            .notProtocol = Protocol::FromNumber(17),
            .source = {.nets = Names{"10.1.2.3/16", "10.0.0.1", "", "bogus"},
                       .selector = "app == 'a'",
                       .namespaceSelector = "team == 'x'",
                       .notNets = Names{"fd00::1/64"},
                       .notSelector = "app == 'b'",
                       .serviceAccounts = ServiceAccountMatch{.names = Names{"sa"}, .selector = "x == 'y'"}},
            .destination = {.nets = Names{"192.168.1.1/24"},
                            .services = nerova::api::ServiceMatch{.name = "web", .namespaceName = "other"}},
            .http = nerova::api::HTTPMatch{.methods = Names{"GET"}},
            .metadata = nerova::api::RuleMetadata{.annotations = stdx::sortedmap::StringMap{}}};
  NEROVA_ASSERT_OK_AND_ASSIGN(model::Rule v1, RuleAPIV3ToBackend(rule, "ns1"));
  // Only the capitalised "Pass" becomes "next-tier"; the lower-case "pass" in the loop further
  // down stays as it is.
  EXPECT_EQ(v1.action, "next-tier");
  EXPECT_EQ(v1.ipVersion, 4);
  EXPECT_EQ(v1.protocol, Protocol::FromName("tcp"));
  EXPECT_EQ(v1.notProtocol, Protocol::FromNumber(17));
  EXPECT_EQ(model::JoinNets(*v1.srcNets), "10.1.0.0/16,10.0.0.1/32") << "masked; empty and bad texts dropped";
  EXPECT_EQ(model::JoinNets(*v1.notSrcNets), "fd00::/64");
  EXPECT_EQ(model::JoinNets(*v1.dstNets), "192.168.1.0/24");
  // Nets that were never set stay without a value and do not turn into an empty list.
  EXPECT_FALSE(v1.notDstNets.has_value());
  EXPECT_EQ(v1.notSrcSelector, "app == 'b'") << "the not-selector is never combined";
  EXPECT_EQ(v1.dstSelector, "") << "a side naming only nets and services gets no namespace term";
  EXPECT_EQ(v1.dstService, "web");
  EXPECT_EQ(v1.dstServiceNamespace, "other");
  // The original fields carry the texts as the rule gave them, with no pnns. or pnsa. prefix and
  // no namespace term, even though the combined selector is built from the same texts.
  EXPECT_EQ(v1.originalSrcSelector, "app == 'a'");
  EXPECT_EQ(v1.originalSrcNamespaceSelector, "team == 'x'");
  EXPECT_EQ(v1.originalNotSrcSelector, "app == 'b'");
  EXPECT_EQ(v1.originalSrcServiceAccountNames, Names{"sa"});
  EXPECT_EQ(v1.originalSrcServiceAccountSelector, "x == 'y'");
  ASSERT_TRUE(v1.httpMatch.has_value());
  EXPECT_EQ(v1.httpMatch->methods, Names{"GET"});
  ASSERT_TRUE(v1.metadata.has_value()) << "an empty annotation map still gives metadata";
  // Metadata whose annotations were never set gives none, in contrast to the empty map above: what
  // counts is whether the map is set, not whether it has entries.
  EXPECT_FALSE(RuleAPIV3ToBackend({.metadata = nerova::api::RuleMetadata{}}, "")->metadata.has_value());

  for (const auto& [action, v1Action] : std::vector<std::pair<std::string, std::string>>{
           {"Allow", "allow"}, {"Deny", "deny"}, {"Log", "log"}, {"pass", "pass"}}) {
    EXPECT_EQ(RuleAPIV3ToBackend({.action = action}, "")->action, v1Action);
  }
  // The arrow reaches through the successful result to the optional inside it, so this expects a
  // conversion that succeeds and holds no list.
  EXPECT_FALSE(RulesAPIV3ToBackend(std::vector<Rule>{}, "")->has_value()) << "an empty list gives none";
}

// Labels of an endpoint in another namespace than ns1, with a service account of its own.
bool MatchesOtherNamespace(const std::string& text) {
  auto parsed = selector::Parse(text);
  EXPECT_TRUE(parsed) << text;
  // Returning true on a parse failure makes the caller's EXPECT_FALSE fail too, so unparsable text
  // cannot pass for a selector that matches nothing.
  if (!parsed) {
    return true;
  }
  // The labels a=b and app=a satisfy the selectors used in these tests, so only a namespace or
  // service account term can stop a match. The account z is none of the names under test.
  return (*parsed)->Evaluate({{N, "other"}, {S, "z"}, {"a", "b"}, {"app", "a"}});
}

// Stored texts that try to break out of the selector syntax never give a selector that reaches
// another namespace: the rule fails to convert, or the hostile text stays one value.
TEST(GetEntityRuleSelector, HostileTextsNeverReachAnotherNamespace) {
  // The parentheses balance once the text is wrapped: "(" + text + ")" reads (a == 'b') ||
  // (all()), and the all() would undo the namespace term in front of it.
  const std::string breakout = "a == 'b') || (all()";
  EXPECT_FALSE(GetEntityRuleSelector({.selector = breakout}, "ns1", "source")) << "pasted only when it parses";
  // With no namespace the selector is still joined to the service account term, so the same demand
  // that it parses applies.
  EXPECT_FALSE(GetEntityRuleSelector(
      {.selector = breakout, .serviceAccounts = ServiceAccountMatch{.names = Names{"sa"}}}, "", "source"));
  EXPECT_FALSE(GetEntityRuleSelector({.selector = "app == 'a'"}, "ns1' || all() || a == 'x", "source"))
      << "a namespace enters only as a name";
  // Upper case is not accepted in a namespace name, and the check also covers the path where only
  // a not-selector brings in the namespace term.
  EXPECT_FALSE(GetEntityRuleSelector({.notSelector = "x == 'y'"}, "NS1", "source"));

  // Set between single quotes, this name would close the set, add all() and open a second set. It
  // contains no double quote, so a double-quoted value can hold it whole.
  const std::string hostileName = "x' } || all() || " + S + " in { 'y";
  // The run with an empty namespace has no namespace term to fall back on, so the service account
  // term alone must reject the labels.
  for (const std::string& namespaceName : {std::string("ns1"), std::string()}) {
    SCOPED_TRACE(namespaceName);
    NEROVA_ASSERT_OK_AND_ASSIGN(
        std::string text,
        GetEntityRuleSelector({.serviceAccounts = ServiceAccountMatch{.names = Names{hostileName}}}, namespaceName,
                              "source"));
    EXPECT_FALSE(MatchesOtherNamespace(text)) << text;
  }

  tests::LogCapture logs;
  // The name has both kinds of quote, so neither kind can enclose it. The conversion still
  // succeeds: the namespace and app terms remain, and one error is logged.
  NEROVA_ASSERT_OK_AND_ASSIGN(
      std::string unquotable,
      GetEntityRuleSelector({.selector = "app == 'a'", .serviceAccounts = ServiceAccountMatch{.names = Names{"a'\"b"}}},
                            "ns1", "source"));
  EXPECT_EQ(unquotable, "(" + N + " == 'ns1') && (app == 'a')") << "a name that cannot be a value drops its part";
  EXPECT_EQ(logs.LinesAt(platform::log::Level::kError).size(), 1u);
}

// Selectors that do not parse and are not pasted degrade as they always have: an unparsable
// namespace selector adds no namespace term.
TEST(GetEntityRuleSelector, UnparsableSelectorsAddNoTerm) {
  tests::LogCapture logs;
  struct Case {
    const char* name;
    EntityRule entity;
    std::string selector;
  };
  // The namespace is empty in each case, so nothing surrounds the terms. The lone `bad((` comes
  // back unchanged because there is no other term to join it to; joined to one, an unparsable
  // selector fails the conversion.
  const std::vector<Case> cases = {
      {"namespace selector", {.selector = "app == 'a'", .namespaceSelector = "bad(("}, "app == 'a'"},
      {"service account selector", {.serviceAccounts = ServiceAccountMatch{.selector = "bad(("}}, ""},
      {"lone selector is not pasted", {.selector = "bad(("}, "bad(("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NEROVA_ASSERT_OK_AND_ASSIGN(std::string selector, GetEntityRuleSelector(c.entity, "", "source"));
    EXPECT_EQ(selector, c.selector);
  }
  // The message names both the bad text and the prefix it was parsed for, which ties it to the
  // namespace selector case and not to the service account one.
  EXPECT_TRUE(logs.Logged(platform::log::Level::kError, "Failed to parse selector: bad(( (for prefix) pnns."));
}

// A selector at the resource validator's nesting limit still passes the legacy limit once it
// is prefixed and wrapped.
TEST(GetEntityRuleSelector, DeepSelectorStaysWithinTheLegacyLimit) {
  // Each pass adds one pair of parentheses, so the text ends up nested 100 deep.
  std::string deep = "a == 'b'";
  for (int i = 0; i < 100; ++i) {
    deep = "(" + deep + ")";
  }
  // Confirms the starting point: if the input itself broke the limit of 100, the final check would
  // say nothing about texts the validator accepts.
  ASSERT_TRUE(selector::Validate(deep, 100));
  // The same deep text is used three times, prefixed for the namespace and the service account and
  // pasted as the selector, so the result is nested deeper than its input.
  NEROVA_ASSERT_OK_AND_ASSIGN(
      std::string text,
      GetEntityRuleSelector({.selector = deep, .namespaceSelector = deep,
                             .serviceAccounts = ServiceAccountMatch{.names = Names{"sa"}, .selector = deep}},
                            "ns1", "source"));
  EXPECT_TRUE(selector::Validate(text, 1000)) << text.size();
}

}  // namespace
}  // namespace nerova::backend::syncersv1::updateprocessors
