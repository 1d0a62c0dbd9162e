/*
 * Ties a KubeVirt machine's addresses to a handle that outlives its launcher pods, so that a
 * restart or a live migration keeps them. Detection gathers the pod, its instance and the
 * persistence setting into a VMBranch, which the later steps read. On ADD, HandleVirtLauncherPod
 * reuses what the handle already holds; on DEL, ReleaseVM gives up the pod's claim. An address has
 * two owner slots, active for the running pod and alternate for a migration target, and the handle
 * is released only once deletion is under way and no owner is found.
 */
#include "cni-plugin/pkg/ipamplugin/vm.h"

#include "cni-plugin/pkg/ipamplugin/ipam.h"
#include "lib/errors/errors.h"
#include "lib/ipam/vmipam/vmipam.h"
#include "lib/names/names.h"
#include "lib/std/gofmt/format.h"
#include "platform/k8s/kubevirt/kubevirt.h"

#include <chrono>
#include <utility>

namespace nerova::cni_plugin::ipamplugin {
namespace {

namespace cni = platform::cni;
namespace gofmt = stdx::gofmt;
namespace k8s = platform::k8s;
namespace log = platform::log;
using namespace std::chrono_literals;

constexpr std::string_view kLauncherPrefix = "virt-launcher-";

bool HasVMOwner(const kubevirt::VMIResource& vmi) { return vmi.vmOwner.has_value(); }
// False without a machine owner, even if the instance itself is being deleted; ReleaseVM reads the
// instance's own timestamp in that case.
bool VMDeleting(const kubevirt::VMIResource& vmi) {
  return vmi.vmOwner && vmi.vmOwner->metadata.deletionTimestamp.has_value();
}

// The fields naming the pod and its instance.
log::Fields VMFields(const utils::WEPIdentifiers& ids, const kubevirt::VMIResource& vmi, const VMBranch& vm) {
  return {{"pod", ids.pod}, {"namespace", ids.namespaceName}, {"vmiName", vmi.name}, {"vmiUID", vmi.uid},
          {"handleID", vm.handleID}};
}

// Detection and the persistence setting, shared by ADD and DEL.
Result<VMBranch> Detect(const Context& ctx, clientv3::Interface& client, const utils::WEPIdentifiers& ids,
                        const log::Entry& logger, const types::NetConf& conf) {
  VMBranch vm;
  NEROVA_TRY(vm.info, GetVMIInfoForPod(ctx, ids, logger, conf));
  // Leaving here keeps persistent false, so persistent being true implies that info is set. The
  // callers dereference info on that basis.
  if (!vm.info) {
    return vm;
  }
  vm.persistent = GetKubeVirtVMAddressPersistence(ctx, client);
  // The handle is built from names, not UIDs, so successive launcher pods of one machine arrive at
  // the same one: network "net1", namespace "ns1" and instance "vm-a" give "net1.vmi.ns1.vm-a".
  // With persistence off it stays empty.
  if (vm.persistent) {
    vm.handleID = ipam::vmipam::CreateVMHandleID(conf.name, vm.info->vmi->namespaceName, vm.info->vmi->name);
  }
  return vm;
}

}  // namespace

// An empty optional means an ordinary pod, while an error means the question could not be
// answered. The checks run from cheap to costly: the name, then the pod's owners, then the
// KubeVirt API.
Result<std::optional<kubevirt::PodVMIInfo>> GetVMIInfoForPod(const Context& ctx, const utils::WEPIdentifiers& ids,
                                                             const log::Entry& logger, const types::NetConf& conf) {
  if (ids.orchestrator != names::kOrchestratorKubernetes || ids.pod.empty() || ids.namespaceName.empty() ||
      !ids.pod.starts_with(kLauncherPrefix)) {
    return std::optional<kubevirt::PodVMIInfo>();
  }
  Result<std::shared_ptr<const k8s::core::Pod>> pod = GetPod(ctx, ids, logger, conf);
  if (!pod) {
    // Only the log line differs between the two cases. The error goes back unwrapped because
    // DetectVMForDel compares it with PodNotFoundError().
    if (pod.error().SameAs(PodNotFoundError())) {
      logger.Info("Pod not found, it may have been deleted");
    } else {
      logger.WithField("error", pod.error()).Error("Failed to get pod for VMI detection");
    }
    return std::move(pod).error();
  }
  bool controlled = false;
  for (const k8s::meta::OwnerReference& ref : (*pod)->metadata.ownerReferences) {
    // The name prefix alone proves nothing, as any pod may carry it. The owner must be of this
    // exact API version and kind and be marked as controller; an absent controller flag counts as
    // false.
    if (ref.apiVersion == k8s::kubevirt::kGroupVersion && ref.kind == "VirtualMachineInstance" &&
        ref.controller.value_or(false)) {
      controlled = true;
      break;
    }
  }
  if (!controlled) {
    return std::optional<kubevirt::PodVMIInfo>();
  }
  // Created only after the owner check, so pods that are not launchers cost no KubeVirt request.
  Result<std::shared_ptr<kubevirt::VirtClientInterface>> virt = Builders().newKubeVirtClient(conf);
  if (!virt) {
    logger.WithField("error", virt.error()).Error("Failed to create KubeVirt client for VMI detection");
    return std::move(virt).error();
  }
  Result<std::optional<kubevirt::PodVMIInfo>> info = kubevirt::GetPodVMIInfo(pod->get(), **virt);
  if (!info) {
    logger.WithField("error", info.error()).Error("Invalid virt-launcher pod configuration");
  }
  return info;
}

// Any failed read, be it a missing configuration or the 10 second timeout, counts as persistence
// on.
bool GetKubeVirtVMAddressPersistence(const Context& ctx, clientv3::Interface& client) {
  auto [readCtx, cancel] = stdx::context::WithTimeout(ctx, 10s);
  Result<api::IPAMConfiguration> config =
      client.IPAMConfiguration()->Get(readCtx, api::kIPAMConfigurationName, options::GetOptions{});
  cancel();
  if (!config) {
    log::WithField("error", config.error()).Debug("Could not retrieve IPAMConfig, defaulting to VMAddressPersistenceEnabled");
    return true;
  }
  // The comparison is exact: "Disabled" turns persistence off, while "disabled", an empty text or
  // an unset field leaves it on.
  return config->spec.kubeVirtVMAddressPersistence.value_or("") != api::kVMAddressPersistenceDisabled;
}

Result<VMBranch> DetectVMForAdd(const Context& ctx, clientv3::Interface& client, const utils::WEPIdentifiers& ids,
                                const log::Entry& logger, const types::NetConf& conf) {
  Result<VMBranch> vm = Detect(ctx, client, ids, logger, conf);
  if (!vm) {
    return gofmt::Errorf("failed to get VMI info: %w", vm.error());
  }
  // A migration target has to get the addresses its source already holds, and the VM handle is the
  // way to find them. With persistence off there is no such handle, so the pod is refused here;
  // other launcher pods pass on with persistent false.
  if (vm->info && !vm->persistent && vm->IsMigrationTarget()) {
    logger.Error("Live migration target pod rejected: KubeVirtVMAddressPersistence is disabled");
    return Error::New("live migration target pod is not allowed when KubeVirtVMAddressPersistence is disabled");
  }
  if (vm->persistent) {
    const kubevirt::VMIResource& vmi = *vm->info->vmi;
    logger.WithFields(VMFields(ids, vmi, *vm))
        .WithField("isMigrationTarget", vm->IsMigrationTarget())
        .Info("Detected KubeVirt virt-launcher pod, using VM-based handle ID");
  }
  return vm;
}

Result<VMBranch> DetectVMForDel(const Context& ctx, clientv3::Interface& client, const utils::WEPIdentifiers& ids,
                                const log::Entry& logger, const types::NetConf& conf) {
  Result<VMBranch> vm = Detect(ctx, client, ids, logger, conf);
  if (!vm) {
    // Passed on without the added prefix so that the caller can tell a vanished pod from a failed
    // lookup.
    if (vm.error().SameAs(PodNotFoundError())) {
      return vm;
    }
    return gofmt::Errorf("failed to get VMI info: %w", vm.error());
  }
  if (vm->persistent) {
    const kubevirt::VMIResource& vmi = *vm->info->vmi;
    logger.WithFields(VMFields(ids, vmi, *vm))
        .WithFields({{"vmDeletionInProgress", VMDeleting(vmi)},
                     {"vmiDeletionInProgress", vmi.deletionTimestamp.has_value()},
                     {"hasVMOwner", HasVMOwner(vmi)}})
        .Info("Detected KubeVirt virt-launcher pod deletion");
  }
  return vm;
}

// Needs vm.info to be set. Keys already in attrs under other names, such as the pod's, are kept.
void AddVMAttributes(const VMBranch& vm, ipam::OwnerAttributes& attrs) {
  const kubevirt::VMIResource& vmi = *vm.info->vmi;
  attrs["vmi-name"] = vmi.name;
  attrs["vmi-uid"] = vmi.uid;
  if (vmi.vmOwner && !vmi.vmOwner->metadata.uid.empty()) {
    attrs["vm-uid"] = vmi.vmOwner->metadata.uid;
  }
  if (vm.IsMigrationTarget()) {
    attrs["vmim-uid"] = vm.info->migrationJobUID;
  }
}

// An empty optional tells the caller to allocate anew; a result means the handle's existing
// addresses were taken over. One 30 second limit covers the listing and all the attribute writes
// together.
Result<std::optional<cni::ResultCurrent>> HandleVirtLauncherPod(const Context& ctx, clientv3::Interface& client,
                                                                std::string_view handleID,
                                                                const ipam::OwnerAttributes& attrs,
                                                                const log::Entry& logger, bool isMigrationTarget) {
  auto [vmCtx, cancel] = stdx::context::WithTimeout(ctx, 30s);
  const ipam::InterfacePtr engine = client.IPAM();
  Result<std::vector<net::IP>> listed = engine->IPsByHandle(vmCtx, handleID);
  std::optional<Error> missing;
  std::vector<net::IP> ips;
  if (listed) {
    ips = std::move(*listed);
  } else if (Itself<errors::ErrorResourceDoesNotExist>(listed.error())) {
    // A handle that does not exist is the normal state at a machine's first ADD, so it is kept
    // only for the log line and treated like an empty list.
    missing = listed.error();
  } else {
    cancel();
    logger.WithField("error", listed.error()).Error("Failed to get existing IPs for VM handle");
    return gofmt::Errorf("failed to get existing IPs for VM handle %s: %w", handleID, listed.error());
  }
  if (ips.empty()) {
    cancel();
    // A fresh address would differ from the one the source pod is using, so a target fails instead
    // of falling through to a new allocation.
    if (isMigrationTarget) {
      logger.Error("Migration target pod but VM handle has no allocated IPs");
      return Error::New(gofmt::Sprintf("migration target pod but no IP allocated to VM handle %s", handleID));
    }
    log::Entry line = logger;
    if (missing) line = line.WithField("error", *missing);
    line.Info("No existing IPs for VM handle, proceeding with new allocation");
    return std::optional<cni::ResultCurrent>();
  }
  logger.WithFields({{"ipCount", static_cast<int64_t>(ips.size())}, {"isMigrationTarget", isMigrationTarget}})
      .Info("Found existing IPs for VM handle, reusing them");
  cni::ResultCurrent result;
  for (const net::IP& ip : ips) {
    // The address is written with its full-length prefix, /32 for IPv4 and /128 for IPv6, not with
    // the pool's.
    result.ips.push_back({.address = ip.Network().String()});
    ipam::OwnerAttributeUpdates updates;
    // The target writes the alternate slot because the source still runs and owns the active one.
    // A restarted pod overwrites the active slot whoever held it, hence no preconditions are
    // passed.
    if (isMigrationTarget) {
      updates.alternateOwnerAttrs = attrs;
    } else {
      updates.activeOwnerAttrs = attrs;
    }
    Result<void> set = engine->SetOwnerAttributes(vmCtx, ip, handleID, updates, std::nullopt);
    if (!set) {
      cancel();
      logger.WithField("error", set.error()).Errorf("Failed to set owner attributes for IP %s", ip.String());
      return gofmt::Errorf("failed to set owner attributes for IP %s: %w", ip.String(), set.error());
    }
  }
  cancel();
  if (isMigrationTarget) {
    logger.Info("Migration target pod: returning existing IPs with empty routes");
  } else {
    // Each reused address becomes a host route to itself, so two addresses give two routes. A
    // migration target's result keeps its routes empty.
    for (const cni::IPConfig& ip : result.ips) result.routes.push_back({.dst = ip.address});
    logger.Info("Source pod: returning existing IPs with routes");
  }
  return std::optional<cni::ResultCurrent>(std::move(result));
}

// Works in two passes over the handle's addresses: the first clears the slots this pod owns, the
// second reads them again to see whether another owner is left. Needs vm.info and vm.handleID to
// be set.
Result<void> ReleaseVM(const Context& ctx, ipam::Interface& engine, const VMBranch& vm,
                       const utils::WEPIdentifiers& ids, const log::Entry& logger) {
  const kubevirt::VMIResource& vmi = *vm.info->vmi;
  // With a machine owner only the machine's deletion counts: an instance that goes away in a
  // restart leaves the machine in place, and its addresses must stay. An instance without a
  // machine decides by its own timestamp.
  const bool shouldRelease = HasVMOwner(vmi) ? VMDeleting(vmi) : vmi.deletionTimestamp.has_value();
  logger.WithFields({{"shouldRelease", shouldRelease}, {"hasVMOwner", HasVMOwner(vmi)}})
      .Info("Processing VMI pod deletion");
  Result<std::vector<net::IP>> listed = engine.IPsByHandle(ctx, vm.handleID);
  std::vector<net::IP> ips;
  if (listed) {
    ips = std::move(*listed);
  } else if (!Itself<errors::ErrorResourceDoesNotExist>(listed.error())) {
    // A handle that does not exist holds no address: DEL must stay safe to repeat.
    logger.WithField("error", listed.error()).Warning("Failed to get IPs by handle");
    return std::move(listed).error();
  }
  const ipam::AttributeOwner owner{.namespaceName = ids.namespaceName, .name = ids.pod};
  for (const net::IP& ip : ips) {
    const std::string address = ip.String();
    logger.WithField("ip", address).Info("Attempting to clear pod attributes");
    Result<backend::model::AllocationAttribute> attr = engine.GetAssignmentAttributes(ctx, ip);
    // Tolerated here because the second pass reads the same address again and stops the release if
    // its state is still unknown.
    if (!attr) {
      logger.WithFields({{"error", attr.error()}, {"ip", address}})
          .Warning("Failed to get assignment attributes, skipping attribute cleanup");
      continue;
    }
    ipam::OwnerAttributeUpdates updates;
    ipam::OwnerAttributePreconditions preconditions;
    std::string ownerType;
    // Matching by namespace and pod name keeps a late DEL from harming a successor: after a
    // restart the active slot names the new pod, so the old pod's DEL matches neither slot and
    // changes nothing.
    if (ipam::AttributeOwner::Matches(&owner, attr->activeOwnerAttrs)) {
      updates.clearActiveOwner = true;
      // The slot could change hands between the read above and the write below, so the expected
      // owner goes along with the clear.
      preconditions.expectedActiveOwner = owner;
      ownerType = "ActiveOwnerAttrs";
    } else if (ipam::AttributeOwner::Matches(&owner, attr->alternateOwnerAttrs)) {
      updates.clearAlternateOwner = true;
      preconditions.expectedAlternateOwner = owner;
      ownerType = "AlternateOwnerAttrs";
    } else {
      logger.WithField("ip", address).Debug("No matching attributes found for this pod, nothing to clear");
      continue;
    }
    Result<void> cleared = engine.SetOwnerAttributes(ctx, ip, vm.handleID, updates, preconditions);
    if (!cleared) {
      logger.WithFields({{"error", cleared.error()}, {"ip", address}, {"ownerType", ownerType}})
          .Error("Failed to clear owner attributes");
      return cleared;
    }
    logger.WithFields({{"ip", address}, {"ownerType", ownerType}}).Info("Successfully cleared owner attributes");
  }
  bool ownersRemain = false;
  for (const net::IP& ip : ips) {
    const std::string address = ip.String();
    Result<backend::model::AllocationAttribute> attr = engine.GetAssignmentAttributes(ctx, ip);
    if (!attr) {
      // An address that is already released or cooling down has no owner to wait for. Other errors
      // end the DEL, since releasing on an unknown state could take an address from a pod still
      // using it.
      if (Itself<errors::ErrorResourceDoesNotExist>(attr.error())) {
        logger.WithField("ip", address).Info("IP already released during cleanup, skipping");
        continue;
      }
      if (Itself<errors::ErrorIPInCooldown>(attr.error())) {
        logger.WithField("ip", address).Info("IP already released during cleanup and in cooldown, skipping");
        continue;
      }
      logger.WithFields({{"error", attr.error()}, {"ip", address}})
          .Error("Failed to get assignment attributes for post-cleanup check");
      return gofmt::Errorf("failed to verify owner attributes after cleanup for IP %s: %w", address, attr.error());
    }
    // A slot that is present but holds no attributes counts as free.
    const bool active = attr->activeOwnerAttrs && !attr->activeOwnerAttrs->empty();
    const bool alternate = attr->alternateOwnerAttrs && !attr->alternateOwnerAttrs->empty();
    if (active || alternate) {
      logger.WithFields({{"ip", address}, {"hasActiveOwner", active}, {"hasAlternateOwner", alternate}})
          .Debug("Owner attributes still exist for this IP");
      ownersRemain = true;
      break;
    }
  }
  // During a migration the source's DEL clears the active slot, but the target is still in the
  // alternate one, so the handle stays. Once the machine is being deleted, the target's own DEL
  // finds both slots empty and goes on to the release.
  if (!shouldRelease || ownersRemain) {
    logger.WithFields({{"shouldRelease", shouldRelease}, {"anyOwnerAttributesRemain", ownersRemain}})
        .Info("Completed attribute cleanup - IP remains allocated to VM handle");
    return Ok();
  }
  logger.Info("VM/VMI deletion in progress and all owner attributes empty - releasing IP by handle");
  Result<void> released = engine.ReleaseByHandle(ctx, vm.handleID);
  if (!released) {
    // Reached with no addresses too, as both loops are then skipped; a handle that is already gone
    // counts as success so that a repeated DEL does not fail.
    if (Itself<errors::ErrorResourceDoesNotExist>(released.error())) {
      logger.Warning("Asked to release address but it doesn't exist. Ignoring");
      return Ok();
    }
    logger.WithField("error", released.error()).Error("Failed to release address");
    return released;
  }
  logger.Info("Released address using handleID");
  return Ok();
}

}  // namespace nerova::cni_plugin::ipamplugin
