#pragma once
// tests/collector/collector_graph_testing.h: the cluster the collector's graph tests feed the
// calculation graph, built in its own file so that the tests need none of the model's headers.
//
//   GraphHarness h({.config = NodeConfig(), .outputs = 1, .testOutputs = 1, .lookupsCache = true});
//   h.Send(Cluster());

#include "lib/backend/api/syncer.h"
#include "tovak/collector/types/tuple.h"
#include "tovak/config/config.h"

#include <memory>
#include <string>
#include <vector>

namespace nerova::app_policy::policystore {
class PolicyStoreManager;
}  // namespace nerova::app_policy::policystore

namespace nerova::tests::collector {

/// The agent's defaults for the host "node1".
tovak::config::Config NodeConfig();
/// The ready flag set to ready.
backend::api::Update ReadyFlag(bool ready);
/// The tier "default" (order 1000, default Deny).
backend::api::Update DefaultTier();
/// A global policy of that tier selecting everything, its one ingress rule of action; with
/// egress, also one egress rule that allows; staged makes it a staged global policy.
backend::api::Update AllPolicy(const std::string& name, int order, const std::string& action, bool egress,
                               bool staged = false);
/// The workload endpoint "k8s/ns/<name>/eth0" of host with one address, labelled app=web.
backend::api::Update Workload(const std::string& name, const std::string& cidr, const std::string& host = "node1");
/// A staged policy that would deny every ingress (order 10), an enforced policy allowing
/// everything (order 20, "allow-all"), local workloads a (10.0.0.1) and b (10.0.0.2), remote r
/// (10.0.1.1 on node2), and the ready flag.
std::vector<backend::api::Update> Cluster();

/// "<name>/<action>" of the last rule the store's enforced policies give the ingress of tuple
/// at the local workload ns/<workload>; "none" without such an endpoint or trace.
std::string EnforcedIngressVerdict(app_policy::policystore::PolicyStoreManager& manager, const std::string& workload,
                                   const tovak::collector::types::Tuple& tuple);

}  // namespace nerova::tests::collector
