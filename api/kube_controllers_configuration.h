#pragma once
// api/kube_controllers_configuration.h: the kube-controllers configuration kind.
//
//   KubeControllersConfiguration, KubeControllersConfigurationList
//
// Each kind has the object frame of api/frame.h; its spec (and status) records follow here.

#include "api/frame.h"
#include "lib/std/json/fields.h"

namespace nerova::api {

/// The desired state of a KubeControllersConfiguration.
struct KubeControllersConfigurationSpec {
  friend bool operator==(const KubeControllersConfigurationSpec&, const KubeControllersConfigurationSpec&) = default;
  static constexpr auto JsonFields() { return stdx::json::Fields("KubeControllersConfigurationSpec"); }
};

/// The observed state of a KubeControllersConfiguration.
struct KubeControllersConfigurationStatus {
  friend bool operator==(const KubeControllersConfigurationStatus&,
                         const KubeControllersConfigurationStatus&) = default;
  static constexpr auto JsonFields() { return stdx::json::Fields("KubeControllersConfigurationStatus"); }
};

/// KubeControllersConfiguration: the Kubernetes controllers' configuration; its status is held by
/// value and always written.
NEROVA_API_KIND_WITH_STATUS(KubeControllersConfiguration, KubeControllersConfigurationStatus,
                            ::nerova::stdx::json::Omit::kNever);

}  // namespace nerova::api
