#pragma once
// tovak/calc/async_calc_graph_testing.h: driving the graph driver from tests.
//
//   Eventually(pred)   waits (in real time, up to a minute) until pred holds
//   Drainer            a task taking every event off one output queue, possibly only once
//                      released, keeping each event's description
//   PoolUpdate         a new IP pool: the pass-through turns it into one IPAMPoolUpdate
//   BuildPassthruGraph a graph of the root dispatcher and the pass-through on it
//   Harness            one driver over that graph on a fake clock, with its registry, aggregator
//                      and drained output queues
//
// The driver's own task runs on a FakeClock: tests move time by hand and wait for what the
// task has done (its handled-input count, its tokens, the drained events), never for a time.

#include "lib/backend/api/syncer.h"
#include "lib/health/health.h"
#include "lib/prometheus/registry.h"
#include "lib/std/chans/channel.h"
#include "lib/std/clock/fake_clock.h"
#include "tovak/calc/async_calc_graph.h"
#include "tovak/calc/calc_graph.h"
#include "tovak/calc/event.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace nerova::tovak::calc::drivertesting {

/// True once pred holds; false after a minute of real time (a hung test, not a timing
/// assumption: every wait here is for something the code under test must do).
inline bool Eventually(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

/// The event's type name and text form, member lists sorted (eventtesting::Describe).
std::string DescribeEvent(const Event& event);

/// Takes every event off its queue on a task of its own, once released.
class Drainer {
 public:
  explicit Drainer(Channel<Event> queue, bool released = true) : queue_(std::move(queue)), released_(released) {
    task_ = std::jthread([this] { Run(); });
  }
  ~Drainer() {
    Release();
    queue_.Close();
  }
  Drainer(const Drainer&) = delete;
  Drainer& operator=(const Drainer&) = delete;

  /// Starts taking events (a no-op once started).
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> Texts() const {
    std::lock_guard lock(mu_);
    return texts_;
  }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return texts_.size();
  }
  /// Waits until at least n events were taken; false after a minute.
  bool WaitForCount(size_t n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(1), [&] { return texts_.size() >= n; });
  }

 private:
  void Run() {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return released_; });
    }
    while (std::optional<Event> event = queue_.Recv()) {
      std::string text = DescribeEvent(*event);
      std::lock_guard lock(mu_);
      texts_.push_back(std::move(text));
      cv_.notify_all();
    }
  }

  Channel<Event> queue_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool released_;
  std::vector<std::string> texts_;
  std::jthread task_;  // last: started once the members above exist
};

/// A new pool of cidr.
backend::api::Update PoolUpdate(std::string_view cidr);

/// The pass-through on the root dispatcher: each new pool becomes one IPAMPoolUpdate at the
/// next flush (async_calc_graph_testing_graph.cc, which alone includes the pass-through).
std::unique_ptr<CalcGraph> BuildPassthruGraph(PipelineCallbacks& callbacks, LookupsCache* lookupsCache,
                                              const config::Config& conf, std::function<void()> liveCallback);

/// The pass-through and the configuration batcher (for conf's TovakHostname) on the root
/// dispatcher.
std::unique_ptr<CalcGraph> BuildConfigGraph(PipelineCallbacks& callbacks, LookupsCache* lookupsCache,
                                            const config::Config& conf, std::function<void()> liveCallback);

/// A batch of single updates.
inline std::vector<backend::api::Update> Batch(std::initializer_list<backend::api::Update> updates) {
  return std::vector<backend::api::Update>(updates);
}

/// The IPAMPoolUpdate of a pool of cidr, as DescribeEvent writes it.
inline std::string PoolText(std::string cidr) {
  std::string id = cidr;
  std::replace(id.begin(), id.end(), '/', '-');
  return fmt::format("IPAMPoolUpdate id: \"{}\" pool {{ cidr: \"{}\" }}", id, cidr);
}

/// One driver over the pass-through graph with its own registry, aggregator and output queues.
struct Harness {
  using Update = backend::api::Update;
  using SyncStatus = backend::api::SyncStatus;
  explicit Harness(size_t outputs = 2, bool releaseLast = true, const config::Config* conf = nullptr,
                   CalcGraphBuilder buildGraph = BuildPassthruGraph) {
    metrics = *RegisterCalcGraphMetrics(registry);
    for (size_t i = 0; i < outputs; ++i) {
      queues.push_back(Channel<Event>::Make(0));
      drainers.push_back(std::make_unique<Drainer>(queues.back(), releaseLast || i + 1 < outputs));
    }
    driver = NewAsyncCalcGraph({.config = conf,
                                .outputChannels = queues,
                                .healthAggregator = &health,
                                .buildGraph = buildGraph,
                                .metrics = metrics,
                                .clock = &clock});
  }
  // Starts the task and waits until its tickers are armed.
  void Start() {
    const size_t before = clock.ArmedTimers();
    driver->Start();
    clock.WaitForTimers(before + 2);
  }
  // Moves time by one flush tick and waits until the task took it; every earlier tick must have
  // been taken (moved by Tick).
  void Tick(int expectTokens) {
    const uint64_t ticks = driver->FlushTicksForTest();
    clock.Advance(std::chrono::milliseconds(10));
    ASSERT_TRUE(Eventually([&] { return driver->FlushTicksForTest() == ticks + 1; }));
    ASSERT_EQ(driver->FlushTokensForTest(), expectTokens);
  }
  void Send(std::vector<Update> batch) {
    const uint64_t handled = driver->InputsHandledForTest();
    driver->OnUpdates(std::move(batch));
    ASSERT_TRUE(Eventually([&] { return driver->InputsHandledForTest() == handled + 1; }));
  }
  void Status(SyncStatus status) {
    const uint64_t handled = driver->InputsHandledForTest();
    driver->OnStatusUpdated(status);
    ASSERT_TRUE(Eventually([&] { return driver->InputsHandledForTest() == handled + 1; }));
  }
  double Counter(std::string_view text) const {
    // The value on the first line starting with text in the scrape.
    const std::string scrape = registry.Scrape();
    const size_t at = scrape.find("\n" + std::string(text) + " ");
    return at == std::string::npos ? -1 : std::stod(scrape.substr(at + text.size() + 2));
  }

  stdx::clock::FakeClock clock;
  prometheus::Registry registry;
  CalcGraphMetrics metrics;
  health::HealthAggregator health{clock};
  std::vector<Channel<Event>> queues;
  std::vector<std::unique_ptr<Drainer>> drainers;
  std::unique_ptr<AsyncCalcGraph> driver;  // last: gone before the queues and the aggregator
};

}  // namespace nerova::tovak::calc::drivertesting
