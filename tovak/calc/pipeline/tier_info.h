#pragma once
// tovak/calc/pipeline/tier_info.h: the policy sorter's tiers and policies, as the sorter hands them out
// and the policy resolver sends them, apart from the sorter so that receivers of the
// resolver's updates need not include it.
//
//   PolicyMetadata          what the order needs of a policy: order, flags, tier
//   PolKV                   one policy of a tier's order: its key and metadata
//   TierInfo                one tier: validity, order, default action, policies
//   TierInfoKey             the fields a tier is ordered by
//   TierLess, PolKVLess     the two orders
//
// The orders and what a tier holds are described in policy_sorter.h.

#include "lib/backend/model/policy_key.h"

#include <absl/container/btree_set.h>
#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nerova::tovak::calc {

class PolicySorter;
class PolicyResolver;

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

}  // namespace nerova::tovak::calc
