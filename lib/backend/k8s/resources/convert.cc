/*
 * Reduces a Kubernetes object to the few fields that identify it, so it can be logged without its
 * content. A runtime object is read through its accessors, and JSON text is decoded into a small
 * frame first. Both paths fill the same ObjectIdentity, which String() renders on one line.
 */
#include "lib/backend/k8s/resources/convert.h"

#include "lib/std/json/json.h"
#include "platform/k8s/meta/object_meta.h"
#include "platform/k8s/meta/type_meta.h"

#include <fmt/format.h>

namespace nerova::backend::k8s::resources {
namespace {

namespace meta = platform::k8s::meta;

// What an identity is read from; every other member of the object is skipped.
struct IdentityFrame {
  meta::TypeMeta typeMeta{};
  meta::ObjectMeta metadata{};
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    // Inline puts the type metadata fields at the top level of the JSON object, beside "metadata",
    // as Kubernetes lays them out.
    return json::Fields("IdentityFrame", json::Inline(&IdentityFrame::typeMeta),
                        json::Field("metadata", &IdentityFrame::metadata));
  }
};

}  // namespace

std::string ObjectIdentity::String() const {
  return fmt::format("{{Kind:{} Namespace:{} Name:{} ResourceVersion:{} UID:{}}}", kind, namespaceName, name,
                     resourceVersion, uid);
}

ObjectIdentity IdentityOf(const platform::k8s::runtime::Object& object) {
  ObjectIdentity identity{.kind = object.GetObjectKind().GetGroupVersionKind().kind};
  // An object without metadata still gives an identity: the kind is set and the other four fields
  // stay empty.
  if (const meta::ObjectMeta* metadata = object.GetObjectMeta()) {
    identity.namespaceName = metadata->namespaceName;
    identity.name = metadata->name;
    identity.resourceVersion = metadata->resourceVersion;
    identity.uid = metadata->uid;
  }
  return identity;
}

Result<ObjectIdentity> IdentityOfJson(std::string_view object) {
  NEROVA_TRY(IdentityFrame frame, stdx::json::Decode<IdentityFrame>(object));
  return ObjectIdentity{.kind = std::move(frame.typeMeta.kind),
                        .namespaceName = std::move(frame.metadata.namespaceName),
                        .name = std::move(frame.metadata.name),
                        .resourceVersion = std::move(frame.metadata.resourceVersion),
                        .uid = std::move(frame.metadata.uid)};
}

}  // namespace nerova::backend::k8s::resources
