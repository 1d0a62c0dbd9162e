#pragma once
// node/pkg/services/services.h: the node services supervisor.
//
//   Run(operations)     starts the node's long-running services side by side, each on a task
//                       of one group, stops them all when one fails or at SIGTERM or SIGINT,
//                       and ends the process with 1 when any failed; returns when all ended
//                       without error
//   Started(env)        which of the five services the environment starts, in start order
//
// The services, in start order: completion of start-up (the NetworkUnavailable condition,
// 300 s), the tunnel address allocator, the node status reporter, address monitoring (unless
// NEROVA_NETWORKING_BACKEND is exactly "none") and the CNI credential refresher (unless
// NEROVA_MANAGE_CNI is exactly "false"). Each logs its start line first and gets the group's
// context, which the first error, or a signal, cancels. Nothing is retried.

#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"
#include "platform/os/env.h"

#include <chrono>
#include <functional>
#include <string_view>
#include <vector>

namespace nerova::node::services {

/// The operations the services run, each until its context ends or it fails.
struct Operations {
  std::function<Result<void>(const Context&, std::chrono::seconds timeout)> manageNodeCondition;
  std::function<Result<void>(const Context&)> tunnelIPAllocator;
  std::function<Result<void>(const Context&)> nodeStatusReporter;
  std::function<Result<void>(const Context&)> monitorAddresses;
  std::function<Result<void>(const Context&)> cniTokenMonitor;
};

/// One service: the line it logs at info level as it starts, and what it runs.
struct Service {
  std::string_view startLine;
  std::function<Result<void>(const Context&)> run;
};

/// The services env starts, in start order, over operations.
std::vector<Service> Started(const platform::os::Env& env, const Operations& operations);

/// The supervisor. Returns only when every started service returned without error; when any
/// returned an error it logs "Node services exiting due to error" at fatal level, which ends
/// the process with 1.
void Run(const Operations& operations, const platform::os::Env& env = platform::os::ProcessEnv());

}  // namespace nerova::node::services
