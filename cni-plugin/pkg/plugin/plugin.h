#pragma once
// cni-plugin/pkg/plugin/plugin.h: the CNI plugin's entry.
//
//   Handlers        ADD and DEL, each run under the guard
//   Main            flags "v" and "t", CNI_ARGS, the delegation executor, then the CNI dispatch
//   TestConnection  the datastore (and Kubernetes) connection test of "-t"
//   CmdDummyCheck   CHECK: "OK"
//   Guard           a handler whose every fault becomes its error, and whose error is logged
//
//   return plugin::Main(version, args);
//
// A handler may record an error in errSoFar before it fails; a fault after that reports both.
// Until pod set-up is built, the handlers of DefaultHandlers() each answer an error saying so;
// tests give their own.

#include "cni-plugin/pkg/ipamplugin/ipamplugin.h"
#include "lib/std/errors/errors.h"
#include "platform/cni/dispatch.h"
#include "platform/os/env.h"

#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::cni_plugin::plugin {

/// An ADD or DEL handler. It prints its result on out.
using Handler = std::function<Result<void>(const platform::cni::CmdArgs& args, std::ostream& out,
                                           std::optional<Error>& errSoFar)>;

struct Handlers {
  Handler add;
  Handler del;
  /// The address management the delegation executor runs in process.
  ipamplugin::Operations ipam = ipamplugin::DefaultOperations();
};

/// The handlers of this build.
Handlers DefaultHandlers();

/// The CNI plugin's process entry. args are the words after the program's name (or after
/// "component cni plugin"); returns the exit status (a bad flag and -h end the process).
int Main(std::string_view version, const std::vector<std::string>& args, const Handlers& handlers = DefaultHandlers(),
         platform::os::Env& env = platform::os::ProcessEnv());

/// The network configuration on in, the datastore client it names, the cluster's readiness
/// (an absent flag counts as ready) and, when it names a kubeconfig, the API server's version.
Result<void> TestConnection(std::istream& in, platform::os::Env& env = platform::os::ProcessEnv());

/// CHECK: prints "OK" and a line feed.
Result<void> CmdDummyCheck(const platform::cni::CmdArgs& args, std::ostream& out);

/// handler for command ("ADD" or "DEL") as the dispatch runs it: an exception out of it
/// becomes the error "Nerova CNI panicked during <command>: <what>\nStack trace:\n<stack>"
/// (": error=<earlier>" after it when the handler had recorded one), and a final error is
/// logged "Final result of CNI <command> was an error.".
platform::cni::CmdFunc Guard(std::string_view command, Handler handler);

}  // namespace nerova::cni_plugin::plugin
