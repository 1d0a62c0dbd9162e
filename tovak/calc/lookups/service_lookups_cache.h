#pragma once
// tovak/calc/lookups/service_lookups_cache.h: which Kubernetes service port a flow's pre-DNAT
// destination addresses, for flow collection.
//
//   ServicePortName        namespace, service name, port name ("*" where merged entries
//                          differ) and protocol text
//   ServiceAddrIndexer     every service's cluster and external addresses by (address, port,
//                          protocol) and its node ports by (port, protocol)
//   ServiceLookupsCache    the indexer behind a read/write lock, fed by the root dispatcher
//   IPStringToArray        an address text as 16 bytes (IPv4 in IPv4-mapped form)
//   LookupsCacheMetrics    the three exported cache gauges, registered once at start
//
//   calc::ServiceLookupsCache services(metrics.services);
//   services.RegisterWith({.allUpdates = &root});
//   auto [port, found] = services.GetServiceFromPreDNATDest(*IPStringToArray("10.96.0.10"), 53, 17);
//
// The graph's task is the only writer and holds the write lock for the whole of one service's
// update; the lookups may be called from any thread and return copies.

#include "lib/backend/api/syncer.h"
#include "lib/backend/model/resource.h"
#include "lib/net/ip.h"
#include "lib/prometheus/registry.h"
#include "lib/std/errors/errors.h"
#include "lib/std/sync/rw_mutex.h"
#include "platform/k8s/core/service.h"
#include "tovak/dispatcher/dispatcher.h"

#include <absl/container/flat_hash_map.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nerova::tovak::calc {

/// An address in 16-byte form.
using IPBytes = std::array<uint8_t, 16>;

/// The 16-byte form of the address before the first "/" of text; nothing for the empty text,
/// "None" (a headless service's cluster address) or text that is not an address or CIDR.
std::optional<IPBytes> IPStringToArray(std::string_view text);
/// The 16-byte form of a 4- or 16-byte address; nothing for another length.
std::optional<IPBytes> IPToArray(const net::IP& ip);

/// The gauges of the endpoint, network-set and service lookup caches.
struct LookupsCacheMetrics {
  ::prometheus::Gauge* endpoints = nullptr;
  ::prometheus::Gauge* networkSets = nullptr;
  ::prometheus::Gauge* services = nullptr;
};

/// Registers "tovak_collector_lookupcache_endpoints", "..._networksets" and "..._services" with
/// registry; an error when a name is taken.
Result<LookupsCacheMetrics> RegisterLookupsCacheMetrics(prometheus::Registry& registry);

struct ServicePortName {
  std::string namespaceName{};
  std::string name{};
  std::string port{};
  /// "TCP", "UDP", "SCTP" or empty.
  std::string protocol{};

  friend bool operator==(const ServicePortName&, const ServicePortName&) = default;
};

/// 6 for "TCP", 17 for "UDP", 132 for "SCTP", 0 for anything else.
int ProtocolNumber(std::string_view protocol);

class ServiceAddrIndexer {
 public:
  /// Indexes service under key, replacing what its previous `spec` contributed;
  /// nothing happens when `spec` is unchanged.
  void AddOrUpdateService(const backend::model::ResourceKey& key, const platform::k8s::core::Service& service);
  /// Drops the service's contributions; nothing when it is unknown.
  void RemoveService(const backend::model::ResourceKey& key);

  /// The merged port names of the services on (address, port, protocol); nothing when none.
  std::optional<ServicePortName> AddressLookup(const IPBytes& ip, int port, int proto) const;
  /// The merged port names of the services on node port (port, protocol); nothing when none.
  std::optional<ServicePortName> NodePortLookup(int port, int proto) const;
  const platform::k8s::core::ServiceSpec* Spec(const backend::model::ResourceKey& key) const;
  size_t NumServices() const { return services_.size(); }

 private:
  struct IPPortProtoKey {
    IPBytes ip{};
    int port = 0;
    int proto = 0;
    friend bool operator==(const IPPortProtoKey&, const IPPortProtoKey&) = default;
    template <class H>
    friend H AbslHashValue(H h, const IPPortProtoKey& k) {
      return H::combine(std::move(h), k.ip, k.port, k.proto);
    }
  };
  struct PortProtoKey {
    int port = 0;
    int proto = 0;
    friend bool operator==(const PortProtoKey&, const PortProtoKey&) = default;
    template <class H>
    friend H AbslHashValue(H h, const PortProtoKey& k) {
      return H::combine(std::move(h), k.port, k.proto);
    }
  };

  void HandleService(const backend::model::ResourceKey& key, const platform::k8s::core::ServiceSpec& spec, bool add);

  absl::flat_hash_map<IPPortProtoKey, std::vector<ServicePortName>> ipPortProtoToServices_;
  absl::flat_hash_map<PortProtoKey, std::vector<ServicePortName>> nodePortServices_;
  absl::flat_hash_map<backend::model::ResourceKey, platform::k8s::core::ServiceSpec> services_;
};

class ServiceLookupsCache {
 public:
  /// gauge (the services gauge) may be null.
  explicit ServiceLookupsCache(::prometheus::Gauge* gauge = nullptr) : gauge_(gauge) {}
  ServiceLookupsCache(const ServiceLookupsCache&) = delete;
  ServiceLookupsCache& operator=(const ServiceLookupsCache&) = delete;

  /// Registers OnResourceUpdate for resource keys on the all-updates dispatcher.
  void RegisterWith(const dispatcher::Dispatchers& dispatchers);
  /// Indexes or unindexes a Kubernetes service; other kinds are ignored. Always false.
  bool OnResourceUpdate(const backend::api::Update& update);

  /// The service port on the address, port and protocol, else the one on that node port,
  /// whatever the address.
  std::pair<ServicePortName, bool> GetServiceFromPreDNATDest(const IPBytes& ip, int port, int proto) const;
  std::pair<ServicePortName, bool> GetNodePortService(int port, int proto) const;
  std::pair<platform::k8s::core::ServiceSpec, bool> GetServiceSpecFromResourceKey(
      const backend::model::ResourceKey& key) const;

 private:
  ::prometheus::Gauge* gauge_;
  mutable stdx::sync::RWMutex mutex_;
  ServiceAddrIndexer suh_;  // guarded by mutex_
};

}  // namespace nerova::tovak::calc
