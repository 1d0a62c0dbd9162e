#pragma once
// bench/collector_workload.h: the collector benchmark's node: 200 local workloads whose egress
// crosses 4 tiers of 25 policies of 8 rules (net, IP-set, port and IP-port-set rules, one policy
// in five staged) in a policy store with 50 IP sets of 2,000 members and 10 profiles, the same
// workloads in a lookups cache, and the DataplaneStats of one tuple per index.

#include <memory>

namespace tovak {
class DataplaneStats;
}  // namespace tovak
namespace nerova::app_policy::policystore {
class PolicyStoreManager;
}  // namespace nerova::app_policy::policystore
namespace nerova::tovak::calc {
class LookupsCache;
}  // namespace nerova::tovak::calc

namespace nerova::bench {

/// The store, filled once and shared.
std::shared_ptr<app_policy::policystore::PolicyStoreManager> CollectorStore();
/// A new lookups cache holding the workloads.
std::shared_ptr<tovak::calc::LookupsCache> CollectorCaches();
/// From a local workload to one remote address, a source port (and destination port) per index.
std::shared_ptr<const ::tovak::DataplaneStats> CollectorMessage(int i);

}  // namespace nerova::bench
