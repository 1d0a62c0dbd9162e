#pragma once
// platform/k8s/runtime/scheme.h: the type scheme: which record type each API kind is, and the
// field labels each kind accepts in field selectors.
//
//   Scheme          kinds to record types and back, and one field-label rule per kind
//   FieldLabel      a field selector's label and value, as a kind's rule hands them back
//   GlobalScheme    the one process-wide scheme
//   NotRegisteredError, DuplicateRegistrationError   the scheme's two failures
//
//   Scheme scheme;
//   NEROVA_CHECK(scheme.AddKnownTypes<IPPool, IPPoolList>(gv));      // kinds "IPPool", "IPPoolList"
//   NEROVA_TRY(ObjectPtr obj, scheme.New(gv.WithKind("IPPool")));   // holds a fresh IPPool
//   NEROVA_TRY(auto kinds, scheme.ObjectKinds(*obj));                // {example.dev/v3, Kind=IPPool}
//   NEROVA_TRY(FieldLabel term, scheme.ConvertFieldLabel(gvk, "metadata.name", "pool-1"));
//   NEROVA_TRY(ObjectPtr pool, scheme.Decode(json));                 // by its apiVersion and kind
//   NEROVA_TRY(std::string text, scheme.Encode(*pool, gv));          // with gv's type metadata
//
// A kind is registered under a group version and a kind name (by default the record's type
// name, from its field description). Registering the same type under the same kind again
// changes nothing; a different type under a kind already held is refused. One type may be
// registered under several kinds; ObjectKinds lists them in registration order.
//
// Decode and Encode need the type's JSON codec, which a type carries when it was registered
// as KnownTypeWithCodecOf (codec.h); registering it again with its codec adds the codec.
//
// Thread safety: every method may be called from any thread; lookups share one lock, and a
// field-label rule is called with no lock held. Registration is normally finished before a
// scheme is shared.

#include "lib/std/errors/errors.h"
#include "platform/k8s/runtime/object.h"
#include "platform/k8s/runtime/schema.h"

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <vector>

namespace nerova::platform::k8s::runtime {

/// The label and value of one field selector term.
struct FieldLabel {
  std::string label;
  std::string value;

  friend bool operator==(const FieldLabel&, const FieldLabel&) = default;
};

/// A kind's field-label rule: the label and value it accepts (possibly rewritten), or an error
/// refusing the label.
using FieldLabelConversionFunc = std::function<Result<FieldLabel>(std::string_view label, std::string_view value)>;

/// The scheme holds no type for a kind, or no kind for a type.
class NotRegisteredError : public stdx::errors::ErrorInfo {
 public:
  /// No type is registered for gvk.
  explicit NotRegisteredError(GroupVersionKind gvk) : gvk_(std::move(gvk)) {}
  /// No kind is registered for the type named typeName.
  explicit NotRegisteredError(std::string typeName) : typeName_(std::move(typeName)) {}
  /// "no kind is registered for the type <type>", or "no kind <kind quoted> is registered
  /// for version <group/version quoted>".
  std::string Message() const override;
  /// The kind asked for; empty when a type was asked for.
  const GroupVersionKind& Kind() const { return gvk_; }

 private:
  GroupVersionKind gvk_;
  std::string typeName_;
};

/// A different record type was offered for a kind that the scheme already holds.
class DuplicateRegistrationError : public stdx::errors::ErrorInfo {
 public:
  DuplicateRegistrationError(GroupVersionKind gvk, std::string heldType, std::string offeredType)
      : gvk_(std::move(gvk)), heldType_(std::move(heldType)), offeredType_(std::move(offeredType)) {}
  /// "double registration of different types for <gvk>: held <type>, offered <type>".
  std::string Message() const override;
  const GroupVersionKind& Kind() const { return gvk_; }

 private:
  GroupVersionKind gvk_;
  std::string heldType_;
  std::string offeredType_;
};

/// How a scheme knows one record type: its identity, names and factory.
struct KnownType {
  /// The type of the objects the scheme makes (TypedObject<T>), which ObjectKinds looks up.
  std::type_index objectType;
  /// The record's type name from its field description: the default kind name.
  std::string_view name;
  /// The record's C++ type, for error texts.
  const std::type_info* recordType;
  /// Makes an object holding a zero-valued record.
  ObjectPtr (*make)();
  /// Reads JSON into a new object of the type; null when registered without its codec.
  Result<ObjectPtr> (*decode)(std::string_view json) = nullptr;
  /// The JSON of an object of the type; null when registered without its codec.
  Result<std::string> (*encode)(const Object& object) = nullptr;
};

/// The KnownType of record T.
template <ObjectRecord T>
KnownType KnownTypeOf() {
  return {.objectType = std::type_index(typeid(TypedObject<T>)),
          .name = stdx::json::kDescriptor<T>.name,
          .recordType = &typeid(T),
          .make = +[]() -> ObjectPtr { return std::make_unique<TypedObject<T>>(); }};
}

/// Maps kinds to record types and back, and holds the field-label rules.
class Scheme {
 public:
  Scheme() = default;
  Scheme(const Scheme&) = delete;
  Scheme& operator=(const Scheme&) = delete;

  /// Registers each T under gv with its type name as the kind, in order. The first refused
  /// type (DuplicateRegistrationError) ends the run; the types before it stay registered.
  template <ObjectRecord... T>
  Result<void> AddKnownTypes(const GroupVersion& gv) {
    const KnownType types[] = {KnownTypeOf<T>()...};
    return AddKnownTypes(gv, types);
  }
  Result<void> AddKnownTypes(const GroupVersion& gv, std::span<const KnownType> types);

  /// Registers T under gvk, whatever T's type name. DuplicateRegistrationError when gvk
  /// already holds another type.
  template <ObjectRecord T>
  Result<void> AddKnownTypeWithName(const GroupVersionKind& gvk) {
    return AddKnownTypeWithName(gvk, KnownTypeOf<T>());
  }
  Result<void> AddKnownTypeWithName(const GroupVersionKind& gvk, const KnownType& type);

  /// A new object holding a zero-valued record of gvk's type (its type metadata unset), or
  /// NotRegisteredError.
  Result<ObjectPtr> New(const GroupVersionKind& gvk) const;

  /// Decodes json into the type of the kind it names by its apiVersion and kind, the parts it
  /// leaves out (both texts, or the kind alone) taken from defaults; the object then carries
  /// that kind. NotRegisteredError for a kind that is not registered; an error naming the kind
  /// for one registered without its codec, and the reader's error for json that does not read
  /// as the type.
  Result<ObjectPtr> Decode(std::string_view json, const GroupVersionKind& defaults = {}) const;

  /// The JSON of obj with the type metadata of the first kind its type is registered under in
  /// gv (obj itself is not changed). NotRegisteredError when its type has no kind in gv; an
  /// error for a type registered without its codec.
  Result<std::string> Encode(const Object& obj, const GroupVersion& gv) const;

  /// Every kind obj's type is registered under, in registration order, or NotRegisteredError.
  Result<std::vector<GroupVersionKind>> ObjectKinds(const Object& obj) const;

  /// Whether gvk is registered.
  bool Recognizes(const GroupVersionKind& gvk) const;

  /// The kinds registered under gv, each with its record's type name.
  std::map<std::string, std::string> KnownTypes(const GroupVersion& gv) const;

  /// Sets the field-label rule of gvk, replacing any rule it had.
  void AddFieldLabelConversionFunc(const GroupVersionKind& gvk, FieldLabelConversionFunc fn);

  /// Checks a field selector's label for gvk with the kind's rule. A kind without a rule
  /// accepts "metadata.name" and "metadata.namespace" unchanged and refuses every other label
  /// with an error naming it.
  Result<FieldLabel> ConvertFieldLabel(const GroupVersionKind& gvk, std::string_view label,
                                       std::string_view value) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<GroupVersionKind, KnownType> kindToType_;                      // guarded by mu_
  std::map<std::type_index, std::vector<GroupVersionKind>> typeToKinds_;  // guarded by mu_
  std::map<GroupVersionKind, FieldLabelConversionFunc> fieldLabelRules_;  // guarded by mu_
};

/// The process-wide scheme, made on first use.
Scheme& GlobalScheme();

}  // namespace nerova::platform::k8s::runtime
