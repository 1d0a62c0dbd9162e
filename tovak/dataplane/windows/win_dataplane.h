#pragma once
// tovak/dataplane/windows/win_dataplane.h: the Windows dataplane driver.
//
//   Config                  the driver's settings
//   Platform                the host services it programs and reads, and its clock
//   WindowsDataplane        the driver: every message handed to each manager, then, once the
//                           datastore is in sync, the managers' changes pushed into HNS and HCN
//                           under a throttle, a failed apply retried 5 s later
//   NewWinDataplaneDriver   builds the driver with its managers (IP sets, policy, endpoint,
//                           VXLAN when enabled), ready to Start
//
//   auto driver = NewWinDataplaneDriver({.Hostname = "node-a", .HealthAggregator = &health},
//                                       {.hns = sim->GetHns(), .hcn = sim->GetHcn(),
//                                        .host = sim->Host(), .clock = clock, .env = env});
//   driver->Start();
//   NEROVA_CHECK(driver->SendMessage(event));   // every event of the graph's output
//
// The main loop waits for the first of: a message, a host-address list from the poll task, a
// throttle refill (every 100 ms plus under 10 ms of jitter), the health tick (10 s) and the retry
// timer. A woken loop takes up to 100 more queued messages before it applies. The throttle holds
// at most 10 tokens and starts with one, so the first apply after in-sync runs at once. Health
// ("WindowsDataplaneMainLoop", live and ready, 90 s time-out) is ready from the first apply,
// whatever its outcome.
//
// Tasks: the main loop and the host-address poll, std::jthreads that end when the driver goes;
// the managers and everything they hold are touched by the main loop only. SendMessage and
// RecvMessage may be called from other threads. Nothing is ever sent back: RecvMessage waits
// until the driver goes, then fails.

#include "lib/std/chans/channel.h"
#include "lib/std/clock/clock.h"
#include "lib/std/errors/errors.h"
#include "tovak/calc/pipeline/event_fwd.h"
#include "tovak/dataplane/driver.h"
#include "tovak/dataplane/windows/manager.h"
#include "tovak/throttle/throttle.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nerova::health {
class HealthAggregator;
}  // namespace nerova::health
namespace nerova::platform::hns {
class Hns;
class Hcn;
class HostInterfaces;
}  // namespace nerova::platform::hns
namespace nerova::platform::os {
class Env;
}  // namespace nerova::platform::os
namespace nerova::tovak::dataplane::ipsets {
class IPSetsManager;
}  // namespace nerova::tovak::dataplane::ipsets
namespace nerova::tovak::dataplane::windows {
class EndpointManager;
namespace hns {
class API;
}  // namespace hns
namespace hcn {
class API;
}  // namespace hcn
namespace ipsets {
class IPSets;
}  // namespace ipsets
namespace policysets {
class PolicySets;
class StaticRulesReader;
}  // namespace policysets
}  // namespace nerova::tovak::dataplane::windows

namespace nerova::tovak::dataplane::windows {

/// The driver's settings.
struct Config {
  /// Carried; the dataplane programs IPv4 only.
  bool IPv6Enabled = false;
  /// May be null: nothing is then registered or reported.
  health::HealthAggregator* HealthAggregator = nullptr;
  /// Replaced by the largest 64-bit number when the driver is built; nothing enforces it.
  int64_t MaxIPSetSize = 0;
  std::string Hostname{};
  bool VXLANEnabled = false;
  int64_t VXLANID = 0;
  /// Carried to the VXLAN manager, which keeps it.
  int64_t VXLANPort = 0;

  /// The fields as name:value, for the construction line.
  std::string String() const;
};

/// What the driver programs and reads. Every member must outlive the driver.
struct Platform {
  platform::hns::Hns& hns;
  platform::hns::Hcn& hcn;
  platform::hns::HostInterfaces& host;
  stdx::clock::Clock& clock;
  /// KUBE_NETWORK is read from here.
  const platform::os::Env& env;
  /// The static rules; null: "static-rules.json" beside the executable.
  policysets::StaticRulesReader* staticRules = nullptr;
};

/// The reporter's name and time-out.
inline constexpr std::string_view kHealthName = "WindowsDataplaneMainLoop";
inline constexpr stdx::clock::Duration kHealthTimeout = std::chrono::seconds(90);
/// The retry delay after a failed apply.
inline constexpr stdx::clock::Duration kRetryDelay = std::chrono::seconds(5);

class WindowsDataplane final : public dataplane::DataplaneDriver {
 public:
  /// Use NewWinDataplaneDriver.
  WindowsDataplane(Config config, Platform platform);
  /// Stops both tasks and waits for them; a blocked RecvMessage then fails.
  ~WindowsDataplane() override;
  WindowsDataplane(const WindowsDataplane&) = delete;
  WindowsDataplane& operator=(const WindowsDataplane&) = delete;

  /// Appends a manager after the registered ones; before Start only. manager must outlive the
  /// driver.
  void RegisterManager(Manager& manager) { allManagers_.push_back(&manager); }
  /// Starts the main loop and the host-address poll; returns at once. Once only.
  void Start();

  // DataplaneDriver
  /// Queues the message (waiting while 100 are queued); fails only once the driver is gone.
  Result<void> SendMessage(const calc::Event& message) override;
  /// Waits until the driver goes (nothing is sent back), then fails.
  Result<pb::FromDataplane> RecvMessage() override;

  /// The settings as stored (MaxIPSetSize replaced).
  const Config& GetConfig() const { return config_; }
  /// The registered managers, in order.
  const std::vector<Manager*>& Managers() const { return allManagers_; }

  /// What the main loop has done, for tests that wait on it; shown at the end of each wake-up
  /// (the event and the apply it led to).
  struct LoopCounters {
    uint64_t messages = 0;       // messages handed to the managers
    uint64_t applies = 0;        // apply steps run
    uint64_t failedApplies = 0;  // apply steps with a manager error
    uint64_t refills = 0;        // refill ticks taken
    uint64_t healthTicks = 0;    // health ticks taken
    uint64_t hostAddrLists = 0;  // host-address lists taken
    uint64_t retries = 0;        // retry firings taken
    uint64_t wakeups = 0;        // events handled, each with the apply it led to
    bool inSync = false;
    bool needsSync = false;  // changes wait for an apply
    bool retryArmed = false;
    uint64_t receivers = 0;  // RecvMessage calls made (counted as they start to wait)
  };
  LoopCounters CountersForTest() const;
  /// Waits (at most a minute of real time, then throws) until pred holds for the counters.
  void WaitForTest(const std::function<bool(const LoopCounters&)>& pred) const;

 private:
  void Loop(std::stop_token stop);
  void ProcessMsg(const calc::Event& event, bool& inSync);
  void Apply();
  void ReportHealth();
  // Shows the loop's counters to tests, once per wake-up.
  void Publish();

  Channel<calc::Event> toDataplane_;
  Channel<pb::FromDataplane> fromDataplane_;
  Channel<std::vector<std::string>> ifaceAddrUpdates_;
  std::vector<Manager*> allManagers_;
  std::unique_ptr<ipsets::IPSets> ipSets_;
  std::unique_ptr<policysets::StaticRulesReader> ownReader_;
  std::unique_ptr<hns::API> hnsAPI_;
  std::unique_ptr<hcn::API> hcnAPI_;
  std::unique_ptr<policysets::PolicySets> policySets_;
  std::unique_ptr<dataplane::ipsets::IPSetsManager> ipSetsManager_;
  std::vector<std::unique_ptr<Manager>> ownManagers_;
  EndpointManager* endpointMgr_ = nullptr;
  bool dataplaneNeedsSync_ = false;
  bool doneFirstApply_ = false;
  stdx::clock::TimerPtr reschedTimer_;
  Channel<stdx::clock::MonoTime> reschedC_;  // nil while no retry is armed
  throttle::Throttle applyThrottle_{10};
  Config config_;
  Platform platform_;

  mutable std::mutex countersMu_;
  mutable std::condition_variable countersChanged_;
  LoopCounters counters_;  // guarded by countersMu_
  LoopCounters local_;     // the main loop's own

  std::jthread poll_;
  std::jthread loop_;
};

/// The driver with its managers registered (see the file comment), not started.
std::unique_ptr<WindowsDataplane> NewWinDataplaneDriver(Config config, Platform platform);

}  // namespace nerova::tovak::dataplane::windows
