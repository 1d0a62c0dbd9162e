#pragma once
// lib/backend/k8s/resources/resource.h: the Kubernetes objects the backend handles, and how a
// per-kind client knows the records of its kind.
//
//   Resource, ResourcePtr     a runtime object whose record carries the standard object
//                             metadata: kind (GetObjectKind), deep copy, GetObjectMeta
//   ResourceList              a runtime object of a list record: GetListMeta
//   ResourceType              the record type of one kind and of its list: fresh objects from
//                             JSON, JSON from objects, records moved between objects and values
//   ResourceTypeOf<T, TList>  the ResourceType of a kind's records (ResourceTypeWithCodecs for
//                             records whose codecs the CRD group does not register)
//   VersionConverter          turns an object read from the API server into the system's form
//   Validator                 refuses an object before it is written
//
//   const ResourceType& pools = ResourceTypeOf<api::IPPool, api::IPPoolList>();
//   NEROVA_TRY(ResourcePtr pool, pools.Decode(body));       // holds an api::IPPool
//   pool->GetObjectMeta()->labels["app"] = "web";
//   model::Value value = pools.ToValue(std::move(pool));   // the record, moved into the value
//
// Records stay the plain values of api/ and lib/apis/internalapi; a runtime object holds one
// (platform/k8s/runtime/object.h), and a model::Value holds one shared and immutable. The codecs
// are those the CRD group's scheme registration compiles once (lib/apis/crdv1), so nothing here
// instantiates a record's decoder. A ResourceType is made once per kind and shared by every
// client of it, from any thread.

#include "lib/backend/model/key.h"
#include "lib/std/errors/errors.h"
#include "platform/k8s/meta/list_meta.h"
#include "platform/k8s/runtime/object.h"
#include "platform/k8s/runtime/scheme.h"

#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

namespace nerova::backend::k8s::resources {

/// A Kubernetes object of a kind the backend handles: a runtime object whose GetObjectMeta is
/// never null.
using Resource = platform::k8s::runtime::Object;
using ResourcePtr = platform::k8s::runtime::ObjectPtr;
/// A list object: a runtime object whose GetListMeta is never null.
using ResourceList = platform::k8s::runtime::Object;

/// One page of a kind's list, its items as objects of their own.
struct ResourceItems {
  platform::k8s::meta::ListMeta metadata{};
  std::vector<ResourcePtr> items{};
};

namespace internal {

/// The codec of the record held by objects of type objectType, among the CRD group's known
/// types; a type without one there is a programming fault (the process aborts).
const platform::k8s::runtime::KnownType& CodecOf(std::type_index objectType);

}  // namespace internal

/// What a client knows of its kind's records. Made by ResourceTypeOf; all operations are safe
/// from any thread.
class ResourceType {
 public:
  /// The record type's name, which is also its kind ("IPPool").
  std::string_view Name() const { return object_->name; }
  /// A fresh object of the record type read from json; the reader's error otherwise.
  Result<ResourcePtr> Decode(std::string_view json) const { return object_->decode(json); }
  /// A fresh list object read from json, its items split into objects.
  Result<ResourceItems> DecodeList(std::string_view json) const;
  /// The JSON of an object of the record type (its type metadata as it carries it).
  Result<std::string> Encode(const Resource& resource) const { return object_->encode(resource); }
  /// Whether resource holds a record of this type.
  bool Holds(const Resource& resource) const { return std::type_index(typeid(resource)) == object_->objectType; }

  /// A copy of the record value holds, as an object; an error naming both types when value
  /// holds another type or nothing.
  Result<ResourcePtr> FromValue(const model::Value& value) const;
  /// The record of resource, moved into a value; an empty value when resource holds another
  /// type.
  model::Value ToValue(ResourcePtr resource) const { return toValue_(*resource); }

  struct Functions {
    const platform::k8s::runtime::KnownType* object;
    const platform::k8s::runtime::KnownType* list;
    ResourcePtr (*fromValue)(const model::Value& value);
    model::Value (*toValue)(Resource& resource);
    std::vector<ResourcePtr> (*takeItems)(ResourceList& list);
  };
  explicit ResourceType(const Functions& functions)
      : object_(functions.object),
        list_(functions.list),
        fromValue_(functions.fromValue),
        toValue_(functions.toValue),
        takeItems_(functions.takeItems) {}

 private:
  const platform::k8s::runtime::KnownType* object_;
  const platform::k8s::runtime::KnownType* list_;
  ResourcePtr (*fromValue_)(const model::Value& value);
  model::Value (*toValue_)(Resource& resource);
  std::vector<ResourcePtr> (*takeItems_)(ResourceList& list);
};

/// The ResourceType of kind records T (with object metadata) listed as TList (with list
/// metadata and items of T), decoding and encoding with the given codecs (registered with
/// runtime::KnownTypeWithCodecOf), which must outlive it: for records the CRD group does not
/// register, such as the primary group's forms of the IPAM kinds.
template <platform::k8s::runtime::ObjectRecord T, platform::k8s::runtime::ObjectRecord TList>
  requires platform::k8s::runtime::HasObjectMeta<T> && platform::k8s::runtime::HasListMeta<TList>
ResourceType ResourceTypeWithCodecs(const platform::k8s::runtime::KnownType& objectCodec,
                                    const platform::k8s::runtime::KnownType& listCodec) {
  namespace runtime = platform::k8s::runtime;
  return ResourceType({
      .object = &objectCodec,
      .list = &listCodec,
      .fromValue = +[](const model::Value& value) -> ResourcePtr {
        const T* record = value.Get<T>();
        return record == nullptr ? nullptr : runtime::MakeObject(*record);
      },
      .toValue = +[](Resource& resource) -> model::Value {
        T* record = runtime::RecordOf<T>(resource);
        return record == nullptr ? model::Value() : model::Value::Make(std::move(*record));
      },
      .takeItems = +[](ResourceList& list) -> std::vector<ResourcePtr> {
        std::vector<ResourcePtr> items;
        TList* record = runtime::RecordOf<TList>(list);
        if (record == nullptr) {
          return items;
        }
        auto take = [&](std::vector<T>& held) {
          items.reserve(held.size());
          for (T& item : held) {
            items.push_back(runtime::MakeObject(std::move(item)));
          }
        };
        if constexpr (requires { record->items.has_value(); }) {
          if (record->items) {
            take(*record->items);
          }
        } else {
          take(record->items);
        }
        return items;
      },
  });
}

/// The ResourceType of kind records T listed as TList, with the codecs the CRD group's scheme
/// registration compiles for them, made on first use.
template <platform::k8s::runtime::ObjectRecord T, platform::k8s::runtime::ObjectRecord TList>
  requires platform::k8s::runtime::HasObjectMeta<T> && platform::k8s::runtime::HasListMeta<TList>
const ResourceType& ResourceTypeOf() {
  namespace runtime = platform::k8s::runtime;
  static const ResourceType type =
      ResourceTypeWithCodecs<T, TList>(internal::CodecOf(std::type_index(typeid(runtime::TypedObject<T>))),
                                       internal::CodecOf(std::type_index(typeid(runtime::TypedObject<TList>))));
  return type;
}

/// Turns an object read from the API server into the form the system uses.
class VersionConverter {
 public:
  virtual ~VersionConverter() = default;
  /// The converted object (it may be resource itself), or an error.
  virtual Result<ResourcePtr> ConvertFromK8s(ResourcePtr resource) const = 0;
};

/// Refuses an object before it is written.
class Validator {
 public:
  virtual ~Validator() = default;
  virtual Result<void> Validate(const Resource& resource) const = 0;
};

}  // namespace nerova::backend::k8s::resources
