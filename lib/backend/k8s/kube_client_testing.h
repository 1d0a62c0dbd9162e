#pragma once
// lib/backend/k8s/kube_client_testing.h: what the Kubernetes backend's tests share. Included
// only by tests.
//
//   Create(kube, Pair<v3::NetworkPolicy>("NetworkPolicy", "np", "ns1"));

#include "lib/backend/model/key.h"
#include "lib/backend/model/resource.h"

#include <string>
#include <string_view>
#include <utility>

namespace nerova::backend::k8s::testing {

/// A pair holding an empty record of kind T named name (in namespaceName when given), its
/// type metadata set to kind in the primary group, and its resource key.
template <class T>
model::KVPair Pair(std::string_view kind, std::string_view name, std::string_view namespaceName = "") {
  T record;
  record.metadata.name = std::string(name);
  record.metadata.namespaceName = std::string(namespaceName);
  record.typeMeta = {.kind = std::string(kind), .apiVersion = "nerova.dev/v3"};
  return {.key = model::ResourceKey{.name = std::string(name), .namespaceName = std::string(namespaceName),
                                    .kind = std::string(kind)},
          .value = model::Value::Make(std::move(record))};
}

}  // namespace nerova::backend::k8s::testing
