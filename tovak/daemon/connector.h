#pragma once
// tovak/daemon/connector.h: the dataplane connector between the calculation graph and the
// dataplane driver.
//
//   DataplaneConnector     the sending task (every graph message to the driver, restart
//                          decisions on the way), the reading task (status messages from the
//                          driver to the status consumers, agent status reports, WireGuard
//                          keys) and the WireGuard task
//   StatusMessage          one status message as the consumers receive it
//
//   DataplaneConnector connector(config.Copy(), configUpdates, backend, v3, driver, failures);
//   connector.AddStatusConsumer(endpointStatuses);   // before Start
//   connector.Start();
//   connector.ToDataplane.Send(calc::MakeEvent(config.ToConfigUpdate()));
//
// A configuration change outside ClusterGUID, ClusterType, NerovaVersion and
// HealthTimeoutOverrides, a changed encapsulation and a datastore that became unready end the
// process through ShutDownProcess, which never returns: such a message is not forwarded. The
// configuration lock is held only while the connector's configuration is read, copied or
// changed, never across a datastore call or a queue operation.
//
// The Windows driver reports no status, so its reading task waits until the driver goes.

#include "lib/backend/api/client.h"
#include "lib/clientv3/client.h"
#include "lib/std/chans/channel.h"
#include "lib/std/clock/clock.h"
#include "lib/std/context/context.h"
#include "tovak/calc/pipeline/event.h"
#include "tovak/config/config.h"
#include "tovak/daemon/shutdown.h"
#include "tovak/dataplane/driver.h"
#include "tovak/proto/messages.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nerova::tovak::daemon {

/// One message from the dataplane, shared by every consumer.
using StatusMessage = std::shared_ptr<const pb::FromDataplane>;

/// Whether a changed parameter of that name applies without a restart.
bool NoRestartParam(std::string_view name);

struct ConnectorOptions {
  /// Times the shutdown report and the WireGuard retries.
  stdx::clock::Clock* clock = &stdx::clock::RealClock();
  std::chrono::nanoseconds shutdownReportTimeout = std::chrono::seconds(30);
};

class DataplaneConnector {
 public:
  /// configUpdChan may be a nil channel (no usage reporter).
  DataplaneConnector(config::Config config, stdx::chans::Channel<config::RawMap> configUpdChan,
                     backend::api::ClientSharedPtr datastore, std::shared_ptr<clientv3::Interface> datastorev3,
                     std::shared_ptr<dataplane::DataplaneDriver> dataplane, FailureReportQueue failureReportChan,
                     ConnectorOptions options = {});
  /// Ends the tasks (tests; the agent keeps its connector for the process's life): Stop, then
  /// stop the driver (a reading task blocked in its receive then ends), then destroy.
  ~DataplaneConnector();
  DataplaneConnector(const DataplaneConnector&) = delete;
  DataplaneConnector& operator=(const DataplaneConnector&) = delete;

  /// The graph's first output; capacity 0.
  const stdx::chans::Channel<calc::Event> ToDataplane = stdx::chans::Channel<calc::Event>::Make(0);

  /// Adds a queue that receives every status message; only before Start.
  void AddStatusConsumer(stdx::chans::Channel<StatusMessage> consumer);
  /// Starts the sending, reading and WireGuard tasks, and the dispatcher with consumers.
  void Start();
  /// Tells the tasks the connector is going (tests): a receive the driver then fails ends the
  /// reading task instead of shutting the process down.
  void Stop() { stop_.cancel(); }
  /// Installs a changed HealthTimeoutOverrides.
  void ApplyNoRestartConfig(const config::Config& oldConfig, const config::Config& newConfig);
  /// Reports reason to the shutdown monitor and waits for the end of the process; a report
  /// not taken in time, or a process still running after it, is a panic.
  [[noreturn]] void ShutDownProcess(const std::string& reason);

 private:
  void SendLoop();
  void ReadLoop();
  void WireguardLoop();
  void HandleConfigUpdate(const pb::ConfigUpdate& message);
  void HandleEncapsulation(const pb::Encapsulation& message);
  void HandleStatus(const StatusMessage& message);
  void WriteStatus(const pb::ProcessStatusUpdate& message);
  Result<void> ReconcileWireguardKey(int ipVersion, const std::string& key);
  // The next status message (null for a message that is none); nothing once stopping.
  std::optional<StatusMessage> NextStatus();

  std::mutex configLock_;
  config::Config config_;  // guarded by configLock_
  stdx::chans::Channel<config::RawMap> configUpdChan_;
  stdx::chans::Channel<StatusMessage> statusUpdatesFromDataplane_ = stdx::chans::Channel<StatusMessage>::Make(0);
  std::vector<stdx::chans::Channel<StatusMessage>> statusUpdatesFromDataplaneConsumers_;
  FailureReportQueue failureReportChan_;
  std::shared_ptr<dataplane::DataplaneDriver> dataplane_;
  backend::api::ClientSharedPtr datastore_;
  std::shared_ptr<clientv3::Interface> datastorev3_;
  ConnectorOptions options_;
  bool firstStatusReportSent_ = false;  // the reading task's
  stdx::chans::Channel<pb::WireguardStatusUpdate> wireguardStatUpdateFromDataplane_ =
      stdx::chans::Channel<pb::WireguardStatusUpdate>::Make(1);
  stdx::context::CancelableContext stop_;
  std::vector<std::jthread> tasks_;
};

}  // namespace nerova::tovak::daemon
