/*
 * Keeps tiers and their policies sorted as updates arrive and hands them out on request. An update
 * is split by its key: a tier goes to OnTierUpdate, while a policy is reduced to its metadata and
 * goes to UpdatePolicy. Three containers have to agree: the tier map owns the records, the sorted
 * set holds a key built from each record, and a third map names the tier holding each policy. A
 * record's set key is therefore erased before its validity or order changes and inserted again
 * afterwards. A tier stays while it has its resource or at least one policy.
 */
#include "tovak/calc/policy_sorter.h"

#include "lib/std/errors/panic.h"
#include "lib/std/gofmt/strconv.h"
#include "platform/log/log.h"

#include <absl/strings/match.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

namespace nerova::tovak::calc {

namespace log = platform::log;
namespace model = backend::model;
using backend::api::Update;

namespace {

// Compares "<name>/<namespace>/<kind>" of a and b byte by byte without building the texts.
int CompareFormattedKeys(const model::PolicyKey& a, const model::PolicyKey& b) {
  const std::string_view pa[] = {a.name, "/", a.namespaceName, "/", a.kind};
  const std::string_view pb[] = {b.name, "/", b.namespaceName, "/", b.kind};
  constexpr size_t kPieces = std::size(pa);
  size_t ia = 0, oa = 0, ib = 0, ob = 0;
  while (true) {
    // Empty pieces are stepped over here too, so a missing namespace leaves two slashes in a row,
    // as in "p//NetworkPolicy".
    while (ia < kPieces && oa == pa[ia].size()) {
      ++ia, oa = 0;
    }
    while (ib < kPieces && ob == pb[ib].size()) {
      ++ib, ob = 0;
    }
    if (ia == kPieces || ib == kPieces) {
      // The text that ends first sorts first: if only a is used up this gives 0 - 1 = -1, and if
      // both are it gives 0.
      return (ia == kPieces ? 0 : 1) - (ib == kPieces ? 0 : 1);
    }
    // Only the stretch both pieces still have is compared. For "ab-x" against "ab" that is two
    // equal bytes; the next round sets '-' against the separator '/', and '-' is the smaller byte,
    // so "ab-x" comes first.
    const size_t n = std::min(pa[ia].size() - oa, pb[ib].size() - ob);
    if (int c = std::memcmp(pa[ia].data() + oa, pb[ib].data() + ob, n); c != 0) {
      return c;
    }
    oa += n;
    ob += n;
  }
}

}  // namespace

bool MetadataEquals(const PolicyMetadata* a, const PolicyMetadata* b) {
  if (a == nullptr || b == nullptr) {
    return a == b;
  }
  return a->Equals(*b);
}

// A later field counts only when all earlier ones tie. The name comes last and is also the tier
// map's key, so two different tiers never compare as equal in the sorted set.
bool TierLess(const TierInfoKey& a, const TierInfoKey& b) {
  if (a.valid != b.valid) {
    return a.valid;
  }
  if (a.order.has_value() != b.order.has_value()) {
    return a.order.has_value();
  }
  if (a.order && *a.order != *b.order) {
    return *a.order < *b.order;
  }
  return a.name < b.name;
}

bool PolKVLess(const PolKV& a, const PolKV& b) {
  const double inf = std::numeric_limits<double>::infinity();
  // A policy without metadata ranks at infinity, like one without an order; ties between such
  // policies fall through to the key comparison.
  const double orderA = a.value ? a.value->order : inf;
  const double orderB = b.value ? b.value->order : inf;
  if (orderA != orderB) {
    return orderA < orderB;
  }
  return CompareFormattedKeys(a.key, b.key) < 0;
}

std::string PolKV::String() const {
  std::string name;
  for (const std::string* part : {&key.kind, &key.namespaceName, &key.name}) {
    if (!part->empty()) {
      name += (name.empty() ? "" : "/") + *part;
    }
  }
  std::string order;
  if (value == nullptr) {
    order = "nil policy";
  } else if (value->order == std::numeric_limits<double>::infinity()) {
    order = "default";
  } else {
    order = stdx::gofmt::FormatG(value->order);
  }
  return name + "(" + order + ")";
}

std::string TierInfo::String() const {
  std::string list;
  // Prints the list as Sorted() last filled it, not the policies held at this moment.
  for (const PolKV& p : orderedPolicies_) {
    std::string flags = "t";
    if (p.value != nullptr) {
      // Untracked wins over pre-DNAT, and the forward mark is appended to either: a policy with
      // all three flags reads "uf".
      flags = p.value->DoNotTrack() ? "u" : p.value->PreDNAT() ? "p" : "t";
      if (p.value->ApplyOnForward()) {
        flags += "f";
      }
    }
    list += (list.empty() ? "" : " ") + p.key.name + "(" + flags + ")";
  }
  return name_ + " -> [" + list + "]";
}

PolicyMetadata ExtractPolicyMetadata(const model::Policy& policy) {
  PolicyMetadata md;
  md.tier = policy.tier;
  if (md.tier.empty()) {
    log::WithField("policy", policy.String()).Warning("Policy has no tier assigned");
    md.tier = "default";
  }
  md.order = policy.order.value_or(std::numeric_limits<double>::infinity());
  md.flags = (policy.doNotTrack ? PolicyMetadata::kDoNotTrack : 0) | (policy.preDNAT ? PolicyMetadata::kPreDNAT : 0) |
             (policy.applyOnForward ? PolicyMetadata::kApplyOnForward : 0);
  if (!policy.types || policy.types->empty()) {
    md.flags |= PolicyMetadata::kIngress | PolicyMetadata::kEgress;
  } else {
    for (const std::string& type : *policy.types) {
      if (absl::EqualsIgnoreCase(type, "ingress")) {
        md.flags |= PolicyMetadata::kIngress;
      } else if (absl::EqualsIgnoreCase(type, "egress")) {
        md.flags |= PolicyMetadata::kEgress;
      }
    }
  }
  return md;
}

bool PolicySorter::OnUpdate(const Update& update) {
  if (const auto* key = update.key.Get<model::TierKey>()) {
    const model::Tier* tier = nullptr;
    if (update.value.HasValue()) {
      tier = update.value.Get<model::Tier>();
      // The type is checked before anything changes, so a wrong value throws with the sorter still
      // as it was.
      if (tier == nullptr) {
        throw Panic("PolicySorter: unexpected value type " + std::string(update.value.TypeName()) + " for " +
                    key->String());
      }
    }
    return OnTierUpdate(key->name, tier);
  }
  if (const auto* key = update.key.Get<model::PolicyKey>()) {
    if (!update.value.HasValue()) {
      return UpdatePolicy(*key, std::nullopt);
    }
    const auto* policy = update.value.Get<model::Policy>();
    if (policy == nullptr) {
      throw Panic("PolicySorter: unexpected value type " + std::string(update.value.TypeName()) + " for " +
                  key->String());
    }
    return UpdatePolicy(*key, ExtractPolicyMetadata(*policy));
  }
  return false;
}

bool PolicySorter::OnTierUpdate(const std::string& name, const model::Tier* tier) {
  TierInfo* info = FindTier(name);
  if (tier == nullptr) {
    if (info == nullptr) {
      return false;
    }
    // Has to come before the fields change: the key is built from validity and order, and with new
    // values the old entry would not be found.
    sortedTiers_.erase(info->Key());
    info->valid_ = false;
    info->order_.reset();
    if (info->policies_.empty()) {
      tiers_.erase(name);
    } else {
      // Kept, after every valid tier, while policies still name it.
      sortedTiers_.insert(info->Key());
    }
    return true;
  }
  if (log::IsLevelEnabled(log::Level::kDebug)) {
    log::WithFields({{"tierName", name},
                     {"order", tier->order ? stdx::gofmt::FormatG(*tier->order) : std::string("<nil>")},
                     {"defaultAction", tier->defaultAction}})
        .Debug("Tier update");
  }
  const bool known = info != nullptr;
  std::optional<double> oldOrder;
  std::string oldAction;
  if (known) {
    sortedTiers_.erase(info->Key());
    oldOrder = info->order_;
    oldAction = info->defaultAction_;
  } else {
    // The map holds pointers, so a record keeps its address when the map grows, and pointers
    // handed out by Sorted() survive the arrival of other tiers.
    info = tiers_.emplace(name, std::make_unique<TierInfo>(name)).first->second.get();
  }
  info->order_ = tier->order;
  info->defaultAction_ = tier->defaultAction;
  info->valid_ = true;
  sortedTiers_.insert(info->Key());
  return !(known && oldAction == info->defaultAction_ && !oldOrder && !info->order_);
}

bool PolicySorter::UpdatePolicy(const model::PolicyKey& key, std::optional<PolicyMetadata> metadata) {
  TierInfo* oldTier = nullptr;
  if (auto it = tierOfPolicy_.find(key); it != tierOfPolicy_.end()) {
    oldTier = FindTier(it->second);
  }
  // A removal takes the tier the policy is in now, so newTier equals oldTier, the move below is
  // skipped and the last branch does the work. The name is a copy because metadata is moved from
  // before the name is written to tierOfPolicy_.
  const std::string newTierName = metadata ? metadata->tier : oldTier ? oldTier->name_ : std::string();
  if (newTierName.empty()) {
    log::WithFields({{"policyKey", key.String()}, {"newPolicy", nullptr}})
        .Warning("Failed to find tier for policy during policy sorter update.");
  }
  TierInfo* newTier = newTierName.empty() ? nullptr : FindTier(newTierName);
  bool dirty = false;
  // Also taken when the destination does not exist yet and newTier is null.
  if (oldTier != nullptr && oldTier != newTier) {
    if (log::IsLevelEnabled(log::Level::kDebug)) {
      log::WithFields({{"policyKey", key.String()}, {"oldTierName", oldTier->name_}, {"newTierName", newTierName}})
          .Debug("Policy tier changed, removing from old tier");
    }
    auto old = oldTier->policies_.find(key);
    // The sorted set is searched by order and then key, so the probe carries the metadata the
    // policy was stored with, not the new one.
    oldTier->sortedPolicies_.erase(PolKV{.key = key, .value = old->second});
    oldTier->policies_.erase(old);
    tierOfPolicy_.erase(key);
    // May destroy oldTier, so nothing after this may use it.
    DropIfEmptyAndInvalid(*oldTier);
    dirty = true;
  }
  PolicyMetadataPtr oldMeta;
  if (newTier != nullptr) {
    if (auto it = newTier->policies_.find(key); it != newTier->policies_.end()) {
      oldMeta = it->second;
    }
  }
  if (metadata) {
    if (newTier == nullptr) {
      // Named before its tier resource exists: not valid, at the end of the order.
      newTier = tiers_.emplace(newTierName, std::make_unique<TierInfo>(newTierName)).first->second.get();
      sortedTiers_.insert(newTier->Key());
    }
    if (oldMeta == nullptr || !oldMeta->Equals(*metadata)) {
      dirty = true;
    }
    // Without this erase, a policy whose order goes from 1 to 2 would be listed twice, once at
    // each place.
    if (oldMeta != nullptr) {
      newTier->sortedPolicies_.erase(PolKV{.key = key, .value = oldMeta});
    }
    auto meta = std::make_shared<const PolicyMetadata>(std::move(*metadata));
    // The set and the map share one metadata object; the set copies the pointer before the next
    // line moves it away.
    newTier->sortedPolicies_.insert(PolKV{.key = key, .value = meta});
    newTier->policies_.insert_or_assign(key, std::move(meta));
    tierOfPolicy_.insert_or_assign(key, newTierName);
    return dirty;
  }
  if (newTier != nullptr && oldMeta != nullptr) {
    newTier->sortedPolicies_.erase(PolKV{.key = key, .value = oldMeta});
    newTier->policies_.erase(key);
    tierOfPolicy_.erase(key);
    DropIfEmptyAndInvalid(*newTier);
    return true;
  }
  // Only a removal that found no policy gets here, so dirty is still false.
  return dirty;
}

std::vector<TierInfo*> PolicySorter::Sorted() {
  std::vector<TierInfo*> out;
  out.reserve(sortedTiers_.size());
  for (const TierInfoKey& key : sortedTiers_) {
    TierInfo* tier = FindTier(key.name);
    if (tier == nullptr) {
      log::WithField("name", key.name).Panic("Bug: tier in the sorted set but not in the tier map");
    }
    // Copies the set as it stands; policies added or removed later show up in this list only after
    // another call.
    tier->orderedPolicies_.assign(tier->sortedPolicies_.begin(), tier->sortedPolicies_.end());
    out.push_back(tier);
  }
  return out;
}

const TierInfo* PolicySorter::TierOfPolicy(const model::PolicyKey& key) const {
  auto it = tierOfPolicy_.find(key);
  return it == tierOfPolicy_.end() ? nullptr : Tier(it->second);
}

const TierInfo* PolicySorter::Tier(const std::string& name) const {
  auto it = tiers_.find(name);
  return it == tiers_.end() ? nullptr : it->second.get();
}

TierInfo* PolicySorter::FindTier(const std::string& name) {
  auto it = tiers_.find(name);
  return it == tiers_.end() ? nullptr : it->second.get();
}

void PolicySorter::DropIfEmptyAndInvalid(TierInfo& tier) {
  if (tier.policies_.empty() && !tier.valid_) {
    sortedTiers_.erase(tier.Key());
    // Copied because the erase destroys the record that owns tier.name_, and the argument must
    // outlive that. For the same reason the sorted key, which is built from the record, is erased
    // first.
    const std::string name = tier.name_;
    tiers_.erase(name);  // destroys tier
  }
}

}  // namespace nerova::tovak::calc
