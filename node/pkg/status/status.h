#pragma once
// node/pkg/status/status.h: the node status reporter and the node status printout.
//
//   RunWithContext(ctx)       follows every NerovaNodeStatus naming this node (NODENAME) and
//                             keeps one reporter task per resource, until ctx ends
//   Show(std::cout)           the routing daemons' status, peers and routes of both families
//   NodeStatusReporter        the main loop: syncer updates in, reporters started, fed, stopped
//
//   auto reporter = std::make_shared<NodeStatusReporter>("node-1", client, NewPopulatorRegistry());
//   auto syncer = nodestatussyncer::New(backend, reporter);
//   syncer->Start();
//   std::jthread main([&] { reporter->Run(); });
//   ...
//   reporter->Stop();          // every reporter stopped, Run returns
//
// A reporter fills its resource's status with the populators of the resource's classes, for
// family 4 then 6, and writes it through UpdateStatus only when it changed: when it is first
// seen, after each newer spec, after a conflict's catch-up, and every UpdatePeriodSeconds
// (0: never). A resource that stops naming this node is handled like a deletion, and a
// reporter drops any request naming another node.

#include "lib/backend/api/syncer.h"
#include "lib/clientv3/client.h"
#include "lib/std/chans/channel.h"
#include "lib/std/clock/clock.h"
#include "lib/std/context/context.h"
#include "node/pkg/bird/bird.h"

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace nerova::node::status {

class Reporter;

/// How the reporters keep time: their tickers, the write time-out and the pause between
/// write attempts.
struct Timing {
  stdx::clock::Clock* clock = &stdx::clock::RealClock();
  std::chrono::nanoseconds writeTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds retryPause = std::chrono::seconds(1);
};

class NodeStatusReporter : public backend::api::SyncerCallbacks {
 public:
  NodeStatusReporter(std::string nodename, std::shared_ptr<clientv3::Interface> client, bird::PopulatorRegistry populators,
                     Timing timing = {});
  ~NodeStatusReporter() override;

  /// Hands the updates to Run; blocks while the previous hand-over waits.
  void OnUpdates(std::vector<backend::api::Update>&& updates) override;
  /// Hands the in-sync status to Run (other statuses are dropped).
  void OnStatusUpdated(backend::api::SyncStatus status) override;
  /// The main loop, on the caller's task, until Stop.
  void Run();
  /// Ends Run, which stops every reporter first.
  void Stop();
  /// The reporters alive now.
  size_t GetNumberOfReporters() const { return reporterCount_.load(); }

 private:
  using SyncerItem = std::variant<std::vector<backend::api::Update>, backend::api::SyncStatus>;

  void HandleUpdates(const std::vector<backend::api::Update>& updates);
  void ProcessPendingUpdates();
  void Cleanup();

  std::string nodename_;
  std::shared_ptr<clientv3::Interface> client_;
  stdx::chans::Channel<SyncerItem> syncerC_;
  // Run's own: the resources to act on (nullopt: deleted) and the reporters by name.
  std::map<std::string, std::optional<api::NerovaNodeStatus>> pendingUpdates_;
  std::map<std::string, std::unique_ptr<Reporter>> reporter_;
  bird::PopulatorRegistry populators_;
  stdx::chans::Channel<bool> done_;
  bool initialSyncCompleted_ = false;
  Timing timing_;
  std::atomic<size_t> reporterCount_{0};
};

/// The report command's body: NODENAME, the datastore client, the fan-out cache client or the
/// local syncer, then Run until ctx ends. The only error is "NODENAME environment is not set".
Result<void> RunWithContext(const Context& ctx);

/// The status command's body: for family 4 then 6, the status, BGP peers and routes tables
/// (or their error lines), each family followed by "\n\n".
void Show(std::ostream& out, const bird::PopulatorRegistry& populators);
void Show();

}  // namespace nerova::node::status
