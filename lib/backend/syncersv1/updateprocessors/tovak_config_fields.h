#pragma once
// lib/backend/syncersv1/updateprocessors/tovak_config_fields.h: one agent configuration
// resource flattened into the agent's v1 configuration names and texts.
//
//   ExtractTovakConfigFields   every `spec` field with a value, under its v1 name, then every
//                              config annotation override
//
//   nerova::api::TovakConfiguration config{.metadata = {.name = "default"}};
//   config.spec.ipipMTU = 1400;
//   config.metadata.annotations["config.nerova.dev/Foo"] = "bar";
//   ExtractTovakConfigFields(config);   // {"Foo": "bar", "IpInIpMtu": "1400"}
//
// Field texts: booleans "true"/"false", integers in decimal, durations as a number of seconds
// (milliseconds for IptablesLockProbeIntervalMillis) in Go's shortest float form ("1.5",
// "1e+06"), text lists joined with ",", text maps as "k=v," per entry in key order, and the
// failsafe ports, route-table ranges, health timeout overrides and eBPF conntrack timeouts in
// their own forms (tovak_config_render_internal.h). An unset field and an empty text have no
// entry. Pure and safe from any thread.

#include "api/tovak_configuration.h"

#include <map>
#include <string>

namespace nerova::backend::syncersv1::updateprocessors {

/// The v1 configuration of config: name to text, ordered by name. A field without a value
/// has no entry; an annotation whose key begins with the config annotation prefix sets the
/// name after the prefix to its text, replacing the field of that name.
std::map<std::string, std::string> ExtractTovakConfigFields(const nerova::api::TovakConfiguration& config);

}  // namespace nerova::backend::syncersv1::updateprocessors
