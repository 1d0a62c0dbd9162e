/*
 * These tests pin down the conversion of parsed rules to Rule messages and the ID chain laid over
 * them. The RuleIDs tests convert fixture rules, collect the IDs and compare them between runs
 * that differ in one respect: a rule's action, the namespace, or the order of annotations. One of
 * them goes through a RuleScanner, so the rules it converts are the ones a policy update delivers.
 * The field test compares the text form of each converted message with a literal, which also shows
 * that conversion alone leaves the ID empty.
 */
#include "tovak/calc/rule_convert.h"

#include "lib/net/ip.h"
#include "tests/support/log_capture.h"
#include "tovak/calc/rule_convert_testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace nerova::tovak::calc {
namespace {

using namespace ruleconverttesting;  // NOLINT: the fixtures of this test
namespace model = backend::model;
using api::numorstring::Port;
using api::numorstring::Protocol;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A rule's ID covers it and every rule before it: changing rule 2 of 3 changes IDs 2 and 3;
// an ID already in a message is ignored; equal lists give equal IDs.
TEST(RuleIDs, ChainOverRulesBefore) {
  const std::vector<std::string> base = IDs(ParsedRulesToProtoRules(ThreeRules(), "pol-in-default/p"));
  EXPECT_EQ(IDs(ParsedRulesToProtoRules(ThreeRules(), "pol-in-default/p")), base);
  std::vector<ParsedRule> changed = ThreeRules();
  // The second fixture rule is a "deny", so this is a real change of content. Index 0 lies before
  // it and keeps its ID; index 1 changes through its own content and index 2 only through the
  // chain.
  changed[1].action = "allow";
  const std::vector<std::string> after = IDs(ParsedRulesToProtoRules(changed, "pol-in-default/p"));
  EXPECT_EQ(after[0], base[0]);
  EXPECT_NE(after[1], base[1]);
  EXPECT_NE(after[2], base[2]);

  // The same result built by hand: convert the rules one at a time, then fill in the IDs in a
  // separate pass.
  std::vector<pb::Rule> rules;
  for (const ParsedRule& r : ThreeRules()) {
    rules.push_back(ParsedRuleToProtoRule(r));
  }
  // If the old ID were part of the hashed encoding, this would change the first ID and, through
  // the chain, the other two.
  rules[0].set_rule_id("stale");
  FillInRuleIDs(rules, "pol-in-default/p");
  EXPECT_EQ(IDs(rules), base);

  // An empty list is valid input and stays empty.
  std::vector<pb::Rule> none;
  FillInRuleIDs(none, "seed");
  EXPECT_THAT(none, IsEmpty());
}

// Rule IDs hang on the seed, which names a policy by name only: same-named policies in two
// namespaces, with the same rules, get the same rule IDs.
TEST(RuleIDs, SameNameInTwoNamespacesGivesSameIDs) {
  // Records the inbound rule IDs of each active policy under its namespace, so both policies'
  // results can be compared after the scan. The other callbacks are pure boilerplate of the
  // interface.
  struct Last final : RulesUpdateCallbacks {
    void OnPolicyActive(const model::PolicyKey& key, const ParsedRules& r) override {
      // The seed is built from the key's name alone, so both policies use "pol-in-default/web".
      ids[key.namespaceName] = IDs(ParsedRulesToProtoRules(r.inboundRules, "pol-in-default/" + key.name));
    }
    void OnPolicyInactive(const model::PolicyKey&) override {}
    void OnProfileActive(const model::ProfileRulesKey&, const ParsedRules&) override {}
    void OnProfileInactive(const model::ProfileRulesKey&) override {}
    std::map<std::string, std::vector<std::string>> ids;
  } last;
  RuleScanner scanner;
  scanner.SetRulesUpdateCallbacks(&last);
  const model::Policy policy{.tier = "default",
                             .inboundRules = std::vector<model::Rule>{{.action = "allow", .srcSelector = "app == 'x'"}},
                             .selector = "all()"};
  for (const char* ns : {"prod", "dev"}) {
    // Only the namespace differs between the two policies. The selector is the same text, so the
    // IP set ID in the converted rule is the same too and cannot make the rule IDs differ.
    model::Policy p = policy;
    p.namespaceName = ns;
    scanner.OnPolicyActive(model::PolicyKey{.name = "web", .namespaceName = ns, .kind = "NetworkPolicy"}, p);
  }
  // This must come before the comparison: operator[] creates an empty list for a missing
  // namespace, and two empty lists would compare equal.
  ASSERT_EQ(last.ids.size(), 2u);
  EXPECT_EQ(last.ids["prod"], last.ids["dev"]);
}

// The annotation map is encoded in key order, so the order entries were added in does not
// reach the IDs.
TEST(RuleIDs, AnnotationOrderDoesNotMatter) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < 40; ++i) {
    entries.emplace_back("key-" + std::to_string(i), "value-" + std::to_string(i));
  }
  std::string first;
  // The fixed seed makes a failing trial repeatable with the same standard library.
  std::mt19937 rng(7);
  for (int trial = 0; trial < 10; ++trial) {
    std::shuffle(entries.begin(), entries.end(), rng);
    // Fresh messages in each trial, so that the map is really filled in the newly shuffled order.
    // The second rule has no annotations; its ID can vary only through the chain from the first.
    std::vector<pb::Rule> rules(2);
    rules[0].set_action("allow");
    for (const auto& [k, v] : entries) {
      (*rules[0].mutable_metadata()->mutable_annotations())[k] = v;
    }
    rules[1].set_action("deny");
    FillInRuleIDs(rules, "pol-in-default/p");
    // The first trial supplies the reference, so its own comparison holds trivially and the other
    // nine do the checking.
    if (trial == 0) {
      first = rules[0].rule_id() + rules[1].rule_id();
    }
    EXPECT_EQ(rules[0].rule_id() + rules[1].rule_id(), first) << "trial " << trial;
  }
}

// Field by field: the ICMP pairs, the IP version, protocols, ports, nets, service accounts,
// HTTP matches and metadata.
TEST(RuleConversion, Fields) {
  // One case: a label for the trace, the parsed input, and the full text expected of the message.
  struct Row {
    std::string name;
    ParsedRule rule;
    std::string text;
  };
  // The text covers the whole message, so a field set by mistake fails a row just as a missing one
  // does. Values equal to their default are not printed: ICMP code 0 leaves only "type: 8", and
  // version 5 maps to ANY and leaves no ip_version. Where presence matters it stays visible: a
  // negated ICMP type of 0 prints as "not_icmp_type: 0", and empty annotations print as "metadata
  // { }", while metadata without annotations prints nothing.
  const Row rows[] = {
      {"ICMP type and code", {.action = "allow", .icmpType = 8, .icmpCode = 0},
       R"(action: "allow" icmp_type_code { type: 8 })"},
      {"ICMP type alone", {.action = "allow", .icmpType = 8}, R"(action: "allow" icmp_type: 8)"},
      {"ICMP code alone is dropped", {.action = "allow", .icmpCode = 3}, R"(action: "allow")"},
      {"negated ICMP type 0 is still sent", {.action = "deny", .notICMPType = 0}, R"(action: "deny" not_icmp_type: 0)"},
      {"icmpv6 name gives IPv6", {.action = "allow", .protocol = Protocol::FromName("icmpv6")},
       R"(action: "allow" ip_version: IPV6 protocol { name: "icmpv6" })"},
      {"number 58 gives any", {.action = "allow", .protocol = Protocol::FromNumber(58)},
       R"(action: "allow" protocol { number: 58 })"},
      {"ICMP in capitals gives any", {.action = "allow", .protocol = Protocol::FromName("ICMP")},
       R"(action: "allow" protocol { name: "ICMP" })"},
      {"the version wins over the protocol", {.action = "allow", .ipVersion = 6, .protocol = Protocol::FromName("icmp")},
       R"(action: "allow" ip_version: IPV6 protocol { name: "icmp" })"},
      {"another version is any", {.action = "allow", .ipVersion = 5}, R"(action: "allow")"},
      {"nets, absent entries skipped, and ports",
       {.action = "allow",
        .srcNets = {Net("10.0.0.0/8"), std::nullopt},
        .srcPorts = {Port{.minPort = 1, .maxPort = 2, .portName = {}}},
        .notDstNets = {Net("fd00::/64")},
        .notDstPorts = {Port::Single(53)}},
       R"(action: "allow" src_net: "10.0.0.0/8" src_ports { first: 1 last: 2 } not_dst_net: "fd00::/64" )"
       R"(not_dst_ports { first: 53 last: 53 })"},
      {"service account names", {.action = "allow", .originalDstServiceAccountNames = {"a"}},
       R"(action: "allow" dst_service_account_match { names: "a" })"},
      {"service account selector",
       {.action = "allow", .originalSrcServiceAccountSelector = "role == 'x'"},
       R"(action: "allow" src_service_account_match { selector: "role == \'x\'" })"},
      {"empty metadata is present", {.action = "allow", .metadata = model::RuleMetadata{.annotations = stdx::sortedmap::StringMap{}}},
       R"(action: "allow" metadata { })"},
      {"metadata without annotations is absent", {.action = "allow", .metadata = model::RuleMetadata{}},
       R"(action: "allow")"},
      {"HTTP paths: exact, prefix, neither skipped",
       {.action = "allow",
        .httpMatch = model::HTTPMatch{.methods = std::vector<std::string>{"GET"},
                                      .paths = std::vector<api::HTTPPath>{{.exact = "/a"}, {}, {.prefix = "/b"}}}},
       R"(action: "allow" http_match { methods: "GET" paths { exact: "/a" } paths { prefix: "/b" } })"},
      {"HTTP match with nothing in it", {.action = "allow", .httpMatch = model::HTTPMatch{}},
       R"(action: "allow" http_match { })"},
      {"originals",
       {.action = "allow",
        .originalSrcSelector = "a",
        .originalNotDstSelector = "b",
        .originalDstService = "web",
        .originalDstServiceNamespace = "prod"},
       R"(action: "allow" original_src_selector: "a" original_not_dst_selector: "b" original_dst_service: "web" )"
       R"(original_dst_service_namespace: "prod")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Created before the conversion, and anew for each row, so that it holds the log lines of this
    // row alone.
    tests::LogCapture logs;
    const pb::Rule r = ParsedRuleToProtoRule(row.rule);
    EXPECT_EQ(r.ShortDebugString(), row.text);
    EXPECT_EQ(r.rule_id(), "");
    // The log check is tied to the start of the row's name; renaming that row would silently turn
    // the check off. The empty braces in the message are the row's middle path, which has neither
    // an exact nor a prefix text.
    if (row.name.starts_with("HTTP paths")) {
      EXPECT_TRUE(logs.Logged(platform::log::Level::kError, "Ignoring unknown path match type{ }"));
    }
  }
  // Three entries give two strings: the absent one leaves no gap and no empty text, and the order
  // is kept.
  EXPECT_THAT(IPNetsToProtoStrings({Net("10.1.0.0/16"), std::nullopt, Net("::/0")}), ElementsAre("10.1.0.0/16", "::/0"));
}

}  // namespace
}  // namespace nerova::tovak::calc
