#pragma once
// platform/k8s/core/config_map.h: the config-map records of the core API. Text values in data,
// binary values (base64 on the wire) in binaryData; both maps are left out when empty.

#include "lib/std/json/fields.h"
#include "platform/k8s/core/bytes.h"
#include "platform/k8s/meta/list_meta.h"
#include "platform/k8s/meta/object_meta.h"
#include "platform/k8s/meta/type_meta.h"
#include "lib/std/json/codec.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nerova::platform::k8s::core {

struct ConfigMap {
  meta::TypeMeta typeMeta{};
  meta::ObjectMeta metadata{};
  /// Whether the data may no longer change.
  std::optional<bool> immutable{};
  std::map<std::string, std::string> data{};
  std::map<std::string, Bytes> binaryData{};

  friend bool operator==(const ConfigMap&, const ConfigMap&) = default;
  NEROVA_JSON_CODEC(ConfigMap);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("ConfigMap", json::Inline(&ConfigMap::typeMeta),
                        json::Field("metadata", &ConfigMap::metadata, json::kOmitEmpty),
                        json::Field("immutable", &ConfigMap::immutable, json::kOmitEmpty),
                        json::Field("data", &ConfigMap::data, json::kOmitEmpty),
                        json::Field("binaryData", &ConfigMap::binaryData, json::kOmitEmpty));
  }
};

/// A list of config maps; items is always written (null when absent).
struct ConfigMapList {
  meta::TypeMeta typeMeta{};
  meta::ListMeta metadata{};
  std::optional<std::vector<ConfigMap>> items{};

  friend bool operator==(const ConfigMapList&, const ConfigMapList&) = default;
  NEROVA_JSON_CODEC(ConfigMapList);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("ConfigMapList", json::Inline(&ConfigMapList::typeMeta),
                        json::Field("metadata", &ConfigMapList::metadata, json::kOmitEmpty),
                        json::Field("items", &ConfigMapList::items));
  }
};

}  // namespace nerova::platform::k8s::core
