// Policy defaulting: the types that follow from the rules, the tier label, the changed flag,
// and the refusal of kinds that have no defaulting.

#include "api/pkg/defaults/defaults.h"

#include "api/constants/constants.h"
#include "api/profile.h"
#include "api/tier.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace nerova::api::pkg::defaults {
namespace {

using Types = std::optional<std::vector<PolicyType>>;
using Rules = std::optional<std::vector<Rule>>;

Rules SomeRules() { return std::vector<Rule>{Rule{.action = "Allow"}}; }

// The types follow the rules only when none are given; given types stay.
TEST(DefaultPolicyTypes, FollowRulesWhenAbsent) {
  struct Case {
    std::string name;
    Rules ingress, egress;
    Types given, expected;
    bool changed;
  };
  const Case cases[] = {
      {"no rules", std::nullopt, std::nullopt, std::nullopt, Types({"Ingress"}), true},
      {"empty lists", std::vector<Rule>{}, std::vector<Rule>{}, std::vector<PolicyType>{}, Types({"Ingress"}), true},
      {"ingress only", SomeRules(), std::nullopt, std::nullopt, Types({"Ingress"}), true},
      {"egress only", std::nullopt, SomeRules(), std::nullopt, Types({"Egress"}), true},
      {"both", SomeRules(), SomeRules(), std::nullopt, Types({"Ingress", "Egress"}), true},
      {"given disagree", SomeRules(), std::nullopt, Types({"Egress"}), Types({"Egress"}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Types types = c.given;
    EXPECT_EQ(DefaultPolicyTypesField(c.ingress, c.egress, types), c.changed);
    EXPECT_EQ(types, c.expected);
  }
}

// The tier label names the tier of the policy's `spec` ("default" for an empty one), replacing any other
// value, and no other label is touched; a second run changes nothing.
TEST(Default, SetsTierLabelOnEveryTieredKind) {
  GlobalNetworkPolicy global;
  global.spec.tier = "gold";
  global.metadata.labels = {{"app", "web"}, {std::string(constants::kLabelTier), "default"}};
  NetworkPolicy namespaced;
  StagedNetworkPolicy staged;
  staged.spec.stagedAction = "Delete";
  staged.spec.tier = "silver";
  StagedGlobalNetworkPolicy stagedGlobal;

  auto first = Default(global);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(*first);
  EXPECT_EQ(global.metadata.labels,
            (stdx::sortedmap::StringMap{{"app", "web"}, {std::string(constants::kLabelTier), "gold"}}));
  auto again = Default(global);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again) << "defaulting twice changes nothing the second time";

  ASSERT_TRUE(Default(namespaced).ok());
  EXPECT_EQ(namespaced.metadata.labels, (stdx::sortedmap::StringMap{{std::string(constants::kLabelTier), "default"}}));
  EXPECT_EQ(namespaced.spec.types, Types({"Ingress"}));

  // A staged deletion is defaulted like any other policy; its client clears the types later.
  ASSERT_TRUE(Default(staged).ok());
  EXPECT_EQ(staged.spec.types, Types({"Ingress"}));
  EXPECT_EQ(staged.metadata.labels.at(constants::kLabelTier), "silver");
  ASSERT_TRUE(Default(stagedGlobal).ok());
  EXPECT_EQ(stagedGlobal.metadata.labels.at(constants::kLabelTier), "default");

  // Only the label differing from the wanted value counts as a change.
  NetworkPolicy labelled;
  labelled.spec.types = Types({"Egress"});
  labelled.metadata.labels = {{std::string(constants::kLabelTier), "default"}};
  auto unchanged = Default(labelled);
  ASSERT_TRUE(unchanged.ok());
  EXPECT_FALSE(*unchanged);
}

// Kinds without defaulting are refused by their Go type name and left as they were.
TEST(Default, RefusesOtherKinds) {
  Tier tier;
  tier.metadata.name = "t";
  const Tier tierBefore = tier;
  auto tierResult = Default(tier);
  ASSERT_FALSE(tierResult.ok());
  EXPECT_EQ(tierResult.error().Message(), "no defaulting logic for object of type *v3.Tier");
  EXPECT_EQ(tier, tierBefore);

  Profile profile;
  auto profileResult = Default(profile);
  ASSERT_FALSE(profileResult.ok());
  EXPECT_EQ(profileResult.error().Message(), "no defaulting logic for object of type *v3.Profile");

  StagedKubernetesNetworkPolicy kubernetes;
  const StagedKubernetesNetworkPolicy kubernetesBefore = kubernetes;
  auto kubernetesResult = Default(kubernetes);
  ASSERT_FALSE(kubernetesResult.ok());
  EXPECT_EQ(kubernetesResult.error().Message(),
            "no defaulting logic for object of type *v3.StagedKubernetesNetworkPolicy");
  EXPECT_EQ(kubernetes, kubernetesBefore);
}

}  // namespace
}  // namespace nerova::api::pkg::defaults
