#pragma once
// cmd/nerova-windows/bpf.h: the BPF debug tools, which this platform does not have.

namespace nerova::cmd::nerova_windows {

/// Writes "BPF commands not supported on Windows." and a line feed to standard output and
/// ends the process with 1.
[[noreturn]] void RunBPFCmd();

}  // namespace nerova::cmd::nerova_windows
