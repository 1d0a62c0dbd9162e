#pragma once
// tovak/calc/lookups/endpoint_lookups_cache_testing.h: fixtures of the endpoint lookups cache's tests:
// addresses, remote workload endpoints with their networks, and a cache on a fake clock fed
// by an all-updates and a remote-endpoint dispatcher.

#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/values.h"
#include "lib/prometheus/registry.h"
#include "lib/std/clock/fake_clock.h"
#include "tovak/calc/lookups/endpoint_lookups_cache.h"
#include "tovak/calc/lookups/service_lookups_cache.h"
#include "tovak/dispatcher/dispatcher.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::tovak::calc::endpointcachetesting {

/// The bytes of an address; a test failure when text is none.
IPBytes A(std::string_view text);
/// The pod "ns1/<pod>"'s endpoint "eth0" on host.
backend::model::WorkloadEndpointKey Wep(std::string host, std::string pod);
/// An endpoint labelled app=web with the given networks, each in the list of its family.
backend::model::WorkloadEndpoint WepValue(std::vector<std::string> cidrs, std::string generateName = "");
/// key's text form.
std::string K(const backend::model::WorkloadEndpointKey& key);

// A remote-endpoint dispatcher and an all-updates dispatcher feeding one cache on a fake clock.
struct Fixture {
  Fixture();
  /// The key of the endpoint holding addr, or "none".
  std::string Find(std::string_view addr);
  double Gauge() const;

  prometheus::Registry registry;
  LookupsCacheMetrics metrics;
  stdx::clock::FakeClock clock;
  dispatcher::Dispatcher all;
  dispatcher::Dispatcher remote;
  std::unique_ptr<EndpointLookupsCache> cache;
};

}  // namespace nerova::tovak::calc::endpointcachetesting
