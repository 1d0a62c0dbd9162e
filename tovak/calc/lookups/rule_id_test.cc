/*
 * Checks rule identities against a table of expected flow-log names and debug strings, then checks
 * the predicates, the placeholder texts and equality. The table covers each form of the flow-log
 * name: global, namespaced, profile, end-of-tier and unknown kind. The later checks reuse its
 * rows.
 */
#include "tovak/calc/lookups/rule_id.h"

#include <gtest/gtest.h>

#include <string>

namespace nerova::tovak::calc {
namespace {

using rules::RuleAction;
using rules::RuleDir;

TEST(RuleID, FlowLogNamesStringsAndPredicates) {
  struct Row {
    RuleID id;
    std::string fpName;
    std::string string;
  };
  // The rows from the seventh on are the edge cases: a policy kind without a name keeps its kind
  // in the flow-log name, an ID without tier and kind counts as a profile, and the last row holds
  // enum values that no switch handles and a kind that has no short form, so "Odd" appears as it
  // is.
  const Row rows[] = {
      {NewRuleID("GlobalNetworkPolicy", "default", "allow-dns", "", 0, RuleDir::kIngress, RuleAction::kAllow),
       "default|gnp:allow-dns|allow",
       "Rule(Tier=default,Kind=GlobalNetworkPolicy,Name=allow-dns,Namespace=,Direction=Ingress,Index=0,Action=Allow)"},
      {NewRuleID("NetworkPolicy", "t1", "np1", "ns1", 3, RuleDir::kEgress, RuleAction::kDeny), "t1|np:ns1/np1|deny",
       "Rule(Tier=t1,Kind=NetworkPolicy,Name=np1,Namespace=ns1,Direction=Egress,Index=3,Action=Deny)"},
      {NewRuleID("", "", "kns.ns1", "", 1, RuleDir::kIngress, RuleAction::kAllow), "__PROFILE__|pro:kns.ns1|allow",
       "Rule(Tier=,Kind=,Name=kns.ns1,Namespace=,Direction=Ingress,Index=1,Action=Allow)"},
      {NewRuleID("", "t1", "", "", 0, RuleDir::kIngress, RuleAction::kDeny), "t1|eot:__NO_MATCH__|deny",
       "Rule(Tier=t1,Kind=,Name=,Namespace=,Direction=Ingress,Index=0,Action=Deny)"},
      {NewRuleID("", "t1", "", "", 0, RuleDir::kEgress, RuleAction::kPass), "t1|eot:__NO_MATCH__|pass",
       "Rule(Tier=t1,Kind=,Name=,Namespace=,Direction=Egress,Index=0,Action=Pass)"},
      {NewRuleID("StagedGlobalNetworkPolicy", "t1", "sp1", "", -1, RuleDir::kIngress, RuleAction::kDeny),
       "t1|sgnp:sp1|deny",
       "Rule(Tier=t1,Kind=StagedGlobalNetworkPolicy,Name=sp1,Namespace=,Direction=Ingress,Index=-1,Action=Deny)"},
      {NewRuleID("KubernetesClusterNetworkPolicy", "adm", "", "", 0, RuleDir::kIngress, RuleAction::kPass),
       "adm|kcnp:__NO_MATCH__|pass",
       "Rule(Tier=adm,Kind=KubernetesClusterNetworkPolicy,Name=,Namespace=,Direction=Ingress,Index=0,Action=Pass)"},
      {NewRuleID("", "", "", "", 0, RuleDir::kEgress, RuleAction::kDeny), "__PROFILE__|pro:__NO_MATCH__|deny",
       "Rule(Tier=,Kind=,Name=,Namespace=,Direction=Egress,Index=0,Action=Deny)"},
      {NewRuleID("Odd", "t", "n", "", 0, static_cast<RuleDir>('X'), static_cast<RuleAction>('Y')), "t|Odd:n|",
       "Rule(Tier=t,Kind=Odd,Name=n,Namespace=,Direction=,Index=0,Action=)"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.id.GetFlowLogPolicyName(), row.fpName);
    EXPECT_EQ(row.id.String(), row.string);
  }
  // A null ID yields the empty text, so callers can pass a failed lookup straight on.
  EXPECT_EQ(GetFlowLogPolicyName(nullptr), "");

  // The checks below pick rows by position, so a new row belongs at the end of the table.
  const RuleID& eot = rows[4].id;
  EXPECT_TRUE(eot.IsEndOfTier());
  EXPECT_TRUE(eot.IsEndOfTierPass());
  // Row 3 is an end-of-tier entry too, but it denies, so the pass predicate must reject it.
  EXPECT_FALSE(rows[3].id.IsEndOfTierPass());
  // Row 5 is the staged policy's no-match entry; Index -1 alone makes the predicate true.
  EXPECT_TRUE(rows[5].id.IsTierDefaultActionRule());
  EXPECT_TRUE(rows[2].id.IsProfile());
  // The placeholder appears only through TierString; String prints the same row with an empty
  // "Tier=".
  EXPECT_EQ(rows[2].id.TierString(), "__PROFILE__");
  EXPECT_EQ(eot.NameString(), "__NO_MATCH__");
  EXPECT_EQ(rows[0].id.NamespaceString(), "__GLOBAL__");
  EXPECT_TRUE(rows[1].id.IsNamespaced());
  EXPECT_EQ(rows[1].id.ActionString(), "deny");
  EXPECT_EQ(rows[1].id.DirectionString(), "egress");
  // Row 8 was cast from 'X' and 'Y', so both switches fall through to the empty text.
  EXPECT_EQ(rows[8].id.ActionString(), "");
  EXPECT_EQ(rows[8].id.DirectionString(), "");

  // The tier takes no part in equality; everything else does.
  auto a = NewRuleID("NetworkPolicy", "t1", "np1", "ns1", 3, RuleDir::kEgress, RuleAction::kDeny);
  // These two are equal although their flow-log names begin with "t1" and "other".
  EXPECT_TRUE(a.Equals(NewRuleID("NetworkPolicy", "other", "np1", "ns1", 3, RuleDir::kEgress, RuleAction::kDeny)));
  // Each of these differs from the first ID in one field only, the index here and the action
  // below.
  EXPECT_FALSE(a.Equals(NewRuleID("NetworkPolicy", "t1", "np1", "ns1", 2, RuleDir::kEgress, RuleAction::kDeny)));
  EXPECT_FALSE(a.Equals(NewRuleID("NetworkPolicy", "t1", "np1", "ns1", 3, RuleDir::kEgress, RuleAction::kAllow)));
}

}  // namespace
}  // namespace nerova::tovak::calc
