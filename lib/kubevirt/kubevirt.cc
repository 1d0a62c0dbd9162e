/*
 * Finds the virtual-machine instance behind a pod by following owner references upward, from pod
 * to instance and from instance to virtual machine, with one Get for each step. GetPodVMIInfo
 * examines the pod's references before sending a request, so an ordinary pod costs no API call,
 * and leaves both look-ups to GetVMIResourceByName. The adapter classes put the typed clients
 * behind virtual interfaces, which are all that these two functions depend on.
 */
#include "lib/kubevirt/kubevirt.h"

#include "lib/std/gofmt/format.h"
#include "platform/k8s/client/clientset.h"
#include "platform/k8s/client/typed_client.h"

#include <utility>

namespace nerova::kubevirt {
namespace {

namespace kv = k8s::kubevirt;
using stdx::gofmt::Errorf;

template <class T, class TList>
class TypedKind final : public KindInterface<T, TList> {
 public:
  explicit TypedKind(k8s::client::TypedClient<T, TList> client) : client_(std::move(client)) {}
  Result<T> Get(const Context& ctx, std::string_view name, const k8s::meta::GetOptions& options) const override {
    return client_.Get(ctx, name, options);
  }
  Result<TList> List(const Context& ctx, const k8s::client::ListOptions& options) const override {
    return client_.List(ctx, options);
  }

 private:
  k8s::client::TypedClient<T, TList> client_;
};

// Both type parameters are deduced from the client, so the accessors below need not name them.
template <class T, class TList>
std::unique_ptr<KindInterface<T, TList>> Kind(k8s::client::TypedClient<T, TList> client) {
  return std::make_unique<TypedKind<T, TList>>(std::move(client));
}

// The client's accessors over the KubeVirt API's typed clients.
class VirtClientAdapter final : public VirtClientInterface {
 public:
  explicit VirtClientAdapter(std::shared_ptr<k8s::client::Clientset> clients) : clients_(std::move(clients)) {}
  std::unique_ptr<VMInterface> VirtualMachine(std::string_view ns) const override {
    return Kind(clients_->VirtualMachines(ns));
  }
  std::unique_ptr<VMIInterface> VirtualMachineInstance(std::string_view ns) const override {
    return Kind(clients_->VirtualMachineInstances(ns));
  }
  std::unique_ptr<VMIMInterface> VirtualMachineInstanceMigration(std::string_view ns) const override {
    return Kind(clients_->VirtualMachineInstanceMigrations(ns));
  }

 private:
  std::shared_ptr<k8s::client::Clientset> clients_;
};

// The first owner reference of the KubeVirt API (version 1) of kind, or null.
const k8s::meta::OwnerReference* OwnerOfKind(const k8s::meta::ObjectMeta& metadata, std::string_view kind,
                                             bool controllerOnly) {
  for (const k8s::meta::OwnerReference& ref : metadata.ownerReferences) {
    // An absent controller flag counts as false. The API version must match as well, so the same
    // kind name under another API group is passed over.
    if (ref.apiVersion == kv::kGroupVersion && ref.kind == kind && (!controllerOnly || ref.controller.value_or(false))) {
      // Points into metadata's own list, so the result is valid only while that metadata lives
      // unchanged.
      return &ref;
    }
  }
  return nullptr;
}

}  // namespace

Result<std::shared_ptr<VirtClientInterface>> NewVirtClient(const k8s::rest::RestConfig& config) {
  Result<std::shared_ptr<k8s::client::Clientset>> clients = k8s::client::Clientset::New(config);
  if (!clients) {
    return Errorf("cannot obtain KubeVirt client: %w", clients.error());
  }
  return std::shared_ptr<VirtClientInterface>(std::make_shared<VirtClientAdapter>(std::move(*clients)));
}

Result<std::optional<PodVMIInfo>> GetPodVMIInfo(const k8s::core::Pod* pod, const VirtClientInterface& client) {
  if (pod == nullptr) {
    return std::optional<PodVMIInfo>();
  }
  const k8s::meta::OwnerReference* owner = OwnerOfKind(pod->metadata, kv::kVirtualMachineInstanceKind, true);
  if (owner == nullptr) {
    return std::optional<PodVMIInfo>();
  }
  const std::string& ns = pod->metadata.namespaceName;
  // The pod claims an instance that cannot be identified, so this is an error and not the empty
  // result an ordinary pod gets.
  if (owner->name.empty() || owner->uid.empty()) {
    return Error::New(stdx::gofmt::Sprintf("pod %s/%s has invalid VMI ownerReference: name=%q uid=%q", ns,
                                           pod->metadata.name, owner->name, owner->uid));
  }
  Result<VMIResource> vmi = GetVMIResourceByName(Context::Background(), client, ns, owner->name);
  if (!vmi) {
    // %w keeps the cause, so callers can still test the wrapped error for not-found.
    return Errorf("failed to query VMI resource %s/%s: %w", ns, owner->name, vmi.error());
  }
  // A name can be reused after an instance is deleted; a UID tells the two apart. A pod owned by
  // "old-uid" is refused when the name now resolves to "vmi-uid".
  if (vmi->uid != owner->uid) {
    return Error::New(stdx::gofmt::Sprintf("VMI UID mismatch: pod ownerReference has %s but VMI resource has %s",
                                           owner->uid, vmi->uid));
  }
  // Moves the instance out, so this must follow the UID check and its message, which still read
  // it.
  PodVMIInfo info{.vmi = std::make_shared<const VMIResource>(std::move(*vmi))};
  if (auto label = pod->metadata.labels.find(kv::kLabelMigrationJobUID); label != pod->metadata.labels.end()) {
    info.migrationJobUID = std::string(label->second);
  }
  return std::optional<PodVMIInfo>(std::move(info));
}

Result<VMIResource> GetVMIResourceByName(const Context& ctx, const VirtClientInterface& client,
                                         std::string_view namespaceName, std::string_view name) {
  NEROVA_TRY(kv::VirtualMachineInstance vmi, client.VirtualMachineInstance(namespaceName)->Get(ctx, name, {}));
  VMIResource resource{.name = vmi.metadata.name,
                       .namespaceName = vmi.metadata.namespaceName,
                       .uid = vmi.metadata.uid,
                       .deletionTimestamp = vmi.metadata.deletionTimestamp};
  // Unlike the pod look-up, this accepts an owner that is not the controller, and an owner with an
  // empty name counts as none.
  if (const k8s::meta::OwnerReference* owner = OwnerOfKind(vmi.metadata, kv::kVirtualMachineKind, false);
      owner != nullptr && !owner->name.empty()) {
    // A failed read of the virtual machine fails the whole call, so an empty vmOwner in a result
    // means that no usable owner was named.
    NEROVA_TRY(kv::VirtualMachine vm, client.VirtualMachine(namespaceName)->Get(ctx, owner->name, {}));
    resource.vmOwner = std::move(vm);
  }
  return resource;
}

}  // namespace nerova::kubevirt
