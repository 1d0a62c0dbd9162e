// The enforced verdict the graph tests compare a flow's pending rules with.

#include "app-policy/checker/checker.h"
#include "app-policy/policystore/manager.h"
#include "tests/collector/collector_graph_testing.h"
#include "tovak/collector/collector.h"
#include "tovak/proto/messages.h"

namespace nerova::tests::collector {

// The lookup matches on the workload part of the endpoint's key alone. If several endpoints
// matched, the last one with a usable trace would give the verdict.
std::string EnforcedIngressVerdict(app_policy::policystore::PolicyStoreManager& manager, const std::string& workload,
                                   const tovak::collector::types::Tuple& tuple) {
  std::string verdict = "none";
  // The verdict is copied into a string under the read lock, so nothing from the store is used
  // after release.
  manager.DoWithReadLock([&](const app_policy::policystore::PolicyStore& s) {
    for (const auto& [id, endpoint] : s.Endpoints) {
      if (id.WorkloadId != "ns/" + workload) {
        continue;
      }
      const tovak::collector::TupleAsFlow flow(tuple);
      auto trace = app_policy::checker::Evaluate(false, tovak::rules::RuleDir::kIngress, s, endpoint.get(), flow);
      if (trace.ok() && !trace->empty()) {
        // The last trace entry gives the deciding rule: workload a under Cluster() yields
        // "allow-all/Allow". A failed or empty trace leaves the verdict unchanged.
        verdict = trace->back().Name + "/" + std::string(tovak::rules::String(trace->back().Action));
      }
    }
  });
  return verdict;
}

}  // namespace nerova::tests::collector
