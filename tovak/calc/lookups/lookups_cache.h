#pragma once
// tovak/calc/lookups/lookups_cache.h: the one object flow collection reads the lookup caches through.
//
//   LookupsCache   the policy, endpoint, network-set and service lookups caches, and the
//                  lookups flow collection makes, each forwarded to its cache
//
//   auto caches = calc::NewLookupsCache(metrics);                      // or (metrics, clock) in tests
//   caches->EndpointCache().RegisterWith(dispatchers);   // by the graph builder
//   auto [ep, found] = caches->GetEndpoint(addr);
//
// No lock of its own: each operation runs under the lock of the cache it reaches, except
// SetMockData, which writes two tables directly and is for tests only, with no other user.

#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/resource.h"
#include "lib/std/clock/clock.h"
#include "tovak/calc/lookups/endpoint_lookups_cache.h"
#include "tovak/calc/lookups/networkset_lookups_cache.h"
#include "tovak/calc/lookups/policy_lookups_cache.h"
#include "tovak/calc/lookups/service_lookups_cache.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nerova::backend::model {
struct NetworkSet;
}  // namespace nerova::backend::model

namespace nerova::tovak::calc {

class LookupsCache {
 public:
  /// The four caches, their gauges from metrics (all may be null); the endpoint cache's
  /// delayed removals run on clock, which must outlive the cache.
  explicit LookupsCache(const LookupsCacheMetrics& metrics = {}, stdx::clock::Clock& clock = stdx::clock::RealClock());
  LookupsCache(const LookupsCache&) = delete;
  LookupsCache& operator=(const LookupsCache&) = delete;

  PolicyLookupsCache& PolicyCache() { return polCache_; }
  EndpointLookupsCache& EndpointCache() { return *epCache_; }
  NetworkSetLookupsCache& NetworkSetCache() { return nsCache_; }
  ServiceLookupsCache& ServiceCache() { return svcCache_; }

  std::pair<EndpointDataPtr, bool> GetEndpoint(const IPBytes& addr) const { return epCache_->GetEndpoint(addr); }
  std::vector<backend::model::Key> GetEndpointKeys() const { return epCache_->GetEndpointKeys(); }
  std::vector<EndpointDataPtr> GetAllEndpointData() const { return epCache_->GetAllEndpointData(); }
  std::pair<std::string, bool> GetNode(const IPBytes& addr) { return epCache_->GetNode(addr); }
  bool IsEndpointDeleted(const EndpointData& data) const { return epCache_->IsEndpointDeleted(data); }
  void MarkEndpointDeleted(const EndpointData& data) { epCache_->MarkEndpointForDeletion(data); }
  std::pair<EndpointDataPtr, bool> GetNetworkSet(const IPBytes& addr) const {
    return nsCache_.GetNetworkSetFromIPWithNamespace(addr, "");
  }
  std::pair<EndpointDataPtr, bool> GetNetworkSetWithNamespace(const IPBytes& addr, std::string_view ns) const {
    return nsCache_.GetNetworkSetFromIPWithNamespace(addr, ns);
  }
  std::shared_ptr<const RuleID> GetRuleIDFromNFLOGPrefix(const NFLOGPrefixKey& prefix) const {
    return polCache_.GetRuleIDFromNFLOGPrefix(prefix);
  }
  std::shared_ptr<const RuleID> GetRuleIDFromID64(uint64_t id) const { return polCache_.GetRuleIDFromID64(id); }
  uint64_t GetID64FromNFLOGPrefix(const NFLOGPrefixKey& prefix) const {
    return polCache_.GetID64FromNFLOGPrefix(prefix);
  }
  void EnableID64() { polCache_.SetUseIDs(); }
  std::pair<ServicePortName, bool> GetServiceFromPreDNATDest(const IPBytes& ip, int port, int proto) const {
    return svcCache_.GetServiceFromPreDNATDest(ip, port, proto);
  }
  std::pair<ServicePortName, bool> GetNodePortService(int port, int proto) const {
    return svcCache_.GetNodePortService(port, proto);
  }
  std::pair<platform::k8s::core::ServiceSpec, bool> GetServiceSpecFromResourceKey(
      const backend::model::ResourceKey& key) const {
    return svcCache_.GetServiceSpecFromResourceKey(key);
  }

  /// Fills the caches for tests: an address's endpoint list becomes the record alone (null:
  /// the list goes); a prefix maps to the rule ID with number 0 (null: the entry goes);
  /// network sets and services go through the caches' own updates. A key given twice counts
  /// with its first entry. Only while nothing else uses the caches.
  void SetMockData(const std::vector<std::pair<IPBytes, EndpointDataPtr>>& endpoints,
                   const std::vector<std::pair<NFLOGPrefixKey, std::shared_ptr<const RuleID>>>& rules,
                   const std::vector<std::pair<backend::model::NetworkSetKey, backend::model::NetworkSet>>& networkSets,
                   const std::vector<std::pair<backend::model::ResourceKey, platform::k8s::core::Service>>& services);

 private:
  PolicyLookupsCache polCache_;
  std::unique_ptr<EndpointLookupsCache> epCache_;
  NetworkSetLookupsCache nsCache_;
  ServiceLookupsCache svcCache_;
};

std::unique_ptr<LookupsCache> NewLookupsCache(const LookupsCacheMetrics& metrics = {},
                                              stdx::clock::Clock& clock = stdx::clock::RealClock());

}  // namespace nerova::tovak::calc
