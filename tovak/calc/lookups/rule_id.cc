/*
 * Builds rule identities and renders them as text for flow logs and for debugging. NewRuleID fills
 * the fields and then computes the flow-log name once, so later readers only fetch a stored
 * string. The action helpers translate between datastore words, enum values and log words.
 */
#include "tovak/calc/lookups/rule_id.h"

#include "tovak/types/types.h"

#include <fmt/format.h>

#include <utility>

namespace nerova::tovak::calc {

namespace {

std::string_view ActionText(rules::RuleAction action) {
  switch (action) {
    case rules::RuleAction::kAllow:
      return "allow";
    case rules::RuleAction::kDeny:
      return "deny";
    case rules::RuleAction::kPass:
      return "pass";
  }
  // Reached only by a value outside the enum; the flow-log name then ends in a bare "|".
  return "";
}

std::string FlowLogPolicyName(const RuleID& id) {
  const std::string action(ActionText(id.Action));
  // Tested before the kind, because the no-profile entries have neither tier nor kind and would
  // otherwise come out as "|eot:__NO_MATCH__|deny".
  if (id.IsProfile()) {
    return fmt::format("__PROFILE__|pro:{}|{}", id.NameString(), action);
  }
  // The kind decides here, not the name: a policy with a kind but an empty name falls through and
  // gives, say, "adm|kcnp:__NO_MATCH__|pass".
  if (id.Kind.empty()) {
    return fmt::format("{}|eot:__NO_MATCH__|{}", id.Tier, action);
  }
  const std::string shortKind = types::PolicyID{.kind = id.Kind}.KindShortName();
  if (!id.Namespace.empty()) {
    return fmt::format("{}|{}:{}/{}|{}", id.Tier, shortKind, id.Namespace, id.NameString(), action);
  }
  return fmt::format("{}|{}:{}|{}", id.Tier, shortKind, id.NameString(), action);
}

}  // namespace

RuleID NewRuleID(std::string kind, std::string tier, std::string name, std::string ns, int64_t index,
                 rules::RuleDir direction, rules::RuleAction action) {
  RuleID id;
  id.Kind = std::move(kind);
  id.Namespace = std::move(ns);
  id.Name = std::move(name);
  id.Direction = direction;
  id.Index = index;
  id.IndexStr = std::to_string(index);
  id.Action = action;
  id.Tier = std::move(tier);
  // Must come last, since it reads the fields set above; with Tier still empty, every rule would
  // be named as a profile's.
  id.fpName_ = FlowLogPolicyName(id);
  return id;
}

// Two equal IDs can still have different flow-log names, because the name includes the tier.
bool RuleID::Equals(const RuleID& other) const {
  return Kind == other.Kind && Namespace == other.Namespace && Name == other.Name && Direction == other.Direction &&
         Index == other.Index && Action == other.Action;
}

std::string RuleID::String() const {
  return fmt::format("Rule(Tier={},Kind={},Name={},Namespace={},Direction={},Index={},Action={})", Tier, Kind, Name,
                     Namespace, rules::String(Direction), IndexStr, rules::String(Action));
}

std::string RuleID::ActionString() const { return std::string(ActionText(Action)); }

std::string RuleID::DirectionString() const {
  switch (Direction) {
    case rules::RuleDir::kIngress:
      return "ingress";
    case rules::RuleDir::kEgress:
      return "egress";
  }
  return "";
}

bool IsStagedPolicyKind(std::string_view kind) {
  return kind == "StagedNetworkPolicy" || kind == "StagedGlobalNetworkPolicy" ||
         kind == "StagedKubernetesNetworkPolicy";
}

// The match is exact and case-sensitive, so "Allow" and "log" both end as deny.
rules::RuleAction RuleActionFromText(std::string_view action) {
  if (action == "allow") {
    return rules::RuleAction::kAllow;
  }
  if (action == "pass" || action == "next-tier") {
    return rules::RuleAction::kPass;
  }
  return rules::RuleAction::kDeny;
}

}  // namespace nerova::tovak::calc
