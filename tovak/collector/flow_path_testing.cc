#include "tovak/collector/flow_path_testing.h"

#include "lib/health/health.h"
#include "lib/prometheus/registry.h"
#include "lib/std/clock/fake_clock.h"
#include "lib/std/time/clock_testing.h"
#include "tests/support/log_capture.h"
#include "tovak/calc/lookups/rule_id.h"
#include "tovak/collector/collector_internal.h"
#include "tovak/collector/collector_testing.h"
#include "tovak/collector/construction.h"
#include "tovak/collector/flow_path_graph_testing.h"
#include "tovak/collector/local/socket_reporter.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace nerova::tovak::collector::testing {

namespace log = platform::log;
using namespace std::chrono_literals;

// Holds the flow-log reporter's run task at the start of every flush ("Flow log flush tick")
// until the test lets that flush go. Outside the unnamed namespace, since FlowPath::State holds
// one.
class FlushGate final : public log::Hook {
 public:
  std::vector<log::Level> Levels() const override { return {log::Level::kDebug}; }
  Result<void> Fire(log::Entry& entry) override {
    if (entry.Message() != "Flow log flush tick") {
      return Ok();
    }
    std::unique_lock lock(mu_);
    const size_t me = ++arrived_;
    cv_.wait(lock, [&] { return open_ || released_ >= me; });
    return Ok();
  }
  // A flush waits at the gate.
  bool Holding() const {
    std::lock_guard lock(mu_);
    return !open_ && arrived_ > released_;
  }
  // Lets the waiting flush go.
  void Release() {
    std::lock_guard lock(mu_);
    ++released_;
    cv_.notify_all();
  }
  // Lets every flush through from now on (before the reporter goes).
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t arrived_ = 0;
  size_t released_ = 0;
  bool open_ = false;
};

namespace {

std::vector<types::Tuple> Tuples() {
  std::vector<types::Tuple> out;
  for (int i = 0; i < 2; ++i) {
    out.push_back(MakeTuple(kPodIPs[i], kPublic, 6, 40000 + i, 443));
    out.push_back(MakeTuple(kPodIPs[i], kPrivate, 6, 41000 + i, 5432));
  }
  return out;
}

types::PacketInfo Hit(const types::Tuple& t, int64_t packets, int64_t bytes) {
  const bool allowed = t.L4Dst == 443;
  types::PacketInfo p;
  p.Tuple = t;
  p.Direction = rules::RuleDir::kEgress;
  p.RuleHits = {{Rule("default", allowed ? "allow-pub" : "deny-pvt", 0,
                      allowed ? rules::RuleAction::kAllow : rules::RuleAction::kDeny, rules::RuleDir::kEgress),
                 packets, bytes}};
  return p;
}

}  // namespace

struct FlowPath::State {
  void WaitUntilStatisticsIdle();
  void RunHeldFlush();
  void Send(const types::PacketInfo& p);

  // The collector's and reporter's clock, whose timers are only their tickers', and the process
  // clock (the aggregators' interval stamps, the flow clients' waits, the health aggregator and
  // the lookups cache), stepped together. The process clock is never freed: the flow clients'
  // tasks may end after the test.
  stdx::clock::FakeClock clock;
  stdx::clock::FakeClock& processClock = *new stdx::clock::FakeClock();
  stdx::time::ScopedClock installed{processClock};
  const stdx::clock::MonoTime start = clock.Monotonic();
  tests::LogCapture logs;
  std::shared_ptr<FlushGate> gate = std::make_shared<FlushGate>();
  health::HealthAggregator health{processClock};
  prometheus::Registry registry;
  FlowMetrics metrics = *RegisterFlowMetrics(registry);
  std::shared_ptr<calc::LookupsCache> caches = NewTestCaches(processClock);
  std::shared_ptr<TestPacketInfoReader> packets = std::make_shared<TestPacketInfoReader>();
  std::shared_ptr<TestConntrackInfoReader> conntrack = std::make_shared<TestConntrackInfoReader>();
  GraphStream graph;
  std::unique_ptr<CollectorImpl> collector;
  std::shared_ptr<flowlog::FlowLogReporter> reporter;
  std::vector<types::Tuple> tuples = Tuples();
  size_t armedTimers = 0;
  int flushes = 0;
  std::vector<Duration> flushTimes;
  size_t lastFlushLine = 0;
};

FlowPath::FlowPath(const config::Config& cfg) : s_(std::make_unique<State>()) {
  SetPodEndpoints(*s_->caches);
  log::StandardLogger().AddHook(s_->gate);
  std::unique_ptr<collector::Collector> built = New(cfg, *s_->caches, &s_->health, s_->metrics, s_->clock);
  s_->collector.reset(static_cast<CollectorImpl*>(built.release()));
  EXPECT_EQ(s_->collector->Reporters().size(), 1u);
  if (!s_->collector->Reporters().empty()) {
    s_->reporter = std::dynamic_pointer_cast<flowlog::FlowLogReporter>(s_->collector->Reporters()[0]);
  }
}

FlowPath::~FlowPath() { Stop(); }

void FlowPath::Stop() {
  s_->gate->Open();
  s_->collector.reset();
  s_->reporter.reset();
}

void FlowPath::Start() {
  ASSERT_NE(s_->reporter, nullptr);
  CollectorImpl& c = *s_->collector;
  c.SetPacketInfoReader(s_->packets);
  c.SetConntrackInfoReader(s_->conntrack);
  c.SetDataplaneInfoReader(s_->graph.Reader());
  ASSERT_TRUE(c.Start().ok());
  // The local socket reporter follows the socket from its watch task's first pass on; flows
  // flushed before it would be lost.
  for (const auto& ref : s_->reporter->Aggregators()) {
    for (const auto& [name, dispatcher] : ref.d) {
      if (const auto* socket = dynamic_cast<const local::LocalSocketReporter*>(dispatcher.get())) {
        while (socket->Passes() == 0) {
          std::this_thread::yield();
        }
      }
    }
  }
  // The flush and reporting tickers, the pending-evaluation ticker when there is one, and the
  // run task's health ticker; without pending evaluation the store is not fed.
  s_->armedTimers = 3;
  if (c.PolicyEvalTicker() != nullptr) {
    ASSERT_NO_FATAL_FAILURE(s_->graph.FeedAndWait(c.PolicyStores()));
    s_->armedTimers = 4;
  }
  s_->clock.WaitForTimers(s_->armedTimers);
}

void FlowPath::State::Send(const types::PacketInfo& p) { ASSERT_TRUE(packets->c.Send(p)); }

void FlowPath::SendHits(int64_t packets, int64_t bytes) {
  for (size_t i = 0; i < 4; ++i) {
    ASSERT_NO_FATAL_FAILURE(s_->Send(Hit(s_->tuples[i], packets, bytes)));
  }
  s_->WaitUntilStatisticsIdle();
}

void FlowPath::AddLateFlow() {
  types::Tuple late = s_->tuples[0];
  late.L4Src = 45000;
  s_->tuples.push_back(late);
  ASSERT_NO_FATAL_FAILURE(s_->Send(Hit(late, 1, 100)));
  s_->WaitUntilStatisticsIdle();
}

void FlowPath::SendConnections(int64_t packets, int64_t bytes, bool expired) {
  std::vector<types::ConntrackInfo> batch;
  for (const types::Tuple& t : s_->tuples) {
    types::ConntrackInfo ct;
    ct.Tuple = t;
    ct.Counters = {packets, bytes};
    ct.ReplyCounters = {packets / 2, bytes / 2};
    ct.Expired = expired;
    batch.push_back(ct);
  }
  ASSERT_TRUE(s_->conntrack->c.Send(batch));
  s_->WaitUntilStatisticsIdle();
}

void FlowPath::State::WaitUntilStatisticsIdle() {
  // Once the reporting tick is taken, a packet the task takes after it comes after the sweep.
  const auto& ticks = collector->ReportTicker().C;
  while (ticks.Len() > 0) {
    std::this_thread::yield();
  }
  types::PacketInfo nothing;  // between two unknown addresses: no record
  nothing.Tuple = MakeTuple("10.255.255.1", "10.255.255.2", 17, 1, 1);
  ASSERT_TRUE(packets->c.Send(nothing));
}

void FlowPath::State::RunHeldFlush() {
  // Settled: the run task holds at the gate with a flush, or waits for its next tick with
  // none in hand (a tick offered to it is out of the queue at once, so it counts as busy).
  const auto& ticks = reporter->FlushTicker().C;
  const auto settled = [&] { return gate->Holding() || (ticks.WaitingForTest() > 0 && ticks.Len() == 0); };
  while (!settled()) {
    std::this_thread::yield();
  }
  if (!gate->Holding()) {
    return;
  }
  lastFlushLine = logs.Lines().size();
  gate->Release();
  ++flushes;
  flushTimes.push_back(clock.Monotonic() - start);
  while (!settled()) {
    std::this_thread::yield();
  }
}

bool FlowPath::StepUntil(const std::function<bool()>& done) {
  for (Duration left = 120s; left > 0s; left -= 50ms) {
    if (done()) {
      return true;
    }
    s_->processClock.Advance(50ms);
    s_->clock.Advance(50ms);
    s_->clock.WaitForTimers(s_->armedTimers);  // each ticker has offered its tick
    s_->WaitUntilStatisticsIdle();
    s_->RunHeldFlush();
  }
  ADD_FAILURE() << "not reached within 120 s";
  return false;
}

bool FlowPath::StepFlushes(int n) {
  const int until = s_->flushes + n;
  return StepUntil([&] { return s_->flushes >= until; });
}

void FlowPath::RunScenario(std::string_view dispatcher, std::vector<std::string>* firstFlush) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(SendHits(1, 100));
  ASSERT_NO_FATAL_FAILURE(SendConnections(10, 1000, false));
  ASSERT_TRUE(StepUntil([&] { return Dispatched(dispatcher) > 0; }));
  ASSERT_GE(Elapsed(), 5s) << "reported after the initial delay";
  if (firstFlush != nullptr) {
    *firstFlush = LastFlushDispatches();
  }
  ASSERT_TRUE(StepFlushes(1));
  ASSERT_NO_FATAL_FAILURE(SendConnections(16, 1600, true));
  ASSERT_TRUE(StepFlushes(2));
  EXPECT_EQ(AggregatorEntries(), 0u) << "every entry removed after its last expire";
  EXPECT_EQ(Dispatched(dispatcher), 6);
}

int FlowPath::Flushes() const { return s_->flushes; }
const std::vector<Duration>& FlowPath::FlushTimes() const { return s_->flushTimes; }
Duration FlowPath::Elapsed() const { return s_->clock.Monotonic() - s_->start; }
double FlowPath::Metric(const std::string& sample) const { return Sample(s_->registry.Scrape(), sample); }
std::string FlowPath::Scrape() const { return s_->registry.Scrape(); }

int64_t FlowPath::Dispatched(std::string_view dispatcher) const {
  int64_t n = 0;
  const std::string name = "dispatcher=\"" + std::string(dispatcher) + "\" ";
  for (const auto& line : s_->logs.LinesAt(log::Level::kDebug)) {
    if (line.message != "Dispatching log buffer" || line.fields.find(name) == std::string::npos) {
      continue;
    }
    n += std::stoll(line.fields.substr(line.fields.find("size=") + 5));
  }
  return n;
}

std::vector<std::string> FlowPath::LastFlushDispatches() const {
  std::vector<std::string> out;
  const auto lines = s_->logs.Lines();
  for (size_t i = s_->lastFlushLine; i < lines.size(); ++i) {
    if (lines[i].message == "Dispatching log buffer") {
      out.push_back(lines[i].fields);
    }
  }
  return out;
}

std::optional<std::pair<Duration, Duration>> FlowPath::PendingTicker() const {
  const jitter::Ticker* t = s_->collector->PolicyEvalTicker();
  if (t == nullptr) {
    return std::nullopt;
  }
  return std::pair{t->MinDuration, t->MaxJitter};
}

Duration FlowPath::PolicyEvalMinInterval() const { return s_->collector->PolicyEvalMinInterval(); }

std::pair<Duration, Duration> FlowPath::FlushTicker() const {
  return {s_->reporter->FlushTicker().MinDuration, s_->reporter->FlushTicker().MaxJitter};
}

size_t FlowPath::AggregatorEntries() const {
  size_t n = 0;
  for (const auto& ref : s_->reporter->Aggregators()) {
    n += ref.a->Size();
  }
  return n;
}

}  // namespace nerova::tovak::collector::testing
