#pragma once
// api/host_endpoint.h: host endpoints: the interfaces of hosts that policy applies to.
//
//   HostEndpoint, HostEndpointList
//
// Each kind has the object frame of api/frame.h; its spec (and status) records follow here.

#include "api/frame.h"
#include "lib/std/json/fields.h"

namespace nerova::api {

/// The desired state of a HostEndpoint.
struct HostEndpointSpec {
  friend bool operator==(const HostEndpointSpec&, const HostEndpointSpec&) = default;
  static constexpr auto JsonFields() { return stdx::json::Fields("HostEndpointSpec"); }
};

/// HostEndpoint: a host interface that policy applies to.
NEROVA_API_KIND(HostEndpoint);

}  // namespace nerova::api
