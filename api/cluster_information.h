#pragma once
// api/cluster_information.h: cluster information: facts about the cluster as a whole.
//
//   ClusterInformation, ClusterInformationList
//
// Each kind has the object frame of api/frame.h; its spec (and status) records follow here.

#include "api/frame.h"
#include "lib/std/json/fields.h"

namespace nerova::api {

/// The desired state of a ClusterInformation.
struct ClusterInformationSpec {
  friend bool operator==(const ClusterInformationSpec&, const ClusterInformationSpec&) = default;
  static constexpr auto JsonFields() { return stdx::json::Fields("ClusterInformationSpec"); }
};

/// ClusterInformation: facts about the cluster as a whole.
NEROVA_API_KIND(ClusterInformation);

}  // namespace nerova::api
