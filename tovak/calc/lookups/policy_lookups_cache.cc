/*
 * Keeps the table from log prefix to rule in step with the active policies and profiles.
 * Activation turns each rule into a prefix, stores its entry and then drops the prefixes left from
 * the previous activation; deactivation removes the remembered prefixes. Policies also hold a
 * count on their tier, whose end-of-tier entries live from the first policy to the last. Only
 * AddEntry and DeleteEntry change the table, each taking the lock itself, so no caller may hold
 * it; the bookkeeping maps are used without the lock.
 */
#include "tovak/calc/lookups/policy_lookups_cache.h"

#include "lib/backend/model/policy.h"
#include "lib/backend/model/values.h"
#include "platform/log/log.h"
#include "tovak/types/types.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

namespace nerova::tovak::calc {

namespace log = platform::log;
namespace model = backend::model;
using rules::RuleAction;
using rules::RuleDir;

namespace {

constexpr RuleDir kDirections[] = {RuleDir::kIngress, RuleDir::kEgress};

// Keeps the full 64 bytes, so the text carries the zero padding too.
std::string KeyText(const NFLOGPrefixKey& key) {
  const auto* begin = reinterpret_cast<const char*>(key.data());
  return std::string(begin, key.size());
}

}  // namespace

// The key starts zeroed, so equal texts give equal keys whatever their length: "DRI" becomes three
// bytes and 61 zeros. Texts that differ only after byte 63 share a key.
NFLOGPrefixKey NFLOGPrefixKeyFromString(std::string_view prefix) {
  NFLOGPrefixKey key{};
  std::memcpy(key.data(), prefix.data(), std::min(prefix.size(), key.size() - 1));
  return key;
}

// These two entries are added while useIDs_ is still false, so their number is 0. They belong to
// no policy, profile or tier, so no deactivation removes them.
PolicyLookupsCache::PolicyLookupsCache() : policiesGauge_() {
  AddEntry("DRI", NewRuleID("", "", "", "", 0, RuleDir::kIngress, RuleAction::kDeny));
  AddEntry("DRE", NewRuleID("", "", "", "", 0, RuleDir::kEgress, RuleAction::kDeny));
}

void PolicyLookupsCache::SetUseIDs() {
  std::unique_lock guard(lock_);
  useIDs_ = true;
}

// The record is built before the lock is taken to keep the locked part short. An existing entry is
// replaced whole, which is also how a prefix stored before IDs were on gets its number.
void PolicyLookupsCache::AddEntry(const std::string& prefix, RuleID id) {
  auto record = std::make_shared<const RuleID>(std::move(id));
  std::unique_lock guard(lock_);
  const uint64_t id64 = useIDs_ ? ids_.GetOrAlloc(prefix) : 0;
  nflogPrefixHash_[NFLOGPrefixKeyFromString(prefix)] = Entry{.ruleID = std::move(record), .id64 = id64};
}

// Locals are destroyed in reverse order, so dropped must stay declared before guard for the record
// to outlive the lock. A failed release is only logged; the entry is still erased.
void PolicyLookupsCache::DeleteEntry(const std::string& prefix) {
  const NFLOGPrefixKey key = NFLOGPrefixKeyFromString(prefix);
  std::shared_ptr<const RuleID> dropped;  // freed after the lock is released
  std::unique_lock guard(lock_);
  auto it = nflogPrefixHash_.find(key);
  if (useIDs_) {
    const uint64_t id64 = it == nflogPrefixHash_.end() ? 0 : it->second.id64;
    if (auto released = ids_.ReleaseUintID(id64); !released) {
      log::WithError(released.error()).WithField("id", id64).Error("failed to release ID");
    }
  }
  if (it != nflogPrefixHash_.end()) {
    dropped = std::move(it->second.ruleID);
    nflogPrefixHash_.erase(it);
  }
}

// Returns the full set of prefixes the owner now has, which the caller stores as previous for the
// next update. An empty tier marks the owner as a profile.
PolicyLookupsCache::PrefixSet PolicyLookupsCache::UpdateRulesPrefixes(
    const types::IDMaker& owner, const std::string& kind, const std::string& ns, const std::string& name,
    const std::string& tier, const PrefixSet* previous, const std::optional<std::vector<model::Rule>>& inbound,
    const std::optional<std::vector<model::Rule>>& outbound) {
  PrefixSet prefixes;
  const auto ownerType = tier.empty() ? rules::RuleOwnerType::kProfile : rules::RuleOwnerType::kPolicy;
  auto addRules = [&](const std::optional<std::vector<model::Rule>>& ruleList, RuleDir dir) {
    if (!ruleList) {
      return;
    }
    // Action and position are both part of the prefix: if rule 0 of global policy a turns from
    // allow to deny, "API0|gnp/a" becomes "DPI0|gnp/a" and the old text is stale.
    for (size_t i = 0; i < ruleList->size(); ++i) {
      const RuleAction action = RuleActionFromText((*ruleList)[i].action.view());
      std::string prefix = rules::CalculateNFLOGPrefixStr(action, ownerType, dir, static_cast<int64_t>(i), owner);
      AddEntry(prefix, NewRuleID(kind, tier, name, ns, static_cast<int64_t>(i), dir, action));
      prefixes.insert(std::move(prefix));
    }
  };
  addRules(inbound, RuleDir::kIngress);
  addRules(outbound, RuleDir::kEgress);
  // A staged policy gets one more entry per direction, with index -1 because real rules count from
  // 0.
  if (IsStagedPolicyKind(kind)) {
    for (RuleDir dir : kDirections) {
      std::string prefix = rules::CalculateNoMatchPolicyNFLOGPrefixStr(dir, owner);
      AddEntry(prefix, NewRuleID(kind, tier, name, ns, -1, dir, RuleAction::kDeny));
      prefixes.insert(std::move(prefix));
    }
  }
  // New entries first, then the stale ones: a prefix kept across the update is never missing.
  if (previous != nullptr) {
    for (const auto& prefix : *previous) {
      if (!prefixes.contains(prefix)) {
        DeleteEntry(prefix);
      }
    }
  }
  return prefixes;
}

// Gives a tier four entries, a drop and a pass for each direction: for tier ta, "DPI|ta",
// "PPI|ta", "DPE|ta" and "PPE|ta". DeleteEndOfTierEntries must build the same four texts.
void PolicyLookupsCache::AddEndOfTierEntries(const std::string& tier) {
  for (RuleDir dir : kDirections) {
    AddEntry(rules::CalculateEndOfTierDropNFLOGPrefixStr(dir, tier),
             NewRuleID("", tier, "", "", 0, dir, RuleAction::kDeny));
    AddEntry(rules::CalculateEndOfTierPassNFLOGPrefixStr(dir, tier),
             NewRuleID("", tier, "", "", 0, dir, RuleAction::kPass));
  }
}

void PolicyLookupsCache::DeleteEndOfTierEntries(const std::string& tier) {
  for (RuleDir dir : kDirections) {
    DeleteEntry(rules::CalculateEndOfTierDropNFLOGPrefixStr(dir, tier));
    DeleteEntry(rules::CalculateEndOfTierPassNFLOGPrefixStr(dir, tier));
  }
}

void PolicyLookupsCache::OnPolicyActive(const model::PolicyKey& key, const model::Policy& policy) {
  // A tier change is handled as removal and fresh activation. Without it the key would still be
  // known below, so the old tier would keep its count and the new one would get none.
  if (auto it = keyToTier_.find(key); it != keyToTier_.end() && it->second != policy.tier) {
    RemovePolicy(key);
  }
  // A policy counts once for its tier however often it is activated. The reference refs points
  // into tierRefs_, so nothing may insert into that map before the increment.
  if (!keyToTier_.contains(key)) {
    keyToTier_[key] = policy.tier;
    int& refs = tierRefs_[policy.tier];
    if (refs == 0) {
      AddEndOfTierEntries(policy.tier);
    }
    ++refs;
  }
  const types::PolicyID owner{.name = key.name, .namespaceName = key.namespaceName, .kind = key.kind};
  // UpdateRulesPrefixes reads the old set through a pointer into the map, so the new set may be
  // assigned only after it returns.
  auto previous = nflogPrefixesPolicy_.find(key);
  PrefixSet prefixes = UpdateRulesPrefixes(owner, key.kind, key.namespaceName, key.name, policy.tier,
                                           previous == nflogPrefixesPolicy_.end() ? nullptr : &previous->second,
                                           policy.inboundRules, policy.outboundRules);
  nflogPrefixesPolicy_[key] = std::move(prefixes);
  // A policy without rules still has an (empty) set here and is counted.
  policiesGauge_.Set(static_cast<double>(nflogPrefixesPolicy_.size()));
}

void PolicyLookupsCache::OnPolicyInactive(const model::PolicyKey& key) {
  // RemovePolicy uses its keyToTier_ iterator unchecked, so an unknown key has to stop here.
  if (!keyToTier_.contains(key)) {
    log::Warnf("Attempted to remove unknown policy %v from PolicyLookupsCache", key.String());
    return;
  }
  RemovePolicy(key);
  policiesGauge_.Set(static_cast<double>(nflogPrefixesPolicy_.size()));
}

// Requires a key present in keyToTier_. The gauge is left to the callers, since a tier move
// removes and stores the policy in one step.
void PolicyLookupsCache::RemovePolicy(const model::PolicyKey& key) {
  auto tierIt = keyToTier_.find(key);
  const std::string tier = std::move(tierIt->second);
  keyToTier_.erase(tierIt);
  if (auto refs = tierRefs_.find(tier); refs != tierRefs_.end()) {
    // With two policies in the tier the first removal takes the count to 1 and the second lands
    // here, removing the entries.
    if (refs->second <= 1) {
      tierRefs_.erase(refs);
      DeleteEndOfTierEntries(tier);
    } else {
      --refs->second;
    }
  }
  if (auto prefixes = nflogPrefixesPolicy_.find(key); prefixes != nflogPrefixesPolicy_.end()) {
    for (const auto& prefix : prefixes->second) {
      DeleteEntry(prefix);
    }
    nflogPrefixesPolicy_.erase(prefixes);
  }
}

// Profiles have no tier, so they take no tier count and do not touch the policies gauge.
void PolicyLookupsCache::OnProfileActive(const model::ProfileRulesKey& key, const model::ProfileRules& profile) {
  const types::ProfileID owner{.name = key.profileKey.name};
  auto previous = nflogPrefixesProfile_.find(key);
  PrefixSet prefixes =
      UpdateRulesPrefixes(owner, "", "", key.profileKey.name, "",
                          previous == nflogPrefixesProfile_.end() ? nullptr : &previous->second, profile.inboundRules,
                          profile.outboundRules);
  nflogPrefixesProfile_[key] = std::move(prefixes);
}

void PolicyLookupsCache::OnProfileInactive(const model::ProfileRulesKey& key) {
  auto prefixes = nflogPrefixesProfile_.find(key);
  if (prefixes == nflogPrefixesProfile_.end()) {
    return;
  }
  for (const auto& prefix : prefixes->second) {
    DeleteEntry(prefix);
  }
  nflogPrefixesProfile_.erase(prefixes);
}

std::shared_ptr<const RuleID> PolicyLookupsCache::GetRuleIDFromNFLOGPrefix(const NFLOGPrefixKey& prefix) const {
  std::shared_lock guard(lock_);
  auto it = nflogPrefixHash_.find(prefix);
  return it == nflogPrefixHash_.end() ? nullptr : it->second.ruleID;
}

uint64_t PolicyLookupsCache::GetID64FromNFLOGPrefix(const NFLOGPrefixKey& prefix) const {
  std::shared_lock guard(lock_);
  auto it = nflogPrefixHash_.find(prefix);
  return it == nflogPrefixHash_.end() ? 0 : it->second.id64;
}

// Goes from number to prefix text to entry under one shared lock, so no writer can change either
// table between the two steps.
std::shared_ptr<const RuleID> PolicyLookupsCache::GetRuleIDFromID64(uint64_t id) const {
  std::shared_lock guard(lock_);
  auto text = ids_.GetReverse(id);
  if (!text) {
    return nullptr;
  }
  auto it = nflogPrefixHash_.find(NFLOGPrefixKeyFromString(*text));
  return it == nflogPrefixHash_.end() ? nullptr : it->second.ruleID;
}

// The shared lock is held for the whole walk, so the text shows one state of the table while
// writers wait.
std::string PolicyLookupsCache::Dump() const {
  std::shared_lock guard(lock_);
  std::string out;
  for (const auto& [key, entry] : nflogPrefixHash_) {
    if (!out.empty()) {
      out += '\n';
    }
    out += KeyText(key);
    out += ": ";
    out += entry.ruleID->String();
  }
  return out;
}

}  // namespace nerova::tovak::calc
