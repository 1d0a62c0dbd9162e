#pragma once
// platform/k8s/runtime/object.h: the runtime object interface, and the holder that gives it to
// plain records.
//
//   ObjectKind      get and set the kind and API version an object carries
//   Object          what a scheme makes and recognises: its kind, a deep copy of itself, and
//                   the standard object metadata or list metadata its record carries
//   ObjectRecord    a record that can be an Object: it describes its fields and copies as a value
//   HasTypeMeta     a record holding its kind and API version in a member typeMeta
//   HasObjectMeta   a record holding the standard object metadata in a member metadata
//   HasListMeta     a list record holding its list metadata in a member metadata
//   TypedObject<T>  the Object holding one record T by value
//   MakeObject / RecordOf   wrap a record, and reach the record inside an Object again
//
//   ObjectPtr obj = MakeObject(Pool{.metadata = {.name = "pool-1"}});
//   obj->GetObjectKind().SetGroupVersionKind(gv.WithKind("Pool"));
//   if (const Pool* pool = RecordOf<Pool>(*obj)) { Use(pool->metadata.name); }
//
// Design: resource records stay plain aggregate values (designated initialisers, defaulted
// equality, copy as deep copy) with no virtual functions and no base class. The interface is
// implemented once, by the template TypedObject<T>, which holds a T and reads and writes the
// record's own `typeMeta` member for GetObjectKind. A scheme registers and makes
// TypedObject<T>; the dynamic type of the holder identifies the record type. A record without
// a typeMeta member has an empty kind, as a watch event has.

#include "lib/std/json/fields.h"
#include "platform/k8s/meta/list_meta.h"
#include "platform/k8s/meta/object_meta.h"
#include "platform/k8s/meta/type_meta.h"
#include "platform/k8s/runtime/schema.h"

#include <concepts>
#include <memory>
#include <utility>

namespace nerova::platform::k8s::runtime {

/// Access to the kind and API version an object carries (its type metadata).
class ObjectKind {
 public:
  virtual ~ObjectKind() = default;
  /// The kind named by the object's apiVersion and kind texts; empty parts when unset.
  virtual GroupVersionKind GetGroupVersionKind() const = 0;
  /// Sets the object's apiVersion to gvk's group version text and its kind to gvk's kind.
  virtual void SetGroupVersionKind(const GroupVersionKind& gvk) = 0;
};

/// A runtime object: one API object of some registered record type.
class Object {
 public:
  virtual ~Object() = default;
  /// The object's type metadata; valid as long as the object.
  virtual ObjectKind& GetObjectKind() = 0;
  virtual const ObjectKind& GetObjectKind() const = 0;
  /// A deep copy, sharing nothing with this object.
  virtual std::unique_ptr<Object> DeepCopyObject() const = 0;
  /// The object's standard metadata (name, namespace, UID, revision, labels, annotations, ...),
  /// readable and settable; null when the object's record has none. Valid as long as the object.
  virtual meta::ObjectMeta* GetObjectMeta() = 0;
  virtual const meta::ObjectMeta* GetObjectMeta() const = 0;
  /// A list object's metadata (revision, continuation); null for every other object.
  virtual meta::ListMeta* GetListMeta() = 0;
  virtual const meta::ListMeta* GetListMeta() const = 0;
};
using ObjectPtr = std::unique_ptr<Object>;

/// A record with its type metadata in a member named typeMeta.
template <class T>
concept HasTypeMeta = requires(T record) {
  { record.typeMeta } -> std::same_as<meta::TypeMeta&>;
};

/// A record with the standard object metadata in a member named metadata.
template <class T>
concept HasObjectMeta = requires(T record) {
  { record.metadata } -> std::same_as<meta::ObjectMeta&>;
};

/// A list record with its list metadata in a member named metadata.
template <class T>
concept HasListMeta = requires(T record) {
  { record.metadata } -> std::same_as<meta::ListMeta&>;
};

/// A record that a TypedObject can hold: it describes its fields and copies as a value.
/// Records without type metadata (a watch event) report an empty kind and ignore a new one.
template <class T>
concept ObjectRecord = stdx::json::Record<T> && std::copyable<T> && std::default_initializable<T>;

/// The Object holding one record of type T.
template <ObjectRecord T>
class TypedObject final : public Object, public ObjectKind {
 public:
  TypedObject() = default;
  explicit TypedObject(T value) : value_(std::move(value)) {}

  T& Value() { return value_; }
  const T& Value() const { return value_; }

  // Object
  ObjectKind& GetObjectKind() override { return *this; }
  const ObjectKind& GetObjectKind() const override { return *this; }
  std::unique_ptr<Object> DeepCopyObject() const override { return std::make_unique<TypedObject>(value_); }
  meta::ObjectMeta* GetObjectMeta() override {
    if constexpr (HasObjectMeta<T>) {
      return &value_.metadata;
    } else {
      return nullptr;
    }
  }
  const meta::ObjectMeta* GetObjectMeta() const override { return const_cast<TypedObject*>(this)->GetObjectMeta(); }
  meta::ListMeta* GetListMeta() override {
    if constexpr (HasListMeta<T>) {
      return &value_.metadata;
    } else {
      return nullptr;
    }
  }
  const meta::ListMeta* GetListMeta() const override { return const_cast<TypedObject*>(this)->GetListMeta(); }

  // ObjectKind
  GroupVersionKind GetGroupVersionKind() const override {
    if constexpr (HasTypeMeta<T>) {
      return FromAPIVersionAndKind(value_.typeMeta.apiVersion, value_.typeMeta.kind);
    } else {
      return {};
    }
  }
  void SetGroupVersionKind([[maybe_unused]] const GroupVersionKind& gvk) override {
    if constexpr (HasTypeMeta<T>) {
      value_.typeMeta.apiVersion = gvk.ToGroupVersion().String();
      value_.typeMeta.kind = gvk.kind;
    }
  }

 private:
  T value_{};
};

/// value as an Object.
template <ObjectRecord T>
ObjectPtr MakeObject(T value) {
  return std::make_unique<TypedObject<T>>(std::move(value));
}

/// The record inside obj, or null when obj does not hold a T.
template <ObjectRecord T>
T* RecordOf(Object& obj) {
  auto* typed = dynamic_cast<TypedObject<T>*>(&obj);
  return typed == nullptr ? nullptr : &typed->Value();
}
template <ObjectRecord T>
const T* RecordOf(const Object& obj) {
  const auto* typed = dynamic_cast<const TypedObject<T>*>(&obj);
  return typed == nullptr ? nullptr : &typed->Value();
}

}  // namespace nerova::platform::k8s::runtime
