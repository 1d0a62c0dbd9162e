/*
 * Refuses the BPF command with one line on standard output and exit status 1.
 */
#include "cmd/nerova-windows/bpf.h"

#include "platform/log/stream.h"

#include <cstdlib>

namespace nerova::cmd::nerova_windows {

void RunBPFCmd() {
  (void)platform::log::StdoutWriter()->Write("BPF commands not supported on Windows.\n");
  std::_Exit(1);
}

}  // namespace nerova::cmd::nerova_windows
