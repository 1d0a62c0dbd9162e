#pragma once
// api/frame.h: what every resource record of the API shares: the object and list frames, deep
// copy and the OpenAPI model name.
//
//   NEROVA_API_KIND(Kind)                        Kind {typeMeta, metadata, spec} and KindList
//   NEROVA_API_KIND_WITH_STATUS(Kind, S, omit)   the same with a status member of type S
//   DeepCopyInto / DeepCopy / DeepCopyObject     the deep-copy contract over record copies
//   OpenAPIModelName<T>()                        "dev.nerova.api.v3.<TypeName>"
//   GoTypeName                                   "v3.<Kind>" ("internalapi.<Kind>" for the
//                                                internal kinds): a kind's type in "%T" texts
//
//   struct TierSpec { ... };  struct TierStatus { ... };
//   NEROVA_API_KIND_WITH_STATUS(Tier, TierStatus, ::nerova::stdx::json::kOmitEmpty);
//
//   api::Tier tier{.metadata = {.name = "default"}};
//   std::unique_ptr<api::Tier> copy = api::DeepCopy(&tier);     // null in, null out
//   runtime::ObjectPtr obj = api::DeepCopyObject(&tier);         // the copy as a runtime object
//
// JSON of a kind: the type metadata inline ("kind", "apiVersion", each left out when empty),
// then "metadata" (always written), "spec" (always written, {} when empty) and, for the kinds
// with one, "status". JSON of a list: the type metadata inline, "metadata" (list metadata,
// always written) and "items" (null when absent, [] when present and empty).
//
// Records are plain values: std::optional tells an absent value, list or map from a present
// empty one, and a copy of a record shares nothing with its source, so deep copy is the copy.

#include "api/constants/constants.h"
#include "lib/std/json/codec.h"
#include "lib/std/json/fields.h"
#include "platform/k8s/meta/list_meta.h"
#include "platform/k8s/meta/object_meta.h"
#include "platform/k8s/meta/type_meta.h"
#include "platform/k8s/runtime/object.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace nerova::api {

/// Overwrites every field of out with a deep copy of in.
template <stdx::json::Record T>
void DeepCopyInto(const T& in, T& out) {
  out = in;
}

/// A new deep copy of *in, or null when in is null.
template <stdx::json::Record T>
std::unique_ptr<T> DeepCopy(const T* in) {
  if (in == nullptr) {
    return nullptr;
  }
  return std::make_unique<T>(*in);
}

/// A deep copy of a kind or list kind as a runtime object, or null when in is null.
template <platform::k8s::runtime::HasTypeMeta T>
requires platform::k8s::runtime::ObjectRecord<T> platform::k8s::runtime::ObjectPtr DeepCopyObject(const T* in) {
  if (in == nullptr) {
    return nullptr;
  }
  return platform::k8s::runtime::MakeObject(*in);
}

namespace internal {

// A model name built at compile time: prefix, ".", type name.
template <size_t N>
struct ModelNameText {
  char text[N + 1]{};
  constexpr std::string_view View() const { return {text, N}; }
};

template <stdx::json::Record T>
inline constexpr auto kModelName = [] {
  constexpr std::string_view prefix = constants::kOpenAPIModelPrefix;
  constexpr std::string_view name = stdx::json::kDescriptor<T>.name;
  ModelNameText<prefix.size() + 1 + name.size()> model;
  size_t at = 0;
  for (char c : prefix) {
    model.text[at++] = c;
  }
  model.text[at++] = '.';
  for (char c : name) {
    model.text[at++] = c;
  }
  return model;
}();

}  // namespace internal

/// The OpenAPI model name of a record type of the v3 API: the v3 model-name prefix, a dot and
/// the record's type name (the name in its field description), e.g.
/// "dev.nerova.api.v3.NetworkPolicySpec". A record with a static OpenAPIModelName() of its own
/// reports that instead.
template <stdx::json::Record T>
constexpr std::string_view OpenAPIModelName() {
  if constexpr (requires { T::OpenAPIModelName(); }) {
    return T::OpenAPIModelName();
  } else {
    return internal::kModelName<T>.View();
  }
}

/// The one spelling of a kind's record type in "%T" texts: "v3." and the kind ("v3.Tier"; a
/// reference to it prints as "*v3.Tier"). Found by argument-dependent lookup, so that
/// stdx::gofmt::TypeName<T>() and "%T" name the kinds of this group.
template <class T>
requires platform::k8s::runtime::HasTypeMeta<T> && platform::k8s::runtime::HasObjectMeta<T>
std::string GoTypeName(std::type_identity<T>) {
  return "v3." + std::string(stdx::json::kDescriptor<T>.name);
}

}  // namespace nerova::api

namespace nerova::apis::internalapi {

/// The same for the kinds of the internal group, declared with these macros in their own
/// namespace: "internalapi." and the kind ("internalapi.Node").
template <class T>
requires platform::k8s::runtime::HasTypeMeta<T> && platform::k8s::runtime::HasObjectMeta<T>
std::string GoTypeName(std::type_identity<T>) {
  return "internalapi." + std::string(stdx::json::kDescriptor<T>.name);
}

}  // namespace nerova::apis::internalapi

// The list frame of Kind: KindList {typeMeta, metadata, items}.
#define NEROVA_API_LIST_FRAME_(Kind)                                                                         \
  struct Kind##List {                                                                                        \
    ::nerova::platform::k8s::meta::TypeMeta typeMeta{};                                                      \
    ::nerova::platform::k8s::meta::ListMeta metadata{};                                                      \
    std::optional<std::vector<Kind>> items{};                                                                \
                                                                                                             \
    friend bool operator==(const Kind##List&, const Kind##List&) = default;                                  \
    NEROVA_JSON_CODEC(Kind##List);                                                                           \
    static constexpr auto JsonFields() {                                                                     \
      return ::nerova::stdx::json::Fields(#Kind "List", ::nerova::stdx::json::Inline(&Kind##List::typeMeta), \
                                          ::nerova::stdx::json::Field("metadata", &Kind##List::metadata),    \
                                          ::nerova::stdx::json::Field("items", &Kind##List::items));         \
    }                                                                                                        \
  }

/// Declares the kind Kind (type metadata, object metadata, a Kind##Spec spec) and its list kind
/// Kind##List. Kind##Spec must be declared before.
#define NEROVA_API_KIND(Kind)                                                                       \
  struct Kind {                                                                                     \
    ::nerova::platform::k8s::meta::TypeMeta typeMeta{};                                             \
    ::nerova::platform::k8s::meta::ObjectMeta metadata{};                                           \
    Kind##Spec spec{};                                                                              \
                                                                                                    \
    friend bool operator==(const Kind&, const Kind&) = default;                                     \
    NEROVA_JSON_CODEC(Kind);                                                                        \
    static constexpr auto JsonFields() {                                                            \
      return ::nerova::stdx::json::Fields(#Kind, ::nerova::stdx::json::Inline(&Kind::typeMeta),     \
                                          ::nerova::stdx::json::Field("metadata", &Kind::metadata), \
                                          ::nerova::stdx::json::Field("spec", &Kind::spec));        \
    }                                                                                               \
  };                                                                                                \
  NEROVA_API_LIST_FRAME_(Kind)

/// As NEROVA_API_KIND, with a member status of type StatusType (a record held by value, or an
/// optional one) written under "status" with the omit rule omit.
#define NEROVA_API_KIND_WITH_STATUS(Kind, StatusType, omit)                                            \
  struct Kind {                                                                                        \
    ::nerova::platform::k8s::meta::TypeMeta typeMeta{};                                                \
    ::nerova::platform::k8s::meta::ObjectMeta metadata{};                                              \
    Kind##Spec spec{};                                                                                 \
    StatusType status{};                                                                               \
                                                                                                       \
    friend bool operator==(const Kind&, const Kind&) = default;                                        \
    NEROVA_JSON_CODEC(Kind);                                                                           \
    static constexpr auto JsonFields() {                                                               \
      return ::nerova::stdx::json::Fields(#Kind, ::nerova::stdx::json::Inline(&Kind::typeMeta),        \
                                          ::nerova::stdx::json::Field("metadata", &Kind::metadata),    \
                                          ::nerova::stdx::json::Field("spec", &Kind::spec),            \
                                          ::nerova::stdx::json::Field("status", &Kind::status, omit)); \
    }                                                                                                  \
  };                                                                                                   \
  NEROVA_API_LIST_FRAME_(Kind)
