#pragma once
// cni-plugin/pkg/dataplane/windows/policy_records.h: the provider-address policy documents the
// host endpoint and the container endpoints of an Overlay network carry.

#include "lib/std/json/fields.h"

#include <string>

namespace nerova::cni_plugin::dataplane::windows {

/// The version 1 policy {"Type":"PA","PA":"<address>"}.
struct PaPolicy {
  std::string type = "PA";
  std::string pa{};
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("PaPolicy", json::Field("Type", &PaPolicy::type), json::Field("PA", &PaPolicy::pa));
  }
};

/// The settings of an HCN "ProviderAddress" policy.
struct ProviderAddressSettings {
  std::string providerAddress{};
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("ProviderAddressSettings",
                        json::Field("ProviderAddress", &ProviderAddressSettings::providerAddress));
  }
};

}  // namespace nerova::cni_plugin::dataplane::windows
