/*
 * Builds a one-condition patch for a node's status and sends it until a try succeeds or the time
 * runs out. The body is built once; the loop then checks the deadline, patches, and on failure
 * logs, keeps the error and sleeps. The one clock passed in drives the timestamps, the deadline
 * and the pauses, so a fake clock controls the whole loop.
 */
#include "node/pkg/state/condition.h"

#include "lib/std/json/json.h"
#include "platform/k8s/client/clientset.h"
#include "platform/k8s/client/typed_client.h"
#include "platform/k8s/core/node.h"
#include "platform/k8s/meta/time.h"
#include "platform/log/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace nerova::node::state {
namespace {

namespace log = platform::log;
namespace k8s = platform::k8s;

constexpr std::chrono::nanoseconds kFirstPause = std::chrono::milliseconds(100);
constexpr std::chrono::nanoseconds kLongestPause = std::chrono::seconds(5);

}  // namespace

Result<std::string> NetworkUnavailablePatch(bool unavailable, const stdx::clock::Clock& clock) {
  const k8s::meta::Time now = k8s::meta::Time::Now(clock);
  const std::vector<k8s::core::NodeCondition> conditions{{
      .type = "NetworkUnavailable",
      .status = unavailable ? "True" : "False",
      .lastHeartbeatTime = now,
      .lastTransitionTime = now,
      .reason = unavailable ? "NerovaIsDown" : "NerovaIsUp",
      .message = unavailable ? "Nerova is shutting down on this node" : "Nerova is running on this node",
  }};
  NEROVA_TRY(std::string encoded, stdx::json::Encode(conditions));
  return fmt::format("{{\"status\":{{\"conditions\":{}}}}}", encoded);
}

Result<void> SetNodeNetworkUnavailableCondition(const k8s::client::Clientset& clients, std::string_view node,
                                                bool unavailable, std::chrono::nanoseconds timeout,
                                                stdx::clock::Clock& clock) {
  log::Infof("Setting NetworkUnavailable to %t", unavailable);
  // Built before the loop, so a retry sends the same body, with the times of the call and not of
  // the retry.
  NEROVA_TRY(std::string patch, NetworkUnavailablePatch(unavailable, clock));

  // The pauses and the patches themselves end with the timeout.
  auto [ctx, cancel] = clock.WithTimeout(Context::Background(), timeout);
  const k8s::client::NodeClient nodes = clients.Nodes();
  std::optional<Error> last;
  std::chrono::nanoseconds pause = kFirstPause;
  for (;;) {
    // Also catches a deadline that passed during the sleep, whose own result is dropped. The text
    // is "<nil>" when no patch has failed yet.
    if (ctx.Done()) {
      cancel();
      return Error::New(fmt::format("timed out patching node, last error was: {}",
                                    last ? last->Message() : std::string("<nil>")));
    }
    auto patched = nodes.Patch(ctx, node, k8s::client::PatchType::kStrategicMerge, patch, "status");
    if (patched) {
      cancel();
      return Ok();
    }
    log::WithError(patched.error()).Warning("Failed to set NetworkUnavailable; will retry");
    last = std::move(patched).error();
    (void)clock.Sleep(ctx, pause);
    // The pauses run 100, 200, 400, 800, 1600 and 3200 ms; the next doubling, 6400, is cut to
    // 5000.
    pause = std::min(pause * 2, kLongestPause);
  }
}

}  // namespace nerova::node::state
