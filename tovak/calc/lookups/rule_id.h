#pragma once
// tovak/calc/lookups/rule_id.h: the identity of one rule as flow collection reports it.
//
//   PolicyID   the owning policy: kind, namespace, name (all empty for the no-profile entries)
//   RuleID     one rule: its owner, direction, position, action and tier, with the flow-log
//              policy name computed once
//
//   auto id = NewRuleID("GlobalNetworkPolicy", "default", "allow-dns", "", 0,
//                       rules::RuleDir::kIngress, rules::RuleAction::kAllow);
//   id.GetFlowLogPolicyName();   // "default|gnp:allow-dns|allow"
//
// A RuleID is an immutable value once made; copies may be read from any thread.

#include "tovak/rules/rules.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace nerova::tovak::calc {

/// The kind, namespace and name of a rule's owning policy; for a profile rule kind and
/// namespace are empty and the name is the profile's.
struct PolicyID {
  std::string Kind{};
  std::string Namespace{};
  std::string Name{};

  friend bool operator==(const PolicyID&, const PolicyID&) = default;
  template <class H>
  friend H AbslHashValue(H h, const PolicyID& id) {
    return H::combine(std::move(h), id.Kind, id.Namespace, id.Name);
  }
};

struct RuleID : PolicyID {
  rules::RuleDir Direction{};
  /// Position in the owner's rules of that direction; 0 for end-of-tier entries, -1 for the
  /// no-match entry of a staged policy.
  int64_t Index = 0;
  std::string IndexStr{};
  rules::RuleAction Action{};
  /// Empty for profile rules.
  std::string Tier{};

  /// True when kind, namespace, name, direction, index and action agree (tier ignored).
  bool Equals(const RuleID& other) const;
  /// "Rule(Tier=..,Kind=..,Name=..,Namespace=..,Direction=Ingress,Index=0,Action=Allow)".
  std::string String() const;

  bool IsNamespaced() const { return !Namespace.empty(); }
  bool IsProfile() const { return Tier.empty() || Tier == "__PROFILE__"; }
  bool IsEndOfTier() const { return Name.empty(); }
  bool IsEndOfTierPass() const { return Name.empty() && Action == rules::RuleAction::kPass; }
  bool IsTierDefaultActionRule() const { return Index == -1; }
  std::string TierString() const { return Tier.empty() ? "__PROFILE__" : Tier; }
  std::string NameString() const { return Name.empty() ? "__NO_MATCH__" : Name; }
  std::string NamespaceString() const { return Namespace.empty() ? "__GLOBAL__" : Namespace; }
  /// "allow", "deny", "pass"; empty for another code.
  std::string ActionString() const;
  /// "ingress", "egress"; empty for another code.
  std::string DirectionString() const;
  const std::string& GetFlowLogPolicyName() const { return fpName_; }

 private:
  friend RuleID NewRuleID(std::string kind, std::string tier, std::string name, std::string ns, int64_t index,
                          rules::RuleDir direction, rules::RuleAction action);
  std::string fpName_{};
};

/// A rule ID with IndexStr and the flow-log policy name filled in.
RuleID NewRuleID(std::string kind, std::string tier, std::string name, std::string ns, int64_t index,
                 rules::RuleDir direction, rules::RuleAction action);

/// The flow-log policy name of a rule ID, or "" for none.
inline const std::string& GetFlowLogPolicyName(const RuleID* id) {
  static const std::string kEmpty;
  return id == nullptr ? kEmpty : id->GetFlowLogPolicyName();
}

/// Whether kind is one of the three staged policy kinds, whose hits are recorded but not
/// enforced.
bool IsStagedPolicyKind(std::string_view kind);

/// The action of a datastore rule's action word: "allow" allow; "deny" deny; "pass" and
/// "next-tier" pass; anything else deny.
rules::RuleAction RuleActionFromText(std::string_view action);

}  // namespace nerova::tovak::calc
