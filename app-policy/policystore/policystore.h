#pragma once
// app-policy/policystore/policystore.h: the rule checker's copy of what the calculation graph
// tells a dataplane.
//
//   PolicyID, ProfileID, WorkloadEndpointID, ServiceAccountID, NamespaceID   the map keys,
//                      copied out of each message's id
//   PolicyStore        the local endpoints, active policies and profiles, IP sets, service
//                      account and namespace labels
//   ProcessUpdate      applies one ToDataplane message
//   IPToEndpointsIndex addresses to workload endpoints (every store has one; nothing here
//                      writes or reads it)
//
//   auto store = NewPolicyStore();
//   store->ProcessUpdate("per-host-policies", envelope);   // a shared ToDataplane
//   store->PolicyByID.at({"allow-dns", "", "GlobalNetworkPolicy"})->inbound_rules_size();
//
// The store keeps the stream's messages shared: each entry points into the envelope it came
// in and is never copied or changed. A store is not safe for concurrent use; every access goes
// through one PolicyStoreManager.

#include "app-policy/policystore/ipset.h"
#include "lib/std/sync/rw_mutex.h"
#include "tovak/ip/addr.h"
#include "tovak/proto/messages.h"

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::app_policy::policystore {

template <class M>
using Shared = std::shared_ptr<const M>;

struct PolicyID {
  std::string Name{};
  std::string Namespace{};
  std::string Kind{};
  static PolicyID Of(const pb::PolicyID& id) { return {id.name(), id.namespace_(), id.kind()}; }
  friend bool operator==(const PolicyID&, const PolicyID&) = default;
  template <class H>
  friend H AbslHashValue(H h, const PolicyID& id) {
    return H::combine(std::move(h), id.Name, id.Namespace, id.Kind);
  }
};

struct ProfileID {
  std::string Name{};
  friend bool operator==(const ProfileID&, const ProfileID&) = default;
  template <class H>
  friend H AbslHashValue(H h, const ProfileID& id) {
    return H::combine(std::move(h), id.Name);
  }
};

struct WorkloadEndpointID {
  std::string OrchestratorId{};
  std::string WorkloadId{};
  std::string EndpointId{};
  static WorkloadEndpointID Of(const pb::WorkloadEndpointID& id) {
    return {id.orchestrator_id(), id.workload_id(), id.endpoint_id()};
  }
  friend bool operator==(const WorkloadEndpointID&, const WorkloadEndpointID&) = default;
  template <class H>
  friend H AbslHashValue(H h, const WorkloadEndpointID& id) {
    return H::combine(std::move(h), id.OrchestratorId, id.WorkloadId, id.EndpointId);
  }
};

struct ServiceAccountID {
  std::string Namespace{};
  std::string Name{};
  friend bool operator==(const ServiceAccountID&, const ServiceAccountID&) = default;
  template <class H>
  friend H AbslHashValue(H h, const ServiceAccountID& id) {
    return H::combine(std::move(h), id.Namespace, id.Name);
  }
};

struct NamespaceID {
  std::string Name{};
  friend bool operator==(const NamespaceID&, const NamespaceID&) = default;
  template <class H>
  friend H AbslHashValue(H h, const NamespaceID& id) {
    return H::combine(std::move(h), id.Name);
  }
};

using EndpointMap = absl::flat_hash_map<WorkloadEndpointID, Shared<pb::WorkloadEndpoint>>;

class IPToEndpointsIndex {
 public:
  virtual ~IPToEndpointsIndex() = default;
  virtual void Delete(const tovak::ip::Addr& addr, const pb::WorkloadEndpointRemove& remove) = 0;
  virtual std::vector<Shared<pb::WorkloadEndpoint>> Get(const tovak::ip::Addr& addr) const = 0;
  virtual std::vector<pb::WorkloadEndpointID> Keys(const tovak::ip::Addr& addr) const = 0;
  virtual void Update(const tovak::ip::Addr& addr, const Shared<pb::WorkloadEndpointUpdate>& update) = 0;
};

std::unique_ptr<IPToEndpointsIndex> NewIPToEndpointsIndex();

class PolicyStore {
 public:
  PolicyStore();
  PolicyStore(const PolicyStore&) = delete;
  PolicyStore& operator=(const PolicyStore&) = delete;

  /// Applies one message. subscriptionType is "per-pod-policies", "per-host-policies" or empty.
  void ProcessUpdate(std::string_view subscriptionType, const Shared<pb::ToDataplane>& msg);

  std::unique_ptr<IPToEndpointsIndex> IPToIndexes;
  /// Part of the record; nothing takes it: access goes through the manager's lock.
  stdx::sync::RWMutex RWMutex;
  /// A value is null when the update carried no policy (no profile).
  absl::flat_hash_map<PolicyID, Shared<pb::Policy>> PolicyByID;
  absl::flat_hash_map<ProfileID, Shared<pb::Profile>> ProfileByID;
  absl::flat_hash_map<std::string, std::unique_ptr<IPSet>> IPSetByID;
  /// The one endpoint of a per-pod subscription.
  Shared<pb::WorkloadEndpoint> Endpoint;
  /// Every local endpoint of a per-host subscription.
  EndpointMap Endpoints;
  absl::flat_hash_map<ServiceAccountID, Shared<pb::ServiceAccountUpdate>> ServiceAccountByID;
  absl::flat_hash_map<NamespaceID, Shared<pb::NamespaceUpdate>> NamespaceByID;

 private:
  void ProcessIPSetUpdate(const pb::IPSetUpdate& update);
  void ProcessIPSetDeltaUpdate(const pb::IPSetDeltaUpdate& update);
  void ProcessWorkloadEndpointUpdate(std::string_view subscriptionType, const Shared<pb::ToDataplane>& msg);
  void ProcessWorkloadEndpointRemove(std::string_view subscriptionType, const pb::WorkloadEndpointRemove& remove);
};

std::unique_ptr<PolicyStore> NewPolicyStore();

}  // namespace nerova::app_policy::policystore
