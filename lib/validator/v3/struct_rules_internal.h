#pragma once
// lib/validator/v3/struct_rules_internal.h: what the struct rules of resource validation share.
// Included only by lib/validator/v3/*.cc.
//
// A finding goes through Report (findings.h). Maps are read in key order, so
// findings over annotations and labels come sorted by key.

#include "lib/std/sortedmap/map.h"
#include "lib/validator/v3/findings.h"
#include "lib/validator/v3/validator.h"
#include "platform/validator/validator.h"

#include <string>
#include <string_view>

namespace nerova::validator::v3::internal {

/// Each key, lower-cased, through the label-key check ("Metadata.Annotations (key)", the key as
/// written); then the total of key and value bytes above 262144.
void CheckAnnotations(platform::validator::StructLevel& s, const stdx::sortedmap::StringMap& annotations);
/// Each key through the label-key check ("Metadata.Labels (label)"), each value through the
/// label-value check ("Metadata.Labels (value)").
void CheckLabels(platform::validator::StructLevel& s, const stdx::sortedmap::StringMap& labels);
/// A name above 253 bytes: "Metadata.Name", "name is too long by N bytes".
void CheckNameLength(platform::validator::StructLevel& s, const std::string& name);

// Registration, one file per family of record types.
/// Metadata, tiers, the policy kinds and network sets, rule and template annotations.
void RegisterMetadataRules(platform::validator::Validator& validator);
/// Rules, entity rules, HTTP matches, protocols, ports and the endpoint ports.
void RegisterRuleRules(platform::validator::Validator& validator);
/// Workload endpoints, pools, nodes, IPAM, BGP and the agent configuration.
void RegisterResourceRules(platform::validator::Validator& validator);

}  // namespace nerova::validator::v3::internal
