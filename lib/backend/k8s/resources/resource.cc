/*
 * Looks up the codecs of custom-resource records, and turns JSON lists and model values into
 * objects through the codecs and function pointers a ResourceType was made with.
 */
#include "lib/backend/k8s/resources/resource.h"

#include "lib/apis/crdv1/register.h"
#include "platform/log/log.h"

#include <fmt/format.h>

#include <cstdlib>

namespace nerova::backend::k8s::resources {

namespace runtime = platform::k8s::runtime;

namespace internal {

const runtime::KnownType& CodecOf(std::type_index objectType) {
  for (const runtime::KnownType& type : apis::crdv1::KnownTypeList()) {
    // An entry lacking either codec is passed over, because Decode and Encode call through these
    // pointers without checking them.
    if (type.objectType == objectType && type.decode != nullptr && type.encode != nullptr) {
      return type;
    }
  }
  // Every kind a client is made for is among the CRD group's kinds; another is a build fault.
  platform::log::WithField("type", objectType.name()).Error("no codec for the record type of a custom resource");
  std::abort();
}

}  // namespace internal

Result<ResourceItems> ResourceType::DecodeList(std::string_view json) const {
  NEROVA_TRY(ResourcePtr list, list_->decode(json));
  ResourceItems items;
  if (platform::k8s::meta::ListMeta* metadata = list->GetListMeta()) {
    items.metadata = std::move(*metadata);
  }
  // Moves the records out of list, which is not used again; an absent items field gives an empty
  // vector.
  items.items = takeItems_(*list);
  return items;
}

Result<ResourcePtr> ResourceType::FromValue(const model::Value& value) const {
  // Null stands both for a value of another type and for an empty one; the message tells them
  // apart.
  ResourcePtr resource = fromValue_(value);
  if (resource == nullptr) {
    return Error::New(fmt::format("the value is not a {}: it holds {}", Name(),
                                  value.HasValue() ? value.TypeName() : std::string_view("nothing")));
  }
  return resource;
}

}  // namespace nerova::backend::k8s::resources
