#pragma once
// app-policy/checker/checker.h: which rules of a local endpoint's policies and profiles one
// flow hits, from the contents of a policy store.
//
//   Evaluate   the trace of rule IDs the flow follows through the endpoint's tiers (staged
//              policies included or not) and then its profiles; the last entry carries the
//              verdict in its action
//
//   manager.DoWithReadLock([&](const policystore::PolicyStore& store) {
//     auto trace = checker::Evaluate(true, rules::RuleDir::kIngress, store, endpoint, flow);
//   });
//
// Evaluate reads the store and the flow and changes neither; the caller holds the store
// manager's read lock for the whole call. It may run on several threads at once.

#include "app-policy/policystore/policystore.h"
#include "app-policy/types/flow.h"
#include "lib/std/errors/errors.h"
#include "tovak/calc/lookups/rule_id.h"
#include "tovak/proto/messages.h"
#include "tovak/rules/rules.h"

#include <vector>

namespace nerova::app_policy::checker {

namespace pb = ::tovak;

/// The trace, also when the verdict is a denial. Data the checker cannot interpret gives the
/// error "INVALID_ARGUMENT: <why>", a store that names a policy it lacks "INTERNAL: <why>".
/// With no endpoint the trace is empty. Any direction but egress reads the ingress rules.
Result<std::vector<tovak::calc::RuleID>> Evaluate(bool includeStaged, tovak::rules::RuleDir direction,
                                                  const policystore::PolicyStore& store,
                                                  const pb::WorkloadEndpoint* endpoint, const types::Flow& flow);

}  // namespace nerova::app_policy::checker
