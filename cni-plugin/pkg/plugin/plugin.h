#pragma once
// cni-plugin/pkg/plugin/plugin.h: the CNI plugin's entry.
//
//   Handlers        ADD and DEL, each run under the guard
//   Main            flags "v" and "t", CNI_ARGS, the delegation executor, then the CNI dispatch
//   TestConnection  the datastore (and Kubernetes) connection test of "-t"
//   CmdAdd / CmdDel ADD and DEL: Kubernetes pods handed to the pod add and delete, every other
//                   workload (orchestrator "cni") set up and torn down here
//   WaitForNodenameFile, PollEndpointReadiness, IsEndpointReady   what ADD waits for first
//   CmdDummyCheck   CHECK: "OK"
//   Guard           a handler whose every fault becomes its error, and whose error is logged
//
//   return plugin::Main(version, args);
//
// A handler may record an error in errSoFar before it fails; a fault after that reports both.
// DefaultHandlers() runs CmdAdd and CmdDel; tests give their own.

#include "cni-plugin/internal/pkg/utils/utils.h"
#include "cni-plugin/pkg/ipamplugin/ipamplugin.h"
#include "cni-plugin/pkg/k8s/k8s.h"
#include "cni-plugin/pkg/types/types.h"
#include "cni-plugin/pkg/wait/wait.h"
#include "lib/clientv3/client.h"
#include "lib/std/clock/clock.h"
#include "lib/std/errors/errors.h"
#include "platform/cni/dispatch.h"
#include "platform/os/env.h"

#include <chrono>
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

/// What ADD and DEL reach beyond their arguments; tests replace parts. The pointed-to objects
/// must outlive the call.
struct HandlerHost {
  /// The dataplane, the registry, the environment (CNI_COMMAND, CNI_PATH, the datastore
  /// settings) and the clock of the pod add and delete; the generic path uses the first and
  /// the third too.
  k8s::PodHost pod{};
  /// The clock and watcher of the node name file wait, and the clock of the readiness poll.
  wait::WaitOptions wait{};
  /// The resource client of the configuration (its settings exported into the environment).
  std::function<Result<clientv3::InterfacePtr>(const types::NetConf&, platform::os::Env&)> newClient =
      [](const types::NetConf& conf, platform::os::Env& env) { return utils::CreateClient(conf, env); };
};

/// ADD: prints the result at the configuration's version ("0.2.0" when it names none), or
/// returns the first failure. A generic workload's addresses are released after a failure
/// past the IPAM call (unless its endpoint existed before), and after a failed profile step.
Result<void> CmdAdd(const platform::cni::CmdArgs& args, std::ostream& out, const HandlerHost& host = {});

/// DEL: prints nothing. A generic workload's release, endpoint delete and dataplane clean-up
/// all run; the release's failure is returned last.
Result<void> CmdDel(const platform::cni::CmdArgs& args, const HandlerHost& host = {});

/// At once when nodename_file_optional; else waits up to 30 s for the node name file
/// (nodename_file, or utils::Paths().nodenameFile), failing with "<wait's error>: check that the
/// nerova/node container is running and has mounted /var/lib/nerova/".
Result<void> WaitForNodenameFile(const types::NetConf& conf, const wait::WaitOptions& options = {});

/// IsEndpointReady with interval as its limit, every interval (the first one interval after
/// the start) until it answers ready, or "context deadline exceeded" once timeout has passed
/// on clock. Each failed check is logged at error level.
Result<void> PollEndpointReadiness(std::string_view url, std::chrono::nanoseconds interval,
                                   std::chrono::nanoseconds timeout,
                                   stdx::clock::Clock& clock = stdx::clock::RealClock());

/// A GET of url bounded by timeout, through no proxy and following no redirect: no error when
/// the status is 200 to 399; the transport's error, or "endpoint is not ready, response code
/// returned:<status>".
Result<void> IsEndpointReady(std::string_view url, std::chrono::nanoseconds timeout);

/// CHECK: prints "OK" and a line feed.
Result<void> CmdDummyCheck(const platform::cni::CmdArgs& args, std::ostream& out);

/// handler for command ("ADD" or "DEL") as the dispatch runs it: an exception out of it
/// becomes the error "Nerova CNI panicked during <command>: <what>\nStack trace:\n<stack>"
/// (": error=<earlier>" after it when the handler had recorded one), and a final error is
/// logged "Final result of CNI <command> was an error.".
platform::cni::CmdFunc Guard(std::string_view command, Handler handler);

}  // namespace nerova::cni_plugin::plugin
