#pragma once
// cmd/nerova-windows/tree.h: the command tree of the executable.
//
//   ExecuteCommandLine  parses the words after the program name against the tree and runs
//                       the leaf they name through its slot
//   Streams             where help and refusals go (standard output and error by default)
//
//   int status = ExecuteCommandLine({"component", "node", "shutdown"}, slots);
//
// The tree (children in the order of their help listing):
//
//   component            Run Nerova components (internal use by the operator)
//     tovak              the policy agent, "/etc/nerova/tovak.cfg"
//     confd              --run-once, --keep-stage-file, --confdir (default "/etc/nerova/confd")
//     cni                install; plugin and ipam, which take every later word unparsed
//     node               init, startup, shutdown, node-services, monitor-addresses,
//                        allocate-tunnel-addrs, monitor-token, complete-startup, hostpath-init,
//                        health, status (report, show), bpf (unparsed), flows (-n), version
//   version              Print version information
//
// Flags take two dashes before their long name or one before their short one; booleans are
// given bare or with "=" and one of Go's boolean texts ("=false"), integers as Go reads them
// (decimal, or with a 0x, 0o or 0b prefix), durations as Go's duration texts ("1m30s"); a value
// follows its flag after "=" or as the next word. A leaf that sets a log component installs a
// formatter naming it before anything else (node-services through the shared formatter
// set-up), the others leave the formatter as it is.
//
// A command line the tree does not take (a word no command has, a flag its command does not
// have, a bad flag value) is reported twice on the error stream, first in the parser's own
// form, then by the entry point as "Error: %v\n" (the usage text is not shown), with status 1.
// A group given no subcommand, and any command given -h or --help, prints its help on the
// output stream with status 0. Otherwise the leaf runs: status 0 when its slot returns, 1 for
// flows given no count (it prints a hint on the output stream).

#include "cmd/nerova-windows/slots.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::cmd::nerova_windows {

/// Where the tree writes. Each function gets whole lines.
struct Streams {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
};

/// Standard output and standard error, written unbuffered.
Streams ProcessStreams();

/// Runs the command line args (the words after the program name) and returns the process's
/// exit status (see the file comment). Slots that end the process do not return.
int ExecuteCommandLine(const std::vector<std::string>& args, const Slots& slots,
                       const Streams& streams = ProcessStreams());

}  // namespace nerova::cmd::nerova_windows
