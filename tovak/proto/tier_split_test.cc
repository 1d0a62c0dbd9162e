// The four tier lists of an endpoint, built from its ordered tiers by each policy's flags.

#include "tovak/proto/tier_split.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::tovak::proto {
namespace {

pb::PolicyID Id(const std::string& name) {
  pb::PolicyID id;
  id.set_name(name);
  id.set_kind("GlobalNetworkPolicy");
  return id;
}

// "tier:default[in a,b|out c]" per tier, tiers joined by "; ", for compact expectations.
std::string Render(const google::protobuf::RepeatedPtrField<pb::TierInfo>& list) {
  std::string out;
  for (const pb::TierInfo& tier : list) {
    out += (out.empty() ? "" : "; ") + tier.name() + ":" + tier.default_action() + "[in ";
    for (int i = 0; i < tier.ingress_policies_size(); ++i) {
      out += (i > 0 ? "," : "") + tier.ingress_policies(i).name();
    }
    out += "|out ";
    for (int i = 0; i < tier.egress_policies_size(); ++i) {
      out += (i > 0 ? "," : "") + tier.egress_policies(i).name();
    }
    out += "]";
  }
  return out;
}

// Each flag combination lands in its lists, in order, with "Pass" on the untracked and
// pre-DNAT tiers; a tier with nothing for a list is left out of it.
TEST(SplitTiers, PlacesPoliciesByFlags) {
  const std::vector<TierPolicies> tiers = {
      {.name = "security",
       .defaultAction = "Deny",
       .policies = {{.id = Id("notrack"), .doNotTrack = true, .ingress = true, .egress = true},
                    // do-not-track wins over pre-DNAT
                    {.id = Id("both"), .doNotTrack = true, .preDnat = true, .ingress = true},
                    {.id = Id("prednat"), .preDnat = true, .ingress = true, .egress = true},
                    // pre-DNAT with egress only goes nowhere
                    {.id = Id("prednat-egress"), .preDnat = true, .egress = true},
                    {.id = Id("fwd"), .applyOnForward = true, .ingress = true, .egress = true},
                    {.id = Id("plain-in"), .ingress = true},
                    {.id = Id("plain-out"), .egress = true},
                    // governs neither direction: goes nowhere
                    {.id = Id("neither"), .applyOnForward = true}}},
      // A tier whose only policy governs neither direction is not sent at all.
      {.name = "idle", .defaultAction = "Deny", .policies = {{.id = Id("idle-pol")}}},
      {.name = "default", .defaultAction = "Pass", .policies = {{.id = Id("last"), .ingress = true}}},
  };
  const EndpointTiers lists = SplitTiers(tiers);
  EXPECT_EQ(Render(lists.untrackedTiers), "security:Pass[in notrack,both|out notrack]");
  EXPECT_EQ(Render(lists.preDnatTiers), "security:Pass[in prednat|out ]");
  EXPECT_EQ(Render(lists.forwardTiers), "security:Deny[in fwd|out fwd]");
  EXPECT_EQ(Render(lists.tiers), "security:Deny[in fwd,plain-in|out fwd,plain-out]; default:Pass[in last|out ]");
  EXPECT_EQ(lists.tiers.Get(0).ingress_policies(0).kind(), "GlobalNetworkPolicy") << "the whole ID is kept";
}

// No tiers, or tiers without policies, give four empty lists.
TEST(SplitTiers, EmptyInput) {
  const std::vector<TierPolicies> tiers = {{.name = "empty", .defaultAction = "Deny"}};
  for (const EndpointTiers& lists : {SplitTiers({}), SplitTiers(tiers)}) {
    EXPECT_TRUE(lists.tiers.empty());
    EXPECT_TRUE(lists.untrackedTiers.empty());
    EXPECT_TRUE(lists.preDnatTiers.empty());
    EXPECT_TRUE(lists.forwardTiers.empty());
  }
}

}  // namespace
}  // namespace nerova::tovak::proto
