#pragma once
// platform/k8s/core/object_reference.h: a reference to another object by kind, namespace and
// name (the target of an endpoint, the secrets of a service account). Every member is left out
// when empty.

#include "lib/std/json/fields.h"
#include "lib/std/json/codec.h"

#include <string>

namespace nerova::platform::k8s::core {

struct ObjectReference {
  std::string kind{};
  std::string namespaceName{};  // "namespace"
  std::string name{};
  std::string uid{};
  std::string apiVersion{};
  std::string resourceVersion{};
  /// A path inside the object ("spec.containers{web}"), when the reference is to a part of it.
  std::string fieldPath{};

  friend bool operator==(const ObjectReference&, const ObjectReference&) = default;
  NEROVA_JSON_CODEC(ObjectReference);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("ObjectReference", json::Field("kind", &ObjectReference::kind, json::kOmitEmpty),
                        json::Field("namespace", &ObjectReference::namespaceName, json::kOmitEmpty),
                        json::Field("name", &ObjectReference::name, json::kOmitEmpty),
                        json::Field("uid", &ObjectReference::uid, json::kOmitEmpty),
                        json::Field("apiVersion", &ObjectReference::apiVersion, json::kOmitEmpty),
                        json::Field("resourceVersion", &ObjectReference::resourceVersion, json::kOmitEmpty),
                        json::Field("fieldPath", &ObjectReference::fieldPath, json::kOmitEmpty));
  }
};

}  // namespace nerova::platform::k8s::core
