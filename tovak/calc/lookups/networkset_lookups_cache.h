#pragma once
// tovak/calc/lookups/networkset_lookups_cache.h: which network set an address belongs to, for flow
// collection, when no endpoint owns it.
//
//   NetworkSetLookupsCache   every network set by key, and the IP trie over their CIDRs; the
//                            answer for an address is the longest-prefix set of the asked
//                            namespace, else a global one, else one of another namespace
//
//   calc::NetworkSetLookupsCache sets(metrics.networkSets);
//   sets.RegisterWith({.allUpdates = &root});
//   auto [set, found] = sets.GetNetworkSetFromIPWithNamespace(*IPStringToArray("10.1.2.3"), "ns1");
//
// The graph's task is the only writer; lookups from any thread under the read lock. Records
// are immutable once stored; readers keep them after the lock.

#include "lib/backend/api/syncer.h"
#include "lib/backend/model/endpoint_keys.h"
#include "lib/std/sync/rw_mutex.h"
#include "tovak/calc/lookups/endpoint_lookups_cache.h"
#include "tovak/calc/lookups/ip_trie.h"
#include "tovak/dispatcher/dispatcher.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <prometheus/gauge.h>

#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>

namespace nerova::tovak::calc {

/// One network set as lookups return it.
class NetworkSetData final : public EndpointData {
 public:
  NetworkSetData(backend::model::Key key, absl::flat_hash_set<ip::CIDR> cidrs, stdx::uniquelabels::Map labels)
      : key_(std::move(key)), cidrs_(std::move(cidrs)), labels_(std::move(labels)) {}
  const MatchData* EgressMatchData() const override { return nullptr; }
  const std::string& GenerateName() const override;
  const MatchData* IngressMatchData() const override { return nullptr; }
  bool IsHostEndpoint() const override { return false; }
  bool IsLocal() const override { return false; }
  const backend::model::Key& Key() const override { return key_; }
  const stdx::uniquelabels::Map& Labels() const override { return labels_; }
  const absl::flat_hash_set<ip::CIDR>& CIDRs() const { return cidrs_; }

 private:
  backend::model::Key key_;
  absl::flat_hash_set<ip::CIDR> cidrs_;
  stdx::uniquelabels::Map labels_;
};

class NetworkSetLookupsCache {
 public:
  /// gauge (the network-sets gauge) may be null.
  explicit NetworkSetLookupsCache(::prometheus::Gauge* gauge = nullptr) : gauge_(gauge) {}
  NetworkSetLookupsCache(const NetworkSetLookupsCache&) = delete;
  NetworkSetLookupsCache& operator=(const NetworkSetLookupsCache&) = delete;

  /// Registers OnUpdate for network sets on the all-updates dispatcher.
  void RegisterWith(const dispatcher::Dispatchers& dispatchers);
  /// Stores or removes a network set. Always false.
  bool OnUpdate(const backend::api::Update& update);

  std::pair<EndpointDataPtr, bool> GetNetworkSetFromIP(const IPBytes& addr) const;
  std::pair<EndpointDataPtr, bool> GetNetworkSetFromIPWithNamespace(const IPBytes& addr, std::string_view ns) const;
  /// The trie's CIDR lines, "-------", then each set's name, "   cidrs: ..." and " domains: ".
  std::string DumpNetworksets() const;

 private:
  void AddOrUpdateNetworkSet(const backend::model::Key& key, std::shared_ptr<const NetworkSetData> record);
  void RemoveNetworkSet(const backend::model::Key& key);
  void SetGaugeLocked();

  ::prometheus::Gauge* gauge_;
  mutable stdx::sync::RWMutex nsMutex_;
  absl::flat_hash_map<backend::model::NetworkSetKey, std::shared_ptr<const NetworkSetData>> networkSets_;
  // Lookups only read it, but the trie has no const walk.
  mutable IpTrie ipTree_;
};

}  // namespace nerova::tovak::calc
