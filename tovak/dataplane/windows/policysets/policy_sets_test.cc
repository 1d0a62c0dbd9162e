/*
 * Checks which ACL rules a Rule message turns into and how stored rules are gathered into tier
 * lists, mostly by comparing short texts of whole rules. `Fixture` joins a `PolicySets` to fake
 * HNS features, a static rules text and an IP set cache; a test fills the cache, stores a policy
 * and reads the tier back. Where the order or number of IP set members matters, a small stub
 * replaces the cache and the rule is converted directly, without storing it. Log capture has to
 * begin before the call whose lines are checked.
 */
#include "tovak/dataplane/windows/policysets/policy_sets.h"

#include "lib/std/errors/panic.h"
#include "tests/support/log_capture.h"
#include "tovak/dataplane/windows/policysets/policy_sets_testing.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace nerova::tovak::dataplane::windows::policysets {
namespace {

using platform::log::Level;
using testing::Brief;
using testing::FakeFeatures;
using testing::RuleFromText;
using testing::StaticRulesText;
using tovak::ipsets::IPSetMetadata;
using tovak::ipsets::IPSetType;
using Texts = std::vector<std::string>;

// Also the front part of each rule ID: rule "r1" of this set gets the ID
// "policy-NetworkPolicy/ns/web-r1-0".
constexpr std::string_view kSet = "policy-NetworkPolicy/ns/web";

// The order of the members matters. `cache` is built from `v4`, and `sets` keeps a pointer to
// `cache`, so `sets` is declared last and destroyed first. It is created in the constructor body,
// when everything it needs exists.
struct Fixture {
  explicit Fixture(platform::hns::AclFeatures acl = {.aclRuleId = true}) : features(acl) {
    sets = NewPolicySets(features, {&cache}, reader);
  }
  // Changes the cache only. Policies that are already stored keep their old rules until
  // `ProcessIpSetUpdate` is called for this ID.
  void Fill(const std::string& id, std::string_view type, const Texts& members) {
    cache.AddOrReplaceIPSet(IPSetMetadata{.setID = id, .type = IPSetType(type)}, members);
  }
  // The rule goes into the list of one direction and the other list stays empty.
  pb::Policy PolicyOf(const pb::Rule& rule, bool inbound) {
    pb::Policy policy;
    *(inbound ? policy.add_inbound_rules() : policy.add_outbound_rules()) = rule;
    return policy;
  }
  // The converted rules of one direction, as stored (before any gathering).
  std::vector<AclRule> Converted(const pb::Rule& rule, bool inbound) {
    // Storing is what converts the rule, so the log lines of the conversion are written during
    // this call.
    sets->AddOrReplacePolicySet(kSet, PolicyOf(rule, inbound));
    std::vector<AclRule> tier = sets->GetPolicySetRules(Texts{std::string(kSet)}, inbound, true);
    // Gathering always appends an end rule, so there is one to remove even when the rule converted
    // to nothing. What remains still has priority 1000, because one Rule message gives rules of
    // one action only.
    tier.pop_back();  // the end rule
    return tier;
  }

  FakeFeatures features;
  StaticRulesText reader;
  ipsets::IPVersionConfig v4{.family = tovak::ipsets::IPFamily("inet")};
  ipsets::IPSets cache{v4};
  std::unique_ptr<PolicySets> sets;
};

Texts AddressTexts(int n) {
  Texts out;
  for (int i = 0; i < n; ++i) {
    out.push_back(fmt::format("10.{}.{}.{}", i / 65536, (i / 256) % 256, i % 256));
  }
  return out;
}

// Joined by commas without spaces, the form in which a rule's address list is read back.
std::string Addresses(int n) { return fmt::format("{}", fmt::join(AddressTexts(n), ",")); }

// From Rule messages, IP-set contents and the rule-ID flag to the exact ACL rules, or to the
// skip with its log lines.
TEST(PolicySets, ConvertsRules) {
  struct Row {
    const char* name;
    const char* rule;
    bool inbound;
    // The key is the kind, a colon and the set ID, and the ID has a colon of its own: "ip:s:a"
    // fills the set "s:a" as "hash:ip".
    std::map<std::string, Texts> sets;  // "net:..." / "ip:..." / "port:..." by set type
    Texts want;                         // Brief of each rule
    // Lines that must appear among those logged; further lines do not fail the row.
    std::vector<std::pair<Level, std::string>> lines{};
    bool ruleIds = true;
  };
  // Each expected text adds the counter to this prefix, followed by a space and the priority,
  // hence the "0 1000" at the end of the rows.
  const std::string id = std::string(kSet) + "-r1-";
  const Row rows[] = {
      {"empty action, no condition", "rule_id: 'r1'", true, {}, {"Allow In 256 L[] R[] LP[] RP[] id=" + id + "0 1000"}},
      {"rule IDs off", "rule_id: 'r1'", true, {}, {"Allow In 256 L[] R[] LP[] RP[] id= 1000"}, {}, false},
      {"deny, protocol by name in any case", "action: 'Deny' protocol { name: 'TCP' } rule_id: 'r1'", false, {},
       {"Block Out 6 L[] R[] LP[] RP[] id=" + id + "0 1000"}},
      {"unknown protocol name is any", "protocol { name: 'gre' } rule_id: 'r1'", false, {},
       {"Allow Out 256 L[] R[] LP[] RP[] id=" + id + "0 1000"}},
      {"protocol number kept to 16 bits", "protocol { number: 70000 } rule_id: 'r1'", false, {},
       {"Allow Out 4464 L[] R[] LP[] RP[] id=" + id + "0 1000"}},
      {"next-tier is the pass marker", "action: 'next-tier' rule_id: 'r1'", true, {},
       {"pass In 256 L[] R[] LP[] RP[] id=" + id + "0 1000"}},
      {"inbound sides: source remote, destination local",
       "src_net: '10.1.0.0/16' dst_net: '10.2.0.1/32' dst_ports { first: 80 last: 90 } src_ports { first: 1024 last: "
       "1024 } rule_id: 'r1'",
       true,
       {},
       {"Allow In 256 L[10.2.0.1/32] R[10.1.0.0/16] LP[80-90] RP[1024] id=" + id + "0 1000"}},
      {"outbound sides: source local, destination remote",
       "src_net: '10.1.0.0/16' dst_net: '10.2.0.1/32' dst_ports { first: 80 last: 90 } src_ports { first: 1024 last: "
       "1024 } rule_id: 'r1'",
       false,
       {},
       {"Allow Out 256 L[10.1.0.0/16] R[10.2.0.1/32] LP[1024] RP[80-90] id=" + id + "0 1000"}},
      {"IPv6 nets are dropped", "src_net: 'fd00::/8' src_net: '10.0.0.0/8' rule_id: 'r1'", true, {},
       {"Allow In 256 L[] R[10.0.0.0/8] LP[] RP[] id=" + id + "0 1000"}},
      {"IPv6-only nets are a no-op", "dst_net: 'fd00::/8' rule_id: 'r1'", true, {}, {},
       {{Level::kDebug, "Skipping no-op rule."}}},
      {"IPv6 rule", "ip_version: IPV6 rule_id: 'r1'", true, {}, {},
       {{Level::kInfo, "Skipping rule because it is for an unsupported IP version."},
        {Level::kWarning, "Skipped rule because it's not supported on Windows."}}},
      {"negative match", "not_dst_net: '10.0.0.0/8' rule_id: 'r1'", true, {}, {},
       {{Level::kInfo, "Skipping rule because it contains negative matches (currently unsupported)."},
        {Level::kWarning, "Skipped rule because it's not supported on Windows."}}},
      {"ICMP type", "icmp_type: 8 rule_id: 'r1'", true, {}, {},
       {{Level::kInfo, "Skipping rule because it contains ICMP type or code (currently unsupported)."}}},
      {"named-port set", "dst_named_port_ip_set_ids: 's:n' rule_id: 'r1'", true, {}, {},
       {{Level::kInfo, "Skipping rule because it contains named port ipsets (currently unsupported)."}}},
      {"log action", "action: 'log' rule_id: 'r1'", true, {}, {},
       {{Level::kInfo, "This rule action is not supported, rule will be skipped"},
        {Level::kWarning, "Skipped rule because it's not supported on Windows."}}},
      {"empty source set is missing", "src_ip_set_ids: 's:a' rule_id: 'r1'", true, {{"ip:s:a", {}}}, {},
       {{Level::kInfo, "IPSet could not be found"},
        {Level::kWarning, "SrcIpSetIds could not be resolved, rule will be skipped"},
        {Level::kInfo, "Rule could not be converted, error: rule referenced a missing IP set"}}},
      {"absent destination set", "dst_ip_set_ids: 's:b' rule_id: 'r1'", false, {}, {},
       {{Level::kWarning, "DstIpSetIds could not be resolved, rule will be skipped"}}},
      {"nets and members apart", "src_net: '10.0.0.0/8' src_ip_set_ids: 's:a' rule_id: 'r1'", true,
       {{"ip:s:a", {"192.168.0.1"}}}, {}, {{Level::kDebug, "No overlap between source CIDRs and IPsets, skipping rule"}}},
      {"nets meet members", "src_net: '10.0.0.0/8' src_ip_set_ids: 's:a' rule_id: 'r1'", true,
       {{"ip:s:a", {"10.1.1.1", "192.168.0.1"}}}, {"Allow In 256 L[] R[10.1.1.1/32] LP[] RP[] id=" + id + "0 1000"}},
      {"IP-port set of one group", "dst_ip_port_set_ids: 's:p' rule_id: 'r1'", false,
       {{"port:s:p", {"10.0.0.1,tcp:80"}}, {"port:s:p2", {}}},
       {"Allow Out 6 L[] R[10.0.0.1] LP[] RP[80] id=" + id + "0 1000"}},
      {"IP-port groups on an inbound rule go local", "action: 'deny' dst_ip_port_set_ids: 's:p' rule_id: 'r1'", true,
       {{"port:s:p", {"10.0.0.1,tcp:80"}}}, {"Block In 6 L[10.0.0.1] R[] LP[80] RP[] id=" + id + "0 1000"}},
      {"IP-port groups narrowed by protocol and source", "protocol { name: 'udp' } src_net: '10.9.0.0/16' "
       "dst_ip_port_set_ids: 's:q' rule_id: 'r1'", false,
       {{"port:s:q", {"10.0.0.1,tcp:80", "10.0.0.2,udp:53", "10.0.0.3,udp:53"}}},
       {"Allow Out 17 L[10.9.0.0/16] R[10.0.0.2,10.0.0.3] LP[] RP[53] id=" + id + "0 1000"}},
      {"IP-port groups narrowed by destination nets and ports",
       "dst_net: '10.0.0.0/31' dst_ports { first: 50 last: 60 } dst_ip_port_set_ids: 's:q' rule_id: 'r1'", false,
       {{"port:s:q", {"10.0.0.1,tcp:80", "10.0.0.2,udp:53", "10.0.0.1,udp:53"}}},
       {"Allow Out 17 L[] R[10.0.0.1/32] LP[] RP[53] id=" + id + "0 1000"}},
      {"IP-port groups narrowed to nothing", "protocol { number: 132 } dst_ip_port_set_ids: 's:q' rule_id: 'r1'", false,
       {{"port:s:q", {"10.0.0.1,tcp:80"}}}, {}, {{Level::kDebug, "Skipping no-op rule."}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new fixture for each row, so that no IP set or policy is carried into the next one.
    Fixture f({.aclRuleId = row.ruleIds});
    for (const auto& [key, members] : row.sets) {
      // Splits at the first colon only, which leaves the colon inside the set ID alone.
      const size_t colon = key.find(':');
      const std::string kind = key.substr(0, colon);
      f.Fill(key.substr(colon + 1), kind == "ip" ? "hash:ip" : kind == "net" ? "hash:net" : "hash:ip,port", members);
    }
    // Begins after the cache is filled, so the lines searched below come from storing and
    // gathering the policy.
    tests::LogCapture logs;
    EXPECT_EQ(Brief(f.Converted(RuleFromText(row.rule), row.inbound)), row.want);
    for (const auto& [level, text] : row.lines) {
      EXPECT_TRUE(logs.Logged(level, text)) << text;
    }
  }
}

// The Part's two IP-port groups, in first-member order, with their counters.
TEST(PolicySets, GroupsDestinationIPPortMembers) {
  Fixture f;
  f.Fill("s:p", "hash:ip,port", {"10.0.0.1,tcp:80"});
  // The set's member order is not kept by the cache; a second cache with a fixed order would
  // do, so the grouping is read through the rule conversion of a fixed list instead.
  class Ordered final : public ipsets::IPSetCache {
   public:
    // Answers with the same list whatever ID is asked for, so the ID in the rule text does not
    // matter.
    std::optional<Texts> GetIPSetMembers(std::string_view) const override {
      // The first two members share tcp:80 and become one rule with both addresses and counter 0.
      // The third has udp:53 and becomes a second rule with counter 1.
      return Texts{"10.0.0.1,tcp:80", "10.0.0.2,tcp:80", "10.0.0.3,udp:53"};
    }
  } ordered;
  FakeFeatures features({.aclRuleId = true});
  StaticRulesText none;
  auto sets = NewPolicySets(features, {&ordered}, none);
  // Called directly, so nothing is stored and the rules still carry the starting priority of 1000
  // instead of a gathered one.
  auto rules = sets->ProtoRuleToHnsRules(kSet, RuleFromText("dst_ip_port_set_ids: 's:p' rule_id: 'r'"), false);
  ASSERT_TRUE(rules) << rules.error();
  const std::string id = std::string(kSet) + "-r-";
  EXPECT_EQ(Brief(*rules), (Texts{"Allow Out 6 L[] R[10.0.0.1,10.0.0.2] LP[] RP[80] id=" + id + "0 1000",
                                  "Allow Out 17 L[] R[10.0.0.3] LP[] RP[53] id=" + id + "1 1000"}));
}

// 4001 destination addresses and two ports give two rules, 4000 addresses and 1, each with
// both ports, counted 0 and 1.
TEST(PolicySets, SpreadsLongListsOverRules) {
  class Many final : public ipsets::IPSetCache {
   public:
    // 4001 is one more than `kMaxListEntries`, the smallest number that needs a second rule.
    std::optional<Texts> GetIPSetMembers(std::string_view) const override { return AddressTexts(4001); }
  } many;
  FakeFeatures features({.aclRuleId = true});
  StaticRulesText none;
  auto sets = NewPolicySets(features, {&many}, none);
  auto rules = sets->ProtoRuleToHnsRules(
      kSet, RuleFromText("dst_ip_set_ids: 's:big' dst_ports { first: 80 last: 80 } dst_ports { first: 443 last: 443 } "
                         "rule_id: 'r'"),
      false);
  ASSERT_TRUE(rules) << rules.error();
  // Fatal on a mismatch, because both elements are indexed below.
  ASSERT_EQ(rules->size(), 2u);
  const std::string all = Addresses(4001);
  // The last comma stands before the 4001st address. The text in front of it is the full list of
  // 4000 for the first rule, and the text behind it is the one address left for the second.
  const size_t cut = all.rfind(',');
  EXPECT_EQ((*rules)[0].remoteAddresses.Str(), all.substr(0, cut));
  EXPECT_EQ((*rules)[1].remoteAddresses.Str(), all.substr(cut + 1));
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ((*rules)[i].remotePorts.Str(), "80,443");
    EXPECT_EQ((*rules)[i].id, fmt::format("{}-r-{}", kSet, i));
  }
  // Checks for shared storage and not just equal text: the port list is the same in each chunk and
  // must not be copied for every rule.
  EXPECT_TRUE((*rules)[0].remotePorts.SharesWith((*rules)[1].remotePorts)) << "one text serves every chunk";
}

// States the graph never sends: an action of no known kind, an IP-port member that is not
// "address,protocol:port".
TEST(PolicySets, ImpossibleInputsArePanics) {
  Fixture f;
  // An unknown action is a panic and not a skipped rule, unlike "log", which is known but
  // unsupported.
  EXPECT_THROW((void)f.sets->ProtoRuleToHnsRules(kSet, RuleFromText("action: 'jump'"), true), Panic);
  // The first member has no comma and so no protocol or port; the second has a protocol but no
  // colon before the port.
  for (const char* member : {"10.0.0.1", "10.0.0.1,tcp80"}) {
    SCOPED_TRACE(member);
    f.Fill("s:p", "hash:ip", {member});
    // The conversion is const and stores nothing, so the fixture can be used again after the
    // panic.
    EXPECT_THROW((void)f.sets->ProtoRuleToHnsRules(kSet, RuleFromText("dst_ip_port_set_ids: 's:p'"), false), Panic);
  }
}

// A rule whose set is empty converts to nothing until the set fills and the change is
// processed; only the sets that use the IP set are converted again.
TEST(PolicySets, ConvertsAgainWhenAnIPSetChanges) {
  Fixture f;
  // The set exists but has no members, which the conversion treats like a missing set.
  f.Fill("s:a", "hash:ip", {});
  f.sets->AddOrReplacePolicySet(kSet, f.PolicyOf(RuleFromText("src_ip_set_ids: 's:a' rule_id: 'r1'"), true));
  // A set without rules uses no IP set, so it must not turn up among the converted IDs below.
  f.sets->AddOrReplacePolicySet("profile-other", pb::Profile());
  const Texts ids{std::string(kSet)};
  EXPECT_EQ(f.sets->GetPolicySetRules(ids, true, true).size(), 1u) << "the end rule alone";
  EXPECT_TRUE(f.sets->ProcessIpSetUpdate("s:unused").empty());
  // The cache has to be filled before the change is processed, because the conversion reads the
  // members at that moment.
  f.Fill("s:a", "hash:ip", {"10.0.0.7"});
  // Only one ID can match, so the open order of the result does not matter here.
  EXPECT_EQ(f.sets->ProcessIpSetUpdate("s:a"), ids);
  EXPECT_EQ(Brief(f.sets->GetPolicySetRules(ids, true, true)),
            (Texts{"Allow In 256 L[] R[10.0.0.7] LP[] RP[] id=" + std::string(kSet) + "-r1-0 1000",
                   "Block In 256 L[] R[] LP[] RP[] id= 1001"}));
  f.sets->RemovePolicySet(kSet);
  // The second removal finds nothing under the ID and must change nothing.
  f.sets->RemovePolicySet(kSet);
  // With the policy set gone, no stored set refers to this IP set any more.
  EXPECT_TRUE(f.sets->ProcessIpSetUpdate("s:a").empty());
}

TEST(PolicySets, RefusesOtherMessages) {
  Fixture f;
  tests::LogCapture logs;
  // A valid protobuf message, but neither a Policy nor a Profile.
  f.sets->AddOrReplacePolicySet("policy-x", pb::IPSetUpdate());
  EXPECT_TRUE(logs.Logged(Level::kError, "BUG: Unknown type of policy"));
  // Nothing was stored, so gathering treats the ID as missing and ends with "Block", although the
  // drop flag is false.
  EXPECT_EQ(Brief(f.sets->GetPolicySetRules(Texts{"policy-x"}, true, false)),
            (Texts{"Block In 256 L[] R[] LP[] RP[] id= 1001"}));
}

// Rules that have an action and no condition, so each converts to exactly one rule and the
// gathered list shows the actions in the order given.
pb::Policy Actions(std::initializer_list<const char*> inbound, std::initializer_list<const char*> outbound = {}) {
  pb::Policy policy;
  for (const char* a : inbound) policy.add_inbound_rules()->set_action(a);
  for (const char* a : outbound) policy.add_outbound_rules()->set_action(a);
  return policy;
}

// Gathering: priorities from 1000, one up at each change of action, carried across sets; the
// end rule one above; a set not stored ends the tier with "Block" whatever the drop flag; the
// pass marker without drop.
TEST(PolicySets, GathersTiers) {
  Fixture f(platform::hns::AclFeatures{});
  // The outbound deny must not show up in the inbound lists, nor raise their priorities.
  f.sets->AddOrReplacePolicySet("policy-a", Actions({"allow", "allow", "deny", "allow"}, {"deny"}));
  f.sets->AddOrReplacePolicySet("policy-b", Actions({"allow", "deny"}));
  // Reduces each rule to action and priority, the two values that gathering decides.
  auto priorities = [](const std::vector<AclRule>& rules) {
    std::vector<std::string> out;
    for (const AclRule& r : rules) out.push_back(fmt::format("{}@{}", r.action, r.priority));
    return out;
  };
  // The second allow stays at 1000, the deny moves to 1001, the next allow to 1002, and the end
  // rule takes 1003.
  EXPECT_EQ(priorities(f.sets->GetPolicySetRules(Texts{"policy-a"}, true, true)),
            (Texts{"Allow@1000", "Allow@1000", "Block@1001", "Allow@1002", "Block@1003"}));
  // policy-a ends with an allow at 1002 and policy-b begins with one, so the boundary causes no
  // step. The deny then gets 1003 and the pass marker 1004.
  EXPECT_EQ(priorities(f.sets->GetPolicySetRules(Texts{"policy-a", "policy-b"}, true, false)),
            (Texts{"Allow@1000", "Allow@1000", "Block@1001", "Allow@1002", "Allow@1002", "Block@1003", "pass@1004"}));
  // The first rule of a list has nothing before it to differ from, so a lone deny stays at 1000.
  EXPECT_EQ(priorities(f.sets->GetPolicySetRules(Texts{"policy-a"}, false, false)), (Texts{"Block@1000", "pass@1001"}));
  for (bool drop : {true, false}) {
    SCOPED_TRACE(drop);
    tests::LogCapture logs;
    // The missing set comes first, so no priority was used up and the deny lands on 1001. policy-a
    // is never reached.
    EXPECT_EQ(priorities(f.sets->GetPolicySetRules(Texts{"policy-missing", "policy-a"}, true, drop)),
              (Texts{"Block@1001"}));
    EXPECT_TRUE(logs.Logged(Level::kError, "Unable to find Policy set, replacing with a deny rule"));
    // policy-b, before the gap, keeps its two rules and the deny follows at 1002. policy-a, behind
    // the gap, is left out.
    EXPECT_EQ(priorities(f.sets->GetPolicySetRules(Texts{"policy-b", "policy-missing", "policy-a"}, true, drop)),
              (Texts{"Allow@1000", "Block@1001", "Block@1002"}));
  }
  // The stored rules are not changed by gathering.
  EXPECT_EQ(priorities(f.sets->GetPolicySetRules(Texts{"policy-b"}, true, true)),
            (Texts{"Allow@1000", "Block@1001", "Block@1002"}));
}

// Static rules head every tier list of their direction, with the file's priority; special rules.
TEST(PolicySets, StaticAndSpecialRules) {
  FakeFeatures features;
  // One rule for each direction, one of type Switch and one of type Host. Priorities 7 and 9 lie
  // outside the range that gathering hands out, so a renumbered static rule would show. The
  // provider goes in front of the ID: "op" and "in1" give "op-in1".
  StaticRulesText file(R"({"Provider": "op", "Rules": [
      {"Name": "a", "Rule": {"Type": "ACL", "ID": "in1", "Protocol": 6, "Action": "Allow", "Direction": "In",
                             "RemoteAddresses": "10.5.0.0/16", "LocalPorts": "22", "RuleType": "Switch", "Priority": 7}},
      {"Name": "b", "Rule": {"Type": "ACL", "ID": "out1", "Protocol": 256, "Action": "Block", "Direction": "Out",
                             "RuleType": "Host", "Priority": 9}}]})");
  ipsets::IPVersionConfig v4{.family = tovak::ipsets::IPFamily("inet")};
  ipsets::IPSets cache(v4);
  auto sets = NewPolicySets(features, {&cache}, file);
  sets->AddOrReplacePolicySet("policy-a", Actions({"deny"}));
  // The static allow does not count as a previous action: the policy's deny comes straight after
  // it and still gets 1000.
  EXPECT_EQ(Brief(sets->GetPolicySetRules(Texts{"policy-a"}, true, true)),
            (Texts{"Allow In 6 L[] R[10.5.0.0/16] LP[22] RP[] id=op-in1 7", "Block In 256 L[] R[] LP[] RP[] id= 1000",
                   "Block In 256 L[] R[] LP[] RP[] id= 1001"}));
  // Without any set the list is the static rules of the direction and the end rule, here the pass
  // marker at 1001.
  EXPECT_EQ(Brief(sets->GetPolicySetRules(Texts{}, false, false)),
            (Texts{"Block Out 256 L[] R[] LP[] RP[] id=op-out1 9 Host", "pass Out 256 L[] R[] LP[] RP[] id= 1001"}));

  for (bool drop : {true, false}) {
    EXPECT_EQ(Brief(sets->GetPolicySetRules(Texts{"policy-missing", "policy-a"}, true, drop)),
              (Texts{"Allow In 6 L[] R[10.5.0.0/16] LP[22] RP[] id=op-in1 7", "Block In 256 L[] R[] LP[] RP[] id= 1001"}))
        << "a missing first set: the static rules, then the deny";
  }

  EXPECT_EQ(Brief(sets->NewHostRule(true)), "Allow In 256 L[] R[] LP[] RP[] id= 100 Host");
  EXPECT_EQ(Brief(sets->NewRule(false, 900)), "Block Out 256 L[] R[] LP[] RP[] id= 900");
  // With this flag on, the host rule's priority is left at its default of 0.
  FakeFeatures noPriority({.aclNoHostRulePriority = true});
  auto other = NewPolicySets(noPriority, {&cache}, file);
  EXPECT_EQ(Brief(other->NewHostRule(false)), "Allow Out 256 L[] R[] LP[] RP[] id= 0 Host");

  // A failed feature read warns and counts as no flag: host rules at 100, no rule IDs.
  FakeFeatures down({.aclNoHostRulePriority = true, .aclRuleId = true});
  // Set before `NewPolicySets`, which reads the features in the constructor; the log capture has
  // to be in place by then too. Both flags are on in the fake, so a host rule at 100 shows that
  // its values were not used after the failure.
  down.fail = true;
  tests::LogCapture logs;
  auto blind = NewPolicySets(down, {&cache}, file);
  EXPECT_EQ(blind->NewHostRule(true).priority, 100);
  EXPECT_EQ(blind->SupportedFeatures(), platform::hns::SupportedFeatures());
  EXPECT_TRUE(logs.Logged(Level::kWarning, "Failed to read the features HNS supports; assuming none"));
}

}  // namespace
}  // namespace nerova::tovak::dataplane::windows::policysets
