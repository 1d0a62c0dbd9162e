/*
 * Runs the Windows dataplane as an event loop on one thread, between the calculation graph and the
 * host's network services. SendMessage queues events, Loop passes them through ProcessMsg to the
 * managers, and Apply then has the managers carry out the work they put off. Until an InSync event
 * has been seen and the throttle grants a token, changes are only noted in dataplaneNeedsSync_.
 * Managers have to be registered before Start, because the loop walks their list without a lock.
 * The loop keeps its own counters and copies them out under a mutex for readers on other threads.
 */
#include "tovak/dataplane/windows/win_dataplane.h"

#include "lib/health/health.h"
#include "lib/std/chans/select.h"
#include "lib/std/regexp/regexp.h"
#include "platform/hns/api.h"
#include "platform/log/log.h"
#include "platform/os/env.h"
#include "platform/os/host_files.h"
#include "tovak/calc/pipeline/event.h"
#include "tovak/dataplane/ipsets/ipsets_manager.h"
#include "tovak/dataplane/windows/endpoint_manager.h"
#include "tovak/dataplane/windows/hcn/api.h"
#include "tovak/dataplane/windows/hns/api.h"
#include "tovak/dataplane/windows/ipsets/ipsets.h"
#include "tovak/dataplane/windows/managers.h"
#include "tovak/dataplane/windows/policysets/policy_sets.h"
#include "tovak/dataplane/windows/policysets/static_rules.h"
#include "tovak/dataplane/windows/vxlan_manager.h"
#include "tovak/jitter/jitter.h"
#include "tovak/proto/msg_stringer.h"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <stdexcept>
#include <utility>
#include <variant>

namespace nerova::tovak::dataplane::windows {

namespace log = platform::log;
using namespace std::chrono_literals;

namespace {

// When this process started, for the log lines that say how long start-up took.
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

double SecondsSinceStart() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - kProcessStart).count();
}

constexpr auto kHealthInterval = 10s;
// Each refill adds one token, so a long run of changes is applied about nine or ten times a second
// at most, while up to kThrottleBucket saved tokens let a short burst through without waiting.
constexpr auto kRefillInterval = 100ms;
constexpr auto kRefillJitter = 10ms;
constexpr int kThrottleBucket = 10;
constexpr int kMaxBatch = 100;

// Gives the managers' view of an event, a pointer to the protobuf base class. DatastoreNotReady
// has no such message and yields null, so ProcessMsg logs and counts it but calls no manager.
std::shared_ptr<const google::protobuf::Message> Shared(const calc::Event& event) {
  return std::visit(
      [](const auto& alternative) -> std::shared_ptr<const google::protobuf::Message> {
        // This has to be if constexpr: the untaken branch is discarded for each alternative, so
        // DatastoreNotReady need not convert to a message pointer.
        if constexpr (std::is_same_v<std::decay_t<decltype(alternative)>, calc::DatastoreNotReady>) {
          return nullptr;
        } else {
          return alternative;
        }
      },
      static_cast<const calc::EventVariant&>(event));
}

}  // namespace

std::string Config::String() const {
  return fmt::format(
      "{{IPv6Enabled:{} HealthAggregator:{} MaxIPSetSize:{} Hostname:{} VXLANEnabled:{} VXLANID:{} "
      "VXLANPort:{}}}",
      IPv6Enabled, HealthAggregator != nullptr ? "set" : "<nil>", MaxIPSetSize, Hostname, VXLANEnabled, VXLANID,
      VXLANPort);
}

// Builds bottom up, since later objects are handed references to earlier ones: IP sets and the two
// APIs, then policy sets, then managers. The order in ownManagers_ becomes the order in which
// every message and every apply visits them.
WindowsDataplane::WindowsDataplane(Config config, Platform platform)
    : toDataplane_(Channel<calc::Event>::Make(100)),
      fromDataplane_(Channel<pb::FromDataplane>::Make(100)),
      ifaceAddrUpdates_(Channel<HostAddrs>::Make(1)),
      applyThrottle_(kThrottleBucket),
      config_(std::move(config)),
      platform_(platform) {
  log::WithField("config", config_.String()).Info("Creating Windows dataplane driver.");
  static const ipsets::IPVersionConfig kIPv4{.family = tovak::ipsets::IPFamily("inet")};
  ipSets_ = std::make_unique<ipsets::IPSets>(kIPv4);
  config_.MaxIPSetSize = std::numeric_limits<int64_t>::max();
  // This first token lets the first apply go ahead without waiting for a refill tick.
  applyThrottle_.Refill();

  // A reader passed in stays the caller's; the fallback is kept in ownReader_, so the raw pointer
  // does not refer to a local object in either case.
  policysets::StaticRulesReader* reader = platform_.staticRules;
  if (reader == nullptr) {
    ownReader_ = std::make_unique<policysets::FileReader>(std::string(policysets::kStaticRulesFile),
                                                          platform::os::SystemFiles());
    reader = ownReader_.get();
  }
  hnsAPI_ = std::make_unique<hns::API>(platform_.hns);
  hcnAPI_ = std::make_unique<hcn::API>(platform_.hcn);
  policySets_ = policysets::NewPolicySets(*hnsAPI_, {ipSets_.get()}, *reader);

  ipSetsManager_ = dataplane::ipsets::NewIPSetsManager("ipv4", ipSets_.get(), config_.MaxIPSetSize);
  ownManagers_.push_back(std::make_unique<IPSetsManagerAdapter>(*ipSetsManager_));
  ownManagers_.push_back(std::make_unique<PolicyManager>(*policySets_));
  auto endpoints =
      std::make_unique<EndpointManager>(*hnsAPI_, *policySets_, platform_.host, platform_.env, platform_.clock);
  // The raw pointer is taken before ownership moves into ownManagers_. The object itself stays
  // where it is, so the pointer remains good for the IP set callback and for the host-address
  // lists in Loop.
  endpointMgr_ = endpoints.get();
  ownManagers_.push_back(std::move(endpoints));
  ipSets_->SetCallback([mgr = endpointMgr_](std::string_view id) { mgr->OnIPSetsUpdate(id); });
  if (config_.VXLANEnabled) {
    log::Info("VXLAN enabled, starting the VXLAN manager");
    ownManagers_.push_back(std::make_unique<VXLANManager>(*hcnAPI_, config_.Hostname,
                                                          stdx::regexp::MustCompile(kDefaultNetworkName),
                                                          config_.VXLANID, config_.VXLANPort));
  } else {
    log::Info("VXLAN disabled, not starting the VXLAN manager");
  }
  for (const auto& manager : ownManagers_) {
    RegisterManager(*manager);
  }

  // Registration happens here, before Start, so the reporter is known by the time the loop sends
  // its first report.
  if (config_.HealthAggregator != nullptr) {
    log::Info("Registering to report health.");
    config_.HealthAggregator->RegisterReporter(kHealthName, {.live = true, .ready = true}, kHealthTimeout);
  }
}

// Both tasks are asked to stop before either is joined, so they wind down side by side. The joins
// must finish before members are destroyed, as both threads use them through this; the joinable
// checks cover a driver that was never started. fromDataplane_ closes last, which ends any waiting
// RecvMessage.
WindowsDataplane::~WindowsDataplane() {
  loop_.request_stop();
  poll_.request_stop();
  toDataplane_.Close();
  ifaceAddrUpdates_.Close();
  if (loop_.joinable()) {
    loop_.join();
  }
  if (poll_.joinable()) {
    poll_.join();
  }
  fromDataplane_.Close();
}

void WindowsDataplane::Start() {
  loop_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
  poll_ = std::jthread([this](std::stop_token stop) {
    LoopPollingForInterfaceAddrs(platform_.host, ifaceAddrUpdates_, platform_.clock, stop);
  });
}

Result<void> WindowsDataplane::SendMessage(const calc::Event& message) {
  // The check saves formatting a string for every message when debug logging is off.
  if (log::DebugOn()) {
    log::Debug(fmt::format("WindowsDataPlane->SendMessage to tovak: {}", calc::EventTypeName(message)));
  }
  if (!toDataplane_.Send(message)) {
    return Error::New("the Windows dataplane driver has stopped");
  }
  return Ok();
}

Result<pb::FromDataplane> WindowsDataplane::RecvMessage() {
  log::Debug("WindowsDataPlane->RecvMessage was invoked");
  // A copy of the queue: a call the driver's end wakes touches nothing of the driver.
  const auto messages = fromDataplane_;
  {
    std::lock_guard lock(countersMu_);
    // Raised directly in counters_ by the calling thread, before it blocks, so a test can tell
    // that a receiver has arrived. Publish has to preserve this field for that reason.
    ++counters_.receivers;
    countersChanged_.notify_all();
  }
  if (auto message = messages.Recv()) {
    return std::move(*message);
  }
  return Error::New("the Windows dataplane driver has stopped");
}

void WindowsDataplane::Loop(std::stop_token stop) {
  log::Debug("Started windows dataplane driver loop");
  auto healthTicker = platform_.clock.NewTicker(kHealthInterval);
  if (!healthTicker) {
    log::WithError(healthTicker.error()).Panic("Failed to start the health ticker");
    return;
  }
  // Reports live but not yet ready; without this the aggregator would hear nothing until the first
  // tick, 10 s later.
  ReportHealth();
  const std::unique_ptr<jitter::Ticker> refill = jitter::NewTicker(kRefillInterval, kRefillJitter, platform_.clock);
  bool inSync = false;
  bool throttled = false;
  for (;;) {
    bool stopped = false;
    stdx::chans::Select()
        .Recv(reschedC_,
              [&](std::optional<stdx::clock::MonoTime>) {
                log::Debug("Reschedule kick received");
                dataplaneNeedsSync_ = true;
                // Dropping the channel marks the retry as spent, so Apply does not try to stop a
                // timer that has already fired.
                reschedC_ = {};
                ++local_.retries;
              })
        .Recv((*healthTicker)->C(),
              [&](std::optional<stdx::clock::MonoTime>) {
                ReportHealth();
                ++local_.healthTicks;
              })
        .Recv(refill->Channel(),
              [&](std::optional<stdx::clock::MonoTime>) {
                applyThrottle_.Refill();
                ++local_.refills;
              })
        .Recv(ifaceAddrUpdates_,
              [&](std::optional<HostAddrs> addrs) {
                // An empty value means the destructor closed the queue, so there is no list to
                // pass on.
                if (addrs) {
                  endpointMgr_->OnHostAddrsUpdate(std::move(*addrs));
                  ++local_.hostAddrLists;
                }
              })
        .Recv(toDataplane_,
              [&](std::optional<calc::Event> event) {
                if (!event) {
                  stopped = true;
                  return;
                }
                ProcessMsg(*event, inSync);
                // Batching lets one apply cover many messages. With a sender that keeps the queue
                // full, one wake-up takes 1 + 100 = 101 messages, and the cap then gives the apply
                // and the tickers their turn.
                for (int i = 0; i < kMaxBatch; ++i) {
                  std::optional<calc::Event> more = toDataplane_.TryRecv();
                  if (!more) {
                    break;
                  }
                  ProcessMsg(*more, inSync);
                }
                dataplaneNeedsSync_ = true;
              })
        .Stopped(stop, [&] { stopped = true; })
        .Wait();
    if (stopped) {
      return;
    }
    // Before in-sync the flag simply stays set, so nothing is programmed from a partial picture.
    // It also stays set when the throttle refuses, and a later wake-up, at the latest the next
    // refill, tries again.
    if (inSync && dataplaneNeedsSync_) {
      if (!applyThrottle_.Admit()) {
        if (!throttled) {
          log::Info("Dataplane updates throttled");
          throttled = true;
        }
      } else {
        // Admit has just spent a token, so this asks whether another is left. Under steady load a
        // refill brings 1, Admit leaves 0, and throttled stays true; with 2 saved up, 1 remains
        // and the end is logged. This keeps the two log lines from alternating at every refill.
        if (throttled && applyThrottle_.WouldAdmit()) {
          log::Info("Dataplane updates no longer throttled");
          throttled = false;
        }
        log::Info("Applying dataplane updates");
        const auto started = platform_.clock.Monotonic();
        Apply();
        const double msec = std::chrono::duration<double, std::milli>(platform_.clock.Monotonic() - started).count();
        log::WithField("msecToApply", msec).Info("Finished applying updates to dataplane.");
        if (!doneFirstApply_) {
          log::WithField("secsSinceStart", SecondsSinceStart()).Info("Completed first update to dataplane.");
          doneFirstApply_ = true;
        }
        // Passes on the readiness gained by the first apply at once, not up to 10 s later at the
        // next tick.
        ReportHealth();
      }
    }
    // Published only after the event and its apply are both done, so a reader that sees the
    // messages counted also sees whether they still wait for an apply.
    ++local_.wakeups;
    local_.inSync = inSync;
    local_.needsSync = dataplaneNeedsSync_;
    local_.retryArmed = !reschedC_.IsNil();
    Publish();
  }
}

// Hands one event to the managers in order, InSync included. inSync is only ever set, so a later
// DatastoreNotReady does not hold back applies.
void WindowsDataplane::ProcessMsg(const calc::Event& event, bool& inSync) {
  const std::shared_ptr<const google::protobuf::Message> message = Shared(event);
  log::WithField("msg", proto::MsgStringer{message})
      .Info(fmt::format("Received {} update from calculation graph", calc::EventTypeName(event)));
  if (message != nullptr) {
    for (Manager* manager : allManagers_) {
      manager->OnUpdate(*message);
    }
  }
  if (std::holds_alternative<calc::EventOf<pb::InSync>>(event)) {
    log::WithField("timeSinceStart", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::steady_clock::now() - kProcessStart))
        .Info("Datastore in sync, flushing the dataplane for the first time...");
    inSync = true;
  }
  ++local_.messages;
}

// Every manager gets its turn even if an earlier one failed, and any number of failures arms a
// single retry, which runs all the managers again.
void WindowsDataplane::Apply() {
  dataplaneNeedsSync_ = false;
  bool failed = false;
  for (Manager* manager : allManagers_) {
    if (auto err = manager->CompleteDeferredWork(); !err) {
      log::WithField("error", err.error()).Warning("CompleteDeferredWork returned an error - scheduling a retry");
      failed = true;
    }
  }
  // This pass replaces a pending retry. If a failure at 0 s armed one for 5 s and a new message
  // leads to an apply at 3 s, success cancels it and another failure moves it to 8 s.
  if (!reschedC_.IsNil()) {
    reschedTimer_->Stop();
    reschedC_ = {};
  }
  if (failed) {
    if (reschedTimer_ == nullptr) {
      reschedTimer_ = platform_.clock.NewTimer(kRetryDelay);
    } else {
      reschedTimer_->Reset(kRetryDelay);
    }
    reschedC_ = reschedTimer_->C();
  }
  ++local_.applies;
  if (failed) {
    ++local_.failedApplies;
  }
}

// Live is always reported as true because the loop itself sends the report: a loop stuck in a
// manager goes silent, and the time-out given at registration is what reveals it.
void WindowsDataplane::ReportHealth() {
  if (config_.HealthAggregator != nullptr) {
    config_.HealthAggregator->Report(kHealthName, {.live = true, .ready = doneFirstApply_});
  }
}

void WindowsDataplane::Publish() {
  {
    std::lock_guard lock(countersMu_);
    // local_ never counts receivers, so copying it whole would reset the number that RecvMessage
    // keeps.
    const uint64_t receivers = counters_.receivers;
    counters_ = local_;
    counters_.receivers = receivers;
  }
  countersChanged_.notify_all();
}

WindowsDataplane::LoopCounters WindowsDataplane::CountersForTest() const {
  std::lock_guard lock(countersMu_);
  return counters_;
}

void WindowsDataplane::WaitForTest(const std::function<bool(const LoopCounters&)>& pred) const {
  std::unique_lock lock(countersMu_);
  // pred runs with countersMu_ held, so it must not call CountersForTest, which would lock the
  // same mutex again.
  if (!countersChanged_.wait_for(lock, std::chrono::minutes(1), [&] { return pred(counters_); })) {
    throw std::runtime_error("gave up waiting for the Windows dataplane's main loop");
  }
}

std::unique_ptr<WindowsDataplane> NewWinDataplaneDriver(Config config, Platform platform) {
  return std::make_unique<WindowsDataplane>(std::move(config), platform);
}

}  // namespace nerova::tovak::dataplane::windows
