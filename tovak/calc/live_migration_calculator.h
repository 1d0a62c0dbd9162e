#pragma once
// tovak/calc/live_migration_calculator.h: the role of each local workload endpoint in the
// live migration of a virtual machine.
//
//   LiveMigrationCalculator   the graph node: LiveMigration resources and local workload
//                             endpoints in; each endpoint's role (source, target or none) and
//                             the migration's UID out, as computed data "LiveMigration"
//   WepOwnerID                an endpoint or a whole workload, independent of the host that
//                             Kubernetes runs it on
//   LiveMigrationRole         the computed data; writes the role and UID into the endpoint's
//                             message
//
//   calc::LiveMigrationCalculator lm(&arc);
//   lm.OnEndpointComputedData = [&](const auto& key, const auto& kind, auto data) {
//     resolver.OnEndpointComputedDataUpdate(key, kind, std::move(data));
//   };
//   arc.RegisterPolicyMatchListener(&lm);   // first, before the resolver
//   lm.RegisterWith({.allUpdates = &root, .localEndpoints = &local}); // before the calculator
//
// A migration names its source by workload or endpoint and its target by endpoint or by a
// selector, which is registered with the active rules calculator from its first user to its
// last. Target wins over source; the UID is the greatest (byte by byte) of the migrations
// giving the role. A role is sent only when it changes: a new UID alone sends nothing. Each
// endpoint remembers only the target selector that matched it last, and the end of any target
// selector's match clears it. No locks: the calculator runs on the calculation graph's one
// task; it must outlive its registrations with the active rules calculator.

#include "lib/apis/internalapi/live_migration.h"
#include "lib/backend/api/syncer.h"
#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/resource.h"
#include "tovak/calc/pipeline/active_rules_callbacks.h"
#include "tovak/calc/pipeline/policy_callbacks.h"
#include "tovak/dispatcher/dispatcher.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <array>
#include <functional>
#include <string>
#include <utility>

namespace nerova::tovak::calc {

class ActiveRulesCalculator;

/// An endpoint (endpointID set) or a workload (endpointID empty). hostname is empty for the
/// orchestrator "k8s", so the same pod has one identity whichever node runs it.
struct WepOwnerID {
  std::string hostname;
  std::string orchestratorID;
  std::string workloadID;
  std::string endpointID;

  bool IsWorkloadLevel() const { return endpointID.empty(); }
  /// A copy with endpointID emptied.
  WepOwnerID WorkloadLevel() const { return {hostname, orchestratorID, workloadID, ""}; }
  bool Empty() const { return hostname.empty() && orchestratorID.empty() && workloadID.empty() && endpointID.empty(); }
  /// "<hostname>/<orchestratorID>/<workloadID>/<endpointID>".
  std::string String() const;

  friend bool operator==(const WepOwnerID&, const WepOwnerID&) = default;
  template <class H>
  friend H AbslHashValue(H h, const WepOwnerID& id) {
    return H::combine(std::move(h), id.hostname, id.orchestratorID, id.workloadID, id.endpointID);
  }
};
/// The identity of an endpoint key.
WepOwnerID WepOwnerIDFromKey(const backend::model::WorkloadEndpointKey& key);
/// The identity of an endpoint as a migration names it.
WepOwnerID WepOwnerIDFromEndpoint(const apis::internalapi::WorkloadEndpointIdentifier& id);

/// The computed data "LiveMigration".
class LiveMigrationRole final : public EndpointComputedData {
 public:
  LiveMigrationRole(pb::LiveMigrationRole role, std::string uid) : role_(role), uid_(std::move(uid)) {}
  /// Sets live_migration_role and live_migration_uid.
  void ApplyTo(pb::WorkloadEndpoint& endpoint) const override;
  pb::LiveMigrationRole Role() const { return role_; }
  const std::string& UID() const { return uid_; }

 private:
  pb::LiveMigrationRole role_;
  std::string uid_;
};

class LiveMigrationCalculator final : public ComputedSelectorListener, public PolicyMatchListener {
 public:
  /// Target selectors are registered with arc, which must outlive the calculator.
  explicit LiveMigrationCalculator(ActiveRulesCalculator* arc) : activeRulesCalc_(arc) {}
  LiveMigrationCalculator(const LiveMigrationCalculator&) = delete;
  LiveMigrationCalculator& operator=(const LiveMigrationCalculator&) = delete;
  // Out of line: destroying the maps is compiled once, in live_migration_calculator.cc.
  ~LiveMigrationCalculator() override;

  /// The output, bound to the resolver's computed-data update.
  EndpointComputedDataUpdater OnEndpointComputedData = [](const backend::model::WorkloadEndpointKey&,
                                                          const EndpointComputedDataKind&, EndpointComputedDataPtr) {};

  /// Registers OnUpdate for workload endpoints on the local endpoint dispatcher (to be called
  /// before the active rules calculator registers there) and for resources on the all-updates
  /// dispatcher.
  void RegisterWith(const dispatcher::Dispatchers& dispatchers);
  /// Handles a workload endpoint or a LiveMigration resource; other kinds are ignored. A
  /// value of the wrong type is an internal fault (Panic). Always false.
  bool OnUpdate(const backend::api::Update& update);

  // ComputedSelectorListener
  void OnComputedSelectorMatch(const std::string& selector, const EndpointKey& endpoint) override;
  void OnComputedSelectorMatchStopped(const std::string& selector, const EndpointKey& endpoint) override;
  // PolicyMatchListener: nothing to do.
  void OnPolicyMatch(const backend::model::PolicyKey&, const EndpointKey&) override {}
  void OnPolicyMatchStopped(const backend::model::PolicyKey&, const EndpointKey&) override {}

 private:
  using KeySet = absl::flat_hash_set<backend::model::ResourceKey>;
  static constexpr size_t kSource = 0;
  static constexpr size_t kTarget = 1;

  struct WepData {
    backend::model::WorkloadEndpointKey key;
    std::array<KeySet, 2> directNameKeys;
    std::string targetSelectorMatched;
  };

  // The known local endpoint of a workload endpoint key; null for anything else.
  WepData* KnownWep(const EndpointKey& endpoint);
  std::pair<pb::LiveMigrationRole, std::string> RoleAndUID(const WepData& wep) const;
  std::string UIDFromKeys(const KeySet* keys) const;
  void WithRoleUpdateIfNeeded(WepData& wep, const std::function<void(WepData&)>& change);
  void RefDirectName(const WepOwnerID& id, const backend::model::ResourceKey& lm, size_t role);
  void UnrefDirectName(const WepOwnerID& id, const backend::model::ResourceKey& lm, size_t role);
  void ForEachNamedWep(const WepOwnerID& id, const std::function<void(WepData&)>& fn);
  void RefSelector(const std::string& selector, const backend::model::ResourceKey& lm);
  void UnrefSelector(const std::string& selector, const backend::model::ResourceKey& lm);
  void OnLiveMigrationUpdate(const backend::model::ResourceKey& key, const backend::api::Update& update);

  ActiveRulesCalculator* activeRulesCalc_;
  absl::flat_hash_map<WepOwnerID, WepData> weps_;
  absl::flat_hash_map<backend::model::ResourceKey, apis::internalapi::LiveMigration> liveMigrations_;
  std::array<absl::flat_hash_map<WepOwnerID, KeySet>, 2> endpointKeys_;
  std::array<absl::flat_hash_map<WepOwnerID, KeySet>, 2> workloadKeys_;
  absl::flat_hash_map<std::string, KeySet> selectorKeys_;
};

}  // namespace nerova::tovak::calc
