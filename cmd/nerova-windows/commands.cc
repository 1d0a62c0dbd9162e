#include "cmd/nerova-windows/commands.h"

#include "cmd/nerova-windows/bpf.h"
#include "cni-plugin/pkg/ipamplugin/ipamplugin.h"
#include "cni-plugin/pkg/plugin/plugin.h"
#include "node/pkg/health/health.h"
#include "node/pkg/flows/flows.h"
#include "node/pkg/state/shutdown.h"
#include "node/pkg/status/status.h"
#include "platform/log/log.h"
#include "tovak/daemon/run.h"
#include "pkg/buildinfo/buildinfo.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace nerova::cmd::nerova_windows {
namespace {

// A plugin's exit status: 0 returns from the slot, any other ends the process with it once
// its answer is out.
void EndUnlessZero(int status) {
  if (status != 0) {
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
  slots.cniPlugin = [](const PluginRun& run) { EndUnlessZero(cni_plugin::plugin::Main(run.version, run.args)); };
  slots.ipamPlugin = [](const PluginRun& run) { EndUnlessZero(cni_plugin::ipamplugin::Main(run.version, run.args)); };
  slots.tovak = [](const TovakRun& run) {
    tovak::daemon::Run(run.configFile, run.version, run.buildDate, run.gitRevision);
  };
  slots.init = [](bool /*bestEffort*/) {};  // the component is set; nothing further to do
  slots.shutdown = [] { node::state::RunShutdown(); };
  slots.hostpathInit = [] { node::state::RunHostpathInit(); };
  slots.health = [](const HealthFlags& flags) {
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
  slots.bpf = [](const std::vector<std::string>& /*argv*/) { RunBPFCmd(); };
  slots.flows = [](int64_t num) { node::flows::RunFlowsCmd(num); };
  slots.version = [] { pkg::buildinfo::PrintVersion(); };
  return slots;
}

}  // namespace nerova::cmd::nerova_windows
