#pragma once
// tovak/proto/tier_split.h: an endpoint's ordered tiers of policies, split into the four
// tier lists of the endpoint messages.
//
//   EndpointTiers lists = SplitTiers(tiers);   // tiers and policies in evaluation order
//   *wep.mutable_tiers() = std::move(lists.tiers);             // a workload: ordinary only
//   *hep.mutable_untracked_tiers() = std::move(lists.untrackedTiers);  // a host: all four
//
// Each policy lands in one list by its flags, checked in this order:
//   do-not-track   the untracked list, by its ingress and egress flags;
//   pre-DNAT       the pre-DNAT list, ingress only (an egress-only pre-DNAT policy lands nowhere);
//   otherwise      the ordinary list by its ingress and egress flags, and also the forward
//                  list when it applies on forward.
// Untracked and pre-DNAT tiers carry the default action "Pass", the others the tier's own.
// A tier with no policy in a list is left out of that list.

#include "tovak/proto/messages.h"

#include <span>
#include <string>
#include <vector>

namespace nerova::tovak::proto {

/// One policy of a tier, with the flags that decide where it goes.
struct TierPolicy {
  pb::PolicyID id{};
  bool doNotTrack = false;
  bool preDnat = false;
  bool applyOnForward = false;
  bool ingress = false;  // the policy governs the endpoint's ingress
  bool egress = false;   // the policy governs the endpoint's egress
};

/// One tier as the policy resolver orders it.
struct TierPolicies {
  std::string name{};
  std::string defaultAction{};
  std::vector<TierPolicy> policies{};  // in evaluation order
};

/// The four lists, tiers in the order given.
struct EndpointTiers {
  google::protobuf::RepeatedPtrField<pb::TierInfo> tiers;           // ordinary policies
  google::protobuf::RepeatedPtrField<pb::TierInfo> untrackedTiers;  // do-not-track policies
  google::protobuf::RepeatedPtrField<pb::TierInfo> preDnatTiers;    // pre-DNAT policies
  google::protobuf::RepeatedPtrField<pb::TierInfo> forwardTiers;    // ordinary ones applied on forward
};

EndpointTiers SplitTiers(std::span<const TierPolicies> tiers);

}  // namespace nerova::tovak::proto
