// The conversions of policies and tiers: the four tier lists an endpoint's tiers file into and
// the rule IDs of an active policy or profile.
#include "tovak/calc/sequencer/conversions.h"

#include "lib/backend/model/keys.h"
#include "tovak/calc/policy_sorter.h"
#include "tovak/calc/rule_convert.h"
#include "tovak/calc/sequencer/conversions_testing.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace nerova::tovak::calc {
namespace {

using conversionstesting::ResolverTiers;
namespace model = backend::model;

// Joins the tiers in list order, each in brackets, so that one string comparison checks number,
// order and content. An empty list gives an empty string.
std::string Texts(const google::protobuf::RepeatedPtrField<pb::TierInfo>& tiers) {
  std::string out;
  for (const pb::TierInfo& t : tiers) {
    out += "[" + t.ShortDebugString() + "]";
  }
  return out;
}

// Relies on the joining of adjacent string literals, so the name must itself be a literal.
#define P(name) "{ name: \"" name "\" kind: \"GlobalNetworkPolicy\" }"

// The policies absent from the expected texts matter as much as those present: c-prednat-eg
// (pre-DNAT but egress only) and f-no-direction must show up in none of the four lists. In
// contrast, d-forward-in is expected twice, in the ordinary list and in the forward list.
TEST(Conversions, TiersFileIntoTheFourListsByFlags) {
  proto::EndpointTiers lists = TierInfoToProtoTierInfo(TierPoliciesOf(ResolverTiers()));
  const std::pair<std::string, std::string> golden[] = {
      {Texts(lists.tiers), "[name: \"t1\" ingress_policies " P("d-forward-in") " egress_policies " P("e-plain-eg")
                               " default_action: \"Pass\"]"},
      {Texts(lists.untrackedTiers), "[name: \"t1\" ingress_policies " P("a-dnt-both") " egress_policies " P(
                                        "a-dnt-both") " default_action: \"Pass\"][name: \"t2\" ingress_policies " P("g-dnt-in")
                                        " default_action: \"Pass\"]"},
      {Texts(lists.preDnatTiers), "[name: \"t1\" ingress_policies " P("b-prednat-in") " default_action: \"Pass\"]"},
      {Texts(lists.forwardTiers), "[name: \"t1\" ingress_policies " P("d-forward-in") " default_action: \"Pass\"]"},
  };
  // A mismatch in one list does not stop the loop, so one run reports on all four.
  for (const auto& [got, want] : golden) {
    EXPECT_EQ(got, want);
  }
}

// Each expected ID is computed by converting the same rules with a seed written out by hand, which
// pins the seed's exact text without hard-coding a hash.
TEST(Conversions, PolicyRuleIDsAreSeededByTheNameOnly) {
  ParsedRules rules{.inboundRules = {ParsedRule{.action = "allow"}}, .outboundRules = {ParsedRule{.action = "deny"}}};
  pb::ActivePolicyUpdate a = ParsedRulesToActivePolicyUpdate(
      model::PolicyKey{.name = "web", .namespaceName = "prod", .kind = "NetworkPolicy"}, rules);
  // Same name as the first key, but another namespace and kind; the inbound rule IDs must still be
  // equal.
  pb::ActivePolicyUpdate b = ParsedRulesToActivePolicyUpdate(
      model::PolicyKey{.name = "web", .namespaceName = "dev", .kind = "StagedNetworkPolicy"}, rules);
  EXPECT_EQ(a.policy().inbound_rules(0).rule_id(), b.policy().inbound_rules(0).rule_id());
  // The seed reads "default/web" although the namespaces are "prod" and "dev": that prefix is
  // fixed text and does not come from the key.
  EXPECT_EQ(a.policy().inbound_rules(0).rule_id(), ParsedRulesToProtoRules(rules.inboundRules, "pol-in-default/web")[0].rule_id());
  EXPECT_EQ(a.policy().outbound_rules(0).rule_id(),
            ParsedRulesToProtoRules(rules.outboundRules, "pol-out-default/web")[0].rule_id());
  // Profile seeds have the direction prefix followed directly by the profile name, with no
  // "default/" part.
  pb::ActiveProfileUpdate p = ParsedRulesToActiveProfileUpdate(model::ProfileRulesKey{.profileKey = {.name = "kns.prod"}}, rules);
  EXPECT_EQ(p.profile().inbound_rules(0).rule_id(), ParsedRulesToProtoRules(rules.inboundRules, "prof-in-kns.prod")[0].rule_id());
  EXPECT_EQ(p.profile().outbound_rules(0).rule_id(),
            ParsedRulesToProtoRules(rules.outboundRules, "prof-out-kns.prod")[0].rule_id());
}

}  // namespace
}  // namespace nerova::tovak::calc
