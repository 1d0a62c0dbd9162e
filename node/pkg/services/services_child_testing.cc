// node/pkg/services/services_child_testing.cc: the supervisor over stand-in services, for the
// tests that run it as a process. Each stand-in logs "<name> running", then waits for its
// context and logs "<name> cancelled". NODE_SERVICES_FAIL names a service that fails at once
// ("tunnel failed"); NODE_SERVICES_FAIL_ON_CANCEL one that fails when cancelled.

#include "node/pkg/services/services.h"

#include "platform/log/log.h"
#include "platform/os/env.h"

#include <string>

namespace {

namespace services = nerova::node::services;
using nerova::Context;
using nerova::Error;
using nerova::Ok;
using nerova::Result;

std::function<Result<void>(const Context&)> StandIn(std::string name) {
  return [name](const Context& ctx) -> Result<void> {
    nerova::platform::os::Env& env = nerova::platform::os::ProcessEnv();
    if (env.Get("NODE_SERVICES_FAIL") == name) {
      return Error::New(name + " failed");
    }
    nerova::platform::log::Info(name + " running");
    ctx.Wait();
    nerova::platform::log::Info(name + " cancelled");
    if (env.Get("NODE_SERVICES_FAIL_ON_CANCEL") == name) {
      return Error::New(name + " failed while stopping");
    }
    return Ok();
  };
}

}  // namespace

int main() {
  auto startup = StandIn("startup");
  services::Run({.manageNodeCondition = [startup](const Context& ctx, std::chrono::seconds timeout) {
                   nerova::platform::log::Info("startup timeout " + std::to_string(timeout.count()));
                   return startup(ctx);
                 },
                 .tunnelIPAllocator = StandIn("tunnel"),
                 .nodeStatusReporter = StandIn("status"),
                 .monitorAddresses = StandIn("addresses"),
                 .cniTokenMonitor = StandIn("token")});
  return 0;
}
