#include "cmd/nerova-windows/commands.h"

#include "cmd/nerova-windows/bpf.h"
#include "node/pkg/flows/flows.h"
#include "node/pkg/state/shutdown.h"
#include "pkg/buildinfo/buildinfo.h"

namespace nerova::cmd::nerova_windows {

Slots DefaultSlots() {
  Slots slots = StubSlots();
  slots.init = [](bool /*bestEffort*/) {};  // the component is set; nothing further to do
  slots.shutdown = [] { node::state::RunShutdown(); };
  slots.hostpathInit = [] { node::state::RunHostpathInit(); };
  slots.bpf = [](const std::vector<std::string>& /*argv*/) { RunBPFCmd(); };
  slots.flows = [](int64_t num) { node::flows::RunFlowsCmd(num); };
  slots.version = [] { pkg::buildinfo::PrintVersion(); };
  return slots;
}

}  // namespace nerova::cmd::nerova_windows
