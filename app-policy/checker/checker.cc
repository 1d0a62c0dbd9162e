/*
 * Evaluates one flow in one direction against a workload endpoint's policies and returns the trace
 * of rule IDs that decided it. Evaluate builds a request cache and hands it to checkTiers, which
 * walks the endpoint's tiers in order and turns to its profiles only when no tier has settled the
 * flow. Policies and profiles both go through checkRules, where the first matching rule with an
 * action other than log wins. Data errors travel as an exception or an INTERNAL status, and
 * Evaluate turns both into an error result.
 */
#include "app-policy/checker/checker.h"

#include "app-policy/checker/checker_internal.h"
#include "lib/logrusr/rate_limited_logger.h"
#include "lib/std/ascii/ascii.h"
#include "platform/log/log.h"
#include "tovak/types/types.h"

namespace nerova::app_policy::checker {

namespace log = platform::log;
using tovak::calc::NewRuleID;
using tovak::calc::RuleID;
using tovak::rules::RuleAction;
using tovak::rules::RuleDir;

namespace {

// Built on first use and shared by later evaluations, so the rate limit spans calls; it is never
// deleted, which keeps it usable during static destruction.
const logrusr::RateLimitedLogger& MissingPolicyLogger() {
  static const auto* l = new logrusr::RateLimitedLogger(logrusr::NewRateLimitedLogger({}));
  return *l;
}

/// The canonical gRPC codes an evaluation ends with.
enum class Code { kOK = 0, kInvalidArgument = 3, kPermissionDenied = 7, kInternal = 13 };

std::string_view CodeName(Code code) {
  switch (code) {
    case Code::kOK:
      return "OK";
    case Code::kInvalidArgument:
      return "INVALID_ARGUMENT";
    case Code::kPermissionDenied:
      return "PERMISSION_DENIED";
    case Code::kInternal:
      return "INTERNAL";
  }
  return "UNKNOWN";
}

// Starts as a denial, so a walk that ends without a decision does not count as an allow.
struct Status {
  Code code = Code::kPermissionDenied;
  std::string message;
};

// Being noreturn lets the parsers below end with this call instead of a return value. The
// exception unwinds through checkTiers and is caught in Evaluate.
[[noreturn]] void BadAction(std::string_view action) {
  log::Errorf("Got bad action %v", action);
  throw InvalidDataFromDataPlane("got bad action");
}

// Reads a rule's action regardless of case; "pass" and "next-tier" mean the same.
Action actionFromString(std::string_view text) {
  std::string a = stdx::ascii::ToLower(text);
  if (a == "allow")
    return Action::kAllow;
  if (a == "deny")
    return Action::kDeny;
  if (a == "pass" || a == "next-tier")
    return Action::kPass;
  if (a == "log")
    return Action::kLog;
  BadAction(text);
}

// Reads a tier's default action, where, unlike in a rule, "log" and "next-tier" are rejected.
RuleAction ruleActionFromStr(std::string_view text) {
  std::string a = stdx::ascii::ToLower(text);
  if (a == "allow")
    return RuleAction::kAllow;
  if (a == "deny")
    return RuleAction::kDeny;
  if (a == "pass")
    return RuleAction::kPass;
  BadAction(text);
}

// The index is the rule's position in its list; -1 with kNoMatch means that no rule decided.
struct Verdict {
  Action action = Action::kNoMatch;
  int index = -1;
};

Verdict checkRules(const google::protobuf::RepeatedPtrField<pb::Rule>& rules, RequestCache& req,
                   std::string_view policyNamespace) {
  for (int i = 0; i < rules.size(); ++i) {
    const pb::Rule& rule = rules[i];
    if (!match(policyNamespace, rule, req)) {
      continue;
    }
    if (log::DebugOn()) {
      log::Debugf("checkRules: Rule matched %v", rule.ShortDebugString());
    }
    // The action is parsed only after a match, so an unknown action in a rule that does not match
    // raises nothing.
    Action action = actionFromString(rule.action());
    // A matching log rule does not end the search. With rules [log, deny] that both match, the
    // result is {kDeny, 1}: the index counts the skipped rules too.
    if (action != Action::kLog) {
      return {action, i};
    }
  }
  return {};
}

Verdict checkPolicy(const pb::Policy& policy, RuleDir dir, RequestCache& req) {
  return checkRules(dir == RuleDir::kEgress ? policy.outbound_rules() : policy.inbound_rules(), req,
                    policy.namespace_());
}

Verdict checkProfile(const pb::Profile& profile, RuleDir dir, RequestCache& req) {
  return checkRules(dir == RuleDir::kEgress ? profile.outbound_rules() : profile.inbound_rules(), req, "");
}

bool IsStaged(std::string_view kind) {
  return kind == "StagedNetworkPolicy" || kind == "StagedGlobalNetworkPolicy" ||
         kind == "StagedKubernetesNetworkPolicy";
}

RuleAction Letter(Action action) {
  return action == Action::kAllow  ? RuleAction::kAllow
         : action == Action::kDeny ? RuleAction::kDeny
                                   : RuleAction::kPass;
}

/// Walks the tiers, then the profiles; the trace grows as the walk goes.
void checkTiers(bool includeStaged, RuleDir dir, const policystore::PolicyStore& store, const pb::WorkloadEndpoint& ep,
                RequestCache& req, std::vector<RuleID>& trace, Status& status) {
  for (const pb::TierInfo& tier : ep.tiers()) {
    log::Debugf("Checking tier %s", tier.name());
    const auto& policies = dir == RuleDir::kEgress ? tier.egress_policies() : tier.ingress_policies();
    if (policies.empty()) {
      continue;
    }
    // Holds the ID of the first evaluated policy without a match, which stands for the tier if its
    // default action applies.
    std::optional<RuleID> tierDefault;
    bool evaluated = false;
    bool passed = false;
    for (int ordinal = 0; ordinal < policies.size() && !passed; ++ordinal) {
      const pb::PolicyID& id = policies[ordinal];
      // A skipped staged policy leaves evaluated false, so a tier holding nothing but staged
      // policies does not apply its default action.
      if (!includeStaged && IsStaged(id.kind())) {
        if (log::DebugOn()) {
          log::Debugf("Staged policy, not enforced, skipping (ordinal=%d, Id=%+v)", ordinal, id.ShortDebugString());
        }
        continue;
      }
      auto it = store.PolicyByID.find(policystore::PolicyID::Of(id));
      if (it == store.PolicyByID.end() || it->second == nullptr) {
        std::string idText = tovak::types::PolicyID{id.name(), id.namespace_(), id.kind()}.ID();
        MissingPolicyLogger().Errorf(
            "Policy named in tier is missing from the store, failing evaluation (ordinal=%d, policy=%s, tier=%s)",
            ordinal, idText, tier.name());
        // A policy missing from the store ends the whole evaluation, since skipping it could
        // change the outcome.
        status = {Code::kInternal,
                  "policy " + idText + " of tier " + tier.name() + " is missing from the policy store"};
        return;
      }
      Verdict v = checkPolicy(*it->second, dir, req);
      if (log::DebugOn()) {
        log::Debugf("Policy checked (ordinal=%d, Id=%+v, action=%v)", ordinal, id.ShortDebugString(),
                    static_cast<int>(v.action));
      }
      evaluated = true;
      switch (v.action) {
        case Action::kAllow:
        case Action::kDeny:
          trace.push_back(
              NewRuleID(id.kind(), tier.name(), id.name(), id.namespace_(), v.index, dir, Letter(v.action)));
          status.code = v.action == Action::kAllow ? Code::kOK : Code::kPermissionDenied;
          return;
        case Action::kPass:
          trace.push_back(
              NewRuleID(id.kind(), tier.name(), id.name(), id.namespace_(), v.index, dir, RuleAction::kPass));
          // Ends this tier's loop; the walk goes on to the next tier, and the pass stays in the
          // trace ahead of later entries.
          passed = true;
          break;
        default:
          // Reached on kNoMatch, because checkRules never returns kLog. The default action is
          // parsed here, so an invalid one fails the evaluation even if a later policy in the tier
          // would match.
          if (!tierDefault) {
            tierDefault = NewRuleID(id.kind(), tier.name(), id.name(), id.namespace_(), -1, dir,
                                    ruleActionFromStr(tier.default_action()));
          }
          break;
      }
    }
    if (passed || !evaluated) {
      continue;
    }
    log::Debugf("No policy matched. Tier default action %v applies.", tier.default_action());
    // tierDefault is set here: a policy was evaluated, and allow and deny have returned while pass
    // was handled above, so at least one policy had no match.
    trace.push_back(*tierDefault);
    if (tier.default_action() != "Pass") {
      status.code = Code::kPermissionDenied;
      return;
    }
  }
  // Reached when no tier allowed or denied the flow. Without profiles the denial is recorded under
  // a placeholder profile name with index -1.
  if (ep.profile_ids().empty()) {
    log::Debug("0 active profiles, deny request.");
    trace.push_back(NewRuleID("Profile", "__PROFILE__", "__PROFILE__", "", -1, dir, RuleAction::kDeny));
    status.code = Code::kPermissionDenied;
    return;
  }
  for (int ordinal = 0; ordinal < ep.profile_ids().size(); ++ordinal) {
    const std::string& name = ep.profile_ids(ordinal);
    auto it = store.ProfileByID.find(policystore::ProfileID{name});
    if (it == store.ProfileByID.end() || it->second == nullptr) {
      log::Debugf("Profile checked (ordinal=%d, profileId=%v, action=%v)", ordinal, name, 13);
      // Unlike a missing policy, a missing profile is passed over and the next one is tried.
      continue;
    }
    Verdict v = checkProfile(*it->second, dir, req);
    log::Debugf("Profile checked (ordinal=%d, profileId=%v, action=%v)", ordinal, name, static_cast<int>(v.action));
    if (v.action == Action::kAllow) {
      trace.push_back(NewRuleID("Profile", "__PROFILE__", name, "", v.index, dir, RuleAction::kAllow));
      status.code = Code::kOK;
      return;
    }
    if (v.action == Action::kDeny || v.action == Action::kPass) {
      // A profile's pass has no next tier to go to: it is recorded, and counts, as a deny.
      trace.push_back(NewRuleID("Profile", "__PROFILE__", name, "", v.index, dir, RuleAction::kDeny));
      status.code = Code::kPermissionDenied;
      return;
    }
  }
  status.code = Code::kPermissionDenied;
}

}  // namespace

Result<std::vector<RuleID>> Evaluate(bool includeStaged, RuleDir direction, const policystore::PolicyStore& store,
                                     const pb::WorkloadEndpoint* endpoint, const types::Flow& flow) {
  std::vector<RuleID> trace;
  Status status;
  // No endpoint means nothing to evaluate: the result is a successful, empty trace.
  if (endpoint == nullptr) {
    return trace;
  }
  // One cache serves every rule checked in this evaluation.
  RequestCache req(store, flow);
  try {
    checkTiers(includeStaged, direction, store, *endpoint, req, trace, status);
  } catch (const InvalidDataFromDataPlane& e) {
    log::Debug("InvalidFromDataPlane: " + e.Text());
    status = {Code::kInvalidArgument, e.Text()};
  }
  // Allow and deny both return the trace; the status code itself is not passed on. For these two
  // codes the partial trace is dropped and the caller gets text such as "INTERNAL: policy ... is
  // missing from the policy store".
  if (status.code == Code::kInvalidArgument || status.code == Code::kInternal) {
    return Error::New(std::string(CodeName(status.code)) + ": " + status.message);
  }
  return trace;
}

}  // namespace nerova::app_policy::checker
