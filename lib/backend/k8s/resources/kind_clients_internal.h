#pragma once
// lib/backend/k8s/resources/kind_clients_internal.h: what the per-kind constructors share.
// Included only by lib/backend/k8s/resources/kind_clients_*.cc.

#include "lib/backend/k8s/resources/custom_resource_client.h"
#include "lib/backend/k8s/resources/kind_clients.h"
#include "lib/backend/k8s/resources/resource.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace nerova::backend::k8s::resources::internal {

/// What sets one kind's client apart from another's.
struct KindSettings {
  std::string_view resource;
  std::string_view kind;
  bool namespaced = false;
  std::shared_ptr<const VersionConverter> versionConverter{};
  std::shared_ptr<const Validator> validator{};
};

/// The client of records T listed as TList.
template <class T, class TList>
K8sResourceClientPtr NewKindClient(RestClientPtr restClient, BackingAPIGroup group, KindSettings settings) {
  return std::make_unique<CustomResourceClient>(CustomResourceClientOptions{
      .restClient = std::move(restClient),
      .resource = std::string(settings.resource),
      .type = &ResourceTypeOf<T, TList>(),
      .namespaced = settings.namespaced,
      .kind = std::string(settings.kind),
      .versionConverter = std::move(settings.versionConverter),
      .validator = std::move(settings.validator),
      .apiGroup = std::move(group),
  });
}

}  // namespace nerova::backend::k8s::resources::internal
