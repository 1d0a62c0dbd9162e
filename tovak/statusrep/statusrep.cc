/*
 * Turns endpoint status messages into datastore writes, spaced out by a rate-limit ticker. A
 * message updates a map of the status last wanted for each key and appends to a pending list; a
 * write tick tries the entry at the head of that list. A resync compares what the datastore lists
 * with the map and appends its corrections to the same list, so they wait their turn behind
 * earlier updates. The map and the list have no lock because the loop task alone touches them.
 */
#include "tovak/statusrep/statusrep.h"

#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/values.h"
#include "lib/errors/errors.h"
#include "lib/std/chans/select.h"
#include "lib/std/context/context.h"
#include "lib/std/gofmt/quote.h"
#include "platform/log/log.h"

#include <chrono>
#include <optional>
#include <utility>

namespace nerova::tovak::statusrep {

namespace chans = stdx::chans;
namespace log = platform::log;

// Queued workload keys and the resync's list options both take their region text from here; if the
// two differed, listed keys would not match the map's keys.
std::string RegionString(std::string_view region) {
  return region.empty() ? std::string("no-region") : "region-" + std::string(region);
}

// Each ticker's jitter is a tenth of its period: a delay of 1 s gives 100 ms, a resync interval of
// 180 s gives 18 s.
EndpointStatusReporter::EndpointStatusReporter(std::string hostname, std::string region,
                                               chans::Channel<StatusMessage> endpointUpdates,
                                               backend::api::ClientSharedPtr datastore, Duration reportingDelay,
                                               Duration resyncInterval, stdx::clock::Clock& clock)
    : hostname_(std::move(hostname)),
      region_(std::move(region)),
      endpointUpdates_(std::move(endpointUpdates)),
      datastore_(std::move(datastore)),
      reportingDelay_(reportingDelay),
      resyncInterval_(resyncInterval),
      resyncTicker_(jitter::NewTicker(resyncInterval, resyncInterval / 10, clock)),
      rateLimitTicker_(jitter::NewTicker(reportingDelay, reportingDelay / 10, clock)) {}

// The join has to come before the members are destroyed, since the loop uses them until it
// returns. A reporter that was not started has no task to join, and its tickers are stopped here
// instead of by the loop.
EndpointStatusReporter::~EndpointStatusReporter() {
  Stop();
  if (task_.joinable()) {
    task_.join();
  }
  resyncTicker_->Stop();
  rateLimitTicker_->Stop();
}

void EndpointStatusReporter::Start() {
  std::call_once(startOnce_, [this] { task_ = std::jthread([this] { LoopHandlingEndpointStatusUpdates(); }); });
}

void EndpointStatusReporter::Stop() {
  std::call_once(stopOnce_, [this] { stop_.Close(); });
}

// Each pass takes one event from the select, then does whatever work that event allows. Datastore
// calls run inside the pass, so messages and ticks wait while one is in progress.
void EndpointStatusReporter::LoopHandlingEndpointStatusUpdates() {
  log::Infof("Starting endpoint status reporter loop with resync interval %v, report rate limit: 1/%v",
             resyncInterval_, reportingDelay_);
  // These two flags outlive a pass, unlike the two inside the loop. A resync tick that arrives
  // before the dataplane is in sync is remembered, and the comparison then runs in the pass that
  // takes the in-sync message.
  bool datamodelInSync = false;
  bool resyncRequested = false;
  for (;;) {
    bool writeTick = false;
    bool stopping = false;
    chans::Select()
        .Recv(endpointUpdates_,
              [&](std::optional<StatusMessage> message) {
                // The first test covers a receive that yields no value, the second a null message
                // pointer; both are ignored.
                if (message && *message) {
                  HandleMessage(**message, datamodelInSync);
                }
              })
        .Recv(resyncTicker_->Channel(),
              [&](auto) {
                log::Debug("Endpoint status resync tick: scheduling cleanup");
                resyncRequested = true;
              })
        .Recv(rateLimitTicker_->Channel(), [&](auto) { writeTick = true; })
        .Recv(stop_, [&](auto) { stopping = true; })
        .Wait();
    if (stopping) {
      log::Info("Stopping endpoint status reporter");
      resyncTicker_->Stop();
      rateLimitTicker_->Stop();
      return;
    }
    if (datamodelInSync && resyncRequested) {
      log::Debug("Doing endpoint status resync");
      AttemptResync();
      // Cleared even when a listing failed, so the next attempt waits for another resync tick.
      resyncRequested = false;
    }
    if (!writeTick) {
      continue;
    }
    log::Debugf("Unthrottled, %v update(s) pending", pendingUpdates_.size());
    if (pendingUpdates_.empty()) {
      continue;
    }
    // The reference stays valid through the write because nothing changes the list meanwhile. The
    // entry is removed after its last use in the log line, and only on success: a failure uses up
    // this tick and keeps the order intact.
    const PendingUpdate& next = pendingUpdates_.front();
    if (auto written = WriteEndpointStatus(next.statID, next.status); written) {
      log::Debugf("Write successful: %v -> %v", next.statID.String(), stdx::gofmt::Quote(next.status));
      pendingUpdates_.pop_front();
    } else {
      log::WithField("error", written.error()).Warn("Failed to write endpoint status; is datastore up?");
    }
  }
}

// Translates a message into a key and a wanted status, with a removal expressed as the empty
// status. Host endpoint keys carry no region, so the region text goes into workload keys alone.
void EndpointStatusReporter::HandleMessage(const pb::FromDataplane& message, bool& inSync) {
  const std::string regionString = RegionString(region_);
  switch (message.payload_case()) {
    case pb::FromDataplane::kWorkloadEndpointStatusUpdate: {
      const auto& update = message.workload_endpoint_status_update();
      QueueUpdate(model::WorkloadEndpointStatusKey{.hostname = hostname_,
                                                   .orchestratorID = update.id().orchestrator_id(),
                                                   .workloadID = update.id().workload_id(),
                                                   .endpointID = update.id().endpoint_id(),
                                                   .regionString = regionString},
                  update.status().status());
      return;
    }
    case pb::FromDataplane::kWorkloadEndpointStatusRemove: {
      const auto& remove = message.workload_endpoint_status_remove();
      QueueUpdate(model::WorkloadEndpointStatusKey{.hostname = hostname_,
                                                   .orchestratorID = remove.id().orchestrator_id(),
                                                   .workloadID = remove.id().workload_id(),
                                                   .endpointID = remove.id().endpoint_id(),
                                                   .regionString = regionString},
                  "");
      return;
    }
    case pb::FromDataplane::kHostEndpointStatusUpdate: {
      const auto& update = message.host_endpoint_status_update();
      QueueUpdate(model::HostEndpointStatusKey{.hostname = hostname_, .endpointID = update.id().endpoint_id()},
                  update.status().status());
      return;
    }
    case pb::FromDataplane::kHostEndpointStatusRemove:
      QueueUpdate(model::HostEndpointStatusKey{.hostname = hostname_,
                                               .endpointID = message.host_endpoint_status_remove().id().endpoint_id()},
                  "");
      return;
    case pb::FromDataplane::kDataplaneInSync:
      // Nothing sets this back to false, so resyncs stay enabled for the rest of the loop's life.
      inSync = true;
      return;
    default:
      // A message with no payload set also ends here.
      log::Panicf("Unexpected message: %v", message.ShortDebugString());
  }
}

// Compares with the status last wanted, not with what has been written. For "up", "up", removal on
// a new key, the first is queued, the second dropped and the third queued as a deletion. Differing
// statuses are not merged: "up", "down", "up" makes three writes.
void EndpointStatusReporter::QueueUpdate(const model::Key& key, const std::string& status) {
  const auto known = epStatusIDToStatus_.find(key);
  // An absent key counts as the empty status, so removing an unknown endpoint queues nothing.
  const std::string& current = known == epStatusIDToStatus_.end() ? std::string() : known->second;
  if (current == status) {
    return;
  }
  pendingUpdates_.push_back({.statID = key, .status = status});
  if (status.empty()) {
    // Erasing keeps empty statuses out of the map, so absence alone means that no status is
    // wanted.
    epStatusIDToStatus_.erase(key);
  } else {
    epStatusIDToStatus_[key] = status;
  }
}

// Status is the value type expected under the listed keys. With "up" in the map for web, a stored
// "tampered" queues "up" again, while a listed ghost that the map lacks queues a deletion.
template <class Status>
void EndpointStatusReporter::ResyncKind(const model::ListInterface& list, const char* failure, const char* mismatch) {
  auto listed = datastore_->List(Context::Background(), list, "");
  if (!listed) {
    log::WithField("error", listed.error()).Error(failure);
    return;
  }
  for (const auto& pair : listed->kvPairs) {
    const model::KVPair& kv = *pair;
    const auto known = epStatusIDToStatus_.find(kv.key);
    // An entry the map does not know becomes a deletion.
    const std::string desired = known == epStatusIDToStatus_.end() ? std::string() : known->second;
    const auto* stored = kv.value.Get<Status>();
    if (stored == nullptr) {
      // There is no value of the expected type to compare, so the wanted status is queued
      // regardless. Corrections bypass QueueUpdate, which would drop them because the map already
      // holds the wanted status.
      pendingUpdates_.push_back({.statID = kv.key, .status = desired});
    } else if (stored->status != desired) {
      log::WithFields({{"key", kv.key.String()}, {"datastoreState", stored->status}, {"desiredState", desired}})
          .Info(mismatch);
      pendingUpdates_.push_back({.statID = kv.key, .status = desired});
    }
  }
}

// The two halves are independent: a failed workload listing does not prevent the host comparison.
void EndpointStatusReporter::AttemptResync() {
  ResyncKind<model::WorkloadEndpointStatus>(
      model::WorkloadEndpointStatusListOptions{.hostname = hostname_, .regionString = RegionString(region_)},
      "Failed to load workload endpoint statuses", "Found out-of-sync workload endpoint status");
  ResyncKind<model::HostEndpointStatus>(model::HostEndpointStatusListOptions{.hostname = hostname_},
                                        "Failed to load host endpoint statuses",
                                        "Found out-of-sync host endpoint status");
}

Result<void> EndpointStatusReporter::WriteEndpointStatus(const model::Key& key, const std::string& status) {
  const log::Entry logCxt = log::WithFields({{"newStatus", status}, {"endpointID", key.String()}});
  if (!status.empty()) {
    logCxt.Info("Writing endpoint status");
    model::KVPair kv{.key = key};
    // The key's type selects the value type. Any other key is taken as a host endpoint, which
    // holds because these two kinds are the ones queued.
    if (key.Get<model::WorkloadEndpointStatusKey>() != nullptr) {
      kv.value = model::Value::Make(model::WorkloadEndpointStatus{.status = status});
    } else {
      kv.value = model::Value::Make(model::HostEndpointStatus{.status = status});
    }
    // Bounds how long an unresponsive datastore can hold up the loop on this call; a timeout comes
    // back as an error and the entry is retried.
    auto [ctx, cancel] = stdx::context::WithTimeout(Context::Background(), std::chrono::seconds(2));
    auto applied = datastore_->Apply(ctx, kv);
    cancel();
    if (!applied) {
      return applied.error();
    }
    return Ok();
  }
  logCxt.Info("Deleting endpoint status");
  auto deleted = datastore_->Delete(Context::Background(), key, "");
  // Treating an absent key as an error would leave the deletion at the head of the list and block
  // the entries behind it.
  if (!deleted && !errors::IsResourceDoesNotExist(deleted.error())) {
    return deleted.error();
  }
  return Ok();
}

std::unique_ptr<EndpointStatusReporter> NewEndpointStatusReporter(std::string hostname, std::string region,
                                                                  chans::Channel<StatusMessage> endpointUpdates,
                                                                  backend::api::ClientSharedPtr datastore,
                                                                  Duration reportingDelay, Duration resyncInterval,
                                                                  stdx::clock::Clock& clock) {
  return std::make_unique<EndpointStatusReporter>(std::move(hostname), std::move(region), std::move(endpointUpdates),
                                                  std::move(datastore), reportingDelay, resyncInterval, clock);
}

}  // namespace nerova::tovak::statusrep
