#pragma once
// tovak/calc/policy_sorter.h: tiers and their policies in enforcement order.
//
//   PolicySorter            every tier known, each with the policies it was given, in order
//   ExtractPolicyMetadata   a policy's metadata
//   PolicyMetadata, PolKV, TierInfo, TierInfoKey, TierLess, PolKVLess
//                           the tiers and policies it hands out (tier_info.h)
//
//   calc::PolicySorter sorter;
//   sorter.OnUpdate(tierUpdate);
//   sorter.UpdatePolicy(key, calc::ExtractPolicyMetadata(policy));
//   for (const calc::TierInfo* tier : sorter.Sorted()) {
//     for (const calc::PolKV& p : tier->OrderedPolicies()) { ... }
//   }
//
// Tiers: valid ones (whose tier resource exists) with an order, ascending; then valid ones
// without; then tiers only policies name; ties by name. Policies within a tier: ascending
// order (none sorts last), ties by the text "<name>/<namespace>/<kind>" compared byte by byte.
// That order is the dataplane's order of evaluation.
//
// Sorted() hands out the sorter's own TierInfo records: they reflect later changes and are
// valid until the tier leaves the sorter, so use them only until the flush that asked ends.
// No locks: the sorter lives on the calculation graph's task.

#include "lib/backend/api/syncer.h"
#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/policy.h"
#include "lib/backend/model/policy_key.h"
#include "lib/backend/model/values.h"
#include "tovak/calc/pipeline/tier_info.h"

#include <absl/container/btree_set.h>
#include <absl/container/flat_hash_map.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nerova::tovak::calc {

/// The metadata of policy: its tier ("default", with a warning, when it has none), order
/// (infinity when absent), flags, and directions (both when its types list is empty, else the
/// entries "ingress" and "egress" in any letter case; other entries add nothing).
PolicyMetadata ExtractPolicyMetadata(const backend::model::Policy& policy);

class PolicySorter {
 public:
  PolicySorter() = default;
  PolicySorter(const PolicySorter&) = delete;
  PolicySorter& operator=(const PolicySorter&) = delete;

  /// Handles a tier or policy update; true when what Sorted yields may have changed. Other
  /// keys: false, nothing changed. A value of the wrong type is a programming error (Panic).
  bool OnUpdate(const backend::api::Update& update);
  /// Puts a policy into its tier, moves it, or (metadata absent) removes it; true when that
  /// changed the order. Removing a policy no tier holds logs a warning and returns false.
  bool UpdatePolicy(const backend::model::PolicyKey& key, std::optional<PolicyMetadata> metadata);
  /// The tiers in order, each with OrderedPolicies rebuilt.
  std::vector<TierInfo*> Sorted();
  /// True when some tier holds the policy.
  bool HasPolicy(const backend::model::PolicyKey& key) const { return tierOfPolicy_.contains(key); }
  /// The tier holding the policy, or null.
  const TierInfo* TierOfPolicy(const backend::model::PolicyKey& key) const;
  /// The tier of that name, or null.
  const TierInfo* Tier(const std::string& name) const;
  size_t NumTiers() const { return tiers_.size(); }

 private:
  bool OnTierUpdate(const std::string& name, const backend::model::Tier* tier);
  // Removes an emptied tier that is not valid.
  void DropIfEmptyAndInvalid(TierInfo& tier);
  TierInfo* FindTier(const std::string& name);

  absl::flat_hash_map<std::string, std::unique_ptr<TierInfo>> tiers_;
  absl::btree_set<TierInfoKey, internal::TierLessFn> sortedTiers_;
  // Which tier holds each policy: the tier map's own answer, kept beside it.
  absl::flat_hash_map<backend::model::PolicyKey, std::string> tierOfPolicy_;
};

}  // namespace nerova::tovak::calc
