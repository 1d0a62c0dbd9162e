#pragma once
// cni-plugin/pkg/ipamplugin/ipam.h: the IPAM plugin's address management: assignment (Add),
// release (Del), the address persistence of KubeVirt virtual machines, and the clients,
// look-ups, host-wide lock and upgrade marker they share.
//
//   Add / Del                    the plugin's ADD and DEL over the IPAM engine
//   TransferFromPriorSandbox     an explicitly requested address taken over from an earlier
//                                sandbox of the same pod
//   ClaimedAfter                 whether owner attributes were written after a time
//   GetVMIInfoForPod, GetKubeVirtVMAddressPersistence, HandleVirtLauncherPod
//                                launcher pods of virtual machines and their VM handle
//   NerovaClientFor, K8sClientFor, GetPod, GetNamespace   the clients and objects, taken from
//                                the request's SandboxLookups when the CNI plugin set them
//   MaybeUpgradeIPAM, TouchFile  the host's one-time IPAM upgrade and its marker file
//   AcquireIPAMLockBestEffort    the host-wide IPAM lock; a failure leaves the caller unlocked
//   PodNotFoundError             the one error value GetPod answers for a missing pod
//
//   NEROVA_TRY(platform::cni::AnyResult result, ipamplugin::Add(ctx, args));
//   auto release = AcquireIPAMLockBestEffort(conf.ipamLockFile);   // ... release();
//
// When the sandbox's lookups hold no Kubernetes client, one is built by the builders in
// force (KubernetesBuilders): by default those of the CNI plugin's pod add (cni-plugin/pkg/k8s).

#include "cni-plugin/internal/pkg/utils/workload.h"
#include "cni-plugin/pkg/types/types.h"
#include "lib/clientv3/client.h"
#include "lib/ipam/interface.h"
#include "lib/kubevirt/kubevirt.h"
#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"
#include "lib/std/gofmt/rfc3339.h"
#include "platform/cni/args/args.h"
#include "platform/cni/dispatch.h"
#include "platform/cni/result.h"
#include "platform/k8s/client/clientset.h"
#include "platform/k8s/core/namespace.h"
#include "platform/k8s/core/pod.h"
#include "platform/log/log.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nerova::cni_plugin::ipamplugin {

/// ADD: the addresses of the sandboxes args names, explicit (CNI_ARGS "IP") or automatic; the
/// result in the configuration's cniVersion.
Result<platform::cni::AnyResult> Add(const Context& ctx, const platform::cni::CmdArgs& args);
/// DEL: every address recorded for the sandbox released; a missing handle is no failure.
Result<void> Del(const Context& ctx, const platform::cni::CmdArgs& args);

/// The CNI_ARGS keys the plugin reads.
struct IPAMArgs {
  bool ignoreUnknown = false;
  std::optional<platform::cni::args::IP> ip{};

  static constexpr auto CniArgsFields() {
    namespace args = platform::cni::args;
    return stdx::fields::Fields("IPAMArgs", args::Field("IgnoreUnknown", &IPAMArgs::ignoreUnknown),
                                args::Field("IP", &IPAMArgs::ip));
  }
};

/// Takes ip over for newHandle when an earlier sandbox of the same pod holds it (see Add).
Result<void> TransferFromPriorSandbox(const Context& ctx, ipam::Interface& engine, const net::IP& ip,
                                      std::string_view newHandle, const ipam::OwnerAttributes& attrs,
                                      std::string_view networkName, const utils::WEPIdentifiers& ids,
                                      stdx::gofmt::TimeNs addStart, const platform::log::Entry& logger);
/// Whether attrs' "timestamp" reads back as a time strictly later than t.
bool ClaimedAfter(const std::optional<ipam::OwnerAttributes>& attrs, stdx::gofmt::TimeNs t);

/// The process-wide error GetPod answers when the pod does not exist ("pod not found").
const Error& PodNotFoundError();

/// How Kubernetes is reached when the request's lookups hold no client.
struct KubernetesBuilders {
  std::function<Result<std::shared_ptr<platform::k8s::client::Clientset>>(const types::NetConf&)> newK8sClient;
  std::function<Result<std::shared_ptr<kubevirt::VirtClientInterface>>(const types::NetConf&)> newKubeVirtClient;
};
/// The builders in force; by default NewK8sClient and NewKubeVirtClient of cni-plugin/pkg/k8s.
KubernetesBuilders Builders();
/// Replaces them for the rest of the process.
void SetKubernetesBuilders(KubernetesBuilders builders);

/// The lookups' resource client, else one built from conf (CreateClient's error unchanged).
Result<std::shared_ptr<clientv3::Interface>> NerovaClientFor(const Context& ctx, const types::NetConf& conf);
/// The lookups' Kubernetes client, else a new one.
Result<std::shared_ptr<platform::k8s::client::Clientset>> K8sClientFor(const Context& ctx,
                                                                       const platform::log::Entry& logger,
                                                                       const types::NetConf& conf);
/// The lookups' pod, else the pod ids name; PodNotFoundError() itself when it does not exist.
Result<std::shared_ptr<const platform::k8s::core::Pod>> GetPod(const Context& ctx, const utils::WEPIdentifiers& ids,
                                                               const platform::log::Entry& logger,
                                                               const types::NetConf& conf);
/// None for an empty name; else the lookups' namespace, or the namespace read by name.
Result<std::shared_ptr<const platform::k8s::core::Namespace>> GetNamespace(const Context& ctx,
                                                                           std::string_view name,
                                                                           const platform::log::Entry& logger,
                                                                           const types::NetConf& conf);

/// Nothing when the upgrade marker exists; else the engine's UpgradeHost for nodeName, then
/// the marker.
Result<void> MaybeUpgradeIPAM(const Context& ctx, ipam::Interface& engine, std::string_view nodeName);
/// An empty file at path (its folder made with 0755, the file with 0644).
Result<void> TouchFile(std::string_view path);

/// Waits without limit for the host-wide lock at path (empty: the fixed default) and answers
/// its release; when the lock cannot be taken, logs why and answers a release that does
/// nothing.
std::function<void()> AcquireIPAMLockBestEffort(std::string_view path);

/// The instance a launcher pod of a virtual machine runs; none for any other pod.
Result<std::optional<kubevirt::PodVMIInfo>> GetVMIInfoForPod(const Context& ctx, const utils::WEPIdentifiers& ids,
                                                             const platform::log::Entry& logger,
                                                             const types::NetConf& conf);
/// Whether virtual machines keep their addresses: off only for the stored "Disabled".
bool GetKubeVirtVMAddressPersistence(const Context& ctx, clientv3::Interface& client);
/// The addresses already under the VM handle, with attrs written into their active (or, for a
/// migration target, alternate) owner slot; none when new addresses must be assigned.
Result<std::optional<platform::cni::ResultCurrent>> HandleVirtLauncherPod(const Context& ctx,
                                                                          clientv3::Interface& client,
                                                                          std::string_view handleID,
                                                                          const ipam::OwnerAttributes& attrs,
                                                                          const platform::log::Entry& logger,
                                                                          bool isMigrationTarget);

}  // namespace nerova::cni_plugin::ipamplugin
