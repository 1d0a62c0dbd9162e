/*
 * Turns calculator callbacks into text and remembered state that tests can compare. Each scanner
 * callback takes the same path: it overwrites the last report for its key, logs the call, then
 * hands it to the next scanner if one is set. ActivePolicies and ActiveProfiles later filter those
 * stored reports, while PoliciesOf reads the match set kept by its listener's record.
 */
#include "tests/support/calc/recorders.h"

#include <algorithm>

namespace nerova::tests::calc {

namespace model = backend::model;
using tovak::calc::EndpointKey;

std::string PolicyText(const model::PolicyKey& key) {
  return key.namespaceName.empty() ? key.name : key.namespaceName + "/" + key.name;
}

std::string EndpointText(const EndpointKey& key) {
  if (const auto* wep = std::get_if<model::WorkloadEndpointKey>(&key)) {
    return wep->workloadID + "/" + wep->endpointID;
  }
  // The key is a variant: std::get throws std::bad_variant_access should it hold neither
  // alternative tried here.
  const auto& hep = std::get<model::HostEndpointKey>(key);
  return "hep:" + hep.hostname + "/" + hep.endpointID;
}

namespace {

std::string Call(const std::string& recorder, std::string_view op, const std::string& key) {
  return recorder + "." + std::string(op) + "(" + key + ")";
}

}  // namespace

void RecordingRuleScanner::Log(std::string call) {
  // Counts before looking at the log, so NumCalls also works for a scanner made without one.
  ++numCalls_;
  if (log_ != nullptr) {
    log_->Add(std::move(call));
  }
}

void RecordingRuleScanner::OnPolicyActive(const model::PolicyKey& key, const model::Policy& policy) {
  // State and log are settled before forwarding, so calls that next_ logs to the same CallLog land
  // after this one.
  policies_.insert_or_assign(key, policy);
  Log(Call(name_, "OnPolicyActive", PolicyText(key)));
  if (next_ != nullptr) {
    next_->OnPolicyActive(key, policy);
  }
}

void RecordingRuleScanner::OnPolicyInactive(const model::PolicyKey& key) {
  // Stores nullopt rather than erasing, so a policy reported inactive stays distinct from one
  // never reported.
  policies_.insert_or_assign(key, std::nullopt);
  Log(Call(name_, "OnPolicyInactive", PolicyText(key)));
  if (next_ != nullptr) {
    next_->OnPolicyInactive(key);
  }
}

void RecordingRuleScanner::OnProfileActive(const model::ProfileRulesKey& key, const model::ProfileRules& rules) {
  profiles_.insert_or_assign(key.profileKey.name, rules);
  Log(Call(name_, "OnProfileActive", key.profileKey.name));
  if (next_ != nullptr) {
    next_->OnProfileActive(key, rules);
  }
}

void RecordingRuleScanner::OnProfileInactive(const model::ProfileRulesKey& key) {
  profiles_.insert_or_assign(key.profileKey.name, std::nullopt);
  Log(Call(name_, "OnProfileInactive", key.profileKey.name));
  if (next_ != nullptr) {
    next_->OnProfileInactive(key);
  }
}

absl::flat_hash_set<model::PolicyKey> RecordingRuleScanner::ActivePolicies() const {
  absl::flat_hash_set<model::PolicyKey> out;
  for (const auto& [key, policy] : policies_) {
    if (policy) {
      out.insert(key);
    }
  }
  return out;
}

absl::flat_hash_set<std::string> RecordingRuleScanner::ActiveProfiles() const {
  absl::flat_hash_set<std::string> out;
  for (const auto& [name, rules] : profiles_) {
    if (rules) {
      out.insert(name);
    }
  }
  return out;
}

std::vector<std::string> RecordingPolicyMatchListener::PoliciesOf(const EndpointKey& endpoint) const {
  std::vector<std::string> out;
  for (const auto& [policy, ep] : Matches()) {
    if (ep == endpoint) {
      out.push_back(PolicyText(policy));
    }
  }
  // Hash set iteration order is unspecified; sorting gives tests a stable list to compare.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace nerova::tests::calc
