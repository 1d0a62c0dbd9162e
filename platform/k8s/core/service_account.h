#pragma once
// platform/k8s/core/service_account.h: the service-account records of the core API. The
// system reads a service account's metadata (its labels become a profile); every other member
// is left out when empty.

#include "lib/std/json/fields.h"
#include "platform/k8s/core/object_reference.h"
#include "platform/k8s/meta/list_meta.h"
#include "platform/k8s/meta/object_meta.h"
#include "platform/k8s/meta/secret_key_selector.h"
#include "platform/k8s/meta/type_meta.h"
#include "lib/std/json/codec.h"

#include <optional>
#include <vector>

namespace nerova::platform::k8s::core {

struct ServiceAccount {
  meta::TypeMeta typeMeta{};
  meta::ObjectMeta metadata{};
  /// Secrets the pods running as this account may use.
  std::vector<ObjectReference> secrets{};
  std::vector<meta::LocalObjectReference> imagePullSecrets{};
  std::optional<bool> automountServiceAccountToken{};

  friend bool operator==(const ServiceAccount&, const ServiceAccount&) = default;
  NEROVA_JSON_CODEC(ServiceAccount);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields(
        "ServiceAccount", json::Inline(&ServiceAccount::typeMeta),
        json::Field("metadata", &ServiceAccount::metadata, json::kOmitEmpty),
        json::Field("secrets", &ServiceAccount::secrets, json::kOmitEmpty),
        json::Field("imagePullSecrets", &ServiceAccount::imagePullSecrets, json::kOmitEmpty),
        json::Field("automountServiceAccountToken", &ServiceAccount::automountServiceAccountToken, json::kOmitEmpty));
  }
};

/// A list of service accounts; items is always written (null when absent).
struct ServiceAccountList {
  meta::TypeMeta typeMeta{};
  meta::ListMeta metadata{};
  std::optional<std::vector<ServiceAccount>> items{};

  friend bool operator==(const ServiceAccountList&, const ServiceAccountList&) = default;
  NEROVA_JSON_CODEC(ServiceAccountList);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("ServiceAccountList", json::Inline(&ServiceAccountList::typeMeta),
                        json::Field("metadata", &ServiceAccountList::metadata, json::kOmitEmpty),
                        json::Field("items", &ServiceAccountList::items));
  }
};

}  // namespace nerova::platform::k8s::core
