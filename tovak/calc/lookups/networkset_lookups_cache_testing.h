#pragma once
// tovak/calc/lookups/networkset_lookups_cache_testing.h: fixtures of the network-set lookups cache's
// tests: sets of networks as written, their keys, addresses, and a cache on an all-updates
// dispatcher with its gauge.

#include "lib/backend/model/keys.h"
#include "lib/backend/model/values.h"
#include "lib/prometheus/registry.h"
#include "tovak/calc/lookups/networkset_lookups_cache.h"
#include "tovak/dispatcher/dispatcher.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::tovak::calc::networksettesting {

/// A set without labels holding cidrs, each address as written.
backend::model::NetworkSet Set(const std::vector<std::string>& cidrs);
backend::model::NetworkSetKey NS(std::string name);
/// The bytes of an address.
IPBytes A(std::string_view text);

struct Fixture {
  Fixture();
  /// The name of the set holding addr as seen from namespace ns, or "none".
  std::string Find(std::string_view addr, std::string_view ns = "");

  prometheus::Registry registry;
  ::prometheus::Gauge* gauge = nullptr;
  dispatcher::Dispatcher all;
  std::unique_ptr<NetworkSetLookupsCache> cache;
};

}  // namespace nerova::tovak::calc::networksettesting
