#pragma once
// api/node_status.h: node status: what a node reports about itself.
//
//   NerovaNodeStatus, NerovaNodeStatusList
//
// Each kind has the object frame of api/frame.h; its spec (and status) records follow here.

#include "api/frame.h"
#include "lib/std/json/fields.h"

namespace nerova::api {

/// The desired state of a NerovaNodeStatus.
struct NerovaNodeStatusSpec {
  friend bool operator==(const NerovaNodeStatusSpec&, const NerovaNodeStatusSpec&) = default;
  static constexpr auto JsonFields() { return stdx::json::Fields("NerovaNodeStatusSpec"); }
};

/// The observed state of a NerovaNodeStatus.
struct NerovaNodeStatusStatus {
  friend bool operator==(const NerovaNodeStatusStatus&, const NerovaNodeStatusStatus&) = default;
  static constexpr auto JsonFields() { return stdx::json::Fields("NerovaNodeStatusStatus"); }
};

/// NerovaNodeStatus: what a node reports about itself; its status is held by value and always
/// written.
NEROVA_API_KIND_WITH_STATUS(NerovaNodeStatus, NerovaNodeStatusStatus, ::nerova::stdx::json::Omit::kNever);

}  // namespace nerova::api
