#pragma once
// api/bgp_configuration.h: BGP configuration: cluster-wide and per-node BGP settings.
//
//   BGPConfiguration, BGPConfigurationList
//
// Each kind has the object frame of api/frame.h; its spec (and status) records follow here.

#include "api/frame.h"
#include "lib/std/json/fields.h"

namespace nerova::api {

/// The desired state of a BGPConfiguration.
struct BGPConfigurationSpec {
  friend bool operator==(const BGPConfigurationSpec&, const BGPConfigurationSpec&) = default;
  static constexpr auto JsonFields() { return stdx::json::Fields("BGPConfigurationSpec"); }
};

/// BGPConfiguration: cluster-wide or per-node BGP settings.
NEROVA_API_KIND(BGPConfiguration);

}  // namespace nerova::api
