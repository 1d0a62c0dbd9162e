/*
 * Runs the selected services in one task group under a cancellable root context and waits for them
 * all. A separate thread turns the first shutdown signal into a cancellation of the root, which
 * reaches the services through the group's context. An error from the group ends the process;
 * otherwise the last cancel releases the signal thread, which is joined on return.
 */
#include "node/pkg/services/services.h"

#include "lib/std/sync/task_group.h"
#include "platform/log/log.h"
#include "platform/os/signals.h"

#include <optional>
#include <thread>

namespace nerova::node::services {

namespace log = platform::log;

std::vector<Service> Started(const platform::os::Env& env, const Operations& ops) {
  std::vector<Service> started = {
      {"Starting complete-startup service",
       [manage = ops.manageNodeCondition](const Context& ctx) { return manage(ctx, std::chrono::seconds(300)); }},
      {"Starting tunnel IP allocator service", ops.tunnelIPAllocator},
      {"Starting node status reporter service", ops.nodeStatusReporter},
  };
  if (env.Get("NEROVA_NETWORKING_BACKEND") != "none") {
    started.push_back({"Starting monitor-addresses service", ops.monitorAddresses});
  }
  if (env.Get("NEROVA_MANAGE_CNI") != "false") {
    started.push_back({"Starting CNI token monitor service", ops.cniTokenMonitor});
  }
  return started;
}

void Run(const Operations& operations, const platform::os::Env& env) {
  auto [root, cancel] = stdx::context::WithCancel(Context::Background());
  platform::os::ShutdownSignals signals;
  // Takes one signal; later ones stay unread and do not disturb the orderly stop.
  std::jthread signalTask([queue = signals.C(), cancel = cancel, done = root](std::stop_token) {
    std::optional<int> sig = queue.Recv(done);
    if (sig) {
      log::WithField("signal", platform::os::SignalName(*sig)).Info("Received signal, shutting down node services");
      cancel();
    }
  });
  Result<void> ended = Ok();
  {
    stdx::sync::TaskGroup group(root);
    for (Service& service : Started(env, operations)) {
      // The task takes the service over, because the vector from Started is gone after the loop.
      group.Go([service = std::move(service)](const Context& ctx) -> Result<void> {
        log::Info(service.startLine);
        return service.run(ctx);
      });
    }
    ended = group.Wait();
  }
  // The fatal log ends the process, so the lines below run only on success.
  if (!ended) {
    log::WithField("error", ended.error()).Fatal("Node services exiting due to error");
  }
  log::Info("Node services shutdown complete");
  cancel();
}

}  // namespace nerova::node::services
