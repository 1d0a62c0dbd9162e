#pragma once
// lumivale/pkg/types/policy_hit_testing.h: policy hits built field by field for tests.

#include "lumivale/proto/messages.h"

#include <cstdint>
#include <string>
#include <utility>

namespace nerova::lumivale::types::testing {

/// A hit of every field but the trigger.
inline pb::PolicyHit Hit(pb::PolicyKind kind, std::string ns, std::string name, std::string tier, pb::Action action,
                         int64_t policyIndex, int64_t ruleIndex) {
  pb::PolicyHit hit;
  hit.set_kind(kind);
  hit.set_namespace_(std::move(ns));
  hit.set_name(std::move(name));
  hit.set_tier(std::move(tier));
  hit.set_action(action);
  hit.set_policy_index(policyIndex);
  hit.set_rule_index(ruleIndex);
  return hit;
}

}  // namespace nerova::lumivale::types::testing
