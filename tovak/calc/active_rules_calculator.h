#pragma once
// tovak/calc/active_rules_calculator.h: which policies and profiles are active on this node.
//
//   ActiveRulesCalculator      the graph node: stores every policy, profile's rules and tier,
//                              matches policy selectors against the local endpoints
//   RuleScannerInterface, PolicyMatchListener, ComputedSelectorListener
//                              what it reports to (active_rules_callbacks.h)
//   ComputedSelectorKey        one listener's registration of one extra selector text
//   EndpointKeyToProfileIDMap  the profile IDs last seen per local endpoint
//   DefaultDropProfileRules    the rules sent for an active profile that has none
//
//   calc::ActiveRulesCalculator arc;
//   arc.SetRuleScanner(&scanner);
//   arc.RegisterPolicyMatchListener(&resolver);
//   arc.RegisterWith({.allUpdates = &root, .localEndpoints = &local});
//   allUpdatesDispatcher.OnUpdates(batch);   // scanner and listeners called synchronously
//
// A policy is active while its selector matches at least one local endpoint or it carries the
// performance hint "AssumeNeededOnEveryNode"; a profile while a local endpoint names it. The
// scanner hears of a policy becoming active before any listener hears of its first match, and
// of its deactivation before the listeners hear of its last match stopping. Every policy and
// profile's rules of the cluster are stored, compressed (JSON, then Snappy; profile rules also
// interned); a store that cannot be read back is an internal fault (panic level).
//
// The scanner, lookup cache and listeners are not owned and must outlive the calculator. No
// locks: the calculator runs on the calculation graph's one task, and everything it calls has
// run when OnUpdate returns.

#include "lib/backend/api/syncer.h"
#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/policy.h"
#include "lib/backend/model/policy_key.h"
#include "lib/backend/model/values.h"
#include "lib/packedmap/encoder.h"
#include "lib/packedmap/packed_map.h"
#include "tovak/calc/pipeline/active_rules_callbacks.h"
#include "tovak/calc/pipeline/endpoint_key.h"
#include "tovak/calc/pipeline/variant_key.h"
#include "tovak/dispatcher/dispatcher.h"
#include "tovak/labelindex/inherit_index.h"
#include "tovak/multidict/multidict.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace nerova::tovak::calc {

/// One registration of an extra selector: its text and the listener that registered it. One
/// text registered by two listeners is two registrations.
struct ComputedSelectorKey {
  std::string selector;
  ComputedSelectorListener* listener = nullptr;

  /// "ComputedSelector(<text>)".
  std::string String() const { return "ComputedSelector(" + selector + ")"; }
  friend bool operator==(const ComputedSelectorKey&, const ComputedSelectorKey&) = default;
  template <class H>
  friend H AbslHashValue(H h, const ComputedSelectorKey& k) {
    return H::combine(std::move(h), k.selector, k.listener);
  }
};

/// The selector IDs of the calculator's label index: a policy's own selector or an extra one.
using SelectorID = VariantKey<backend::model::PolicyKey, ComputedSelectorKey>;

}  // namespace nerova::tovak::calc

// The calculator's label index is compiled once, in active_rules_calculator_index.cc.
extern template class nerova::tovak::labelindex::InheritIndex<nerova::tovak::calc::SelectorID,
                                                              nerova::tovak::calc::EndpointKey>;

namespace nerova::tovak::calc {

/// What keeps a policy active without a local endpoint: the performance hint
/// "AssumeNeededOnEveryNode". Never enters the label index and is never told to listeners.
struct PolicyAlwaysProgrammed {
  /// "PolicyAlwaysProgrammed".
  std::string String() const { return "PolicyAlwaysProgrammed"; }
  friend bool operator==(const PolicyAlwaysProgrammed&, const PolicyAlwaysProgrammed&) = default;
  template <class H>
  friend H AbslHashValue(H h, const PolicyAlwaysProgrammed&) {
    return H::combine(std::move(h), 0);
  }
};

/// What keeps a policy active: a matching local endpoint, or the hint.
using PolicyActivator = VariantKey<EndpointKey, PolicyAlwaysProgrammed>;

/// The rules sent for an active profile whose rules are unknown: one inbound and one outbound
/// rule, each with action "deny" and nothing else.
const backend::model::ProfileRules& DefaultDropProfileRules();

/// The profile IDs last seen for each local endpoint.
class EndpointKeyToProfileIDMap {
 public:
  struct Change {
    /// Old IDs that are not in the new list.
    std::vector<std::string> removed;
    /// New IDs that were not in the old list.
    std::vector<std::string> added;
  };
  /// Replaces key's list (an empty list deletes the entry) and returns what changed; repeats
  /// within a list count once.
  Change Update(const EndpointKey& key, const std::vector<std::string>& profileIDs);
  size_t Len() const { return endpointKeyToProfileIDs_.size(); }

 private:
  absl::flat_hash_map<EndpointKey, std::vector<std::string>> endpointKeyToProfileIDs_;
};

class ActiveRulesCalculator {
 public:
  /// Called with the numbers of tiers, policies, profiles' rules and application-layer
  /// policies stored, after every change of a store.
  using PolicyCountsCallback = std::function<void(int numTiers, int numPolicies, int numProfiles, int numALPPolicies)>;

  ActiveRulesCalculator();
  // Out of line: destroying the stores and the label index is compiled once, here.
  ~ActiveRulesCalculator();
  ActiveRulesCalculator(const ActiveRulesCalculator&) = delete;
  ActiveRulesCalculator& operator=(const ActiveRulesCalculator&) = delete;

  /// Wiring, before the first update. None of them is owned.
  void SetRuleScanner(RuleScannerInterface* scanner) { ruleScanner_ = scanner; }
  void SetPolicyLookupCache(RuleScannerInterface* cache) { policyLookupCache_ = cache; }
  void RegisterPolicyMatchListener(PolicyMatchListener* listener) { policyMatchListeners_.push_back(listener); }
  void SetOnPolicyCountsChanged(PolicyCountsCallback callback) { onPolicyCountsChanged_ = std::move(callback); }

  /// Registers OnUpdate for workload and host endpoints on the local endpoint dispatcher (which
  /// passes only this host's endpoints), for policies, profile rules, resources and tiers on
  /// the all-updates dispatcher, and OnStatusUpdate as its status handler.
  void RegisterWith(const dispatcher::Dispatchers& dispatchers);

  /// Handles one update (no value: a deletion). A value of the wrong type for its key, or a
  /// policy selector that does not parse, is an internal fault (panic level). Always false.
  bool OnUpdate(const backend::api::Update& update);
  /// Only the first in-sync status counts: it reports, once each, the profiles that were
  /// active without rules throughout the initial sync.
  void OnStatusUpdate(backend::api::SyncStatus status);

  /// Registers selector (a validated text: a parse failure is an internal fault) for listener,
  /// replacing the same registration; listener is then told of every local endpoint that
  /// starts or stops matching.
  void AddExtraComputedSelector(const std::string& selector, ComputedSelectorListener* listener);
  /// As above, with the text already parsed (parsed must be the selector of that text).
  void AddExtraComputedSelector(const std::string& selector, selector::SelectorConstPtr parsed,
                                ComputedSelectorListener* listener);
  /// Ends that registration, telling listener of the end of each current match.
  void RemoveExtraComputedSelector(const std::string& selector, ComputedSelectorListener* listener);

  // Read-only views, for the graph's checks and tests.
  bool PolicyActive(const backend::model::PolicyKey& key) const { return policyIDToEndpointKeys_.ContainsKey(key); }
  bool ProfileActive(const std::string& profileID) const { return profileIDToEndpointKeys_.ContainsKey(profileID); }
  size_t NumActivePolicies() const { return policyIDToEndpointKeys_.Len(); }
  size_t NumActiveProfiles() const { return profileIDToEndpointKeys_.Len(); }
  const labelindex::InheritIndex<SelectorID, EndpointKey>& LabelIndex() const { return labelIndex_; }

 private:
  using PolicyPtr = std::shared_ptr<const backend::model::Policy>;
  using ProfileRulesPtr = std::shared_ptr<const backend::model::ProfileRules>;
  using PolicyEncoder = packedmap::SnappyEncoderWrapper<PolicyPtr, packedmap::JSONEncoder<PolicyPtr>>;
  using ProfileRulesEncoder = packedmap::DedupingEncoderWrapper<
      ProfileRulesPtr,
      packedmap::SnappyEncoderWrapper<ProfileRulesPtr, packedmap::JSONEncoder<ProfileRulesPtr>>>;

  void OnPolicyUpdate(const backend::model::PolicyKey& key, const backend::api::Update& update);
  void OnProfileRulesUpdate(const backend::model::ProfileRulesKey& key, const backend::api::Update& update);
  void OnEndpointUpdate(const EndpointKey& key, const backend::api::Update& update);
  void UpdateEndpointProfileIDs(const EndpointKey& key, const std::vector<std::string>& profileIDs);
  void SendProfileUpdate(const std::string& profileID, const backend::model::ProfileRules* rules);
  void SendPolicyUpdate(const backend::model::PolicyKey& key, const backend::model::Policy* policy);
  void OnMatchStarted(const SelectorID& selID, const PolicyActivator& item);
  void OnMatchStopped(const SelectorID& selID, const PolicyActivator& item);
  PolicyPtr StoredPolicy(const backend::model::PolicyKey& key) const;
  ProfileRulesPtr StoredProfileRules(const std::string& profileID) const;
  void UpdateStats();

  absl::flat_hash_map<std::string, backend::model::Tier> allTiers_;
  packedmap::Map<backend::model::PolicyKey, PolicyPtr, PolicyEncoder> allPolicies_;
  packedmap::Deduped<std::string, ProfileRulesPtr, ProfileRulesEncoder> allProfileRules_;
  absl::flat_hash_set<backend::model::PolicyKey> allALPPolicies_;
  multidict::Multidict<backend::model::PolicyKey, PolicyActivator> policyIDToEndpointKeys_;
  multidict::Multidict<std::string, EndpointKey> profileIDToEndpointKeys_;
  labelindex::InheritIndex<SelectorID, EndpointKey> labelIndex_;
  EndpointKeyToProfileIDMap endpointKeyToProfileIDs_;
  bool initialSyncCompleted_ = false;
  absl::flat_hash_set<std::string> missingProfiles_;
  RuleScannerInterface* ruleScanner_ = nullptr;
  std::vector<PolicyMatchListener*> policyMatchListeners_;
  RuleScannerInterface* policyLookupCache_ = nullptr;
  PolicyCountsCallback onPolicyCountsChanged_;
};

}  // namespace nerova::tovak::calc
