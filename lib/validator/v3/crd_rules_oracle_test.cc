// The policy kinds' rule expressions against kRuleChecks, kEntityRuleChecks, kICMPChecks and
// each kind's `spec` table, on every shared policy: same failed rules, messages and reasons.

#include "api/network_policy.h"
#include "api/rule.h"
#include "lib/validator/v3/crd_rules_oracle_testing.h"

namespace nerova::validator::v3 {
namespace {

using testing::Failed;
using testing::RuleOracle;
using testing::Verdicts;

// Adds the verdicts of one direction's rules, each rule being judged by its own table, its two
// sides by the entity table and its ICMP fields by theirs. An absent list adds nothing.
void RuleVerdicts(Verdicts& out, const std::optional<std::vector<api::Rule>>& rules) {
  if (!rules) {
    return;
  }
  for (const api::Rule& rule : *rules) {
    Failed(out, api::kRuleChecks, rule);
    Failed(out, api::kEntityRuleChecks, rule.source);
    Failed(out, api::kEntityRuleChecks, rule.destination);
    // Both ICMP fields are optional and share one table; the one that is not set is passed over,
    // since the checks take a value and not an optional.
    for (const std::optional<api::ICMPFields>& icmp : {rule.icmp, rule.notICMP}) {
      if (icmp) {
        Failed(out, api::kICMPChecks, *icmp);
      }
    }
  }
}

// Policy is deduced from p alone and fixes the type of the table, so a table written for a
// different spec type does not compile. Ingress and egress go into one set, where a check that
// fails in both directions counts once.
template <class Policy, size_t N>
Verdicts PolicyVerdicts(const Policy& p, const api::CrdCheck<decltype(Policy::spec)> (&checks)[N]) {
  Verdicts out;
  Failed(out, checks, p.spec);
  RuleVerdicts(out, p.spec.ingress);
  RuleVerdicts(out, p.spec.egress);
  return out;
}

TEST_F(RuleOracle, PolicyKindsAgreeOnEverySharedObject) {
  for (const testing::RuleCase& c : testing::PolicyCases()) {
    const std::string_view k = c.kind;
    if (k == "GlobalNetworkPolicy") {
      Compare<api::GlobalNetworkPolicy>(
          c, [](const api::GlobalNetworkPolicy& p) { return PolicyVerdicts(p, api::kGlobalNetworkPolicyChecks); });
    } else if (k == "StagedGlobalNetworkPolicy") {
      Compare<api::StagedGlobalNetworkPolicy>(c, [](const api::StagedGlobalNetworkPolicy& p) {
        return PolicyVerdicts(p, api::kStagedGlobalNetworkPolicyChecks);
      });
    } else if (k == "NetworkPolicy") {
      Compare<api::NetworkPolicy>(c,
                                  [](const api::NetworkPolicy& p) { return PolicyVerdicts(p, api::kNetworkPolicyChecks); });
    } else if (k == "StagedNetworkPolicy") {
      Compare<api::StagedNetworkPolicy>(
          c, [](const api::StagedNetworkPolicy& p) { return PolicyVerdicts(p, api::kStagedNetworkPolicyChecks); });
    } else {
      // A policy case whose kind has no branch above is reported, so the comparison cannot
      // silently pass over it.
      ADD_FAILURE() << "no table for " << k;
    }
  }
}

}  // namespace
}  // namespace nerova::validator::v3
