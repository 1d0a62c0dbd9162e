/*
 * Tracks which policies and profiles are in use by local endpoints and tells the rule scanner and
 * the policy lookup cache when one becomes active, changes or goes inactive. Policies become
 * active through a label index that matches their selectors against endpoints, or through a hint
 * that forces them on; profiles become active because an endpoint lists them. Two multimaps, from
 * policy or profile to whatever activates it, are the shared record of activity: they are updated
 * first, and the send methods read them to choose between active and inactive. Stored policies and
 * profile rules are kept while inactive, so they can be sent once a match begins.
 */
#include "tovak/calc/active_rules_calculator.h"

#include "api/network_policy.h"
#include "api/profile.h"
#include "lib/backend/model/resource.h"
#include "lib/selector/selector.h"
#include "lib/std/errors/panic.h"
#include "platform/log/log.h"

#include <algorithm>

namespace nerova::tovak::calc {

namespace log = platform::log;
namespace model = backend::model;
using backend::api::SyncStatus;
using backend::api::Update;

namespace {

using log::DebugOn;

// Force-programmed: the exact hint "AssumeNeededOnEveryNode".
bool IsForceProgrammed(const model::Policy& policy) {
  // Absent hints and an empty list both mean not forced.
  if (!policy.performanceHints) {
    return false;
  }
  return std::find(policy.performanceHints->begin(), policy.performanceHints->end(),
                   api::kPerfHintAssumeNeededOnEveryNode) != policy.performanceHints->end();
}

// An application-layer policy: a rule with an HTTP match or an original service-account
// selector; service-account names alone do not count.
bool IsALPPolicy(const model::Policy& policy) {
  auto alpRule = [](const model::Rule& rule) {
    return rule.httpMatch.has_value() || !rule.originalSrcServiceAccountSelector.empty() ||
           !rule.originalDstServiceAccountSelector.empty();
  };
  // Either direction is enough. A rule list that is absent is skipped before it is dereferenced.
  for (const auto* rules : {&policy.inboundRules, &policy.outboundRules}) {
    if (*rules && std::any_of((*rules)->begin(), (*rules)->end(), alpRule)) {
      return true;
    }
  }
  return false;
}

[[noreturn]] void WrongRulesValueType(const Update& update) {
  throw Panic("ActiveRulesCalculator: unexpected value type " + std::string(update.value.TypeName()) + " for " +
              update.key.String());
}

}  // namespace

// Stands in for a profile that endpoints use but that has no rules stored: one deny rule each way.
// The single static object lets SendProfileUpdate keep a plain pointer to it.
const model::ProfileRules& DefaultDropProfileRules() {
  static const model::ProfileRules rules{
      .inboundRules = std::vector<model::Rule>{model::Rule{.action = "deny"}},
      .outboundRules = std::vector<model::Rule>{model::Rule{.action = "deny"}},
  };
  return rules;
}

// Stores the endpoint's new profile list and returns the difference from the old one. Duplicates
// collapse: going from [a, b] to [b, c, c] reports a as removed and c as added once. The order
// within each list is that of a hash set, so callers must not depend on it.
EndpointKeyToProfileIDMap::Change EndpointKeyToProfileIDMap::Update(const EndpointKey& key,
                                                                    const std::vector<std::string>& profileIDs) {
  Change change;
  static const std::vector<std::string> kNone;
  auto it = endpointKeyToProfileIDs_.find(key);
  const std::vector<std::string>& old = it == endpointKeyToProfileIDs_.end() ? kNone : it->second;
  // Both sets copy their strings, so the difference is complete before the map entry that old
  // refers to is erased or overwritten below.
  const absl::flat_hash_set<std::string> oldSet(old.begin(), old.end());
  const absl::flat_hash_set<std::string> newSet(profileIDs.begin(), profileIDs.end());
  for (const std::string& id : oldSet) {
    if (!newSet.contains(id)) {
      change.removed.push_back(id);
    }
  }
  for (const std::string& id : newSet) {
    if (!oldSet.contains(id)) {
      change.added.push_back(id);
    }
  }
  // An endpoint without profiles has no entry, so deleting an endpoint and emptying its list end
  // in the same state.
  if (profileIDs.empty()) {
    if (it != endpointKeyToProfileIDs_.end()) {
      endpointKeyToProfileIDs_.erase(it);
    }
  } else {
    endpointKeyToProfileIDs_.insert_or_assign(key, profileIDs);
  }
  return change;
}

// An endpoint match from the index is wrapped as a PolicyActivator, the same type that carries the
// forced-on marker. Both sources of activity thus pass through the same two methods.
ActiveRulesCalculator::ActiveRulesCalculator()
    : labelIndex_([this](const SelectorID& sel, const EndpointKey& ep) { OnMatchStarted(sel, PolicyActivator(ep)); },
                  [this](const SelectorID& sel, const EndpointKey& ep) { OnMatchStopped(sel, PolicyActivator(ep)); }) {}

ActiveRulesCalculator::~ActiveRulesCalculator() = default;

void ActiveRulesCalculator::RegisterWith(const dispatcher::Dispatchers& dispatchers) {
  // Endpoints come from the local dispatcher alone, so remote endpoints never activate anything;
  // policies, profiles and tiers come from the dispatcher for all updates.
  dispatcher::Dispatcher& localEndpointDispatcher = dispatchers.LocalEndpoints();
  dispatcher::Dispatcher& allUpdateDispatcher = dispatchers.AllUpdates();
  auto handler = [this](const Update& update) { return OnUpdate(update); };
  localEndpointDispatcher.Register(model::WorkloadEndpointKey{}, handler);
  localEndpointDispatcher.Register(model::HostEndpointKey{}, handler);
  allUpdateDispatcher.Register(model::PolicyKey{}, handler);
  allUpdateDispatcher.Register(model::ProfileRulesKey{}, handler);
  allUpdateDispatcher.Register(model::ResourceKey{}, handler);
  allUpdateDispatcher.Register(model::TierKey{}, handler);
  allUpdateDispatcher.RegisterStatusHandler([this](SyncStatus status) { OnStatusUpdate(status); });
}

bool ActiveRulesCalculator::OnUpdate(const Update& update) {
  if (const auto* key = update.key.Get<model::PolicyKey>()) {
    OnPolicyUpdate(*key, update);
  } else if (const auto* key = update.key.Get<model::ProfileRulesKey>()) {
    OnProfileRulesUpdate(*key, update);
  } else if (const auto* key = update.key.Get<model::TierKey>()) {
    // Tiers activate nothing here; they are stored by name and counted.
    if (update.value.HasValue()) {
      const auto* tier = update.value.Get<model::Tier>();
      if (tier == nullptr) {
        WrongRulesValueType(update);
      }
      if (DebugOn()) {
        log::Debugf("Updating ARC for tier %v", key->name);
      }
      allTiers_.insert_or_assign(key->name, *tier);
    } else {
      if (DebugOn()) {
        log::Debugf("Removing tier %v from ARC", key->name);
      }
      allTiers_.erase(key->name);
    }
    UpdateStats();
  } else if (std::optional<EndpointKey> endpoint = EndpointKeyOf(update.key)) {
    OnEndpointUpdate(*endpoint, update);
  } else if (update.key.Get<model::ResourceKey>() != nullptr) {
    // Profile resources carry the labels that endpoints inherit.
    labelIndex_.OnUpdate(update);
  } else {
    log::Infof("Ignoring unexpected update: %v %#v", dispatcher::KeyTypeName(update.key.Type()),
               update.key.HasKey() ? update.key.String() : "<nil>");
  }
  return false;
}

void ActiveRulesCalculator::OnPolicyUpdate(const model::PolicyKey& key, const Update& update) {
  if (!update.value.HasValue()) {
    if (DebugOn()) {
      log::Debugf("Removing policy %v from ARC", key.String());
    }
    // Read before the delete, since the old value is the sole record of whether the policy was
    // forced on.
    PolicyPtr old = StoredPolicy(key);
    allPolicies_.Delete(key);
    if (old && IsForceProgrammed(*old)) {
      if (DebugOn()) {
        log::Debugf("Policy %v being deleted, was force-programmed.", key.String());
      }
      // The forced-on marker goes first, then the selector. With activators {marker, ep1},
      // dropping the marker leaves ep1 and sends nothing; the end of the ep1 match empties the set
      // and sends inactive once. Neither step needs the stored policy, which is already gone.
      OnMatchStopped(key, PolicyAlwaysProgrammed{});
    }
    labelIndex_.DeleteSelector(key);
    allALPPolicies_.erase(key);
    UpdateStats();
    return;
  }
  PolicyPtr policy = update.value.Shared<model::Policy>();
  if (policy == nullptr) {
    WrongRulesValueType(update);
  }
  if (DebugOn()) {
    log::Debugf("Updating ARC for policy %v", key.String());
  }
  // Both the old value and its hint are taken before Set replaces them; the comparison and the two
  // hint transitions below depend on them.
  PolicyPtr old = StoredPolicy(key);
  const bool wasForced = old && IsForceProgrammed(*old);
  // An identical policy stops here, so resent data causes no messages, no selector update and no
  // new counts.
  if (old && *old == *policy) {
    log::WithField("key", key.String()).Debug("No-op policy change; ignoring.");
    return;
  }
  // Must come before the marker and the selector are applied: either can make the policy active,
  // and OnMatchStarted panics if it cannot find the policy in the store.
  if (auto stored = allPolicies_.Set(key, policy); !stored) {
    log::WithError(stored.error()).WithField("policyKey", key.String()).Panic("Failed to store policy");
  }
  const bool forced = IsForceProgrammed(*policy);
  // Hint gained before the selector changes, hint lost after: a policy whose selector still
  // matches never passes through inactive.
  if (forced && !wasForced) {
    if (DebugOn()) {
      log::Debugf("Policy %v force-programmed.", key.String());
    }
    OnMatchStarted(key, PolicyAlwaysProgrammed{});
  }
  // A selector that does not parse is fatal here, as policies are expected to have been validated
  // before they arrive.
  auto sel = selector::Parse(policy->selector);
  if (!sel) {
    log::WithError(sel.error()).Panic("Failed to parse selector");
  }
  // Matches that the new selector adds or loses come back through OnMatchStarted and
  // OnMatchStopped, which send the policy when its activity flips.
  labelIndex_.UpdateSelector(key, *sel);
  if (wasForced && !forced) {
    if (DebugOn()) {
      log::Debugf("Policy %v no longer force-programmed.", key.String());
    }
    OnMatchStopped(key, PolicyAlwaysProgrammed{});
  }
  // Covers a policy that stayed active while its content changed, for which no match callback
  // sends anything. A policy that turned active just above was already sent by OnMatchStarted and
  // is sent again, so receivers must accept a repeated active message for the same key.
  if (policyIDToEndpointKeys_.ContainsKey(key)) {
    log::Debug("Policy updated while active, telling listener");
    SendPolicyUpdate(key, policy.get());
  }
  if (IsALPPolicy(*policy)) {
    allALPPolicies_.insert(key);
  } else {
    allALPPolicies_.erase(key);
  }
  UpdateStats();
}

void ActiveRulesCalculator::OnProfileRulesUpdate(const model::ProfileRulesKey& key, const Update& update) {
  const std::string& id = key.profileKey.name;
  // Activity depends on endpoints alone, not on whether rules exist, so a profile can be active
  // before its rules arrive and after they are deleted.
  const bool active = profileIDToEndpointKeys_.ContainsKey(id);
  if (!update.value.HasValue()) {
    allProfileRules_.Delete(id);
    if (active) {
      log::Debug("Profile rules deleted while active, telling listener/tovak");
      // Null rules for an active profile do not make it inactive: SendProfileUpdate replaces them
      // with the drop rules, so its endpoints deny traffic by this profile until rules return.
      SendProfileUpdate(id, nullptr);
    } else if (DebugOn()) {
      log::Debugf("Profile rules deleted while inactive: %v", id);
    }
    UpdateStats();
    return;
  }
  ProfileRulesPtr rules = update.value.Shared<model::ProfileRules>();
  if (rules == nullptr) {
    WrongRulesValueType(update);
  }
  // Identical rules are dropped without a message, as for policies.
  if (ProfileRulesPtr old = StoredProfileRules(id); old && *old == *rules) {
    log::WithField("key", key.String()).Debug("No-op profile change; ignoring.");
    return;
  }
  if (auto stored = allProfileRules_.Set(id, rules); !stored) {
    log::WithError(stored.error()).WithField("profileID", id).Panic("Failed to store profile rules");
  }
  if (active) {
    if (DebugOn()) {
      log::Debugf("Profile rules updated while active: %v", id);
    }
    // If the profile had been running on the drop rules, this replaces them with the real ones.
    SendProfileUpdate(id, rules.get());
  } else if (DebugOn()) {
    log::Debugf("Profile rules updated while inactive: %v", id);
  }
  UpdateStats();
}

void ActiveRulesCalculator::OnEndpointUpdate(const EndpointKey& key, const Update& update) {
  const bool workload = std::holds_alternative<model::WorkloadEndpointKey>(key);
  static const std::vector<std::string> kNone;
  // Stays on the empty list for a deletion or an endpoint without profiles, so both release
  // whatever profiles the endpoint held before.
  const std::vector<std::string>* profileIDs = &kNone;
  if (update.value.HasValue()) {
    std::optional<model::Endpoint> endpoint = model::Endpoint::Of(update.value);
    // The value must be an endpoint of the same kind as its key: a host endpoint under a workload
    // key is as much an internal fault as a value of some other type.
    if (!endpoint || (endpoint->Workload() != nullptr) != workload) {
      WrongRulesValueType(update);
    }
    if (endpoint->GetProfileIDs()) {
      profileIDs = &*endpoint->GetProfileIDs();
    }
    if (DebugOn()) {
      log::Debugf(workload ? "Updating ARC with endpoint %v" : "Updating ARC for host endpoint %v", key.String());
    }
  } else if (DebugOn()) {
    log::Debugf(workload ? "Deleting endpoint %v from ARC" : "Deleting host endpoint %v from ARC", key.String());
  }
  // Profile changes go out before the label index runs, so messages about the endpoint's profiles
  // precede those about policies that it starts or stops matching.
  UpdateEndpointProfileIDs(key, *profileIDs);
  labelIndex_.OnUpdate(update);
}

void ActiveRulesCalculator::UpdateEndpointProfileIDs(const EndpointKey& key, const std::vector<std::string>& profileIDs) {
  if (DebugOn()) {
    std::string ids;
    for (const std::string& id : profileIDs) {
      ids += (ids.empty() ? "" : " ") + id;
    }
    log::Debugf("Endpoint %#v now has profile IDs: %v", key.String(), "[" + ids + "]");
  }
  // Profiles that the endpoint keeps are in neither list and cause no messages.
  EndpointKeyToProfileIDMap::Change change = endpointKeyToProfileIDs_.Update(key, profileIDs);
  for (const std::string& id : change.added) {
    // Asked before the Put, which would make the answer true every time. Only the first endpoint
    // to use a profile sends it: with ep1 already on kns.a, adding ep2 sends nothing.
    const bool wasActive = profileIDToEndpointKeys_.ContainsKey(id);
    profileIDToEndpointKeys_.Put(id, key);
    if (!wasActive) {
      // Null when no rules are stored, in which case the drop rules are sent.
      ProfileRulesPtr rules = StoredProfileRules(id);
      SendProfileUpdate(id, rules.get());
    }
  }
  for (const std::string& id : change.removed) {
    profileIDToEndpointKeys_.Discard(id, key);
    // Asked after the Discard: the profile goes inactive once its last endpoint has let go of it.
    if (!profileIDToEndpointKeys_.ContainsKey(id)) {
      // Reported inactive: no rules are needed for that.
      SendProfileUpdate(id, nullptr);
    }
  }
}

// Callers must update profileIDToEndpointKeys_ first, because activity is read from there and not
// passed in. Rules are ignored for an inactive profile, and null rules for an active one become
// the drop rules.
void ActiveRulesCalculator::SendProfileUpdate(const std::string& profileID, const model::ProfileRules* rules) {
  const bool active = profileIDToEndpointKeys_.ContainsKey(profileID);
  if (DebugOn()) {
    log::Debugf("Sending profile update for profile %v (known: %v, active: %v)", profileID, rules != nullptr, active);
  }
  // Cleared first and put back below only if the profile is still active without rules during the
  // resync. Rules that arrive, or a last endpoint that leaves, before in-sync thus prevent the
  // warning.
  missingProfiles_.erase(profileID);
  const model::ProfileRulesKey key{.profileKey = model::ProfileKey{.name = profileID}};
  if (!active) {
    // Either receiver may be null and is then skipped.
    if (ruleScanner_ != nullptr) {
      ruleScanner_->OnProfileInactive(key);
    }
    if (policyLookupCache_ != nullptr) {
      policyLookupCache_->OnProfileInactive(key);
    }
    return;
  }
  if (rules == nullptr) {
    // Before the first in-sync the rules may simply not have arrived yet, so the name is noted for
    // OnStatusUpdate instead of being reported at once. The drop rules are sent in both cases.
    if (initialSyncCompleted_) {
      log::WithField("profileID", profileID)
          .Info("One or more endpoints uses a profile that doesn't exist; generating default-drop profile. (This can "
                "happen transiently when a Kubernetes namespace is deleted.)");
    } else {
      missingProfiles_.insert(profileID);
      log::WithField("profileID", profileID).Debug("Profile unknown during resync.");
    }
    rules = &DefaultDropProfileRules();
  }
  if (ruleScanner_ != nullptr) {
    ruleScanner_->OnProfileActive(key, *rules);
  }
  if (policyLookupCache_ != nullptr) {
    policyLookupCache_->OnProfileActive(key, *rules);
  }
}

// As with profiles, activity comes from the multimap and not from the policy argument: a null
// policy is fine for an inactive key but fatal for an active one.
void ActiveRulesCalculator::SendPolicyUpdate(const model::PolicyKey& key, const model::Policy* policy) {
  const bool active = policyIDToEndpointKeys_.ContainsKey(key);
  if (DebugOn()) {
    log::Debugf("Sending policy update for policy %v (known: %v, active: %v)", key.String(), policy != nullptr, active);
  }
  if (active) {
    if (policy == nullptr) {
      log::WithField("policyKey", key.String()).Panic("Unknown policy became active!");
    }
    if (ruleScanner_ != nullptr) {
      ruleScanner_->OnPolicyActive(key, *policy);
    }
    if (policyLookupCache_ != nullptr) {
      policyLookupCache_->OnPolicyActive(key, *policy);
    } else {
      log::Debug("PolicyLookup OnPolicyActive : cache nil on windows platform");
    }
    return;
  }
  if (ruleScanner_ != nullptr) {
    ruleScanner_->OnPolicyInactive(key);
  }
  if (policyLookupCache_ != nullptr) {
    policyLookupCache_->OnPolicyInactive(key);
  } else {
    log::Debug("PolicyLookup OnPolicyInactive : cache nil on windows platform");
  }
}

// Called when a selector starts matching an endpoint and, with PolicyAlwaysProgrammed, when a
// policy gains the force hint. The endpoint pointer is null in the second case.
void ActiveRulesCalculator::OnMatchStarted(const SelectorID& selID, const PolicyActivator& item) {
  const EndpointKey* endpoint = std::get_if<EndpointKey>(&item);
  // A computed selector belongs to one listener and is no policy: its matches go to that listener
  // and leave the activity map alone.
  if (const auto* computed = std::get_if<ComputedSelectorKey>(&selID)) {
    if (endpoint != nullptr) {
      computed->listener->OnComputedSelectorMatch(computed->selector, *endpoint);
    }
    return;
  }
  const model::PolicyKey& key = std::get<model::PolicyKey>(selID);
  const bool wasActive = policyIDToEndpointKeys_.ContainsKey(key);
  // Recorded before sending, since SendPolicyUpdate would otherwise read the policy as inactive.
  // The earlier state was taken just above, so a second activator sends nothing: after ep1, a
  // match with ep2 only reaches the match listeners.
  policyIDToEndpointKeys_.Put(key, item);
  if (!wasActive) {
    if (DebugOn()) {
      log::Debugf("Policy %v now active", key.String());
    }
    PolicyPtr policy = StoredPolicy(key);
    if (policy == nullptr) {
      log::WithField("policy", key.String()).Panic("Policy active but missing from allPolicies.");
    }
    SendPolicyUpdate(key, policy.get());
  }
  // The listeners hear of each endpoint match, not just the first, and after the policy itself has
  // been sent as active. The forced-on marker has no endpoint, so it is not reported to them.
  if (endpoint != nullptr) {
    for (PolicyMatchListener* listener : policyMatchListeners_) {
      listener->OnPolicyMatch(key, *endpoint);
    }
  }
}

void ActiveRulesCalculator::OnMatchStopped(const SelectorID& selID, const PolicyActivator& item) {
  const EndpointKey* endpoint = std::get_if<EndpointKey>(&item);
  if (const auto* computed = std::get_if<ComputedSelectorKey>(&selID)) {
    if (endpoint != nullptr) {
      computed->listener->OnComputedSelectorMatchStopped(computed->selector, *endpoint);
    }
    return;
  }
  const model::PolicyKey& key = std::get<model::PolicyKey>(selID);
  policyIDToEndpointKeys_.Discard(key, item);
  // Goes inactive only when the last activator leaves. A forced-on policy keeps its marker in the
  // set, so it stays active when its last endpoint match ends.
  if (!policyIDToEndpointKeys_.ContainsKey(key)) {
    if (DebugOn()) {
      log::Debugf("Policy %v no longer active", key.String());
    }
    // Reported inactive: the stored policy is not needed for that.
    SendPolicyUpdate(key, nullptr);
  }
  // For the last endpoint, the listeners are told after the inactive message has gone out.
  if (endpoint != nullptr) {
    for (PolicyMatchListener* listener : policyMatchListeners_) {
      listener->OnPolicyMatchStopped(key, *endpoint);
    }
  }
}

void ActiveRulesCalculator::OnStatusUpdate(SyncStatus status) {
  // Acts once, on the first in-sync; later status changes are ignored.
  if (status != SyncStatus::kInSync || initialSyncCompleted_) {
    return;
  }
  // From here on, a missing profile is logged as soon as it becomes active and no longer joins
  // missingProfiles_.
  initialSyncCompleted_ = true;
  // The drop rules already went out when each of these profiles became active.
  for (const std::string& id : missingProfiles_) {
    log::WithField("profileID", id)
        .Warning("End of resync: local endpoints refer to missing or invalid profile, profile's rules replaced with "
                 "drop rules.");
  }
  missingProfiles_.clear();
}

// Registers a selector that is not a policy's, with its matches reported to the given listener.
// Text that does not parse is fatal, so callers must pass a valid selector.
void ActiveRulesCalculator::AddExtraComputedSelector(const std::string& selector, ComputedSelectorListener* listener) {
  auto sel = selector::Parse(selector);
  if (!sel) {
    log::WithError(sel.error()).Panicf("Failed to parse computed selector %#v", selector);
  }
  AddExtraComputedSelector(selector, *std::move(sel), listener);
}

void ActiveRulesCalculator::AddExtraComputedSelector(const std::string& selector, selector::SelectorConstPtr parsed,
                                                     ComputedSelectorListener* listener) {
  // The index key holds the text and the listener together, so removal has to pass the same two.
  // The listener is a plain pointer called on each match and must stay alive while it is
  // registered.
  labelIndex_.UpdateSelector(ComputedSelectorKey{.selector = selector, .listener = listener}, std::move(parsed));
}

void ActiveRulesCalculator::RemoveExtraComputedSelector(const std::string& selector,
                                                        ComputedSelectorListener* listener) {
  labelIndex_.DeleteSelector(ComputedSelectorKey{.selector = selector, .listener = listener});
}

// Null means that no policy is stored under the key. A failure of the store itself is fatal and so
// is never mistaken for absence.
ActiveRulesCalculator::PolicyPtr ActiveRulesCalculator::StoredPolicy(const model::PolicyKey& key) const {
  auto stored = allPolicies_.Get(key);
  if (!stored) {
    log::WithError(stored.error()).WithField("policyKey", key.String()).Panic("Failed to decode stored policy");
  }
  return stored->value_or(nullptr);
}

// Null for an unknown profile, which SendProfileUpdate turns into the drop rules if the profile is
// active.
ActiveRulesCalculator::ProfileRulesPtr ActiveRulesCalculator::StoredProfileRules(const std::string& profileID) const {
  auto stored = allProfileRules_.Get(profileID);
  if (!stored) {
    log::WithError(stored.error()).WithField("profileID", profileID).Panic("Failed to decode stored profile rules");
  }
  return stored->value_or(nullptr);
}

// Reports totals of what is stored, active or not, in the order tiers, policies, profile rules,
// application-layer policies. Callers run it after changing the stores, or the callback would get
// the previous counts.
void ActiveRulesCalculator::UpdateStats() {
  if (onPolicyCountsChanged_) {
    onPolicyCountsChanged_(static_cast<int>(allTiers_.size()), static_cast<int>(allPolicies_.Len()),
                           static_cast<int>(allProfileRules_.Len()), static_cast<int>(allALPPolicies_.size()));
  }
}

}  // namespace nerova::tovak::calc
