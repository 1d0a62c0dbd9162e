#pragma once
// node/pkg/state/shutdown.h: the two node commands built from the node's state alone.
//
//   RunShutdown       "shutdown": the shutdown timestamp, then NetworkUnavailable set to true on
//                     the node's Kubernetes node until the patch is taken
//   RunHostpathInit   "hostpath-init": the host folders made and given to NODE_USER_ID
//
// Both log through the process logger. RunHostpathInit stops at its first failure with a
// panic-level line, which throws nerova::Panic for the command's root to end the process with.

#include "lib/std/errors/errors.h"
#include "platform/os/env.h"

#include <functional>
#include <string_view>

namespace nerova::node::state {

/// The shutdown routine: SaveShutdownTimestamp (a failure is logged and the routine goes on),
/// DetermineNodeName, then, unless NEROVA_NETWORKING_BACKEND is "none" or no Kubernetes client
/// configuration can be built from KUBECONFIG, SetNodeNetworkUnavailableCondition of the node
/// (NEROVA_K8S_NODE_REF when set) with a timeout of 100 years over a client whose requests end
/// after 2 s. Every failure past the node name is logged, none ends the process.
void RunShutdown(platform::os::Env& env = platform::os::ProcessEnv());

/// Changes the owner of a path (user, group; -1 keeps one); platform::os::Chown by default.
using ChownFunc = std::function<Result<void>(std::string_view path, int uid, int gid)>;

/// Host-path initialisation over Paths(): NODE_USER_ID ("1000" when unset or empty) read as a decimal
/// number; libDir and runDir made (mode 0700, with parents) and each given to that user; cniLogDir
/// made and logDir given to the user; then every path under cniLogDir, itself first, given to
/// the user (paths the walk cannot reach below it are skipped). The group never changes. The
/// first failure is a panic-level line naming it (see the file comment).
void RunHostpathInit(const platform::os::Env& env = platform::os::ProcessEnv(), const ChownFunc& chown = {});

}  // namespace nerova::node::state
