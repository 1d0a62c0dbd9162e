#pragma once
// tovak/calc/policy_sorter.h: tiers and their policies in enforcement order.
//
//   PolicySorter            every tier known, each with the policies it was given, in order
//   PolicyMetadata          what the order needs of a policy: order, flags, tier
//   PolKV                   one policy of a tier's order: its key and metadata
//   TierInfo                one tier: validity, order, default action, policies
//   TierInfoKey             the fields a tier is ordered by
//   TierLess, PolKVLess     the two orders
//   ExtractPolicyMetadata   a policy's metadata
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

#include <absl/container/btree_set.h>
#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nerova::tovak::calc {

/// What the sorter needs of one policy. Flags: 1 untracked, 2 pre-DNAT, 4 apply-on-forward,
/// 8 governs ingress, 16 governs egress.
struct PolicyMetadata {
  static constexpr uint8_t kDoNotTrack = 1;
  static constexpr uint8_t kPreDNAT = 2;
  static constexpr uint8_t kApplyOnForward = 4;
  static constexpr uint8_t kIngress = 8;
  static constexpr uint8_t kEgress = 16;

  /// Positive infinity for a policy without an order.
  double order = 0;
  uint8_t flags = 0;
  /// Never empty.
  std::string tier;

  bool DoNotTrack() const { return (flags & kDoNotTrack) != 0; }
  bool PreDNAT() const { return (flags & kPreDNAT) != 0; }
  bool ApplyOnForward() const { return (flags & kApplyOnForward) != 0; }
  /// Equal order (numerically), flags and tier.
  bool Equals(const PolicyMetadata& other) const {
    return order == other.order && flags == other.flags && tier == other.tier;
  }
};
using PolicyMetadataPtr = std::shared_ptr<const PolicyMetadata>;

/// Both absent, or both present and equal.
bool MetadataEquals(const PolicyMetadata* a, const PolicyMetadata* b);

/// One policy in its tier's order. The metadata is the one it was inserted under.
struct PolKV {
  backend::model::PolicyKey key;
  /// Null only in values built outside the sorter.
  PolicyMetadataPtr value;

  bool GovernsIngress() const { return value != nullptr && (value->flags & PolicyMetadata::kIngress) != 0; }
  bool GovernsEgress() const { return value != nullptr && (value->flags & PolicyMetadata::kEgress) != 0; }
  /// "<kind/namespace/name, empty ones left out>(<order>)": the order "default" when it is
  /// infinite, "nil policy" without metadata, else in Go's shortest %v form.
  std::string String() const;
};

/// The fields a tier is ordered by, copied when it is inserted.
struct TierInfoKey {
  std::string name;
  bool valid = false;
  std::optional<double> order;
};

/// The tier order: valid first, then those with an order, smaller order first, then by name.
bool TierLess(const TierInfoKey& a, const TierInfoKey& b);
/// The policy order within a tier: smaller order first, then "<name>/<namespace>/<kind>" byte
/// by byte.
bool PolKVLess(const PolKV& a, const PolKV& b);

namespace internal {
struct TierLessFn {
  bool operator()(const TierInfoKey& a, const TierInfoKey& b) const { return TierLess(a, b); }
};
struct PolKVLessFn {
  bool operator()(const PolKV& a, const PolKV& b) const { return PolKVLess(a, b); }
};
}  // namespace internal

/// One tier of the sorter.
class TierInfo {
 public:
  explicit TierInfo(std::string name) : name_(std::move(name)) {}

  const std::string& Name() const { return name_; }
  /// True while a tier resource of that name exists.
  bool Valid() const { return valid_; }
  /// The resource's order; absent when it gives none and whenever the tier is not valid.
  const std::optional<double>& Order() const { return order_; }
  /// The action at the end of the tier; empty for a tier that was never valid.
  const std::string& DefaultAction() const { return defaultAction_; }
  /// The tier's policies and their metadata.
  const absl::flat_hash_map<backend::model::PolicyKey, PolicyMetadataPtr>& Policies() const { return policies_; }
  /// The policies in order, as of the last Sorted().
  const std::vector<PolKV>& OrderedPolicies() const { return orderedPolicies_; }

  /// "<name> -> [<policy>(<flags>) ...]": flags "u" untracked, else "p" pre-DNAT, else "t",
  /// then "f" when applied on forward.
  std::string String() const;

 private:
  friend class PolicySorter;
  // Builds each endpoint's copies of the tiers that select it.
  friend class PolicyResolver;

  TierInfoKey Key() const { return TierInfoKey{.name = name_, .valid = valid_, .order = order_}; }

  std::string name_;
  bool valid_ = false;
  std::optional<double> order_;
  std::string defaultAction_;
  absl::flat_hash_map<backend::model::PolicyKey, PolicyMetadataPtr> policies_;
  absl::btree_set<PolKV, internal::PolKVLessFn> sortedPolicies_;
  std::vector<PolKV> orderedPolicies_;
};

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
