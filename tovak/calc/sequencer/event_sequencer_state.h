#pragma once
// tovak/calc/sequencer/event_sequencer_state.h: the event sequencer's pending changes and the items the
// dataplane holds, per kind. Only the sequencer's own sources include it, so that its users do
// not compile these maps and sets.

#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/policy_key.h"
#include "tovak/calc/pipeline/endpoint_key.h"
#include "tovak/calc/sequencer/event_sequencer.h"
#include "tovak/ip/addr.h"
#include "tovak/labelindex/ipsetmember/ipsetmember.h"
#include "tovak/proto/tier_split.h"
#include "tovak/types/types.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nerova::tovak::calc {

/// A service, by name and namespace.
struct ServiceID {
  std::string name{};
  std::string namespaceName{};

  friend bool operator==(const ServiceID&, const ServiceID&) = default;
  template <class H>
  friend H AbslHashValue(H h, const ServiceID& id) {
    return H::combine(std::move(h), id.name, id.namespaceName);
  }
};

/// One endpoint's pending update: the stored value and what the policy resolver computed.
struct PendingEndpointUpdate {
  backend::model::Value endpoint;  // a WorkloadEndpoint or HostEndpoint
  std::vector<EndpointComputedDataPtr> computedData;
  std::optional<EndpointBGPPeer> peer;
  std::vector<proto::TierPolicies> tiers;  // in the resolver's order
};

struct EventSequencer::State {
  using MemberSets = absl::flat_hash_map<std::string, absl::flat_hash_set<IPSetMember>>;

  // A keyed kind under the pending-and-sent rule.
  template <class K, class V>
  struct Kind {
    absl::flat_hash_map<K, V> updates;
    absl::flat_hash_set<K> deletes;
    absl::flat_hash_set<K> sent;

    void Update(const K& key, V value) {
      deletes.erase(key);
      updates.insert_or_assign(key, std::move(value));
    }
    void Remove(const K& key) {
      updates.erase(key);
      if (sent.contains(key)) {
        deletes.insert(key);
      }
    }
    bool HasPending() const { return !updates.empty() || !deletes.empty(); }
  };

  absl::flat_hash_map<std::string, pb::IPSetUpdate::IPSetType> pendingAddedIPSets;
  absl::flat_hash_set<std::string> pendingRemovedIPSets;
  MemberSets pendingAddedIPSetMembers;
  MemberSets pendingRemovedIPSetMembers;
  absl::flat_hash_set<std::string> sentIPSets;

  Kind<backend::model::PolicyKey, std::shared_ptr<const ParsedRules>> policies;
  Kind<backend::model::ProfileRulesKey, std::shared_ptr<const ParsedRules>> profiles;
  std::optional<config::EncapsulationFlags> pendingEncapUpdate;
  Kind<EndpointKey, std::shared_ptr<const PendingEndpointUpdate>> endpoints;
  Kind<std::string, HostInfo> hosts;
  Kind<ip::CIDR, std::shared_ptr<const backend::model::IPPool>> ipPools;
  bool pendingNotReady = false;
  std::optional<ConfigMap> pendingGlobalConfig;
  std::optional<ConfigMap> pendingSelectorConfig;
  std::optional<ConfigMap> pendingHostConfig;
  Kind<types::ServiceAccountID, std::shared_ptr<const pb::ServiceAccountUpdate>> serviceAccounts;
  Kind<types::NamespaceID, std::shared_ptr<const pb::NamespaceUpdate>> namespaces;
  Kind<std::string, std::shared_ptr<const pb::RouteUpdate>> routes;
  Kind<std::string, std::shared_ptr<const pb::VXLANTunnelEndpointUpdate>> vteps;
  absl::flat_hash_map<std::string, std::shared_ptr<const backend::model::Wireguard>> pendingWireguardUpdates;
  absl::flat_hash_set<std::string> pendingWireguardDeletes;
  absl::flat_hash_set<std::string> sentWireguard;
  absl::flat_hash_set<std::string> sentWireguardV6;
  std::shared_ptr<const pb::GlobalBGPConfigUpdate> pendingGlobalBGPConfig;
  Kind<ServiceID, std::shared_ptr<const pb::ServiceUpdate>> services;
};

}  // namespace nerova::tovak::calc
