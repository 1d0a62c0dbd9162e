#pragma once
// cni-plugin/pkg/ipamplugin/vm.h: the branch points of ADD and DEL for launcher pods of
// KubeVirt virtual machines (inside the folder only).
//
//   NEROVA_TRY(VMBranch vm, DetectVMForAdd(ctx, client, ids, logger, conf));
//   if (vm.persistent) { ... vm.handleID ... }

#include "cni-plugin/internal/pkg/utils/workload.h"
#include "cni-plugin/pkg/types/types.h"
#include "lib/clientv3/client.h"
#include "lib/ipam/interface.h"
#include "lib/kubevirt/kubevirt.h"
#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"
#include "platform/log/log.h"

#include <optional>
#include <string>

namespace nerova::cni_plugin::ipamplugin {

/// Whether err itself (not an error it wraps) is of type T.
template <class T>
bool Itself(const Error& err) {
  return dynamic_cast<const T*>(&err.Info()) != nullptr;
}

/// What detection found: the instance a launcher pod runs (none for another pod) and, when
/// persistence is on for it, the VM handle.
struct VMBranch {
  std::optional<kubevirt::PodVMIInfo> info{};
  bool persistent = false;
  std::string handleID{};

  bool IsMigrationTarget() const { return info && !info->migrationJobUID.empty(); }
};

/// Detection and the persistence setting for ADD: "failed to get VMI info: %w"; a migration
/// target with persistence off is refused.
Result<VMBranch> DetectVMForAdd(const Context& ctx, clientv3::Interface& client, const utils::WEPIdentifiers& ids,
                                const platform::log::Entry& logger, const types::NetConf& conf);
/// The same for DEL; a pod that no longer exists answers PodNotFoundError() itself.
Result<VMBranch> DetectVMForDel(const Context& ctx, clientv3::Interface& client, const utils::WEPIdentifiers& ids,
                                const platform::log::Entry& logger, const types::NetConf& conf);
/// "vmi-name", "vmi-uid", "vm-uid" (when known) and "vmim-uid" (for a migration target).
void AddVMAttributes(const VMBranch& vm, ipam::OwnerAttributes& attrs);
/// Under the caller's lock: this pod's owner slots cleared, and the VM handle released when
/// the machine (or, without one, the instance) is being deleted and no owner is left.
Result<void> ReleaseVM(const Context& ctx, ipam::Interface& engine, const VMBranch& vm,
                       const utils::WEPIdentifiers& ids, const platform::log::Entry& logger);

}  // namespace nerova::cni_plugin::ipamplugin
