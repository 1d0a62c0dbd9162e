/*
 * Builds the table of functions through which the command tree and the plugin entry reach the
 * components. Each slot is a small adapter: it turns the parsed flags into the component's own
 * arguments and the component's result into an end of the process, since slots hand nothing back
 * to their caller. A returned error becomes a fatal log line, a false from the node condition
 * steps becomes Terminate, and a plugin's status goes through EndUnlessZero. The lambdas capture
 * nothing, so filling the table runs no component; only the health address read happens at once.
 */
#include "cmd/nerova-windows/commands.h"

#include "cmd/nerova-windows/bpf.h"
#include "cni-plugin/pkg/install/install.h"
#include "cni-plugin/pkg/ipamplugin/ipamplugin.h"
#include "cni-plugin/pkg/plugin/plugin.h"
#include "confd/pkg/config/config.h"
#include "confd/pkg/run/run.h"
#include "node/pkg/health/health.h"
#include "node/pkg/cni/token_refresher.h"
#include "node/pkg/startup/startup.h"
#include "node/pkg/flows/flows.h"
#include "node/pkg/services/services.h"
#include "node/pkg/state/shutdown.h"
#include "node/pkg/state/state.h"
#include "node/pkg/status/status.h"
#include "node/pkg/tunnelip/tunnelip.h"
#include "platform/log/log.h"
#include "tovak/daemon/run.h"
#include "pkg/buildinfo/buildinfo.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace nerova::cmd::nerova_windows {
namespace {

// A plugin's exit status: 0 returns from the slot, any other ends the process with it once
// its answer is out.
void EndUnlessZero(int status) {
  // Main returns 0 after a plugin slot comes back, so a failing status has to end the process
  // here: 1 exits with 1, while 0 falls through to that return.
  if (status != 0) {
    // _Exit flushes no buffers, so an answer still held by the C++ or C streams would be lost
    // without these two calls. cout goes first because it may pass its text on to stdout's buffer.
    std::cout.flush();
    std::fflush(nullptr);
    std::_Exit(status);
  }
}

}  // namespace

Slots DefaultSlots() {
  // The agent's health addresses are read when the process starts, whatever command runs: a bad
  // TOVAK_HEALTHPORT ends it here.
  (void)node::health::Addresses();
  Slots slots = StubSlots();
  slots.cniInstall = [](std::string_view version) {
    if (auto done = cni_plugin::install::Install(version); !done) {
      platform::log::WithField("error", done.error()).Fatal("Error installing CNI plugin");
    }
  };
  slots.cniPlugin = [](const PluginRun& run) { EndUnlessZero(cni_plugin::plugin::Main(run.version, run.args)); };
  slots.ipamPlugin = [](const PluginRun& run) { EndUnlessZero(cni_plugin::ipamplugin::Main(run.version, run.args)); };
  slots.confd = [](const ConfdFlags& flags) {
    auto config = confd::config::InitConfig();
    if (!config) {
      platform::log::WithField("error", config.error()).Fatal("Failed to initialize confd config");
    }
    // These three fields are overwritten whatever the flags hold, so a value InitConfig gave them
    // does not survive. The assignments must stay between InitConfig and Run.
    config->confDir = flags.confdir;
    config->onetime = flags.runOnce;
    config->keepStageFile = flags.keepStageFile;
    confd::run::Run(*config);
  };
  slots.tovak = [](const TovakRun& run) {
    tovak::daemon::Run(run.configFile, run.version, run.buildDate, run.gitRevision);
  };
  slots.init = [](bool /*bestEffort*/) {};  // the component is set; nothing further to do
  slots.startup = [](bool completeStartup) {
    node::startup::Run();
    // The network is marked only after Run has returned, and only when completeStartup is set;
    // without it the left side is false and MarkNetworkAvailable is not called.
    if (completeStartup && !node::startup::MarkNetworkAvailable()) {
      node::state::Terminate();
    }
  };
  slots.shutdown = [] { node::state::RunShutdown(); };
  slots.monitorAddresses = [] {
    node::state::ConfigureLogging();
    if (auto done = node::startup::MonitorIPAddressSubnetsWithContext(Context::Background()); !done) {
      platform::log::WithField("error", done.error()).Fatal("Monitor addresses failed");
    }
  };
  slots.completeStartup = [] {
    // The background context is never cancelled, so the 300 seconds passed here are the only limit
    // this caller sets.
    if (!node::startup::ManageNodeCondition(Context::Background(), std::chrono::seconds(300))) {
      node::state::Terminate();
    }
  };
  slots.hostpathInit = [] { node::state::RunHostpathInit(); };
  slots.health = [](const HealthFlags& flags) {
    // Designated initializers must follow the order in which the target struct declares its
    // fields, and a flag left out here would silently keep its default.
    node::health::Run({.birdReady = flags.birdReady,
                       .bird6Ready = flags.bird6Ready,
                       .tovakReady = flags.tovakReady,
                       .tovakLive = flags.tovakLive,
                       .birdLive = flags.birdLive,
                       .bird6Live = flags.bird6Live,
                       .thresholdTime = flags.thresholdTime});
  };
  slots.statusReport = [] {
    if (auto done = node::status::RunWithContext(Context::Background()); !done) {
      platform::log::WithField("error", done.error()).Fatal("Status reporter failed");
    }
  };
  slots.statusShow = [] { node::status::Show(); };
  slots.nodeServices = [] {
    // Each service runs on the ctx it is handed, not on a background context as in the
    // single-command slots, so a cancellation by the caller can reach it.
    node::services::Run({
        .manageNodeCondition = [](const Context& ctx, std::chrono::seconds timeout) {
          return node::startup::ManageNodeCondition(ctx, timeout);
        },
        .tunnelIPAllocator = [](const Context& ctx) { return node::tunnelip::Run(ctx, /*runOnce=*/false); },
        .nodeStatusReporter = [](const Context& ctx) { return node::status::RunWithContext(ctx); },
        .monitorAddresses = [](const Context& ctx) { return node::startup::MonitorIPAddressSubnetsWithContext(ctx); },
        .cniTokenMonitor = [](const Context& ctx) { return node::cni::RunWithContext(ctx); },
    });
    // The services' syncers are left running, as their loops leave them: end the process
    // before static objects they use are destroyed.
    node::state::Exit(0);
  };
  slots.monitorToken = [] {
    if (auto done = node::cni::RunWithContext(Context::Background()); !done) {
      platform::log::WithField("error", done.error()).Fatal("CNI config monitor failed");
    }
  };
  slots.allocateTunnelAddrs = [](bool runOnce) {
    if (auto done = node::tunnelip::Run(Context::Background(), runOnce); !done) {
      platform::log::WithField("error", done.error()).Fatal("Tunnel IP allocator failed");
    }
  };
  slots.bpf = [](const std::vector<std::string>& /*argv*/) { RunBPFCmd(); };
  slots.flows = [](int64_t num) { node::flows::RunFlowsCmd(num); };
  slots.version = [] { pkg::buildinfo::PrintVersion(); };
  return slots;
}

}  // namespace nerova::cmd::nerova_windows
