#pragma once
// cmd/nerova-windows/entry.h: what every start of the executable runs first.
//
//   Main   picks the component: the IPAM plugin when the program's file name is "nerova-ipam"
//          or "nerova-ipam.exe" (letter case counts), else the CNI plugin when CNI_COMMAND is
//          set to a non-empty value, else the command tree with the words after the program
//          name (cmd/nerova-windows/tree.h)
//
//   int main(int argc, char** argv) { return Main(argc, argv, DefaultSlots()); }
//
// A panic (a panic-level log line, a broken invariant) that reaches Main ends the process by
// abort once what it wrote is flushed, so it never turns into another exit status.

#include "cmd/nerova-windows/slots.h"
#include "platform/os/env.h"

namespace nerova::cmd::nerova_windows {

/// Runs the component argv names (see the file comment) and returns the exit status.
int Main(int argc, const char* const* argv, const Slots& slots,
         const platform::os::Env& env = platform::os::ProcessEnv());

}  // namespace nerova::cmd::nerova_windows
