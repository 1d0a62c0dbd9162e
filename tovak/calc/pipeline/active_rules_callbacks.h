#pragma once
// tovak/calc/pipeline/active_rules_callbacks.h: the active rules calculator's listener interfaces, apart
// from the calculator so that the nodes it reports to need not include it.
//
//   RuleScannerInterface       told of policies and profiles becoming active, changing while
//                              active, and becoming inactive (the rule scanner, the policy
//                              lookup cache)
//   PolicyMatchListener        told of every policy/local-endpoint match that starts or stops
//                              (the policy resolver, the live-migration calculator)
//   ComputedSelectorListener   told of the local endpoints an extra selector of its own matches
//                              (the live-migration and Istio calculators)
//
// The records passed by reference are only declared here.

#include "tovak/calc/pipeline/endpoint_key.h"

#include <string>

namespace nerova::backend::model {
struct Policy;
struct PolicyKey;
struct ProfileRules;
struct ProfileRulesKey;
}  // namespace nerova::backend::model

namespace nerova::tovak::calc {

/// Receives the policies and profiles that become active, change while active or become
/// inactive. The values passed are only lent for the call.
class RuleScannerInterface {
 public:
  virtual ~RuleScannerInterface() = default;
  virtual void OnPolicyActive(const backend::model::PolicyKey& key, const backend::model::Policy& policy) = 0;
  virtual void OnPolicyInactive(const backend::model::PolicyKey& key) = 0;
  virtual void OnProfileActive(const backend::model::ProfileRulesKey& key,
                               const backend::model::ProfileRules& rules) = 0;
  virtual void OnProfileInactive(const backend::model::ProfileRulesKey& key) = 0;
};

/// Told of every match between a policy and a local endpoint.
class PolicyMatchListener {
 public:
  virtual ~PolicyMatchListener() = default;
  virtual void OnPolicyMatch(const backend::model::PolicyKey& policy, const EndpointKey& endpoint) = 0;
  virtual void OnPolicyMatchStopped(const backend::model::PolicyKey& policy, const EndpointKey& endpoint) = 0;
};

/// Told of the local endpoints that an extra selector it registered matches.
class ComputedSelectorListener {
 public:
  virtual ~ComputedSelectorListener() = default;
  virtual void OnComputedSelectorMatch(const std::string& selector, const EndpointKey& endpoint) = 0;
  virtual void OnComputedSelectorMatchStopped(const std::string& selector, const EndpointKey& endpoint) = 0;
};

}  // namespace nerova::tovak::calc
