#pragma once
// platform/k8s/meta/type_meta.h: the kind and API version every API object carries inline.
//
//   struct Pool {
//     meta::TypeMeta typeMeta;
//     meta::ObjectMeta metadata;
//     static constexpr auto JsonFields() {
//       return json::Fields("Pool", json::Inline(&Pool::typeMeta), json::Field("metadata", &Pool::metadata));
//     }
//   };

#include "lib/std/json/fields.h"
#include "lib/std/json/codec.h"

#include <string>

namespace nerova::platform::k8s::meta {

/// The kind and API version of an object ("IPPool", "crd.example/v3"); both left out of the
/// JSON when empty. Embedded inline, so its keys come first in the object.
struct TypeMeta {
  std::string kind{};
  std::string apiVersion{};

  friend bool operator==(const TypeMeta&, const TypeMeta&) = default;
  NEROVA_JSON_CODEC(TypeMeta);
  static constexpr auto JsonFields() {
    return stdx::json::Fields("TypeMeta", stdx::json::Field("kind", &TypeMeta::kind, stdx::json::kOmitEmpty),
                              stdx::json::Field("apiVersion", &TypeMeta::apiVersion, stdx::json::kOmitEmpty));
  }
};

}  // namespace nerova::platform::k8s::meta
