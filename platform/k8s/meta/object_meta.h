#pragma once
// platform/k8s/meta/object_meta.h: the identity and bookkeeping every API object carries.
//
//   ObjectMeta      name, namespace, uid, revision, timestamps, labels, owners, finalizers
//   OwnerReference  one object that owns this one
//
// The JSON form is the API server's: texts, generation, labels, annotations, owners,
// finalizers and managed fields are left out when empty, creationTimestamp is always written
// (null for the zero time), so empty metadata is {"creationTimestamp":null}:
//   {"name":"p1","namespace":"ns","uid":"8f1c...","resourceVersion":"42","generation":3,
//    "creationTimestamp":"2024-03-01T12:30:05Z","labels":{"app":"web"}}
//
// Records are plain values: a copy shares nothing with its source.

#include "lib/std/json/fields.h"
#include "platform/k8s/meta/time.h"
#include "lib/std/sortedmap/map.h"
#include "lib/std/json/codec.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nerova::platform::k8s::meta {

/// An object that owns the one holding this reference.
struct OwnerReference {
  std::string apiVersion{};
  std::string kind{};
  std::string name{};
  std::string uid{};
  /// Whether the owner is the managing controller; left out when absent.
  std::optional<bool> controller{};
  /// Whether deleting the owner waits for this object; left out when absent.
  std::optional<bool> blockOwnerDeletion{};

  friend bool operator==(const OwnerReference&, const OwnerReference&) = default;
  NEROVA_JSON_CODEC(OwnerReference);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("OwnerReference", json::Field("apiVersion", &OwnerReference::apiVersion),
                        json::Field("kind", &OwnerReference::kind), json::Field("name", &OwnerReference::name),
                        json::Field("uid", &OwnerReference::uid),
                        json::Field("controller", &OwnerReference::controller, json::kOmitEmpty),
                        json::Field("blockOwnerDeletion", &OwnerReference::blockOwnerDeletion, json::kOmitEmpty));
  }
};

/// An object's metadata, members in the API's order.
struct ObjectMeta {
  std::string name{};
  /// A prefix from which the server makes a unique name when name is empty.
  std::string generateName{};
  /// "namespace"; empty for cluster-wide objects.
  std::string namespaceName{};
  std::string selfLink{};
  std::string uid{};
  /// The datastore revision; updates compare it before they write.
  std::string resourceVersion{};
  /// The spec's generation; 0 is left out.
  int64_t generation = 0;
  /// Always written; the zero time is null.
  Time creationTimestamp{};
  std::optional<Time> deletionTimestamp{};
  std::optional<int64_t> deletionGracePeriodSeconds{};
  stdx::sortedmap::StringMap labels{};
  stdx::sortedmap::StringMap annotations{};
  std::vector<OwnerReference> ownerReferences{};
  std::vector<std::string> finalizers{};
  /// Field-ownership entries, carried as they came.
  std::vector<stdx::json::RawJson> managedFields{};

  const std::string& GetName() const { return name; }
  const std::string& GetNamespace() const { return namespaceName; }
  const std::string& GetUID() const { return uid; }
  const std::string& GetResourceVersion() const { return resourceVersion; }
  const stdx::sortedmap::StringMap& GetLabels() const { return labels; }
  const stdx::sortedmap::StringMap& GetAnnotations() const { return annotations; }

  friend bool operator==(const ObjectMeta&, const ObjectMeta&) = default;
  NEROVA_JSON_CODEC(ObjectMeta);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("ObjectMeta", json::Field("name", &ObjectMeta::name, json::kOmitEmpty),
                        json::Field("generateName", &ObjectMeta::generateName, json::kOmitEmpty),
                        json::Field("namespace", &ObjectMeta::namespaceName, json::kOmitEmpty),
                        json::Field("selfLink", &ObjectMeta::selfLink, json::kOmitEmpty),
                        json::Field("uid", &ObjectMeta::uid, json::kOmitEmpty),
                        json::Field("resourceVersion", &ObjectMeta::resourceVersion, json::kOmitEmpty),
                        json::Field("generation", &ObjectMeta::generation, json::kOmitEmpty),
                        json::Field("creationTimestamp", &ObjectMeta::creationTimestamp),
                        json::Field("deletionTimestamp", &ObjectMeta::deletionTimestamp, json::kOmitEmpty),
                        json::Field("deletionGracePeriodSeconds", &ObjectMeta::deletionGracePeriodSeconds,
                                    json::kOmitEmpty),
                        json::Field("labels", &ObjectMeta::labels, json::kOmitEmpty),
                        json::Field("annotations", &ObjectMeta::annotations, json::kOmitEmpty),
                        json::Field("ownerReferences", &ObjectMeta::ownerReferences, json::kOmitEmpty),
                        json::Field("finalizers", &ObjectMeta::finalizers, json::kOmitEmpty),
                        json::Field("managedFields", &ObjectMeta::managedFields, json::kOmitEmpty));
  }
};

}  // namespace nerova::platform::k8s::meta
