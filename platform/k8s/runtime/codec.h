#pragma once
// platform/k8s/runtime/codec.h: known types that carry their JSON codec, so that a scheme can
// decode and encode their objects by kind.
//
//   NEROVA_CHECK(scheme.AddKnownTypes(gv, KnownTypesWithCodecsOf<IPPool, IPPoolList>()));
//   NEROVA_TRY(ObjectPtr pool, scheme.Decode(R"({"apiVersion":"example.dev/v1","kind":"IPPool",...})"));
//
// KnownTypeWithCodecOf instantiates the record's whole codec: call it from a file that
// registers few kinds, not from one that registers many.

#include "lib/std/errors/errors.h"
#include "lib/std/json/json.h"
#include "platform/k8s/runtime/object.h"
#include "platform/k8s/runtime/scheme.h"

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace nerova::platform::k8s::runtime {

/// The KnownType of record T with its JSON codec.
template <ObjectRecord T>
KnownType KnownTypeWithCodecOf() {
  KnownType type = KnownTypeOf<T>();
  type.decode = +[](std::string_view json) -> Result<ObjectPtr> {
    auto object = std::make_unique<TypedObject<T>>();
    NEROVA_CHECK(stdx::json::DecodeInto(json, object->Value()));
    return ObjectPtr(std::move(object));
  };
  type.encode = +[](const Object& object) -> Result<std::string> {
    const T* record = RecordOf<T>(object);
    if (record == nullptr) {
      return Error::New("the object is not a " + std::string(stdx::json::kDescriptor<T>.name));
    }
    return stdx::json::Encode(*record);
  };
  return type;
}

/// The known types of the records T..., with their codecs, in that order; made once.
template <ObjectRecord... T>
std::span<const KnownType> KnownTypesWithCodecsOf() {
  static const KnownType kTypes[] = {KnownTypeWithCodecOf<T>()...};
  return kTypes;
}

}  // namespace nerova::platform::k8s::runtime
