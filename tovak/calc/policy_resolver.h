#pragma once
// tovak/calc/policy_resolver.h: each local endpoint's ordered tiers of the policies that
// select it, sent once per changed endpoint at each flush.
//
//   PolicyResolver                 the graph node: policy matches from the active rules
//                                  calculator, tiers and policies from the dispatchers, and
//                                  extra data from the BGP-peer, live-migration and Istio nodes
//   PolicyResolverCallbacks        receives one endpoint's update (the event sequencer, the
//                                  endpoint lookup cache); declared in policy_callbacks.h
//   EndpointComputedData           extra per-endpoint data that writes itself into the
//                                  endpoint's message; its kinds "Istio" and "LiveMigration"
//                                  (policy_callbacks.h)
//   EndpointComputedDataUpdater    how the calculators hand such data to the resolver
//                                  (policy_callbacks.h)
//   EndpointBGPPeer                the BGP peer chosen for a local workload endpoint
//                                  (policy_callbacks.h)
//   PolicyResolverMetrics          "tovak_active_local_endpoints", "tovak_active_local_policies"
//
//   calc::PolicyResolver resolver;
//   resolver.RegisterCallback(&sequencer);
//   arc.RegisterPolicyMatchListener(&resolver);
//   resolver.RegisterWith({.allUpdates = &root, .localEndpoints = &local});
//   ... updates, then the first in-sync status ...
//   resolver.Flush();   // one OnEndpointTierUpdate per endpoint marked since the last flush
//
// Updates only mark endpoints; nothing is sent before the first in-sync status. A tier update
// re-sends the endpoints that some policy selects; a policy update re-sends the endpoints it
// selects, and only when its order, flags or tier changed. The sorter holds only the policies
// that select a local endpoint, and an endpoint's tiers are built by sorting only its own
// policies, not by walking every policy in use. A policy whose last match stops before the flush that would
// have placed it leaves the pending set, so it is never ordered by metadata of that moment.
//
// The endpoint records are kept as the shared values they arrived in; callbacks get the
// value and may keep it. No locks: the resolver runs on the calculation graph's one task and
// calls its callbacks synchronously.
//
// The resolver's maps and its sorter stand in a state record that only its own sources
// include (policy_resolver_state.h): users of the resolver compile none of them. Code that
// reads the sorter includes policy_sorter.h.

#include "lib/backend/api/syncer.h"
#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/policy_key.h"
#include "lib/std/errors/errors.h"
#include "tovak/calc/pipeline/active_rules_callbacks.h"
#include "tovak/calc/pipeline/endpoint_key.h"
#include "tovak/calc/pipeline/policy_callbacks.h"
#include "tovak/calc/pipeline/tier_info.h"

#include <memory>
#include <optional>
#include <vector>

namespace prometheus {
class Gauge;
}  // namespace prometheus
namespace nerova::prometheus {
class Registry;
}  // namespace nerova::prometheus
namespace nerova::tovak::dispatcher {
class Dispatcher;
struct Dispatchers;
}  // namespace nerova::tovak::dispatcher

namespace nerova::tovak::calc {

class PolicySorter;

/// The resolver's two gauges.
struct PolicyResolverMetrics {
  ::prometheus::Gauge* activeLocalEndpoints = nullptr;
  ::prometheus::Gauge* activeLocalPolicies = nullptr;
};
/// Registers "tovak_active_local_endpoints" and "tovak_active_local_policies"; an error when a
/// name is taken.
Result<PolicyResolverMetrics> RegisterPolicyResolverMetrics(prometheus::Registry& registry);
/// The gauges in the process's registry, registered on first use (a failure is fatal).
const PolicyResolverMetrics& ProcessPolicyResolverMetrics();

class PolicyResolver final : public PolicyMatchListener {
 public:
  /// Reports into the process's gauges.
  PolicyResolver();
  /// Reports into metrics' gauges.
  explicit PolicyResolver(const PolicyResolverMetrics& metrics);
  PolicyResolver(const PolicyResolver&) = delete;
  PolicyResolver& operator=(const PolicyResolver&) = delete;
  // Out of line: destroying the maps is compiled once, in policy_resolver.cc.
  ~PolicyResolver() override;

  /// Registers OnUpdate for policies and then tiers on the all-updates dispatcher, for
  /// workload and then host endpoints on the local endpoint dispatcher (which passes only this
  /// host's endpoints), and OnDatamodelStatus as a status handler of the latter.
  void RegisterWith(const dispatcher::Dispatchers& dispatchers);
  /// Appends a receiver; receivers are called in the order registered. Not owned.
  void RegisterCallback(PolicyResolverCallbacks* callback) { callbacks_.push_back(callback); }

  /// Handles a policy, tier, workload or host endpoint update. A value of the wrong type is
  /// an internal fault (Panic). Always false.
  bool OnUpdate(const backend::api::Update& update);
  /// The first in-sync status allows flushes from then on.
  void OnDatamodelStatus(backend::api::SyncStatus status);

  // PolicyMatchListener
  void OnPolicyMatch(const backend::model::PolicyKey& policy, const EndpointKey& endpoint) override;
  void OnPolicyMatchStopped(const backend::model::PolicyKey& policy, const EndpointKey& endpoint) override;

  /// Sets or (null) clears one kind of the endpoint's extra data and marks it. Clearing what
  /// is not there marks nothing.
  void OnEndpointComputedDataUpdate(const backend::model::WorkloadEndpointKey& key,
                                    const EndpointComputedDataKind& kind, EndpointComputedDataPtr data);
  /// Sets or (none) clears the endpoint's BGP peer and marks it.
  void OnEndpointBGPPeerDataUpdate(const backend::model::WorkloadEndpointKey& key,
                                   const std::optional<EndpointBGPPeer>& peer);

  /// After the first in-sync status: places the pending policies, then sends each marked
  /// endpoint's update to every callback and clears the marks. Before it: nothing.
  void Flush();

  // Read-only views, for the graph's checks and tests.
  bool InitialSyncCompleted() const { return initialSyncCompleted_; }
  size_t NumDirtyEndpoints() const;
  size_t NumPendingPolicies() const;
  const PolicySorter& Sorter() const;
  /// Checks that each known endpoint's tiers, as the last flush would have built them, equal
  /// a walk of every policy of every sorted tier; an error names the first endpoint that
  /// differs. For tests.
  Result<void> CheckTierOrder() const;

 private:
  void OnPolicyUpdate(const backend::model::PolicyKey& key, const backend::api::Update& update);
  void MarkEndpointsMatchingPolicyDirty(const backend::model::PolicyKey& key);
  void MarkAllEndpointsDirty();
  void SendEndpointUpdate(const EndpointKey& key);
  // The endpoint's valid tiers with the policies selecting it, in order: its own policies that
  // the sorter holds, sorted by their place in the walk of every sorted tier.
  std::vector<TierInfo> TiersOf(const EndpointKey& key, bool debug) const;
  // The same by walking every policy of every sorted tier.
  std::vector<TierInfo> TiersByWalk(const EndpointKey& key) const;
  static TierInfo HeaderCopy(const TierInfo& tier);
  void SetPoliciesGauge();

  // The maps, the sorter and the last flush's tier order (policy_resolver_state.h).
  struct State;

  std::unique_ptr<State> state_;
  std::vector<PolicyResolverCallbacks*> callbacks_;
  bool initialSyncCompleted_ = false;
  PolicyResolverMetrics metrics_;
};

}  // namespace nerova::tovak::calc
