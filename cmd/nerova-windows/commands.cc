#include "cmd/nerova-windows/commands.h"

#include "cmd/nerova-windows/bpf.h"
#include "cni-plugin/pkg/ipamplugin/ipamplugin.h"
#include "cni-plugin/pkg/plugin/plugin.h"
#include "node/pkg/state/shutdown.h"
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
  Slots slots = StubSlots();
  slots.cniPlugin = [](const PluginRun& run) { EndUnlessZero(cni_plugin::plugin::Main(run.version, run.args)); };
  slots.ipamPlugin = [](const PluginRun& run) { EndUnlessZero(cni_plugin::ipamplugin::Main(run.version, run.args)); };
  slots.init = [](bool /*bestEffort*/) {};  // the component is set; nothing further to do
  slots.shutdown = [] { node::state::RunShutdown(); };
  slots.hostpathInit = [] { node::state::RunHostpathInit(); };
  slots.bpf = [](const std::vector<std::string>& /*argv*/) { RunBPFCmd(); };
  slots.version = [] { pkg::buildinfo::PrintVersion(); };
  return slots;
}

}  // namespace nerova::cmd::nerova_windows
