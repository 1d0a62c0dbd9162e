#pragma once
// node/pkg/flows/flows.h: the node's flow-log viewer, which serves the node-local flow socket
// itself and prints each flow the policy agent's reporter delivers to it.
//
//   RunFlowsCmd(num)     the flows command: log lines to standard error, the viewer, then the
//                        process ends (0 after a watch, 1 when the server could not start)
//   StartAndWatch(num)   the viewer: serve, watch until num flows were printed (num < 0: until
//                        SIGINT or SIGTERM), stop
//   FlowToString(flow)   one flow as the viewer prints it
//
// Flows are printed on the calling task, whole flow by whole flow, on standard output.

#include "lib/std/errors/errors.h"
#include "lumivale/pkg/types/flow.h"
#include "platform/log/log.h"

#include <cstdint>
#include <string>

namespace nerova::node::flows {

/// Sends the process's log lines to standard error, runs StartAndWatch and ends the process:
/// with 0 once a watch ran, with 1 when the flow server could not be started (logged).
[[noreturn]] void RunFlowsCmd(int64_t num);

/// Serves the flow socket of lumivale/pkg/server's SocketDir() and prints flows, whole batches
/// of one pass at a time, until at least num were printed (num < 0: no limit) or SIGINT or
/// SIGTERM arrives; then removes the socket and stops serving. The server's start error
/// (logged as "Failed to start local flow server") when it could not be started; nothing was
/// printed then. The signals are taken only while this runs.
Result<void> StartAndWatch(int64_t num);
/// StartAndWatch printing into out rather than standard output (tests).
Result<void> StartAndWatch(int64_t num, platform::log::Writer& out);

/// The viewer's text of flow (Go's flowToString): start time in the local zone, ends, protocol,
/// counters, and the enforced and pending policy hits each in protobuf's single-line text form.
/// A flow without a key prints as one of empty parts.
std::string FlowToString(const lumivale::types::Flow& flow);

}  // namespace nerova::node::flows
