#pragma once
// platform/k8s/meta/secret_key_selector.h: a reference to one key of a secret.
//
//   {"name":"bgp-passwords","key":"peer-a"}          (optional left out when absent)

#include "lib/std/json/fields.h"
#include "lib/std/json/codec.h"

#include <optional>
#include <string>

namespace nerova::platform::k8s::meta {

/// A reference to an object in the same namespace, by name; the name is left out when empty.
struct LocalObjectReference {
  std::string name{};

  friend bool operator==(const LocalObjectReference&, const LocalObjectReference&) = default;
  NEROVA_JSON_CODEC(LocalObjectReference);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("LocalObjectReference", json::Field("name", &LocalObjectReference::name, json::kOmitEmpty));
  }
};

/// One key of a secret: the secret's name (inline), the key (always written) and whether the
/// secret or key may be missing (left out when absent).
struct SecretKeySelector {
  LocalObjectReference localObjectReference{};
  std::string key{};
  std::optional<bool> optional{};

  friend bool operator==(const SecretKeySelector&, const SecretKeySelector&) = default;
  NEROVA_JSON_CODEC(SecretKeySelector);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("SecretKeySelector", json::Inline(&SecretKeySelector::localObjectReference),
                        json::Field("key", &SecretKeySelector::key),
                        json::Field("optional", &SecretKeySelector::optional, json::kOmitEmpty));
  }
};

}  // namespace nerova::platform::k8s::meta
