#pragma once
// api/network_set.h: network sets: named groups of networks.
//
//   NetworkSet, NetworkSetList
//   GlobalNetworkSet, GlobalNetworkSetList
//
// Each kind has the object frame of api/frame.h; its spec (and status) records follow here.

#include "api/frame.h"
#include "lib/std/json/fields.h"

namespace nerova::api {

/// The desired state of a NetworkSet.
struct NetworkSetSpec {
  friend bool operator==(const NetworkSetSpec&, const NetworkSetSpec&) = default;
  static constexpr auto JsonFields() { return stdx::json::Fields("NetworkSetSpec"); }
};

/// NetworkSet: a namespaced group of networks.
NEROVA_API_KIND(NetworkSet);

/// The desired state of a GlobalNetworkSet.
struct GlobalNetworkSetSpec {
  friend bool operator==(const GlobalNetworkSetSpec&, const GlobalNetworkSetSpec&) = default;
  static constexpr auto JsonFields() { return stdx::json::Fields("GlobalNetworkSetSpec"); }
};

/// GlobalNetworkSet: a cluster-wide group of networks.
NEROVA_API_KIND(GlobalNetworkSet);

}  // namespace nerova::api
