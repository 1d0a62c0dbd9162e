#pragma once
// lib/kubevirt/kubevirt.h: the narrow KubeVirt client the IPAM plugin needs, and whether a pod
// runs a virtual machine.
//
//   VirtClientInterface   the virtual machines, instances and migrations of a namespace
//   NewVirtClient         the client over a Kubernetes client configuration
//   GetPodVMIInfo         the instance (and its virtual machine) a launcher pod runs; none for
//                         any other pod
//   GetVMIResourceByName  an instance by name, with the virtual machine that owns it
//
//   NEROVA_TRY(auto virt, kubevirt::NewVirtClient(restConfig));
//   NEROVA_TRY(std::optional<kubevirt::PodVMIInfo> info, kubevirt::GetPodVMIInfo(&pod, *virt));
//   if (info) { ... info->vmi->uid, info->migrationJobUID ... }
//
// A launcher pod is one whose first owner reference of the KubeVirt API (version 1) naming a
// VirtualMachineInstance is its controller.

#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"
#include "platform/k8s/client/rest_client.h"
#include "platform/k8s/core/pod.h"
#include "platform/k8s/kubevirt/kubevirt.h"
#include "platform/k8s/meta/options.h"
#include "platform/k8s/meta/time.h"
#include "platform/k8s/rest/config.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nerova::kubevirt {

namespace k8s = platform::k8s;

/// Get and List of one KubeVirt kind in one namespace.
template <class T, class TList>
class KindInterface {
 public:
  virtual ~KindInterface() = default;
  virtual Result<T> Get(const Context& ctx, std::string_view name, const k8s::meta::GetOptions& options) const = 0;
  virtual Result<TList> List(const Context& ctx, const k8s::client::ListOptions& options) const = 0;
};

using VMInterface = KindInterface<k8s::kubevirt::VirtualMachine, k8s::kubevirt::VirtualMachineList>;
using VMIInterface = KindInterface<k8s::kubevirt::VirtualMachineInstance, k8s::kubevirt::VirtualMachineInstanceList>;
using VMIMInterface =
    KindInterface<k8s::kubevirt::VirtualMachineInstanceMigration, k8s::kubevirt::VirtualMachineInstanceMigrationList>;

/// The accessors of a namespace's virtual machines, instances and migrations.
class VirtClientInterface {
 public:
  virtual ~VirtClientInterface() = default;
  virtual std::unique_ptr<VMInterface> VirtualMachine(std::string_view namespaceName) const = 0;
  virtual std::unique_ptr<VMIInterface> VirtualMachineInstance(std::string_view namespaceName) const = 0;
  virtual std::unique_ptr<VMIMInterface> VirtualMachineInstanceMigration(std::string_view namespaceName) const = 0;
};

/// The client of the KubeVirt API (version 1) over config, or "cannot obtain KubeVirt client:
/// %w".
Result<std::shared_ptr<VirtClientInterface>> NewVirtClient(const k8s::rest::RestConfig& config);

/// What the system reads of a virtual-machine instance.
struct VMIResource {
  std::string name{};
  std::string namespaceName{};
  std::string uid{};
  std::optional<k8s::meta::Time> deletionTimestamp{};
  /// The virtual machine that owns the instance, when it has one.
  std::optional<k8s::kubevirt::VirtualMachine> vmOwner{};
};

/// The instance a launcher pod runs, and the pod's migration-job label ("" without one).
struct PodVMIInfo {
  std::shared_ptr<const VMIResource> vmi;
  std::string migrationJobUID{};
};

/// None for no pod or a pod that is not a launcher pod; else its instance, checked against the
/// pod's owner reference (name and UID present, the UID the instance's).
Result<std::optional<PodVMIInfo>> GetPodVMIInfo(const k8s::core::Pod* pod, const VirtClientInterface& client);

/// The instance name of namespaceName, and its VirtualMachine owner when it names one.
Result<VMIResource> GetVMIResourceByName(const Context& ctx, const VirtClientInterface& client,
                                         std::string_view namespaceName, std::string_view name);

}  // namespace nerova::kubevirt
