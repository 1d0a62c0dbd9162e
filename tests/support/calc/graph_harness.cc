/*
 * Drives an asynchronous calculation graph in lockstep with a test, on a fake clock. Inputs go
 * through the validation filter into the driver, and the resulting events leave on channels that
 * consumers drain into models. Each driving call notes a driver counter, acts, waits for the
 * counter to move by exactly one, and then waits until the consumers have applied as many events
 * as the output metric counts. When such a call returns, the models can be read and compared.
 * Driving calls must not overlap, because a counter that moves by two never equals the awaited
 * value.
 */
#include "tests/support/calc/dataplane_model.h"
#include "tests/support/calc/graph_harness_internal.h"

#include "lib/health/health.h"
#include "lib/prometheus/registry.h"
#include "lib/std/chans/channel.h"
#include "lib/std/clock/fake_clock.h"
#include "tovak/calc/driver/async_calc_graph.h"
#include "tovak/calc/driver/stats_collector.h"
#include "tovak/calc/driver/validation_filter.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace nerova::tests::calc {

namespace calc = tovak::calc;

namespace {

// True once pred holds; throws after a minute of real time (a hung test: every wait here is
// for something the code under test must do).
void WaitUntil(const std::function<bool()>& pred, const char* what) {
  // The deadline uses real time because the fake clock moves only when the harness advances it, so
  // a deadline on that clock would not pass during a wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error(std::string("gave up waiting: ") + what);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

}  // namespace

// Members are destroyed in reverse order, so the filter and driver go before the clock, registry,
// caches and collector they were given. The driver holds raw pointers into this struct (config,
// health, clock); keeping it on the heap behind state_ keeps those addresses stable.
struct GraphHarness::State {
  explicit State(GraphHarnessOptions opts) : options(std::move(opts)) {}

  GraphHarnessOptions options;
  stdx::clock::FakeClock clock;
  prometheus::Registry registry;
  calc::CalcGraphMetrics metrics;
  health::HealthAggregator health{clock};
  std::shared_ptr<calc::LookupsCache> caches;
  std::unique_ptr<calc::StatsCollector> stats;  // outlives the driver, which calls it
  mutable std::mutex statsMutex;
  calc::StatsUpdate lastStats;  // guarded by statsMutex
  size_t statsReports = 0;      // guarded by statsMutex
  std::vector<std::unique_ptr<internal::Consumer>> consumers;
  std::vector<Channel<calc::Event>> testOutputs;
  std::unique_ptr<calc::AsyncCalcGraph> driver;
  std::unique_ptr<calc::ValidationFilter> filter;
  uint64_t delivered = 0;  // events delivered, as of the last wait

  // Compares each consumer's own count with the one output counter, so an event counted once must
  // reach every consumer. With the counter at 3 and consumers at 3 and 2, the predicate fails and
  // is polled again. Test-drained outputs are not part of the check; the test itself has to take
  // their events.
  void WaitForModels() {
    WaitUntil(
        [&] {
          // Read again on each poll, since more events may come out during the wait.
          const uint64_t events = static_cast<uint64_t>(metrics.outputEvents->Value());
          for (const auto& c : consumers) {
            if (c->Applied() != events) {
              return false;
            }
          }
          delivered = events;
          return true;
        },
        "every output applied");
  }
};

GraphHarness::GraphHarness(GraphHarnessOptions options) : state_(std::make_unique<State>(std::move(options))) {
  State& s = *state_;
  auto metrics = calc::RegisterCalcGraphMetrics(s.registry);
  if (!metrics) {
    throw std::runtime_error("metrics: " + metrics.error().Message());
  }
  s.metrics = *metrics;
  // Without the option caches stays null, and the driver is given a null cache.
  if (s.options.lookupsCache) {
    s.caches = internal::NewHarnessCaches(s.registry, s.clock);
  }
  auto statsMetrics = calc::RegisterStatsCollectorMetrics(s.registry);
  if (!statsMetrics) {
    throw std::runtime_error("statistics metrics: " + statsMetrics.error().Message());
  }
  // The collector's callback writes under statsMutex, which lets LastStats and StatsReports read
  // from the test's thread while a report arrives.
  s.stats = std::make_unique<calc::StatsCollector>(
      [&s](const calc::StatsUpdate& update) -> Result<void> {
        std::lock_guard lock(s.statsMutex);
        s.lastStats = update;
        ++s.statsReports;
        return Ok();
      },
      *statsMetrics);
  // Consumer queues come first and test-drained ones after them: with two outputs and one test
  // output, TestOutput(0) is the driver's third queue. Each channel is kept twice, once for the
  // driver and once for whoever reads it.
  std::vector<Channel<calc::Event>> queues;
  for (size_t i = 0; i < s.options.outputs; ++i) {
    queues.push_back(Channel<calc::Event>::Make(0));
    s.consumers.push_back(std::make_unique<internal::Consumer>(queues.back()));
  }
  for (size_t i = 0; i < s.options.testOutputs; ++i) {
    queues.push_back(Channel<calc::Event>::Make(0));
    s.testOutputs.push_back(queues.back());
  }
  s.driver = calc::NewAsyncCalcGraph({.config = &s.options.config,
                                      .outputChannels = queues,
                                      .healthAggregator = &s.health,
                                      .lookupsCache = s.caches.get(),
                                      .metrics = s.metrics,
                                      .clock = &s.clock});
  // Attached before Start, so the collector is in place when the first input is handled.
  s.stats->RegisterWith(s.driver->Graph());
  s.filter = std::make_unique<calc::ValidationFilter>(s.driver.get(), s.options.config);
  // Start is expected to arm two timers. Waiting for them here keeps the first Tick from advancing
  // the clock before the driver listens to it, which would lose that tick.
  const size_t before = s.clock.ArmedTimers();
  s.driver->Start();
  s.clock.WaitForTimers(before + 2);
}

GraphHarness::~GraphHarness() {
  // The driver first: its task may wait on an output queue the consumers still drain. A
  // test-drained queue is closed, so a send the test no longer takes ends.
  for (const auto& queue : state_->testOutputs) {
    queue.Close();
  }
  // The filter holds a raw pointer to the driver, so it goes first. The consumers go last, since
  // destroying one closes its queue.
  state_->filter.reset();
  state_->driver.reset();
  state_->consumers.clear();
}

// The whole vector counts as one input: if 4 were handled before, the wait is for 5. Handled does
// not mean flushed, so changes the graph still holds may come out only on a later Tick or Settle.
void GraphHarness::Send(std::vector<backend::api::Update> updates) {
  const uint64_t handled = state_->driver->InputsHandledForTest();
  state_->filter->OnUpdates(std::move(updates));
  WaitUntil([&] { return state_->driver->InputsHandledForTest() == handled + 1; }, "batch handled");
  state_->WaitForModels();
}

void GraphHarness::Status(backend::api::SyncStatus status) {
  const uint64_t handled = state_->driver->InputsHandledForTest();
  state_->filter->OnStatusUpdated(status);
  WaitUntil([&] { return state_->driver->InputsHandledForTest() == handled + 1; }, "status handled");
  state_->WaitForModels();
}

// One step of 10 ms must yield exactly one flush tick. Longer spans therefore go through Advance,
// which repeats this step and lets the models catch up after each one.
void GraphHarness::Tick() {
  const uint64_t ticks = state_->driver->FlushTicksForTest();
  state_->clock.Advance(std::chrono::milliseconds(10));
  WaitUntil([&] { return state_->driver->FlushTicksForTest() == ticks + 1; }, "tick taken");
  state_->WaitForModels();
}

// Rounds up to whole ticks: 25 ms runs three of them and moves the clock 30 ms, while zero or a
// negative span runs none.
void GraphHarness::Advance(std::chrono::milliseconds d) {
  for (std::chrono::milliseconds passed{0}; passed < d; passed += std::chrono::milliseconds(10)) {
    Tick();
  }
}

void GraphHarness::Settle() {
  // A tick grants a token, and a graph holding changes flushes on it: two ticks leave nothing
  // pending whatever the bucket held.
  Tick();
  Tick();
}

// Returns a reference to the live model its consumer's task writes to, so read it between driving
// calls. An index out of range throws.
const DataplaneModel& GraphHarness::Model(size_t i) const { return state_->consumers.at(i)->Model(); }
size_t GraphHarness::Outputs() const { return state_->consumers.size(); }
Channel<calc::Event> GraphHarness::TestOutput(size_t i) const { return state_->testOutputs.at(i); }
calc::LookupsCache* GraphHarness::Caches() { return state_->caches.get(); }
std::string GraphHarness::Scrape() const { return state_->registry.Scrape(); }

// Returns a copy made under the lock; before the first report it is a default-constructed update.
calc::StatsUpdate GraphHarness::LastStats() const {
  std::lock_guard lock(state_->statsMutex);
  return state_->lastStats;
}

size_t GraphHarness::StatsReports() const {
  std::lock_guard lock(state_->statsMutex);
  return state_->statsReports;
}

}  // namespace nerova::tests::calc
