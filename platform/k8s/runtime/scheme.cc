/*
 * Keeps two maps in step under one lock, kinds to types and types to kinds, and makes, decodes and
 * encodes objects through them. Registration writes both maps; New, Decode and Encode copy a
 * function pointer out under the shared lock and call it after release, so no factory or codec
 * runs with the lock held. Decode settles the kind from the JSON and the defaults, then stamps it
 * on the result. Encode goes the other way, from the object's dynamic type to its kinds.
 */
#include "platform/k8s/runtime/scheme.h"

#include "lib/std/gofmt/excerpt.h"
#include "lib/std/json/json.h"
#include "platform/k8s/meta/type_meta.h"

#include <cxxabi.h>

#include <cstdlib>
#include <mutex>
#include <utility>

namespace nerova::platform::k8s::runtime {
namespace {

constexpr std::string_view kNameLabel = "metadata.name";
constexpr std::string_view kNamespaceLabel = "metadata.namespace";

// The C++ name of a type ("nerova::api::IPPool"), or its mangled name when that fails.
std::string TypeName(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) {
    return type.name();
  }
  // The demangled buffer is malloc'd and belongs to the caller, so its text is copied before the
  // buffer is freed.
  std::string name(demangled);
  std::free(demangled);
  return name;
}

}  // namespace

std::string NotRegisteredError::Message() const {
  // A non-empty type name marks an error made for a type; otherwise gvk_ holds the kind asked for.
  if (!typeName_.empty()) {
    return "no kind is registered for the type " + typeName_;
  }
  return "no kind " + stdx::gofmt::QuoteExcerpt(gvk_.kind) + " is registered for version " +
         stdx::gofmt::QuoteExcerpt(gvk_.ToGroupVersion().String());
}

std::string DuplicateRegistrationError::Message() const {
  return "double registration of different types for " + gvk_.String() + ": held " + heldType_ + ", offered " +
         offeredType_;
}

Result<void> Scheme::AddKnownTypes(const GroupVersion& gv, std::span<const KnownType> types) {
  for (const KnownType& type : types) {
    // Each call takes and releases the lock itself, so another thread can see the run half done.
    NEROVA_CHECK(AddKnownTypeWithName(gv.WithKind(type.name), type));
  }
  return Ok();
}

Result<void> Scheme::AddKnownTypeWithName(const GroupVersionKind& gvk, const KnownType& type) {
  std::unique_lock lock(mu_);
  // try_emplace leaves a held entry untouched, so one lookup either inserts the kind or finds the
  // entry to compare with.
  auto [it, added] = kindToType_.try_emplace(gvk, type);
  if (!added) {
    if (it->second.objectType == type.objectType) {
      // A codec goes in only where none is held, so a later plain registration cannot erase it and
      // a second codec does not replace it. KnownTypeWithCodecOf sets decode and encode together,
      // which is why testing one is enough.
      if (it->second.decode == nullptr) {
        it->second.decode = type.decode;
        it->second.encode = type.encode;
      }
      return Ok();
    }
    return Error::Make<DuplicateRegistrationError>(gvk, TypeName(*it->second.recordType), TypeName(*type.recordType));
  }
  // Reached only for a kind new to the scheme, so the list has no duplicates and keeps
  // registration order, by which Encode picks the first match.
  typeToKinds_[type.objectType].push_back(gvk);
  return Ok();
}

Result<ObjectPtr> Scheme::New(const GroupVersionKind& gvk) const {
  ObjectPtr (*make)() = nullptr;
  {
    std::shared_lock lock(mu_);
    auto it = kindToType_.find(gvk);
    if (it == kindToType_.end()) {
      return Error::Make<NotRegisteredError>(gvk);
    }
    make = it->second.make;
  }
  return make();
}

Result<ObjectPtr> Scheme::Decode(std::string_view json, const GroupVersionKind& defaults) const {
  // This first pass reads just the type metadata, because the kind decides which record type the
  // second pass fills.
  NEROVA_TRY(const meta::TypeMeta typeMeta, stdx::json::Decode<meta::TypeMeta>(json));
  GroupVersionKind gvk = FromAPIVersionAndKind(typeMeta.apiVersion, typeMeta.kind);
  // Group and version are defaulted together, never one alone: with defaults example.dev/v1,
  // Kind=Other, the text {"kind":"Widget"} resolves to example.dev/v1, Kind=Widget.
  if (typeMeta.apiVersion.empty()) {
    gvk.group = defaults.group;
    gvk.version = defaults.version;
  }
  if (gvk.kind.empty()) {
    gvk.kind = defaults.kind;
  }
  Result<ObjectPtr> (*decode)(std::string_view) = nullptr;
  {
    std::shared_lock lock(mu_);
    auto it = kindToType_.find(gvk);
    if (it == kindToType_.end()) {
      return Error::Make<NotRegisteredError>(gvk);
    }
    decode = it->second.decode;
  }
  if (decode == nullptr) {
    return Error::New("no codec is registered for " + gvk.String());
  }
  auto object = decode(json);
  if (!object) {
    return Error::Wrap(std::move(object).error(), "decoding " + gvk.String());
  }
  (*object)->GetObjectKind().SetGroupVersionKind(gvk);
  return object;
}

Result<std::string> Scheme::Encode(const Object& obj, const GroupVersion& gv) const {
  // ObjectKinds releases its shared lock and returns a copy of the list, so the lock can be taken
  // again below; one thread must not lock a std::shared_mutex twice.
  NEROVA_TRY(const std::vector<GroupVersionKind> kinds, ObjectKinds(obj));
  for (const GroupVersionKind& gvk : kinds) {
    if (gvk.ToGroupVersion() != gv) {
      continue;
    }
    Result<std::string> (*encode)(const Object&) = nullptr;
    {
      std::shared_lock lock(mu_);
      // at() finds each listed kind, since registration writes both maps under one exclusive lock
      // and no method erases from them.
      encode = kindToType_.at(gvk).encode;
    }
    if (encode == nullptr) {
      return Error::New("no codec is registered for " + gvk.String());
    }
    // The kind is written into a copy, as obj is const and may carry another kind or none.
    ObjectPtr copy = obj.DeepCopyObject();
    copy->GetObjectKind().SetGroupVersionKind(gvk);
    return encode(*copy);
  }
  return Error::Make<NotRegisteredError>(TypeName(typeid(obj)));
}

Result<std::vector<GroupVersionKind>> Scheme::ObjectKinds(const Object& obj) const {
  // typeid on the reference gives the dynamic type, TypedObject<T>, which is what KnownTypeOf
  // stores as objectType.
  const std::type_index type(typeid(obj));
  std::shared_lock lock(mu_);
  auto it = typeToKinds_.find(type);
  if (it == typeToKinds_.end()) {
    return Error::Make<NotRegisteredError>(TypeName(typeid(obj)));
  }
  return it->second;
}

bool Scheme::Recognizes(const GroupVersionKind& gvk) const {
  std::shared_lock lock(mu_);
  return kindToType_.contains(gvk);
}

std::map<std::string, std::string> Scheme::KnownTypes(const GroupVersion& gv) const {
  std::map<std::string, std::string> kinds;
  std::shared_lock lock(mu_);
  for (const auto& [gvk, type] : kindToType_) {
    if (gvk.group == gv.group && gvk.version == gv.version) {
      // Within one group version a kind is a unique key, so emplace never meets a duplicate.
      kinds.emplace(gvk.kind, std::string(type.name));
    }
  }
  return kinds;
}

void Scheme::AddFieldLabelConversionFunc(const GroupVersionKind& gvk, FieldLabelConversionFunc fn) {
  std::unique_lock lock(mu_);
  fieldLabelRules_[gvk] = std::move(fn);
}

Result<FieldLabel> Scheme::ConvertFieldLabel(const GroupVersionKind& gvk, std::string_view label,
                                             std::string_view value) const {
  // The rule is copied out so that it runs unlocked: it may call back into the scheme, and a
  // replacement from another thread cannot destroy it during the call.
  FieldLabelConversionFunc rule;
  {
    std::shared_lock lock(mu_);
    if (auto it = fieldLabelRules_.find(gvk); it != fieldLabelRules_.end()) {
      rule = it->second;
    }
  }
  if (rule) {
    return rule(label, value);
  }
  if (label == kNameLabel || label == kNamespaceLabel) {
    return FieldLabel{std::string(label), std::string(value)};
  }
  return Error::New("field label " + stdx::gofmt::QuoteExcerpt(label) + " is not supported for " + gvk.String() +
                    ": only " + stdx::gofmt::QuoteExcerpt(kNameLabel) + " and " +
                    stdx::gofmt::QuoteExcerpt(kNamespaceLabel));
}

Scheme& GlobalScheme() {
  static Scheme scheme;
  return scheme;
}

}  // namespace nerova::platform::k8s::runtime
