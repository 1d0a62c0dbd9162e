#pragma once
// tovak/calc/lookups/policy_lookups_cache_testing.h: fixtures of the policy lookups cache's tests:
// rules by action, policies active on every node, and the cache's table read back.

#include "lib/backend/model/policy.h"
#include "tovak/calc/lookups/policy_lookups_cache.h"

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::tovak::calc::policycachetesting {

/// A rule with action.
backend::model::Rule R(std::string action);
/// One rule per action, in order.
std::vector<backend::model::Rule> Rules(const std::vector<std::string>& actions);
/// A policy active on every node, so that no endpoint is needed to activate it.
backend::model::Policy Everywhere(std::string tier, std::vector<std::string> in, std::vector<std::string> out = {});
/// The rule ID of the prefix text.
std::shared_ptr<const RuleID> Lookup(const PolicyLookupsCache& cache, std::string_view prefix);
/// The table: prefix text -> RuleID String, read back from Dump (a test failure where the
/// dump's form is wrong).
std::map<std::string, std::string> Table(const PolicyLookupsCache& cache);

}  // namespace nerova::tovak::calc::policycachetesting
