#pragma once
// lib/backend/k8s/resources/convert.h: conversions of Kubernetes objects into KVPairs, as every
// per-kind list and watch of the Kubernetes backend applies them.
//
//   ConvertK8sResourceToKVPair<T>       one object -> one pair, or none, or an error
//   ConvertK8sResourceToKVPairs<T>      one object -> any number of pairs, or an error
//   ConvertK8sResourceOneToOneAdapter   the first form as the second
//   ObjectIdentity, IdentityOf          what names an object in a log line: kind, namespace,
//                                       name, resource version, UID, and nothing of its content
//
//   ConvertK8sResourceToKVPair<api::IPPool> toPair = [](api::IPPool&& pool) -> Result<std::optional<model::KVPair>> {
//     model::ResourceKey key{.name = pool.metadata.name, .kind = "IPPool"};
//     std::string revision = pool.metadata.resourceVersion;
//     return model::KVPair{.key = key, .value = model::Value::Make(std::move(pool)), .revision = revision};
//   };
//
// Objects are the typed records of platform/k8s, api and lib/apis/internalapi, or runtime objects
// holding them; a conversion takes its object by rvalue so that it can move it into the pair's
// value.

#include "lib/backend/model/key.h"
#include "lib/std/errors/errors.h"
#include "lib/std/json/fields.h"
#include "platform/k8s/runtime/object.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nerova::backend::k8s::resources {

template <class T>
using ConvertK8sResourceToKVPair = std::function<Result<std::optional<model::KVPair>>(T&& object)>;
template <class T>
using ConvertK8sResourceToKVPairs = std::function<Result<std::vector<model::KVPair>>(T&& object)>;

/// convert as a one-to-many conversion: an error stays the error, no pair gives no pairs, a
/// pair gives a list of that pair.
template <class T>
ConvertK8sResourceToKVPairs<T> ConvertK8sResourceOneToOneAdapter(ConvertK8sResourceToKVPair<T> convert) {
  return [convert = std::move(convert)](T&& object) -> Result<std::vector<model::KVPair>> {
    NEROVA_TRY(std::optional<model::KVPair> pair, convert(std::move(object)));
    std::vector<model::KVPair> pairs;
    if (pair) {
      pairs.push_back(std::move(*pair));
    }
    return pairs;
  };
}

/// The identity of an object, for log lines that must not carry its content.
struct ObjectIdentity {
  std::string kind{};
  std::string namespaceName{};
  std::string name{};
  std::string resourceVersion{};
  std::string uid{};

  /// "{Kind:Pod Namespace:ns Name:web ResourceVersion:12 UID:...}".
  std::string String() const;
};

/// A type that reads from JSON as a kind: a record, or a type with JSON hooks of its own that
/// names itself (kJsonTypeName).
template <class T>
concept KindRecord = stdx::json::Record<T> || requires {
  { T::kJsonTypeName } -> std::convertible_to<std::string_view>;
};

/// The type name of a kind's record.
template <KindRecord T>
constexpr std::string_view KindNameOf() {
  if constexpr (stdx::json::Record<T>) {
    return stdx::json::kDescriptor<T>.name;
  } else {
    return T::kJsonTypeName;
  }
}

/// The identity of a record with metadata (meta::ObjectMeta); the kind is the one the object
/// carries, else the record's type name.
template <KindRecord T>
ObjectIdentity IdentityOf(const T& object) {
  ObjectIdentity identity;
  if constexpr (requires { object.typeMeta.kind; }) {
    identity.kind = object.typeMeta.kind;
  }
  if (identity.kind.empty()) {
    identity.kind = std::string(KindNameOf<T>());
  }
  if constexpr (requires { object.metadata.uid; }) {
    identity.namespaceName = object.metadata.namespaceName;
    identity.name = object.metadata.name;
    identity.resourceVersion = object.metadata.resourceVersion;
    identity.uid = object.metadata.uid;
  }
  return identity;
}

/// The identity of a runtime object: the kind it carries, and its metadata when it has some.
ObjectIdentity IdentityOf(const platform::k8s::runtime::Object& object);
inline ObjectIdentity IdentityOf(const platform::k8s::runtime::ObjectPtr& object) { return IdentityOf(*object); }

/// The identity of an object given as JSON text; an error when the text is not an object
/// whose kind and metadata read as such.
Result<ObjectIdentity> IdentityOfJson(std::string_view object);

}  // namespace nerova::backend::k8s::resources
