/*
 * Builds the lookup caches as one object and fills them with test data. The mock filling takes two
 * routes: endpoints and rules are written straight into their caches' tables, while network sets
 * and services pass through the update handlers a live datastore update would reach. Entries not
 * named in a call stay as they were, so repeated calls add up.
 */
#include "tovak/calc/lookups/lookups_cache.h"

#include "lib/backend/api/syncer.h"
#include "lib/backend/model/values.h"

#include <absl/container/flat_hash_map.h>

namespace nerova::tovak::calc {

namespace model = backend::model;

namespace {

// Wraps a copy of value as a datastore update, so the caller's map entry is left untouched.
template <class T>
backend::api::Update PutUpdate(model::Key key, const T& value) {
  backend::api::Update u;
  u.key = std::move(key);
  u.value = model::Value::Make(T(value));
  u.updateType = backend::api::UpdateType::kUpdated;
  return u;
}

}  // namespace

LookupsCache::LookupsCache(const LookupsCacheMetrics& metrics, stdx::clock::Clock& clock)
    : epCache_(NewEndpointLookupsCache({.clock = &clock, .endpointsGauge = metrics.endpoints})),
      nsCache_(metrics.networkSets),
      svcCache_(metrics.services) {}

std::unique_ptr<LookupsCache> NewLookupsCache(const LookupsCacheMetrics& metrics, stdx::clock::Clock& clock) {
  return std::make_unique<LookupsCache>(metrics, clock);
}

void LookupsCache::SetMockData(
    const std::vector<std::pair<IPBytes, EndpointDataPtr>>& endpointList,
    const std::vector<std::pair<NFLOGPrefixKey, std::shared_ptr<const RuleID>>>& ruleList,
    const std::vector<std::pair<model::NetworkSetKey, model::NetworkSet>>& networkSetList,
    const std::vector<std::pair<model::ResourceKey, platform::k8s::core::Service>>& serviceList) {
  // Built as maps, which keep the first entry of a key given twice.
  const absl::flat_hash_map<IPBytes, EndpointDataPtr> endpoints(endpointList.begin(), endpointList.end());
  const absl::flat_hash_map<NFLOGPrefixKey, std::shared_ptr<const RuleID>> rules(ruleList.begin(), ruleList.end());
  const absl::flat_hash_map<model::NetworkSetKey, model::NetworkSet> networkSets(networkSetList.begin(),
                                                                                 networkSetList.end());
  const absl::flat_hash_map<model::ResourceKey, platform::k8s::core::Service> services(serviceList.begin(),
                                                                                       serviceList.end());
  for (const auto& [addr, data] : endpoints) {
    // The cast gives null for a null pointer and also for data that is not an EndpointRecord, so
    // both take the erase branch.
    auto record = std::dynamic_pointer_cast<const EndpointRecord>(data);
    if (record != nullptr) {
      // Replaces the whole list of the address. The cache's table of endpoint keys is not filled,
      // so GetEndpointKeys does not report this record.
      epCache_->ipToEndpoints_[addr] = {record};
    } else {
      epCache_->ipToEndpoints_.erase(addr);
    }
  }
  for (const auto& [prefix, id] : rules) {
    if (id != nullptr) {
      polCache_.nflogPrefixHash_[prefix] = PolicyLookupsCache::Entry{.ruleID = id, .id64 = 0};
    } else {
      polCache_.nflogPrefixHash_.erase(prefix);
    }
  }
  // These handlers lock, index and update gauges themselves. An empty list therefore removes
  // nothing that an earlier call stored.
  for (const auto& [key, set] : networkSets) nsCache_.OnUpdate(PutUpdate(key, set));
  for (const auto& [key, service] : services) svcCache_.OnResourceUpdate(PutUpdate(key, service));
}

}  // namespace nerova::tovak::calc
