/*
 * Builds the tier fixture by feeding two tiers and their policies to a real PolicySorter and
 * copying out its sorted result. Tests thus convert tiers in the form the sorter produces.
 */
#include "tovak/calc/sequencer/conversions_testing.h"

#include "lib/backend/model/policy_key.h"
#include "lib/backend/model/values.h"
#include "tests/support/calc/updates.h"

#include <string>
#include <utility>

namespace nerova::tovak::calc::conversionstesting {
namespace {

namespace model = backend::model;

model::PolicyKey Key(std::string name) {
  return model::PolicyKey{.name = std::move(name), .namespaceName = "", .kind = "GlobalNetworkPolicy"};
}

}  // namespace

std::vector<TierInfo> ResolverTiers() {
  PolicySorter sorter;
  sorter.OnUpdate(tests::calc::Put(model::TierKey{.name = "t1"}, model::Tier{.order = 1, .defaultAction = "Pass"}));
  sorter.OnUpdate(tests::calc::Put(model::TierKey{.name = "t2"}, model::Tier{.order = 2, .defaultAction = "Deny"}));
  using M = PolicyMetadata;
  // The flags are bits, joining a kind of filing with the directions the policy applies to. The
  // last entry has no bit set, which covers a policy with neither.
  const std::pair<std::string, uint8_t> t1[] = {
      {"a-dnt-both", M::kDoNotTrack | M::kIngress | M::kEgress},
      {"b-prednat-in", M::kPreDNAT | M::kIngress},
      {"c-prednat-eg", M::kPreDNAT | M::kEgress},
      {"d-forward-in", M::kApplyOnForward | M::kIngress},
      {"e-plain-eg", M::kEgress},
      {"f-no-direction", 0},
  };
  for (const auto& [name, flags] : t1) {
    sorter.UpdatePolicy(Key(name), M{.order = 1, .flags = flags, .tier = "t1"});
  }
  sorter.UpdatePolicy(Key("g-dnt-in"), M{.order = 1, .flags = M::kDoNotTrack | M::kIngress, .tier = "t2"});
  std::vector<TierInfo> tiers;
  // Sorted() hands out pointers and the sorter is a local, so the tiers are copied by value before
  // it goes away.
  for (const TierInfo* tier : sorter.Sorted()) {
    tiers.push_back(*tier);
  }
  // A policy given without metadata files nowhere.
  return tiers;
}

}  // namespace nerova::tovak::calc::conversionstesting
