#pragma once
// node/pkg/state/condition.h: the node condition that tells the cluster whether the node's pod
// network can be used.
//
//   NEROVA_CHECK(SetNodeNetworkUnavailableCondition(*clients, "node-1", true, 30s));
//
// The condition "NetworkUnavailable" goes to the Kubernetes node's status subresource as a
// strategic-merge patch {"status":{"conditions":[...]}}, so the node's other conditions stay and
// one of the same type is replaced: status "True", reason "NerovaIsDown", message "Nerova is
// shutting down on this node" when unavailable; "False", "NerovaIsUp", "Nerova is running on
// this node" when not; both times now.

#include "lib/std/clock/clock.h"
#include "lib/std/errors/errors.h"

#include <chrono>
#include <string_view>

namespace nerova::platform::k8s::client {
class Clientset;
}  // namespace nerova::platform::k8s::client

namespace nerova::node::state {

/// The patch body for the condition, its times the clock's now.
Result<std::string> NetworkUnavailablePatch(bool unavailable, const stdx::clock::Clock& clock);

/// Patches the condition of node until the server takes it or timeout (positive; a huge one
/// such as 100 years means "until the process is stopped") has passed, pausing 100 ms after
/// the first failure and twice as long after each further one, up to 5 s. Each failure is logged
/// at warning level; after the timeout the error is "timed out patching node, last error was: "
/// and the last failure's text. Blocks the calling thread.
Result<void> SetNodeNetworkUnavailableCondition(const platform::k8s::client::Clientset& clients, std::string_view node,
                                                bool unavailable, std::chrono::nanoseconds timeout,
                                                stdx::clock::Clock& clock = stdx::clock::RealClock());

}  // namespace nerova::node::state
