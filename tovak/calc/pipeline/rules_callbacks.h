#pragma once
// tovak/calc/pipeline/rules_callbacks.h: how the rule scanner hands on the parsed rules of the active
// policies and profiles, apart from the other views of the graph's output (policy_callbacks.h)
// so that the scanner and its receivers need not compile the protocol messages.
//
//   RulesUpdateCallbacks   receives the parsed rules (the event sequencer)
//
// ParsedRules is only declared here; it is defined with the scanner (rule_scanner.h).

namespace nerova::backend::model {
struct PolicyKey;
struct ProfileRulesKey;
}  // namespace nerova::backend::model

namespace nerova::tovak::calc {

struct ParsedRules;

/// Receives the parsed rules of the policies and profiles that are active (the event
/// sequencer). The values passed are only lent for the call.
class RulesUpdateCallbacks {
 public:
  virtual ~RulesUpdateCallbacks() = default;
  virtual void OnPolicyActive(const backend::model::PolicyKey& key, const ParsedRules& rules) = 0;
  virtual void OnPolicyInactive(const backend::model::PolicyKey& key) = 0;
  virtual void OnProfileActive(const backend::model::ProfileRulesKey& key, const ParsedRules& rules) = 0;
  virtual void OnProfileInactive(const backend::model::ProfileRulesKey& key) = 0;
};

}  // namespace nerova::tovak::calc
