#pragma once
// cni-plugin/pkg/upgrade/upgrade.h: moving a node's host-local IPAM allocations into the
// system's own IPAM.
//
//   Migrate         the whole move, for `nerova-ipam -upgrade`, which runs it again every
//                   second until it succeeds
//   MigrateOptions  the pauses and a hook after each step, for tests
//
//   NEROVA_CHECK(upgrade::Migrate(ctx, *client, "node-1"));
//
// A run, in order: give the node an IPIP tunnel address (its Kubernetes pod CIDR's address
// with the last byte plus one, wrapping) unless it has one; stop when the host-local folder
// is empty; mark the datastore not ready, so that CNI commands on every node pause; remove
// the old CNI executables; pause 5 s; lock the host-local store, so that host-local
// commands on this host wait; claim each allocation file of a pod that runs on this node
// under "k8s-pod-network.<container ID>" and remove the file (files of pods that are gone,
// and the last-reserved markers, are removed unclaimed); release the lock; mark the
// datastore ready; remove the folder. A file whose name is no address is logged at error
// level and left to the folder's removal.
//
// Every failure returns at once. A run that fails after marking the datastore not ready
// leaves it so: the host may still hold host-local addresses the datastore does not know.
// Update conflicts on the node and on the cluster information are tried five times, a
// second apart; five conflicts in a row are a failure. Addresses a failed or killed run
// already claimed come back as already assigned on the next run and cost a warning, so runs
// converge. The folder and the executables are utils::Paths().hostLocalDataDir and the
// files "nerova" and "host-local" of utils::Paths().hostCNIBinDir.
//
// The resource client must be over the Kubernetes datastore: the node's pod CIDR and the
// pods of the node are read through its backend's client set.

#include "lib/clientv3/client.h"
#include "lib/std/clock/clock.h"
#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"

#include <functional>
#include <string_view>

namespace nerova::cni_plugin::upgrade {

/// The steps of a run, for MigrateOptions::afterStep.
enum class Step {
  kTunnelAddress = 2,
  kCheckEmpty = 3,
  kReadinessOff = 4,
  kRemoveBinaries = 5,
  kPause = 6,
  kLock = 7,
  kMapPods = 8,
  kReadFiles = 9,
  kMigrateFiles = 10,
  kUnlock = 11,
  kReadinessOn = 12,
};

struct MigrateOptions {
  /// Every pause (1 s between conflicting updates, 5 s before the lock); null: the real clock.
  std::function<Result<void>(const Context& ctx, stdx::clock::Duration d)> sleep{};
  /// Runs after each step that finished; an error ends the run at once with that error, as
  /// a killed process would stop there (the store lock is let go, as the system would).
  std::function<Result<void>(Step step)> afterStep{};
};

/// The migration of nodeName's host-local allocations (see the file comment).
Result<void> Migrate(const Context& ctx, clientv3::Interface& client, std::string_view nodeName);
Result<void> Migrate(const Context& ctx, clientv3::Interface& client, std::string_view nodeName,
                     const MigrateOptions& options);

}  // namespace nerova::cni_plugin::upgrade
