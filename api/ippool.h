#pragma once
// api/ippool.h: IP pools: the address ranges workloads are given addresses from.
//
//   IPPool, IPPoolList
//
// Each kind has the object frame of api/frame.h; its spec (and status) records follow here.

#include "api/frame.h"
#include "lib/std/json/fields.h"

#include <optional>

namespace nerova::api {

/// The desired state of an IPPool.
struct IPPoolSpec {
  friend bool operator==(const IPPoolSpec&, const IPPoolSpec&) = default;
  static constexpr auto JsonFields() { return stdx::json::Fields("IPPoolSpec"); }
};

/// The observed state of an IPPool.
struct IPPoolStatus {
  friend bool operator==(const IPPoolStatus&, const IPPoolStatus&) = default;
  static constexpr auto JsonFields() { return stdx::json::Fields("IPPoolStatus"); }
};

/// IPPool: an address range that workloads are given addresses from; its status is optional and
/// left out when absent.
NEROVA_API_KIND_WITH_STATUS(IPPool, std::optional<IPPoolStatus>, ::nerova::stdx::json::kOmitEmpty);

}  // namespace nerova::api
