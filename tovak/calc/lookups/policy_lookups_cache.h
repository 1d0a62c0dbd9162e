#pragma once
// tovak/calc/lookups/policy_lookups_cache.h: which rule a log prefix names, for flow collection.
//
//   PolicyLookupsCache   every log prefix of the rules active on this node -> its RuleID (and,
//                        once IDs are on, the prefix's 64-bit number); the end-of-tier entries
//                        of every tier with an active policy, the no-match entries of active
//                        staged policies, and the two "no profile matched" entries
//   NFLOGPrefixKey       a prefix as the dataplane hands it over: its bytes, zero-padded to 64
//
//   calc::PolicyLookupsCache cache;
//   arc.SetPolicyLookupCache(&cache);     // told of policies and profiles going active
//   auto id = cache.GetRuleIDFromNFLOGPrefix(calc::NFLOGPrefixKeyFromString("API0|gnp/allow-dns"));
//   if (id) use(id->GetFlowLogPolicyName());
//
// The four change operations are called on the graph's one task; the lookups and Dump from
// any thread. Each entry is added or removed under the write lock by itself: a reader may see
// a policy's rules part-way through an update, never a half-written entry. RuleIDs handed out
// are shared immutable values that stay valid after the lock is released.

#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/policy_key.h"
#include "lib/std/sync/rw_mutex.h"
#include "tovak/calc/lookups/rule_id.h"
#include "tovak/calc/pipeline/active_rules_callbacks.h"
#include "tovak/idalloc/id_allocator.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <prometheus/gauge.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::backend::model {
struct Rule;
}  // namespace nerova::backend::model

namespace nerova::tovak::calc {

/// A log prefix's bytes followed by zero bytes up to 64. Prefixes are at most 63 characters,
/// so every key ends in at least one zero byte.
using NFLOGPrefixKey = std::array<uint8_t, 64>;

/// The key of a prefix text; a text over 63 bytes is cut at 63.
NFLOGPrefixKey NFLOGPrefixKeyFromString(std::string_view prefix);

class PolicyLookupsCache final : public RuleScannerInterface {
 public:
  /// Holds the "DRI" and "DRE" entries (no profile matched, deny) from the start.
  PolicyLookupsCache();
  PolicyLookupsCache(const PolicyLookupsCache&) = delete;
  PolicyLookupsCache& operator=(const PolicyLookupsCache&) = delete;

  /// Entries added from now on get a 64-bit number; entries present keep 0.
  void SetUseIDs();

  // RuleScannerInterface, called on the graph's task.
  void OnPolicyActive(const backend::model::PolicyKey& key, const backend::model::Policy& policy) override;
  void OnPolicyInactive(const backend::model::PolicyKey& key) override;
  void OnProfileActive(const backend::model::ProfileRulesKey& key,
                       const backend::model::ProfileRules& rules) override;
  void OnProfileInactive(const backend::model::ProfileRulesKey& key) override;

  /// The prefix's rule, or null.
  std::shared_ptr<const RuleID> GetRuleIDFromNFLOGPrefix(const NFLOGPrefixKey& prefix) const;
  /// The prefix's number, or 0 (unknown prefix, or added before IDs were on).
  uint64_t GetID64FromNFLOGPrefix(const NFLOGPrefixKey& prefix) const;
  /// The rule of the prefix the number stands for, or null.
  std::shared_ptr<const RuleID> GetRuleIDFromID64(uint64_t id) const;
  /// One line per entry, "<64-byte key>: <RuleID String>", in no fixed order.
  std::string Dump() const;

  /// The policies counted by the (unregistered) policies gauge.
  double PoliciesGaugeValue() const { return policiesGauge_.Value(); }

 private:
  friend class LookupsCache;  // its test-only SetMockData
  struct Entry {
    std::shared_ptr<const RuleID> ruleID;
    uint64_t id64 = 0;
  };
  using PrefixSet = absl::flat_hash_set<std::string>;

  void AddEntry(const std::string& prefix, RuleID id);
  void DeleteEntry(const std::string& prefix);
  PrefixSet UpdateRulesPrefixes(const types::IDMaker& owner, const std::string& kind, const std::string& ns,
                                const std::string& name, const std::string& tier, const PrefixSet* previous,
                                const std::optional<std::vector<backend::model::Rule>>& inbound,
                                const std::optional<std::vector<backend::model::Rule>>& outbound);
  void AddEndOfTierEntries(const std::string& tier);
  void DeleteEndOfTierEntries(const std::string& tier);
  void RemovePolicy(const backend::model::PolicyKey& key);

  mutable stdx::sync::RWMutex lock_;
  // Guarded by lock_.
  absl::flat_hash_map<NFLOGPrefixKey, Entry> nflogPrefixHash_;
  bool useIDs_ = false;
  idalloc::IDAllocator ids_;

  // The graph's task only.
  absl::flat_hash_map<backend::model::PolicyKey, PrefixSet> nflogPrefixesPolicy_;
  absl::flat_hash_map<backend::model::ProfileRulesKey, PrefixSet> nflogPrefixesProfile_;
  absl::flat_hash_map<std::string, int> tierRefs_;
  absl::flat_hash_map<backend::model::PolicyKey, std::string> keyToTier_;
  // "tovak_collector_lookups_cache_policies": made, never registered.
  ::prometheus::Gauge policiesGauge_;
};

}  // namespace nerova::tovak::calc
