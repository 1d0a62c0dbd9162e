/*
 * Wraps a Kubernetes object in a model pair without converting its fields; both entry points go
 * through CopyAsPair and differ only in the object type and the kind.
 */
#include "lib/backend/k8s/conversion/service.h"

#include "lib/backend/model/resource.h"

#include <string>

namespace nerova::backend::k8s::conversion {
namespace {

// T needs metadata with a name, a namespace name and a resource version.
template <class T>
model::KVPair CopyAsPair(const T& object, std::string_view kind) {
  model::KVPair pair{.key = model::ResourceKey{.name = object.metadata.name,
                                               .namespaceName = object.metadata.namespaceName,
                                               .kind = std::string(kind)},
                     .revision = object.metadata.resourceVersion};
  // T(object) copies explicitly, which keeps the caller's object out of the pair.
  pair.value = model::Value::Make(T(object));
  return pair;
}

}  // namespace

model::KVPair ServiceToKVP(const platform::k8s::core::Service& service) {
  return CopyAsPair(service, model::kKindKubernetesService);
}

model::KVPair EndpointSliceToKVP(const platform::k8s::discovery::EndpointSlice& slice) {
  return CopyAsPair(slice, model::kKindKubernetesEndpointSlice);
}

}  // namespace nerova::backend::k8s::conversion
