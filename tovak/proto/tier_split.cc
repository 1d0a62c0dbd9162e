/*
 * Sorts the policies of each tier into up to four per-tier messages and collects the ones that
 * received something. SplitTiers fills a fresh set of candidates per tier through AddByDirection,
 * then passes them to AddIfUsed, which drops the empty ones. Policy and tier order follow the
 * input, because both are only ever appended.
 */
#include "tovak/proto/tier_split.h"

namespace nerova::tovak::proto {

namespace {

constexpr char kPassAction[] = "Pass";

void AddByDirection(pb::TierInfo& info, const TierPolicy& policy) {
  if (policy.ingress) {
    *info.add_ingress_policies() = policy.id;
  }
  if (policy.egress) {
    *info.add_egress_policies() = policy.id;
  }
}

// Appends info to list when it ended up holding any policy.
void AddIfUsed(google::protobuf::RepeatedPtrField<pb::TierInfo>& list, pb::TierInfo&& info) {
  if (info.ingress_policies_size() > 0 || info.egress_policies_size() > 0) {
    *list.Add() = std::move(info);
  }
}

}  // namespace

EndpointTiers SplitTiers(std::span<const TierPolicies> tiers) {
  EndpointTiers lists;
  for (const TierPolicies& tier : tiers) {
    pb::TierInfo untracked;
    untracked.set_name(tier.name);
    untracked.set_default_action(kPassAction);
    pb::TierInfo preDnat;
    preDnat.set_name(tier.name);
    preDnat.set_default_action(kPassAction);
    pb::TierInfo forward;
    forward.set_name(tier.name);
    forward.set_default_action(tier.defaultAction);
    pb::TierInfo normal;
    normal.set_name(tier.name);
    normal.set_default_action(tier.defaultAction);

    for (const TierPolicy& policy : tier.policies) {
      if (policy.doNotTrack) {
        AddByDirection(untracked, policy);
      } else if (policy.preDnat) {
        // Egress is ignored here, so AddByDirection cannot be used.
        if (policy.ingress) {
          *preDnat.add_ingress_policies() = policy.id;
        }
      } else {
        AddByDirection(normal, policy);
        // A policy applied on forward is copied into both lists, since forward supplements the
        // ordinary list rather than replacing it.
        if (policy.applyOnForward) {
          AddByDirection(forward, policy);
        }
      }
    }
    // The candidates belong to this pass of the loop, so moving them out leaves nothing behind
    // that is read again.
    AddIfUsed(lists.tiers, std::move(normal));
    AddIfUsed(lists.untrackedTiers, std::move(untracked));
    AddIfUsed(lists.preDnatTiers, std::move(preDnat));
    AddIfUsed(lists.forwardTiers, std::move(forward));
  }
  return lists;
}

}  // namespace nerova::tovak::proto
