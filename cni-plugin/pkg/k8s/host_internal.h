#pragma once
// cni-plugin/pkg/k8s/host_internal.h: the host services the pod's add and delete open from
// their PodHost.

#include "cni-plugin/pkg/k8s/k8s.h"
#include "platform/windows/registry.h"

#include <memory>

namespace nerova::cni_plugin::k8s {

/// The registry given, or one opened from the environment and owned here.
class RegistryHandle {
 public:
  explicit RegistryHandle(platform::windows::Registry* borrowed) : registry_(borrowed) {}
  explicit RegistryHandle(std::unique_ptr<platform::windows::Registry> owned)
      : owned_(std::move(owned)), registry_(owned_.get()) {}
  platform::windows::Registry* get() const { return registry_; }

 private:
  std::unique_ptr<platform::windows::Registry> owned_;
  platform::windows::Registry* registry_;
};

/// The IPAM plugin type of this product, which the plugin treats apart from others.
inline constexpr std::string_view kNerovaIPAM = "nerova-ipam";

/// A request of dockershim: the pause container ("none") or an application container joining it.
inline bool IsDockerStyle(std::string_view netns) { return netns == "none" || netns.starts_with("container:"); }

inline Result<RegistryHandle> OpenRegistry(const PodHost& host) {
  if (host.registry != nullptr) {
    return RegistryHandle(host.registry);
  }
  NEROVA_TRY(std::unique_ptr<platform::windows::SimulatedRegistry> opened,
             platform::windows::SimulatedRegistry::OpenFromEnv(*host.env));
  return RegistryHandle(std::unique_ptr<platform::windows::Registry>(std::move(opened)));
}

}  // namespace nerova::cni_plugin::k8s
