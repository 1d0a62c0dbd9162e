#pragma once
// lib/backend/k8s/resources/live_migration.h: KubeVirt migrations as the system's LiveMigration.
//
//   IsActiveMigration            whether a migration is one the policy side must see
//   convertVMIMToLiveMigration   a migration -> its pair, with a value only when active
//
//   NEROVA_TRY(model::KVPair pair, ConvertVMIMToLiveMigration(vmim));
//   // vmim Running, vmiName vm1, uid u1: pair.value holds a LiveMigration whose target selector is
//   // "(kubevirt.io/vmi-name == 'vm1' || vm.kubevirt.io/name == 'vm1') && kubevirt.io/migrationJobUID == 'u1'"
//
// A migration is active in the phases Scheduling, Scheduled, PreparingTarget, TargetReady,
// Running and Failed, when it has a UID and its VMI name is a DNS-1123 subdomain (which holds no
// quote, so the name cannot change what the target selector means). Its LiveMigration carries
// the migration's metadata, a target selecting the pods of that instance made for this
// migration, and, once the status names one, the source pod as workload "k8s" "<ns>/<pod>".
// Pure functions, safe from any thread.

#include "lib/backend/model/key.h"
#include "lib/std/errors/errors.h"
#include "platform/k8s/kubevirt/kubevirt.h"

namespace nerova::backend::k8s::resources {

bool IsActiveMigration(const platform::k8s::kubevirt::VirtualMachineInstanceMigration& vmim);

/// Key LiveMigration(<namespace>/<name>), revision the migration's resource version; a value
/// only for an active migration.
model::KVPair ConvertVMIMToLiveMigration(const platform::k8s::kubevirt::VirtualMachineInstanceMigration& vmim);

}  // namespace nerova::backend::k8s::resources
