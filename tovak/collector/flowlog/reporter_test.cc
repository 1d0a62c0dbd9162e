// The flow-log reporter on a fake clock: feeding, flushing to test dispatchers, dispatcher
// start retries and readiness, and the flow-log average.
#include "tovak/collector/flowlog/reporter.h"

#include "lib/health/health.h"
#include "lib/std/clock/fake_clock.h"
#include "lib/std/errors/panic.h"
#include "tests/support/log_capture.h"
#include "tests/support/results.h"
#include "tovak/collector/flowlog/flowlog_testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace nerova::tovak::collector::flowlog {
namespace {

using namespace std::chrono_literals;
using namespace fixtures;        // NOLINT: the fixtures of flowlog_testing.h
using namespace fixtures::shop;  // NOLINT
using rules::RuleAction;
namespace log = platform::log;

// Records every batch and every Start; fails to start while failStarts, fails every Report
// with failReports.
class TestDispatcher final : public types::Reporter {
 public:
  TestDispatcher(std::string name, std::vector<std::string>* order, std::mutex* orderMu)
      : name_(std::move(name)), order_(order), orderMu_(orderMu) {}

  // Records the call before it looks at failReports, so a failing dispatcher still shows up in the
  // order and in its batches.
  Result<void> Report(const std::any& value) override {
    const auto* logs = std::any_cast<FlowLogsPtr>(&value);
    {
      // The name goes into the shared order before the batch is counted. A test that has waited
      // for a batch therefore finds the matching name in Order().
      std::lock_guard lock(*orderMu_);
      order_->push_back(name_);
    }
    std::lock_guard lock(mu_);
    // A value of another type is stored as null, which lets a test tell a wrong payload from a
    // missing call.
    batches_.push_back(logs != nullptr ? *logs : nullptr);
    changed_.notify_all();
    if (failReports) {
      return Error::New("dispatch failed");
    }
    return Ok();
  }
  Result<void> Start() override {
    std::lock_guard lock(mu_);
    ++starts_;
    changed_.notify_all();
    if (failStarts) {
      return Error::New("cannot connect");
    }
    return Ok();
  }

  // Blocks until the run task has delivered n batches in total since construction, not n new ones,
  // and returns a copy that later flushes cannot change.
  std::vector<FlowLogsPtr> WaitForBatches(size_t n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return batches_.size() >= n; });
    return batches_;
  }
  // Failed attempts count too, since Start raises the counter before it decides whether to fail.
  void WaitForStarts(int n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return starts_ >= n; });
  }
  size_t Batches() {
    std::lock_guard lock(mu_);
    return batches_.size();
  }

  // Atomic because the test thread flips these while the run task may be reading them.
  std::atomic<bool> failStarts{false};
  std::atomic<bool> failReports{false};

 private:
  std::string name_;
  std::vector<std::string>* order_;
  std::mutex* orderMu_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<FlowLogsPtr> batches_;
  int starts_ = 0;
};

class FlowLogReporterTest : public ::testing::Test {
 protected:
  // Every dispatcher of a test writes to the same order_ vector, so calls to different dispatchers
  // can be compared in sequence. The raw pointers hold because the fixture outlives the reporter
  // and dispatchers local to a test body.
  std::shared_ptr<TestDispatcher> Dispatcher(const std::string& name) {
    return std::make_shared<TestDispatcher>(name, &order_, &orderMu_);
  }
  std::shared_ptr<Aggregator> NewAggregator(RuleAction action) {
    auto a = std::make_shared<Aggregator>(metrics_);
    a->IncludeLabels(true).IncludePolicies(true).IncludeService(true).ForAction(action);
    return a;
  }
  // Starts r and waits until its run task armed its health ticker beside the flush ticker.
  void StartAndSettle(FlowLogReporter& r) {
    EXPECT_OK(r.Start());
    // Run creates its health ticker on its own thread. Advancing the clock before that would count
    // the 10 s from the later time and shift the health ticks a test relies on.
    clock_.WaitForTimers(2);
  }
  std::vector<std::string> Order() {
    std::lock_guard lock(orderMu_);
    return order_;
  }

  stdx::clock::FakeClock clock_;
  // Built from clock_, so it has to be declared after it; metrics_ depends on registry_ in the
  // same way.
  health::HealthAggregator health_{clock_};
  prometheus::Registry registry_;
  AggregatorMetrics metrics_ = *RegisterAggregatorMetrics(registry_);
  std::mutex orderMu_;
  std::vector<std::string> order_;
};

TEST_F(FlowLogReporterTest, FlushHandsEachAggregatorsListToItsDispatchersInOrder) {
  auto lumivale = Dispatcher("lumivale");
  auto socket = Dispatcher("socket");
  auto reporter = NewReporter({{"lumivale", lumivale}, {"socket", socket}}, 1s, &health_, clock_);
  EXPECT_EQ(reporter->FlushTicker().MinDuration, 1s);
  // A tenth of the 1 s flush interval.
  EXPECT_EQ(reporter->FlushTicker().MaxJitter, 100ms);
  auto allowed = NewAggregator(RuleAction::kAllow);
  auto denied = NewAggregator(RuleAction::kDeny);
  // Named against the map's alphabetical order, so the expected sequence shows that flushes follow
  // the order given here.
  reporter->AddAggregator(allowed, {"socket", "lumivale"});
  reporter->AddAggregator(denied, {"socket"});
  StartAndSettle(*reporter);

  lumivale->failReports = true;  // an error does not stop the next dispatcher
  EXPECT_OK(reporter->Report(std::any(WebToDb(kWebA, 40000))));
  EXPECT_OK(reporter->Report(std::any(WebToDb(kWebB, 40001))));
  EXPECT_OK(reporter->Report(std::any(WebToDb(kWebA, 40002, {kDenyAll}))));
  // Interval plus the largest jitter, 1000 + 100 ms, so the flush is due whatever jitter was
  // drawn.
  clock_.Advance(1100ms);
  std::vector<FlowLogsPtr> toSocket = socket->WaitForBatches(2);
  // Both waits are needed before reading the order: two batches for socket and one for lumivale
  // make up the three calls expected.
  std::vector<FlowLogsPtr> toLumivale = lumivale->WaitForBatches(1);
  EXPECT_THAT(Order(), ::testing::ElementsAre("socket", "lumivale", "socket"));
  ASSERT_NE(toSocket[0], nullptr);
  EXPECT_EQ(toSocket[0], toLumivale[0]);  // one shared list
  ASSERT_EQ(toSocket[0]->size(), 1u);     // both web pods in one key
  EXPECT_EQ((*toSocket[0])[0].Action, "allow");
  // One flow from each web pod, source ports 40000 and 40001; the denied third one is found in the
  // other aggregator's list.
  EXPECT_EQ((*toSocket[0])[0].NumFlowsStarted, 2);
  ASSERT_EQ(toSocket[1]->size(), 1u);
  EXPECT_EQ((*toSocket[1])[0].Action, "deny");
}

TEST_F(FlowLogReporterTest, AggregatorWithoutFlowLogsCallsNoDispatcher) {
  auto idle = Dispatcher("idle");
  auto busy = Dispatcher("busy");
  auto reporter = NewReporter({{"idle", idle}, {"busy", busy}}, 1s, nullptr, clock_);
  reporter->AddAggregator(NewAggregator(RuleAction::kDeny), {"idle"});  // flushed first
  reporter->AddAggregator(NewAggregator(RuleAction::kAllow), {"busy"});
  StartAndSettle(*reporter);
  EXPECT_OK(reporter->Report(std::any(WebToDb(kWebA, 40000))));
  clock_.Advance(1100ms);
  // Aggregators are flushed in the order they were added, so once busy has its batch the turn of
  // idle has passed and the zero below is not merely early.
  busy->WaitForBatches(1);
  EXPECT_EQ(idle->Batches(), 0u);
}

TEST_F(FlowLogReporterTest, ValueThatIsNoUpdateFeedsNothing) {
  auto reporter = NewReporter({}, 1s, nullptr, clock_);
  auto allowed = NewAggregator(RuleAction::kAllow);
  reporter->AddAggregator(allowed, {});
  // The reporter is never started here: Report feeds the aggregators on the calling thread, so
  // their size can be checked at once.
  auto bad = reporter->Report(std::any(std::string("not an update")));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid metric update");
  EXPECT_EQ(allowed->Size(), 0u);
  EXPECT_OK(reporter->Report(std::any(WebToDb(kWebA, 40000))));
  EXPECT_EQ(allowed->Size(), 1u);
}

TEST_F(FlowLogReporterTest, UnknownDispatcherIsAPanic) {
  tests::LogCapture logs;
  auto reporter = NewReporter({{"socket", Dispatcher("socket")}}, 1s, nullptr, clock_);
  // The first name is known, so the panic comes from the second, after a dispatcher has already
  // been looked up.
  EXPECT_THROW(reporter->AddAggregator(NewAggregator(RuleAction::kAllow), {"socket", "lumivale"}), Panic);
  EXPECT_TRUE(logs.Logged(log::Level::kPanic, "unknown dispatcher \"lumivale\""));
}

TEST_F(FlowLogReporterTest, FailedDispatcherStartLeavesNotReadyUntilAHealthTickStartsIt) {
  tests::LogCapture logs;
  auto failing = Dispatcher("lumivale");
  auto later = Dispatcher("socket");  // after "lumivale": not started while it fails
  failing->failStarts = true;
  auto reporter = NewReporter({{"lumivale", failing}, {"socket", later}}, 1s, &health_, clock_);
  reporter->AddAggregator(NewAggregator(RuleAction::kAllow), {"lumivale", "socket"});
  StartAndSettle(*reporter);
  EXPECT_FALSE(health_.Summary().ready);
  // A single line, as Start made one attempt and the health tick at 10 s has not come yet.
  EXPECT_EQ(logs.Count(log::Level::kError, "dispatcher unable to initialize", "lumivale"), 1u);

  // Flushes go on meanwhile.
  EXPECT_OK(reporter->Report(std::any(WebToDb(kWebA, 40000))));
  clock_.Advance(1100ms);
  failing->WaitForBatches(1);
  // This dispatcher gets a batch although its Start was never called: flushing does not look at
  // readiness.
  later->WaitForBatches(1);

  failing->failStarts = false;
  // 1100 ms have passed already, and 1100 + 8900 = 10000 ms reaches the first health tick.
  clock_.Advance(8900ms);  // the health tick at 10 s
  // Its first Start shows that lumivale, earlier by name, has now started without an error.
  later->WaitForStarts(1);
  // The run task is past the retry; a flush of a fresh update comes after its health report.
  EXPECT_OK(reporter->Report(std::any(WebToDb(kWebA, 40001, {kAllowDb, Rule("NetworkPolicy", "p", "shop", 1)}))));
  // Earlier flushes may have delivered a varying number of batches, so the wait is for one more
  // than the present count.
  const size_t before = later->Batches();
  clock_.Advance(1100ms);
  later->WaitForBatches(before + 1);
  EXPECT_TRUE(health_.Summary().ready);
}

TEST_F(FlowLogReporterTest, AverageOfFlowLogsPerMinute) {
  auto sink = Dispatcher("socket");
  auto reporter = NewReporter({{"socket", sink}}, 300s, nullptr, clock_);
  reporter->AddAggregator(NewAggregator(RuleAction::kAllow), {"socket"});
  StartAndSettle(*reporter);
  EXPECT_EQ(reporter->GetAndResetFlowLogsAvgPerMinute(), 0);  // none counted
  for (int port = 1; port <= 50; ++port) {
    types::Update u = WebToDb(kWebA, 40000);
    // Distinct destination ports keep the 50 updates in separate flow logs; with the same port
    // they would share one.
    u.Tuple.L4Dst = port;
    EXPECT_OK(reporter->Report(std::any(u)));
  }
  // The 300 s interval plus its largest jitter of 30 s.
  clock_.Advance(330s);
  ASSERT_EQ(sink->WaitForBatches(1)[0]->size(), 50u);
  // Brings the time since construction to 330 + 270 = 600 s, so 50 flow logs over 10 minutes
  // average 5.
  clock_.Advance(270s);
  EXPECT_DOUBLE_EQ(reporter->GetAndResetFlowLogsAvgPerMinute(), 5);
  // The call above reset the count, so nothing is left to average.
  EXPECT_EQ(reporter->GetAndResetFlowLogsAvgPerMinute(), 0);
}

}  // namespace
}  // namespace nerova::tovak::collector::flowlog
