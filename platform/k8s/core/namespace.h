#pragma once
// platform/k8s/core/namespace.h: the namespace records of the core API. The system reads a
// namespace's metadata (its labels become a profile); spec and status are written "{}" when
// empty, as the API server writes them.

#include "lib/std/json/fields.h"
#include "platform/k8s/meta/list_meta.h"
#include "platform/k8s/meta/object_meta.h"
#include "platform/k8s/meta/type_meta.h"
#include "lib/std/json/codec.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::platform::k8s::core {

/// Namespace phases.
inline constexpr std::string_view kNamespaceActive = "Active";
inline constexpr std::string_view kNamespaceTerminating = "Terminating";

struct NamespaceSpec {
  /// What must happen before the namespace is removed ("kubernetes").
  std::vector<std::string> finalizers{};

  friend bool operator==(const NamespaceSpec&, const NamespaceSpec&) = default;
  NEROVA_JSON_CODEC(NamespaceSpec);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("NamespaceSpec", json::Field("finalizers", &NamespaceSpec::finalizers, json::kOmitEmpty));
  }
};

struct NamespaceStatus {
  std::string phase{};

  friend bool operator==(const NamespaceStatus&, const NamespaceStatus&) = default;
  NEROVA_JSON_CODEC(NamespaceStatus);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("NamespaceStatus", json::Field("phase", &NamespaceStatus::phase, json::kOmitEmpty));
  }
};

struct Namespace {
  meta::TypeMeta typeMeta{};
  meta::ObjectMeta metadata{};
  NamespaceSpec spec{};
  NamespaceStatus status{};

  friend bool operator==(const Namespace&, const Namespace&) = default;
  NEROVA_JSON_CODEC(Namespace);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("Namespace", json::Inline(&Namespace::typeMeta),
                        json::Field("metadata", &Namespace::metadata, json::kOmitEmpty),
                        json::Field("spec", &Namespace::spec, json::kOmitEmpty),
                        json::Field("status", &Namespace::status, json::kOmitEmpty));
  }
};

/// A list of namespaces; items is always written (null when absent).
struct NamespaceList {
  meta::TypeMeta typeMeta{};
  meta::ListMeta metadata{};
  std::optional<std::vector<Namespace>> items{};

  friend bool operator==(const NamespaceList&, const NamespaceList&) = default;
  NEROVA_JSON_CODEC(NamespaceList);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("NamespaceList", json::Inline(&NamespaceList::typeMeta),
                        json::Field("metadata", &NamespaceList::metadata, json::kOmitEmpty),
                        json::Field("items", &NamespaceList::items));
  }
};

}  // namespace nerova::platform::k8s::core
