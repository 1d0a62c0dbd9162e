#pragma once
// api/tovak_configuration.h: the agent configuration kind.
//
//   TovakConfiguration, TovakConfigurationList
//
// Each kind has the object frame of api/frame.h; its spec (and status) records follow here.

#include "api/frame.h"
#include "lib/std/json/fields.h"

namespace nerova::api {

/// The desired state of a TovakConfiguration.
struct TovakConfigurationSpec {
  friend bool operator==(const TovakConfigurationSpec&, const TovakConfigurationSpec&) = default;
  static constexpr auto JsonFields() { return stdx::json::Fields("TovakConfigurationSpec"); }
};

/// TovakConfiguration: the policy agent's configuration.
NEROVA_API_KIND(TovakConfiguration);

}  // namespace nerova::api
