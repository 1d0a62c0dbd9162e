#pragma once
// platform/k8s/core/secret.h: the secret records of the core API. data holds the secret's
// values as bytes (base64 on the wire); stringData is the write-only text form the server
// folds into data. The values are secret strings: the wire carries them as they are, while
// every printed or logged form of them is "<redacted>".

#include "lib/std/json/fields.h"
#include "platform/k8s/core/bytes.h"
#include "platform/k8s/meta/list_meta.h"
#include "platform/k8s/meta/object_meta.h"
#include "platform/k8s/meta/type_meta.h"
#include "lib/std/json/codec.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::platform::k8s::core {

/// Secret types.
inline constexpr std::string_view kSecretTypeOpaque = "Opaque";
inline constexpr std::string_view kSecretTypeServiceAccountToken = "kubernetes.io/service-account-token";
inline constexpr std::string_view kSecretTypeTLS = "kubernetes.io/tls";

struct Secret {
  meta::TypeMeta typeMeta{};
  meta::ObjectMeta metadata{};
  std::optional<bool> immutable{};
  std::map<std::string, SecretBytes> data{};
  std::map<std::string, WireSecretString> stringData{};
  /// One of the kSecretType... texts; empty means "Opaque".
  std::string type{};

  friend bool operator==(const Secret&, const Secret&) = default;
  NEROVA_JSON_CODEC(Secret);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("Secret", json::Inline(&Secret::typeMeta),
                        json::Field("metadata", &Secret::metadata, json::kOmitEmpty),
                        json::Field("immutable", &Secret::immutable, json::kOmitEmpty),
                        json::Field("data", &Secret::data, json::kOmitEmpty),
                        json::Field("stringData", &Secret::stringData, json::kOmitEmpty),
                        json::Field("type", &Secret::type, json::kOmitEmpty));
  }
};

/// A list of secrets; items is always written (null when absent).
struct SecretList {
  meta::TypeMeta typeMeta{};
  meta::ListMeta metadata{};
  std::optional<std::vector<Secret>> items{};

  friend bool operator==(const SecretList&, const SecretList&) = default;
  NEROVA_JSON_CODEC(SecretList);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("SecretList", json::Inline(&SecretList::typeMeta),
                        json::Field("metadata", &SecretList::metadata, json::kOmitEmpty),
                        json::Field("items", &SecretList::items));
  }
};

}  // namespace nerova::platform::k8s::core
