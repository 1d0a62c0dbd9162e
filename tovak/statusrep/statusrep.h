#pragma once
// tovak/statusrep/statusrep.h: writes the status of this host's endpoints, as the dataplane
// reports it, into the datastore.
//
//   EndpointStatusReporter      one loop task: status messages recorded as pending writes,
//                               one write per write tick (oldest first), and after the
//                               dataplane is in sync, a comparison with the datastore at each
//                               resync tick that queues the corrections
//   NewEndpointStatusReporter   the reporter with its two jittered tickers, not started
//   RegionString                "region-<region>", or "no-region"
//
//   auto reporter = NewEndpointStatusReporter(host, region, statuses, backend, 1s, 180s);
//   reporter->Start();
//
// A write that fails stays at the head of the list and is tried again at the next write tick;
// deleting a status the datastore does not hold counts as written. Every datastore call is
// made from the loop task, one at a time. Stop closes the stop queue; the loop then stops both
// tickers and ends. Destroying the reporter stops it and waits for its task.

#include "lib/backend/api/client.h"
#include "lib/backend/model/key.h"
#include "lib/std/chans/channel.h"
#include "lib/std/clock/clock.h"
#include "tovak/proto/messages.h"
#include "tovak/jitter/jitter.h"

#include <absl/container/flat_hash_map.h>

#include <deque>
#include <mutex>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace nerova::tovak::statusrep {

namespace model = backend::model;
using Duration = stdx::clock::Duration;
/// One message from the dataplane, as the agent's connector hands it on.
using StatusMessage = std::shared_ptr<const pb::FromDataplane>;

/// "region-" followed by region, or "no-region" when region is empty.
std::string RegionString(std::string_view region);

/// Something that can be stopped: the reporter's tickers.
class Stoppable {
 public:
  virtual ~Stoppable() = default;
  virtual void Stop() = 0;
};

/// A write still to do; an empty status deletes.
struct PendingUpdate {
  model::Key statID;
  std::string status;
};

class EndpointStatusReporter {
 public:
  EndpointStatusReporter(std::string hostname, std::string region,
                         stdx::chans::Channel<StatusMessage> endpointUpdates,
                         backend::api::ClientSharedPtr datastore, Duration reportingDelay, Duration resyncInterval,
                         stdx::clock::Clock& clock);
  /// Stops the loop and waits for it.
  ~EndpointStatusReporter();
  EndpointStatusReporter(const EndpointStatusReporter&) = delete;
  EndpointStatusReporter& operator=(const EndpointStatusReporter&) = delete;

  /// Starts the loop task; once.
  void Start();
  /// Closes the stop queue; later calls do nothing.
  void Stop();

 private:
  void LoopHandlingEndpointStatusUpdates();
  void HandleMessage(const pb::FromDataplane& message, bool& inSync);
  void QueueUpdate(const model::Key& key, const std::string& status);
  void AttemptResync();
  // One half of a resync: the statuses list lists, compared with the map.
  template <class Status>
  void ResyncKind(const model::ListInterface& list, const char* failure, const char* mismatch);
  Result<void> WriteEndpointStatus(const model::Key& key, const std::string& status);

  const std::string hostname_;
  const std::string region_;
  stdx::chans::Channel<StatusMessage> endpointUpdates_;
  stdx::chans::Channel<bool> stop_ = stdx::chans::Channel<bool>::Make(0);
  backend::api::ClientSharedPtr datastore_;
  absl::flat_hash_map<model::Key, std::string> epStatusIDToStatus_;
  const Duration reportingDelay_;
  const Duration resyncInterval_;
  std::unique_ptr<jitter::Ticker> resyncTicker_;
  std::unique_ptr<jitter::Ticker> rateLimitTicker_;
  std::deque<PendingUpdate> pendingUpdates_;
  std::once_flag stopOnce_;
  std::once_flag startOnce_;
  std::jthread task_;
};

/// The reporter over updates and datastore; the resync ticker has resyncInterval as minimum and
/// a tenth of it as jitter, the write ticker reportingDelay and a tenth of it, both on clock.
std::unique_ptr<EndpointStatusReporter> NewEndpointStatusReporter(
    std::string hostname, std::string region, stdx::chans::Channel<StatusMessage> endpointUpdates,
    backend::api::ClientSharedPtr datastore, Duration reportingDelay, Duration resyncInterval,
    stdx::clock::Clock& clock = stdx::clock::RealClock());

}  // namespace nerova::tovak::statusrep
