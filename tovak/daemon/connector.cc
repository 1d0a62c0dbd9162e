// tovak/daemon/connector.cc: the dataplane connector's tasks.

#include "tovak/daemon/connector.h"

// The model's headers name the API records as api::, so they come before lib/backend/api.
#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/values.h"

#include "lib/apis/internalapi/node.h"
#include "lib/dispatcher/dispatcher.h"
#include "lib/errors/errors.h"
#include "lib/health/health.h"
#include "lib/std/chans/select.h"
#include "lib/std/errors/panic.h"
#include "lib/std/gofmt/format.h"
#include "platform/log/log.h"
#include "tovak/jitter/jitter.h"

#include <map>
#include <optional>
#include <set>
#include <utility>

namespace nerova::tovak::daemon {

namespace log = platform::log;
namespace chans = stdx::chans;
namespace model = backend::model;

namespace {

// Carries messages between the calculation graph and the dataplane driver, with a task for each
// direction. SendLoop takes events from ToDataplane, compares configuration and encapsulation
// updates with the running configuration, and forwards the event unless a restart is needed.
// ReadLoop takes the driver's messages, writes process status to the datastore, and hands endpoint
// status to the consumers' dispatcher and Wireguard keys to WireguardLoop. The tasks share config_
// under configLock_ and end through stop_. Failures that cannot be retried go to ShutDownProcess,
// which reports a reason and does not return.
constexpr std::chrono::seconds kDatastoreTimeout{2};
// Bounds the read-and-update rounds of one ReconcileWireguardKey call; after that the key waits
// for WireguardLoop's retry ticker.
constexpr int kWireguardAttempts = 3;

// A datastore call's context; the call ends it when done.
stdx::context::CancelableContext DatastoreCall() { return stdx::context::WithTimeout(Context::Background(), kDatastoreTimeout); }

}  // namespace

// Names the parameters that may change while the process runs. A changed parameter outside this
// set makes HandleConfigUpdate restart the agent, so a name added here also needs its new value
// applied at run time where something depends on it.
bool NoRestartParam(std::string_view name) {
  // The transparent std::less<> lets contains take the string_view without building a std::string.
  static const std::set<std::string, std::less<>> kNoRestart = {"NerovaVersion", "ClusterGUID", "ClusterType",
                                                               "HealthTimeoutOverrides"};
  return kNoRestart.contains(name);
}

// Only stores its arguments; no task runs until Start, which leaves room to add status consumers
// first.
DataplaneConnector::DataplaneConnector(config::Config config, chans::Channel<config::RawMap> configUpdChan,
                                       backend::api::ClientSharedPtr datastore,
                                       std::shared_ptr<clientv3::Interface> datastorev3,
                                       std::shared_ptr<dataplane::DataplaneDriver> dataplane,
                                       FailureReportQueue failureReportChan, ConnectorOptions options)
    : config_(std::move(config)),
      configUpdChan_(std::move(configUpdChan)),
      failureReportChan_(std::move(failureReportChan)),
      dataplane_(std::move(dataplane)),
      datastore_(std::move(datastore)),
      datastorev3_(std::move(datastorev3)),
      options_(options),
      stop_(stdx::context::WithCancel(Context::Background())) {}

DataplaneConnector::~DataplaneConnector() {
  // Cancelling has to come before the join, because the tasks leave their loops on stop_. The
  // reading task looks at it only after RecvMessage returns, so the join lasts until the driver's
  // call comes back.
  stop_.cancel();
  tasks_.clear();  // joins
}

// To be called before Start. Start decides from this list whether a dispatcher runs, and the
// reading task later looks at the list without a lock.
void DataplaneConnector::AddStatusConsumer(chans::Channel<StatusMessage> consumer) {
  statusUpdatesFromDataplaneConsumers_.push_back(std::move(consumer));
}

void DataplaneConnector::Start() {
  tasks_.emplace_back([this] { SendLoop(); });
  tasks_.emplace_back([this] { ReadLoop(); });
  tasks_.emplace_back([this] { WireguardLoop(); });
  log::WithField("statusUpdatesFromDataplaneConsumers", statusUpdatesFromDataplaneConsumers_.size())
      .Debug("DataplaneConnector starting.");
  // The dispatcher is the receiver of statusUpdatesFromDataplane_. HandleStatus tests the same
  // condition before sending, so the two must stay in step.
  if (!statusUpdatesFromDataplaneConsumers_.empty()) {
    log::Debug("Starting StatusUpdatesFromDataplaneDispatcher");
    tasks_.emplace_back([this] {
      nerova::dispatcher::BlockingDispatcher<StatusMessage>(statusUpdatesFromDataplane_)
          .DispatchForever(stop_.ctx, statusUpdatesFromDataplaneConsumers_);
    });
  }
}

// Hands the reason to the receiver of failureReportChan_ and gives the process time to be ended
// from there. It never returns normally: if the process is still alive at the deadline, it panics,
// and callers rely on that by not returning after the call.
void DataplaneConnector::ShutDownProcess(const std::string& reason) {
  // One timer covers both the report and the wait after it. If the report is taken after a quarter
  // of the timeout, three quarters remain for the shutdown.
  chans::Channel<stdx::clock::MonoTime> timeout = options_.clock->After(options_.shutdownReportTimeout);
  bool sent = false;
  chans::Select()
      .Send(failureReportChan_, reason, [&](bool ok) { sent = ok; })
      .Recv(timeout, [&](std::optional<stdx::clock::MonoTime>) {})
      .Wait();
  // False when the timer fired first or the send did not succeed: nobody took the reason, so there
  // is nothing to wait for.
  if (!sent) {
    log::WithField("reason", reason).Panic("Managed shutdown failed: timed out reporting shutdown reason. Panicking.");
  }
  (void)timeout.Recv();
  log::WithField("reason", reason).Panic("Managed shutdown failed. Panicking.");
  std::abort();  // Panic throws; never reached
}

// Forwards events in the order they arrive. Updates are handled before the driver sees them, so a
// change that needs a restart never reaches the running dataplane.
void DataplaneConnector::SendLoop() {
  try {
    for (;;) {
      std::optional<calc::Event> event = ToDataplane.Recv(stop_.ctx);
      // No event means the receive was ended, as when the connector is being destroyed, so the
      // task finishes quietly.
      if (!event) {
        return;
      }
      if (std::holds_alternative<calc::EventOf<pb::InSync>>(*event)) {
        log::Info("Datastore now in sync.");
      } else if (std::holds_alternative<calc::DatastoreNotReady>(*event)) {
        log::Warn("Datastore became unready, need to restart.");
        ShutDownProcess("datastore became unready");
      } else if (const auto* update = std::get_if<calc::EventOf<pb::ConfigUpdate>>(&*event)) {
        HandleConfigUpdate(**update);
      } else if (const auto* encap = std::get_if<calc::EventOf<pb::Encapsulation>>(&*event)) {
        HandleEncapsulation(**encap);
      }
      // A failed write is not retried: the driver would have missed an event, and the process
      // restarts instead.
      if (auto sent = dataplane_->SendMessage(*event); !sent) {
        log::WithError(sent.error()).Error("Failed to write to dataplane driver");
        ShutDownProcess("Failed to write to dataplane driver");
      }
    }
  } catch (const Panic&) {
    // A panic from ShutDownProcess has already reported its reason. Passing it on keeps the
    // handler below from reporting a second one.
    throw;
  } catch (const std::exception& e) {
    log::WithField("error", std::string(e.what())).Error("Unexpected failure in the sending task");
    ShutDownProcess("Failed to send messages to dataplane");
  }
}

// Merges the update into config_, logs each changed parameter and then either restarts or applies
// the change in place. The raw values are passed on even when nothing changed.
void DataplaneConnector::HandleConfigUpdate(const pb::ConfigUpdate& message) {
  // Collected for the log line alone; the update itself is applied from the message.
  std::map<std::string, std::map<std::string, std::string>> configBySource;
  for (const auto& [source, raw] : message.source_to_raw_config()) {
    configBySource[raw.source()] = {raw.config().begin(), raw.config().end()};
  }
  log::WithFields({{"configUpdate", message.ShortDebugString()}, {"configBySource", stdx::gofmt::Sprint(configBySource)}})
      .Info("Configuration update from calculation graph.");

  std::optional<config::Config> oldConfig;
  std::optional<config::Config> newConfig;
  Result<config::ChangedFields> changed = config::ChangedFields{};
  {
    // The copies before and after are taken under one lock with the update, so they differ by
    // exactly this update, and the logging and channel send below run without holding the lock.
    std::lock_guard lock(configLock_);
    oldConfig = config_.Copy();
    changed = config_.UpdateFromConfigUpdate(message);
    newConfig = config_.Copy();
  }
  if (!changed) {
    log::WithError(changed.error()).Error("Bug: failed to apply configuration update.");
    ShutDownProcess("config update failed");
  }
  const config::RawMap oldRaw = oldConfig->RawValues();
  const config::RawMap newRaw = newConfig->RawValues();
  bool restartNeeded = false;
  for (const std::string& name : *changed) {
    auto value = [&](const config::RawMap& raw) {
      auto it = raw.find(name);
      // A parameter missing from the raw values is logged as an empty string, for example the old
      // value of one that was set for the first time.
      return it == raw.end() ? std::string() : it->second;
    };
    const log::Entry logCxt =
        log::WithFields({{"key", name}, {"oldValue", value(oldRaw)}, {"newValue", value(newRaw)}});
    if (NoRestartParam(name)) {
      logCxt.Info("Configuration value changed; change DOES NOT require Tovak to restart.");
    } else {
      logCxt.Info("Configuration value changed; change DOES require Tovak to restart.");
      // The loop goes on after the first such parameter so that the log lists every change. With
      // ClusterGUID and HealthPort changed, both are logged and HealthPort alone causes the
      // restart.
      restartNeeded = true;
    }
  }
  if (restartNeeded) {
    ShutDownProcess(std::string(kReasonConfigChanged));
  }
  if (!changed->empty()) {
    // Reached only when each changed parameter is in the no-restart set.
    ApplyNoRestartConfig(*oldConfig, *newConfig);
  }
  if (!configUpdChan_.IsNil()) {
    (void)configUpdChan_.Send(newRaw, stop_.ctx);
  }
}

// Compares the two copies, so the health package's global overrides are replaced only when they
// really differ.
void DataplaneConnector::ApplyNoRestartConfig(const config::Config& oldConfig, const config::Config& newConfig) {
  if (oldConfig.HealthTimeoutOverrides != newConfig.HealthTimeoutOverrides) {
    health::SetGlobalTimeoutOverrides({newConfig.HealthTimeoutOverrides.begin(), newConfig.HealthTimeoutOverrides.end()});
  }
}

// Encapsulation is fixed for the life of the process, so a difference in one of the four flags is
// enough. If the agent started with VXLANEnabled false and a first VXLAN pool appears, the message
// says true and the process restarts.
void DataplaneConnector::HandleEncapsulation(const pb::Encapsulation& message) {
  config::EncapsulationFlags current;
  {
    std::lock_guard lock(configLock_);
    current = config_.Encapsulation;
  }
  const config::EncapsulationFlags wanted{.IPIPEnabled = message.ipip_enabled(),
                                          .VXLANEnabled = message.vxlan_enabled(),
                                          .VXLANEnabledV6 = message.vxlan_enabled_v6(),
                                          .NoEncapNeeded = message.no_encap_enabled()};
  if (current == wanted) {
    return;
  }
  log::Warn("IPIP, VXLAN and/or noencap encapsulation changed, need to restart.");
  ShutDownProcess(std::string(kReasonEncapChanged));
}

// Reads one message from the driver. An empty optional means the connector is stopping; a read
// error at any other time ends in ShutDownProcess.
std::optional<StatusMessage> DataplaneConnector::NextStatus() {
  std::optional<Error> failed;
  StatusMessage message;
  auto received = dataplane_->RecvMessage();
  if (received) {
    message = std::make_shared<const pb::FromDataplane>(std::move(*received));
  } else {
    failed = received.error();
  }
  // Tested before the error, because a driver that is closed during shutdown may fail the read,
  // and that must not be reported as a failure.
  if (stop_.ctx.Done()) {
    return std::nullopt;
  }
  if (failed) {
    log::WithError(*failed).Error("Failed to read from front-end socket");
    ShutDownProcess("Failed to read from front-end socket");
  }
  return message;
}

void DataplaneConnector::ReadLoop() {
  try {
    log::Info("Reading from dataplane driver pipe...");
    for (;;) {
      std::optional<StatusMessage> message = NextStatus();
      if (!message) {
        return;  // the connector is going away
      }
      if (*message == nullptr) {
        continue;
      }
      if (log::DebugOn()) {
        log::WithField("payload", (*message)->ShortDebugString()).Debug("New message from dataplane");
      }
      HandleStatus(*message);
      log::Debug("Finished handling message from front-end");
    }
  } catch (const Panic&) {
    throw;
  } catch (const std::exception& e) {
    log::WithField("error", std::string(e.what())).Error("Unexpected failure in the reading task");
    ShutDownProcess("Failed to read messages from dataplane");
  }
}

// Runs on the reading task. Process status is written right here, so a slow datastore delays the
// next read; the other kinds are passed to tasks of their own.
void DataplaneConnector::HandleStatus(const StatusMessage& message) {
  switch (message->payload_case()) {
    case pb::FromDataplane::kProcessStatusUpdate:
      WriteStatus(message->process_status_update());
      return;
    case pb::FromDataplane::kWorkloadEndpointStatusUpdate:
    case pb::FromDataplane::kHostEndpointStatusUpdate:
    case pb::FromDataplane::kWorkloadEndpointStatusRemove:
    case pb::FromDataplane::kHostEndpointStatusRemove:
    case pb::FromDataplane::kDataplaneInSync:
      // Without consumers Start runs no dispatcher, so there would be no receiver for the send;
      // the message is dropped instead.
      if (!statusUpdatesFromDataplaneConsumers_.empty()) {
        (void)statusUpdatesFromDataplane_.Send(message, stop_.ctx);
      }
      return;
    case pb::FromDataplane::kWireguardStatusUpdate:
      (void)wireguardStatUpdateFromDataplane_.Send(message->wireguard_status_update(), stop_.ctx);
      return;
    default:
      log::WithField("msg", message->ShortDebugString()).Warn("Unknown message from dataplane");
  }
}

// Writes the report twice: as the active report, which carries a TTL, and as the last report,
// which has none and so outlasts an agent that stops reporting.
void DataplaneConnector::WriteStatus(const pb::ProcessStatusUpdate& message) {
  if (log::DebugOn()) {
    log::Debugf("Status update from dataplane driver: %v", message.ShortDebugString());
  }
  // firstUpdate stays true on each report until an active write has succeeded, so a failed first
  // attempt does not use it up.
  const model::StatusReport report{.timestamp = message.iso_timestamp(),
                                   .uptimeSeconds = message.uptime(),
                                   .firstUpdate = !firstStatusReportSent_};
  std::string hostname;
  std::string region;
  std::chrono::nanoseconds ttl{0};
  {
    // The values are copied out so that the lock is not held during the two datastore calls, each
    // of which has a 2 s deadline.
    std::lock_guard lock(configLock_);
    hostname = config_.TovakHostname;
    // An empty region becomes "no-region"; a region named east would become "region-east". The
    // prefix keeps a region's name from being mistaken for the empty case.
    region = config_.OpenstackRegion.empty() ? "no-region" : "region-" + config_.OpenstackRegion;
    ttl = config_.ReportingTTLSecs;
  }
  model::KVPair active{.key = model::ActiveStatusReportKey{.hostname = hostname, .regionString = region},
                       .value = model::Value::Make(model::StatusReport(report)),
                       .ttl = ttl};
  auto activeCall = DatastoreCall();
  auto activeApplied = datastore_->Apply(activeCall.ctx, active);
  activeCall.cancel();
  if (auto& applied = activeApplied; !applied) {
    if (errors::As<errors::ErrorOperationNotSupported>(applied.error()) != nullptr) {
      log::Debug("Datastore doesn't support status reports.");
      // A datastore that does not support the active report is not asked to store the last one
      // either. Other errors are only logged, and the last report is still tried.
      return;
    }
    log::Warnf("Failed to write status to datastore: %v", applied.error());
  } else {
    firstStatusReportSent_ = true;
  }
  model::KVPair last{.key = model::LastStatusReportKey{.hostname = hostname, .regionString = region},
                     .value = model::Value::Make(model::StatusReport(report))};
  auto lastCall = DatastoreCall();
  auto lastApplied = datastore_->Apply(lastCall.ctx, last);
  lastCall.cancel();
  if (auto& applied = lastApplied; !applied) {
    log::Warnf("Failed to write status to datastore: %v", applied.error());
  }
}

// Keeps the newest unwritten key per IP version and tries them all after every wake-up, whether it
// came from an update or from the retry ticker. Being a separate task, it lets the reading task go
// on while a write is retried.
void DataplaneConnector::WireguardLoop() {
  std::map<int, std::string> pending;
  std::unique_ptr<jitter::Ticker> retry;
  for (;;) {
    bool stopping = false;
    chans::Select()
        .Recv(wireguardStatUpdateFromDataplane_,
              [&](std::optional<pb::WireguardStatusUpdate> update) {
                if (!update) {
                  stopping = true;
                  return;
                }
                const int version = static_cast<int>(update->ip_version());
                log::Debugf("Wireguard status update from dataplane driver: %s, IP version: %d", update->public_key(),
                            version);
                // A newer key replaces one still waiting. If key A for IPv4 failed and B arrives,
                // only B is tried from then on, while a waiting IPv6 key is kept.
                pending[version] = update->public_key();
              })
        .Recv(retry ? retry->Channel() : jitter::TickChannel(),
              [&](std::optional<stdx::clock::MonoTime>) { log::Debug("retrying failed Wireguard status update"); })
        .Done(stop_.ctx, [&] { stopping = true; })
        .Wait();
    if (stopping) {
      return;
    }
    // The ticker is dropped on every wake-up, also when an update caused it, and is made anew only
    // if something fails below. At most one retry is thus scheduled at a time.
    if (retry) {
      retry->Stop();
      retry.reset();
    }
    bool failed = false;
    for (auto it = pending.begin(); it != pending.end();) {
      if (ReconcileWireguardKey(it->first, it->second)) {
        // erase returns the next entry, which keeps the iteration valid; a failed key stays in the
        // map for the next round.
        it = pending.erase(it);
      } else {
        failed = true;
        ++it;
      }
    }
    if (failed) {
      retry = std::make_unique<jitter::Ticker>(std::chrono::seconds(2), std::chrono::seconds(2), *options_.clock);
    }
  }
}

// Brings the Node's key for one IP version in line with the given key by reading, comparing and
// updating. Success means the key is in place or nothing had to be written; an error leaves it
// pending in WireguardLoop.
Result<void> DataplaneConnector::ReconcileWireguardKey(int ipVersion, const std::string& key) {
  std::string hostname;
  {
    std::lock_guard lock(configLock_);
    hostname = config_.TovakHostname;
  }
  std::unique_ptr<clientv3::NodeInterface> nodes = datastorev3_->Nodes();
  for (int attempt = 0; attempt < kWireguardAttempts; ++attempt) {
    auto getCall = DatastoreCall();
    // Read afresh in each round, since an update based on the copy that just conflicted would
    // conflict again.
    auto node = nodes->Get(getCall.ctx, hostname, {});
    getCall.cancel();
    if (!node) {
      if (errors::As<errors::ErrorResourceDoesNotExist>(node.error()) != nullptr) {
        // With no Node and no key to publish, the wanted state already holds. A key without a Node
        // to carry it is a panic and not a retry.
        if (key.empty()) {
          log::Debug("v3 node resource doesn't need any update");
          return Ok();
        }
        log::Panic("v3 node resource must exist for Wireguard.");
      }
      log::WithError(node.error()).Info("Failed to read node resource");
      return std::move(node).error();
    }
    std::string* current = nullptr;
    if (ipVersion == 4) {
      current = &node->status.wireguardPublicKey;
    } else if (ipVersion == 6) {
      current = &node->status.wireguardPublicKeyV6;
    } else {
      return Error::New(stdx::gofmt::Sprintf("unknown IP version: %d", ipVersion));
    }
    // Skips the write when the key is already there, so a repeated status update does not touch
    // the Node.
    if (*current == key) {
      return Ok();
    }
    const std::string previous = *current;
    *current = key;
    auto updateCall = DatastoreCall();
    auto updated = nodes->Update(updateCall.ctx, *node, {});
    updateCall.cancel();
    if (updated) {
      log::Debugf("Updated IPv%d Wireguard public-key from %s to %s", ipVersion, previous, key);
      return Ok();
    }
    if (errors::As<errors::ErrorResourceUpdateConflict>(*updated.error) != nullptr) {
      log::Debug("Update conflict, retrying update");
      // Another writer changed the Node between the read and the update. The next round reads that
      // version and sets only the key on it, which keeps the other writer's change.
      continue;
    }
    log::WithError(*updated.error).Info("Failed updating node resource");
    return *updated.error;
  }
  // Three conflicts in a row: the key is not written, so the retry ticker tries again.
  return Error::New(stdx::gofmt::Sprintf("IPv%d Wireguard public-key not written after %d update conflicts",
                                         ipVersion, kWireguardAttempts));
}

}  // namespace nerova::tovak::daemon
