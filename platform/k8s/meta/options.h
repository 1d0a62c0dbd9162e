#pragma once
// platform/k8s/meta/options.h: the request options a REST client sends, as API records.
//
//   ListOptions    labelSelector, fieldSelector, watch, resourceVersion, limit, continue
//   GetOptions     resourceVersion
//   DeleteOptions  gracePeriodSeconds, preconditions, propagationPolicy
//   Preconditions  what must still hold for a delete to go ahead
//
// Each carries its TypeMeta inline, so a scheme can register it as an object kind; every
// member is left out when empty or absent:
//   {"kind":"DeleteOptions","apiVersion":"v1","preconditions":{"uid":"8f1c"},"propagationPolicy":"Foreground"}

#include "lib/std/json/fields.h"
#include "platform/k8s/meta/type_meta.h"
#include "lib/std/json/codec.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nerova::platform::k8s::meta {

/// Options of a list or watch request.
struct ListOptions {
  TypeMeta typeMeta{};
  /// A label selector in its text form ("app=web,tier in (a,b)").
  std::string labelSelector{};
  /// A field selector in its text form ("metadata.name=p1").
  std::string fieldSelector{};
  /// Watch for changes instead of listing.
  bool watch = false;
  std::string resourceVersion{};
  /// Most items per page; 0 is no limit.
  int64_t limit = 0;
  /// The token of the previous page ("continue").
  std::string continueToken{};

  friend bool operator==(const ListOptions&, const ListOptions&) = default;
  NEROVA_JSON_CODEC(ListOptions);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("ListOptions", json::Inline(&ListOptions::typeMeta),
                        json::Field("labelSelector", &ListOptions::labelSelector, json::kOmitEmpty),
                        json::Field("fieldSelector", &ListOptions::fieldSelector, json::kOmitEmpty),
                        json::Field("watch", &ListOptions::watch, json::kOmitEmpty),
                        json::Field("resourceVersion", &ListOptions::resourceVersion, json::kOmitEmpty),
                        json::Field("limit", &ListOptions::limit, json::kOmitEmpty),
                        json::Field("continue", &ListOptions::continueToken, json::kOmitEmpty));
  }
};

/// Options of a get request.
struct GetOptions {
  TypeMeta typeMeta{};
  std::string resourceVersion{};

  friend bool operator==(const GetOptions&, const GetOptions&) = default;
  NEROVA_JSON_CODEC(GetOptions);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("GetOptions", json::Inline(&GetOptions::typeMeta),
                        json::Field("resourceVersion", &GetOptions::resourceVersion, json::kOmitEmpty));
  }
};

/// What must still hold when a delete is carried out; absent members are not checked.
struct Preconditions {
  std::optional<std::string> uid{};
  std::optional<std::string> resourceVersion{};

  friend bool operator==(const Preconditions&, const Preconditions&) = default;
  NEROVA_JSON_CODEC(Preconditions);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("Preconditions", json::Field("uid", &Preconditions::uid, json::kOmitEmpty),
                        json::Field("resourceVersion", &Preconditions::resourceVersion, json::kOmitEmpty));
  }
};

/// DeleteOptions.propagationPolicy values.
inline constexpr std::string_view kDeletePropagationOrphan = "Orphan";
inline constexpr std::string_view kDeletePropagationBackground = "Background";
inline constexpr std::string_view kDeletePropagationForeground = "Foreground";

/// Options of a delete request.
struct DeleteOptions {
  TypeMeta typeMeta{};
  /// Seconds before the object is deleted; a present 0 means at once.
  std::optional<int64_t> gracePeriodSeconds{};
  std::optional<Preconditions> preconditions{};
  /// One of the kDeletePropagation* texts.
  std::optional<std::string> propagationPolicy{};

  friend bool operator==(const DeleteOptions&, const DeleteOptions&) = default;
  NEROVA_JSON_CODEC(DeleteOptions);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("DeleteOptions", json::Inline(&DeleteOptions::typeMeta),
                        json::Field("gracePeriodSeconds", &DeleteOptions::gracePeriodSeconds, json::kOmitEmpty),
                        json::Field("preconditions", &DeleteOptions::preconditions, json::kOmitEmpty),
                        json::Field("propagationPolicy", &DeleteOptions::propagationPolicy, json::kOmitEmpty));
  }
};

}  // namespace nerova::platform::k8s::meta
